#pragma once

#include "CustomServerSocket.h"

#include <QByteArray>
#include <QStringList>
#include <sys/types.h>

// The service process: the listener on 127.0.0.1:8584, the greeting, the watch on the user's own
// spool folder, then the event loop until SIGTERM, SIGHUP or SIGINT.
class App
{
public:
    // clientPath: the client the service launches; spoolDir: the only folder whose jobs it
    // launches; limits: how many connections it keeps and for how long idle ones may stay.
    App(QByteArray clientPath, QByteArray spoolDir, IntakeLimits limits = {});

    // Run entry; the arguments are not read. Needs a QCoreApplication. Returns the exit code:
    // 0 after an orderly stop.
    int Event_Run(const QStringList &arguments);

private:
    QByteArray m_clientPath;
    QByteArray m_spoolDir;
    IntakeLimits m_limits;
};

// Where the print backend leaves the jobs of user uid: <spoolDir>/<uid>.
QByteArray UserSpoolFolder(const QByteArray &spoolDir, uid_t uid);
