#pragma once

#include "ClientLauncher.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <memory>

// Starts the client for a spooled job and writes what it did to the trace: the spool check, then
// the launch command and its status line, or one line saying why nothing was launched. The
// listener hands it the jobs that backends announce, the spool watcher those it finds in the
// user's own folder.
class JobStarter
{
public:
    using LineWriter = std::function<void(QByteArrayView)>;

    // spoolDir: the only folder whose jobs are launched.
    JobStarter(std::unique_ptr<ClientLauncher> launcher, QByteArray spoolDir, LineWriter writeLine);

    // A job named by an announcement, whose trace line 1 is written already.
    void StartAnnounced(const QByteArray &path);
    // A complete job found in the user's spool folder: trace line 1 says where it came from, and
    // nothing is launched while a client holds the job.
    void StartFound(const QByteArray &path);

private:
    void launch(const QByteArray &path);

    std::unique_ptr<ClientLauncher> m_launcher;
    QByteArray m_spoolDir;
    LineWriter m_writeLine;
};
