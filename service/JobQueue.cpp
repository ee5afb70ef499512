/*
 * Keeps the jobs of the user's own spool folder in two sets: waiting jobs, ordered by file time
 * and then name, and running jobs, each with a slot number and the time it was handed out.
 * Appeared, Vanished and Announced feed these sets. pump hands the oldest waiting jobs to the
 * starter while fewer than ClientsAtOnce run. check runs on a repeating timer and reads each job
 * file's lock to tell a live client from one that ended. A running job renamed to its print-sent
 * name keeps its entry under the new name.
 */
#include "JobQueue.h"

#include "JobFiles.h"
#include "KestrovaWire.h"
#include "ServiceLog.h"
#include "TraceText.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

std::string_view view(const QByteArray &bytes)
{
    return {bytes.constData(), std::size_t(bytes.size())};
}

bool isPrintSent(const QByteArray &name)
{
    return kestrova::wire::IsPrintSentName(view(name));
}

QByteArray printSentName(const QByteArray &jobName)
{
    return QByteArray(kestrova::wire::PrintSentPrefix.data(),
                      qsizetype(kestrova::wire::PrintSentPrefix.size())) +
           jobName;
}

QByteArray jobNameOf(const QByteArray &name)
{
    return isPrintSent(name) ? name.mid(qsizetype(kestrova::wire::PrintSentPrefix.size())) : name;
}

// Where administrators look, as the backend does.
void writeSystemLog(const QByteArray &line)
{
    // openlog runs once, on the first call, through the static's initialisation; later calls only
    // write.
    static const bool opened = [] {
        ::openlog("kestrova", LOG_PID, LOG_LPR);
        return true;
    }();
    Q_UNUSED(opened);
    ::syslog(LOG_NOTICE, "%s", line.constData());
}

} // namespace

JobQueue::JobQueue(JobStarter &starter, LineWriter writeLine, Settings settings, QObject *parent)
    : QObject(parent), m_starter(starter), m_writeLine(std::move(writeLine)), m_settings(settings),
      m_folder(starter.OwnFolder())
{
    m_settings.ClientsAtOnce = qMax(1, m_settings.ClientsAtOnce);
    m_pump.setSingleShot(true);
    // Zero interval and single shot: several pumpLater calls made before the event loop runs again
    // end in one pump.
    m_pump.setInterval(0);
    connect(&m_pump, &QTimer::timeout, this, [this] { pump(); });
    m_check.setInterval(m_settings.CheckMilliseconds);
    connect(&m_check, &QTimer::timeout, this, &JobQueue::check);
}

QByteArray JobQueue::pathOf(const QByteArray &name) const
{
    return m_folder + '/' + name;
}

