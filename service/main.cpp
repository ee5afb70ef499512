#include "App.h"

#include <QCoreApplication>

// KESTROVA_CLIENT_PATH and KESTROVA_SPOOL_DIR are build settings (see CMakeLists.txt); test
// builds may also shorten the idle time after which crowding connections are closed.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KestrovaService"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    IntakeLimits limits;
#ifdef KESTROVA_IDLE_MILLISECONDS
    limits.IdleMilliseconds = KESTROVA_IDLE_MILLISECONDS;
#endif
    App service(QByteArrayLiteral(KESTROVA_CLIENT_PATH), QByteArrayLiteral(KESTROVA_SPOOL_DIR),
                limits);
    return service.Event_Run(QCoreApplication::arguments());
}
