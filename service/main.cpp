#include "App.h"

#include <QCoreApplication>

// KESTROVA_CLIENT_PATH and KESTROVA_SPOOL_DIR are build settings (see CMakeLists.txt).
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KestrovaService"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    App service(QByteArrayLiteral(KESTROVA_CLIENT_PATH), QByteArrayLiteral(KESTROVA_SPOOL_DIR));
    return service.Event_Run(QCoreApplication::arguments());
}
