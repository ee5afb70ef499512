/*
 * Decides whether a spooled job path may start a client, and traces each decision through the
 * LineWriter given at construction. StartAnnounced checks an announced path, then passes it to the
 * announced handler or starts it at once. Start checks the job-file lock and the spool rules again
 * before launch. launch sets the window-slot variable, runs the launcher, and writes its command
 * and status line. The user's own folder is worked out once, from the spool folder and the uid
 * read at construction, and CheckOwnJob compares each job against it.
 */
#include "JobStarter.h"

#include "JobFileLock.h"
#include "KestrovaWire.h"
#include "SpoolCheck.h"
#include "TraceText.h"

#include <cstdlib>
#include <unistd.h>
#include <utility>

namespace {

// Exit code 0 gives "ok". Any other code carries the output, e.g. exit 3 with "no printer\n" gives
// "Error Code: 3: no printer"; TraceText keeps inner line ends from splitting the trace.
QByteArray statusLine(const LaunchResult &result)
{
    if (result.ExitCode == 0)
        return "ok";
    QByteArray output = result.Output;
    // The output becomes the end of one line; its own last line end would only add a blank one.
    while (output.endsWith('\n') || output.endsWith('\r'))
        output.chop(1);
    return "Error Code: " + QByteArray::number(result.ExitCode) + ": " + TraceText(output);
}

} // namespace

JobStarter::JobStarter(std::unique_ptr<ClientLauncher> launcher, QByteArray spoolDir,
                       LineWriter writeLine)
    : m_launcher(std::move(launcher)), m_spoolDir(std::move(spoolDir)), m_owner(::getuid()),
      m_writeLine(std::move(writeLine))
{
    // m_owner is set once, above, so the folder is worked out here once rather than on every
    // refusal check.
    m_ownFolder = QByteArray::fromStdString(kestrova::wire::UserFolderPath(
        std::string_view(m_spoolDir.constData(), std::size_t(m_spoolDir.size())), m_owner));
}

QByteArray JobStarter::refusal(const QByteArray &path) const
{
    // The own-folder check runs only when the spool-folder check passed, and the reason returned
    // is the one from whichever check failed.
    SpoolCheck check = CheckSpooledJob(path, m_spoolDir);
    // Anybody on this desk can reach the port: another user's file would be uploaded and
    // printed as this user's.
    if (check.Verdict == SpoolVerdict::Spooled)
        check = CheckOwnJob(path, m_ownFolder, m_owner);
    return check.Verdict == SpoolVerdict::Spooled ? QByteArray() : check.Reason;
}

void JobStarter::StartAnnounced(const QByteArray &path)
{
    const QByteArray why = refusal(path);
    if (!why.isEmpty()) {
        m_writeLine("Not launched: " + TraceText(why));
        return;
    }
    if (m_onAnnounced)
        m_onAnnounced(path);
    else
        Start(path, false);
}

JobStarter::Outcome JobStarter::Start(const QByteArray &path, bool found, int slot)
{
    if (found)
        m_writeLine("Found in the spool folder: " + TraceText(path));
    // The lock is tested before the spool rules, so a job a running client already holds is
    // reported Busy, not Refused.
    if (IsJobFileBusy(path)) {
        m_writeLine("Not launched: a client already handles this job");
        return Outcome::Busy;
    }
    const QByteArray why = refusal(path);
    if (!why.isEmpty()) {
        m_writeLine("Not launched: " + TraceText(why));
        return Outcome::Refused;
    }
    return launch(path, slot);
}

JobStarter::Outcome JobStarter::launch(const QByteArray &path, int slot)
{
    // The launcher passes our environment on to the client.
    if (slot >= 0)
        qputenv(kestrova::wire::WindowSlotVariable, QByteArray::number(slot));
    else
        qunsetenv(kestrova::wire::WindowSlotVariable);
    m_writeLine(TraceText(m_launcher->commandText(path)));
    const LaunchResult result = m_launcher->launch(path);
    m_writeLine(statusLine(result));
    // On a failed launch the launched handler is not told; it hears only of clients that started.
    if (result.ExitCode != 0)
        return Outcome::Failed;
    if (m_onLaunched)
        m_onLaunched();
    return Outcome::Launched;
}
