#pragma once

#include "ClientLauncher.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <memory>
#include <sys/types.h>

// Starts the client for a spooled job and writes what it did to the trace: the spool check, then
// the launch command and its status line, or one line saying why nothing was launched. The
// listener hands it the jobs that backends announce, the job queue those found in the user's own
// folder.
class JobStarter
{
public:
    using LineWriter = std::function<void(QByteArrayView)>;
    // Takes an announced job that passed the checks (the job queue); without one it is launched
    // at once.
    using AnnouncedHandler = std::function<void(const QByteArray &path)>;
    // Told after each client that was started.
    using LaunchedHandler = std::function<void()>;

    enum class Outcome
    {
        Launched,
        Busy,    // a client holds the job already
        Refused, // not a job of this user's own folder (or gone)
        Failed,  // the launcher failed
    };

    // spoolDir: the only folder whose jobs are launched; only those of this process's user's own
    // folder in it (<spoolDir>/<uid>) are.
    JobStarter(std::unique_ptr<ClientLauncher> launcher, QByteArray spoolDir, LineWriter writeLine);

    void SetAnnouncedHandler(AnnouncedHandler handler) { m_onAnnounced = std::move(handler); }
    void SetLaunchedHandler(LaunchedHandler handler) { m_onLaunched = std::move(handler); }

    // A job named by an announcement, whose trace line 1 is written already.
    void StartAnnounced(const QByteArray &path);
    // Launches a job whose turn has come. found: trace line 1 says it was found in the spool
    // folder (an announced job has its line 1 already). slot goes to the client as its window's
    // place (negative: none).
    Outcome Start(const QByteArray &path, bool found, int slot = -1);

    const QByteArray &OwnFolder() const { return m_ownFolder; }

private:
    // Empty when the path may be launched; else the reason for the trace.
    QByteArray refusal(const QByteArray &path) const;
    Outcome launch(const QByteArray &path, int slot);

    std::unique_ptr<ClientLauncher> m_launcher;
    QByteArray m_spoolDir;
    QByteArray m_ownFolder;
    uid_t m_owner;
    LineWriter m_writeLine;
    AnnouncedHandler m_onAnnounced;
    LaunchedHandler m_onLaunched;
};
