#pragma once

#include "CustomServerSocket.h"

#include <QByteArray>
#include <QStringList>
#include <sys/types.h>

// The service process: the listener on 127.0.0.1:8584, the greeting, the watch on the user's own
// spool folder, then the event loop until SIGTERM, SIGHUP or SIGINT.
// What a build of the service sets besides its client and spool folder.
struct ServiceOptions
{
    // The site settings file ("clients_at_once"); empty: none.
    QByteArray SiteSettingsFile;
    // Off only in test builds that take announced jobs alone.
    bool WatchSpoolFolder = true;
    // After how long a waiting job starts although the clients at once all run; 0: the
    // queue's own (test builds shorten it).
    int OverdueMilliseconds = 0;
};

class App
{
public:
    // clientPath: the client the service launches; spoolDir: the only folder whose jobs it
    // launches; limits: how many connections it keeps and for how long idle ones may stay.
    App(QByteArray clientPath, QByteArray spoolDir, IntakeLimits limits = {},
        ServiceOptions options = {});

    // Run entry; the arguments are not read. Needs a QCoreApplication. Returns the exit code:
    // 0 after an orderly stop.
    int Event_Run(const QStringList &arguments);

private:
    QByteArray m_clientPath;
    QByteArray m_spoolDir;
    IntakeLimits m_limits;
    ServiceOptions m_options;
};

// Where the print backend leaves the jobs of user uid: <spoolDir>/<uid>.
QByteArray UserSpoolFolder(const QByteArray &spoolDir, uid_t uid);