int JobQueue::folderDescriptor() const
{
    return ::open(m_folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Names already running are ignored, and a waiting name keeps its first entry, so repeated reports
// queue a file only once.
void JobQueue::Appeared(const QByteArray &name, qint64 modified)
{
    if (m_stopped || m_running.contains(name))
        return;
    if (!isPrintSent(name)) {
        if (!m_waitingTime.contains(name)) {
            wait(name, modified, false);
            pumpLater();
        }
        return;
    }
    // The client renamed its job before asking to print: it still runs.
    const QByteArray jobName = jobNameOf(name);
    // The entry moves to the print-sent name with its slot and start time, so the client still
    // counts once.
    if (auto it = m_running.find(jobName); it != m_running.end()) {
        const Handled handled = it.value();
        m_running.erase(it);
        m_running.insert(name, handled);
        return;
    }
    // Returns unless another process holds the file's lock; only such a held file is counted as
    // running, taking a slot under the cap.
    if (const kestrova::spool::Descriptor folder(folderDescriptor());
        removePrintSent(folder.get(), name))
        return;
    // Held by a client this service did not start (before a restart of the service).
    Handled handled{modified, freeSlot(), {}};
    handled.Since.start();
    m_running.insert(name, handled);
    ensureChecking();
}

// For a running job, either follows a rename to its print-sent name, when that file exists, or
// ends the job and lets the next waiting one start.
void JobQueue::Vanished(const QByteArray &name)
{
    if (m_stopped)
        return;
    if (const auto time = m_waitingTime.find(name); time != m_waitingTime.end()) {
        m_waiting.erase({time.value(), name});
        m_waitingTime.erase(time);
    }
    const auto it = m_running.find(name);
    if (it == m_running.end())
        return;
    if (!isPrintSent(name)) {
        struct stat info
        {
        };
        const QByteArray sent = printSentName(name);
        if (::lstat(pathOf(sent).constData(), &info) == 0) {
            Handled handled = it.value();
            m_running.erase(it);
            m_running.insert(sent, handled);
            return;
        }
    }
    done(name);
    pumpLater();
}

void JobQueue::Announced(const QByteArray &path)
{
    if (m_stopped)
        return;
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    if (m_running.contains(name) || m_running.contains(printSentName(name))) {
        m_writeLine("Not launched: a client this service started handles this job already");
        return;
    }
    if (const auto time = m_waitingTime.find(name); time != m_waitingTime.end()) {
        m_waiting[{time.value(), name}].Announced = true;
    } else {
        struct stat info
        {
        };
        // A file that cannot be stat'ed gets time 0 and sorts before every dated job.
        wait(name, ::lstat(path.constData(), &info) == 0 ? qint64(info.st_mtime) : 0, true);
    }
    // pump runs now rather than later so that the test below sees whether the job started; if it
    // still waits, resetting m_waitingShown forces the waiting line even when the count is
    // unchanged.
    pump();
    if (m_waitingTime.contains(name)) {
        m_waitingShown = -1;
        sayWaiting();
    }
}

void JobQueue::Stop()
{
    m_stopped = true;
    m_pump.stop();
    m_check.stop();
}

// The two indexes change together: m_waiting orders by (modified, name), and m_waitingTime maps a
// name to its time so that the key can be rebuilt.
void JobQueue::wait(const QByteArray &name, qint64 modified, bool announced)
{
    WaitingJob waiting;
    waiting.Announced = announced;
    waiting.Since.start();
    m_waiting[{modified, name}] = waiting;
    m_waitingTime.insert(name, modified);
}

void JobQueue::done(const QByteArray &name)
{
    m_running.remove(name);
}

void JobQueue::pumpLater()
{
    if (!m_stopped)
        m_pump.start();
}

// Returns the smallest slot no running job uses, rescanning from 0 after each hit; with slots 0, 1
// and 3 taken it returns 2, so freed slots are reused.
int JobQueue::freeSlot() const
{
    int slot = 0;
    bool taken = true;
    while (taken) {
        taken = false;
        for (const Handled &handled : m_running) {
            if (handled.Slot == slot) {
                taken = true;
                ++slot;
                break;
            }
        }
    }
    return slot;
}

void JobQueue::pruneGone()
{
    // A client that finished removed its job; the watch says so too, but need not have yet
    // (or is off). A few lookups, one per running client.
    const QList<QByteArray> names = m_running.keys();
    for (const QByteArray &name : names) {
        struct stat info
        {
        };
        // Vanished keeps a job renamed before printing (its client still runs) under its new
        // name, and ends the rest.
        if (::lstat(pathOf(name).constData(), &info) != 0)
            Vanished(name);
    }
}

void JobQueue::pump(bool beyondCap)
{
    // Only at the cap: clients whose files are gone but not yet reported free their places before
    // anything starts.
    if (!m_waiting.empty() && RunningCount() >= m_settings.ClientsAtOnce)
        pruneGone();
    while (!m_stopped && !m_waiting.empty() &&
           (beyondCap || RunningCount() < m_settings.ClientsAtOnce)) {
        const auto first = m_waiting.begin();
        const qint64 modified = first->first.first;
        const QByteArray name = first->first.second;
        const WaitingJob waiting = first->second;
        // The job leaves both indexes before Start, so an outcome other than Launched or Busy
        // leaves no entry behind.
        m_waiting.erase(first);
        m_waitingTime.remove(name);

        const int slot = freeSlot();
        const JobStarter::Outcome outcome = m_starter.Start(pathOf(name), !waiting.Announced, slot);
        if (outcome == JobStarter::Outcome::Launched || outcome == JobStarter::Outcome::Busy) {
            // A busy job is another client's (from before this service started): it counts.
            Handled handled{modified, slot, {}};
            handled.Since.start();
            m_running.insert(name, handled);
            if (outcome == JobStarter::Outcome::Launched)
                m_lastStart.start();
        }
        // Refused or failed: left in the folder until it is announced again or the service
        // starts again, as a launch that failed always was.
        if (beyondCap)
            break;
    }
    if (!m_running.isEmpty() || !m_waiting.empty())
        ensureChecking();
    sayWaiting();
}

void JobQueue::sayWaiting()
{
    const qsizetype waiting = qsizetype(m_waiting.size());
    // A line is written only when the count changes to a non-zero value: 3 then 3 stays silent,
    // and 3 then 0 only records 0.
    if (waiting == m_waitingShown || (waiting == 0 && m_waitingShown <= 0)) {
        m_waitingShown = waiting;
        return;
    }
    m_waitingShown = waiting;
    if (waiting == 0)
        return;
    m_writeLine("Waiting: " + QByteArray::number(waiting) + " jobs; " +
                QByteArray::number(RunningCount()) +
                " clients run, as many as this desk runs at once; the oldest job starts "
                "when one ends");
}

void JobQueue::ensureChecking()
{
    if (!m_stopped && !m_check.isActive())
        m_check.start();
}

bool JobQueue::removePrintSent(int folder, const QByteArray &name)
{
    if (folder < 0)
        return true;
    bool busy = false;
    // Held while it is removed, so that no client can take it in between.
    const kestrova::spool::Descriptor lock(
        kestrova::spool::TryLockJobFileAt(folder, name.constData(), &busy));
    if (busy)
        return false;
    if (lock.get() < 0)
        return true; // gone already
    if (::unlinkat(folder, name.constData(), 0) != 0) {
        m_writeLine("Cannot remove " + TraceText(pathOf(name)) + ": " +
                    QByteArray(std::strerror(errno)));
        return true;
    }
    const QByteArray line = "Removed the job " + TraceText(jobNameOf(name)) + " of uid " +
                            QByteArray::number(qulonglong(::getuid())) +
                            ": its client ended after asking the server to print it, so it is "
                            "not printed again";
    m_writeLine(line);
    writeSystemLog(line);
    return true;
}

// For each job handed out at least GraceMilliseconds ago, tries its file's lock. A held lock means
// the client runs. No lock and no holder goes to Vanished. A lock taken here means the client
// ended, so the job waits again.
void JobQueue::check()
{
    if (m_stopped)
        return;
    {
        const kestrova::spool::Descriptor folder(folderDescriptor());
        const QList<QByteArray> names = m_running.keys();
        for (const QByteArray &name : names) {
            const Handled handled = m_running.value(name);
            if (handled.Since.elapsed() < m_settings.GraceMilliseconds)
                continue;
            if (isPrintSent(name)) {
                if (removePrintSent(folder.get(), name))
                    done(name);
                continue; // else its client runs
            }
            bool busy = false;
            const kestrova::spool::Descriptor lock(
                folder.get() < 0
                    ? -1
                    : kestrova::spool::TryLockJobFileAt(folder.get(), name.constData(), &busy));
            if (busy)
                continue; // its client runs
            if (lock.get() < 0) {
                // Gone: finished, or renamed before printing (then handled under that name).
                Vanished(name);
                continue;
            }
            m_writeLine("Client ended without finishing: " + TraceText(pathOf(name)) +
                        "; the job waits again");
            done(name);
            // Requeued under its first file time, so it sorts where it did before; the pump at the
            // end of check may start it.
            wait(name, handled.Modified, false);
        }
    }

    // A window nobody answers must not hold every other job for ever.
    if (!m_waiting.empty() && RunningCount() >= m_settings.ClientsAtOnce) {
        // The first entry has the oldest file time, and its Since says how long it has waited.
        const WaitingJob &oldest = m_waiting.begin()->second;
        // A forced launch restarts m_lastStart, which holds off the next forced launch for another
        // OverdueMilliseconds: with the defaults of 10 min and checks every 20 s, at most one job
        // per 10 min starts beyond the cap.
        if (oldest.Since.elapsed() >= m_settings.OverdueMilliseconds &&
            (!m_lastStart.isValid() || m_lastStart.elapsed() >= m_settings.OverdueMilliseconds)) {
            m_writeLine("Starting the oldest waiting job although " +
                        QByteArray::number(RunningCount()) + " clients run: it has waited " +
                        QByteArray::number(oldest.Since.elapsed() / 60000) + " min");
            pump(true);
        }
    }
    pump();
    if (m_running.isEmpty() && m_waiting.empty())
        m_check.stop();
}
