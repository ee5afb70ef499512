#include "App.h"

#include <QCommandLineParser>
#include <QCoreApplication>

// KESTROVA_CLIENT_PATH and KESTROVA_SPOOL_DIR are build settings (see CMakeLists.txt); test
// builds may also shorten the idle time after which crowding connections are closed.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KestrovaService"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    // --help and --version answer and end before anything listens; every other argument is
    // ignored, as it always was.
    QCommandLineParser parser;
    // "-verbose" is one unknown word, not -v -e -r...: only the options themselves count.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Takes the print jobs that the CUPS backend \"kestrova\" announces and starts\n"
        "KestrovaPrint for each. Each user runs their own: it listens on\n"
        "$XDG_RUNTIME_DIR/kestrova/intake, which only this user can reach, and on\n"
        "127.0.0.1:8584 when no other user's service holds that port. It runs until it is\n"
        "stopped."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();

    IntakeLimits limits;
#ifdef KESTROVA_IDLE_MILLISECONDS
    limits.IdleMilliseconds = KESTROVA_IDLE_MILLISECONDS;
#endif
    App service(QByteArrayLiteral(KESTROVA_CLIENT_PATH), QByteArrayLiteral(KESTROVA_SPOOL_DIR),
                limits);
    return service.Event_Run(QCoreApplication::arguments());
}
