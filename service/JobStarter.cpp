#include "JobStarter.h"

#include "JobFileLock.h"
#include "SpoolCheck.h"
#include "TraceText.h"

#include <utility>

namespace {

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
    : m_launcher(std::move(launcher)), m_spoolDir(std::move(spoolDir)),
      m_writeLine(std::move(writeLine))
{}

void JobStarter::StartAnnounced(const QByteArray &path)
{
    launch(path);
}

void JobStarter::StartFound(const QByteArray &path)
{
    m_writeLine("Found in the spool folder: " + TraceText(path));
    if (IsJobFileBusy(path)) {
        m_writeLine("Not launched: a client already handles this job");
        return;
    }
    launch(path);
}

void JobStarter::launch(const QByteArray &path)
{
    const SpoolCheck check = CheckSpooledJob(path, m_spoolDir);
    if (check.Verdict != SpoolVerdict::Spooled) {
        m_writeLine("Not launched: " + TraceText(check.Reason));
        return;
    }
    m_writeLine(TraceText(m_launcher->commandText(path)));
    m_writeLine(statusLine(m_launcher->launch(path)));
}
