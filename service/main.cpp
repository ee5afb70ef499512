#include "App.h"

#include <QCommandLineParser>
#include <QCoreApplication>

// KESTROVA_CLIENT_PATH, KESTROVA_SPOOL_DIR and KESTROVA_SITE_SETTINGS_FILE are build settings
// (see CMakeLists.txt); test builds may also shorten the idle time after which crowding
// connections are closed, or take announced jobs only.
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
        "Starts KestrovaPrint for each print job of this user: the jobs that the CUPS backend\n"
        "\"kestrova\" leaves in the user's folder of " KESTROVA_SPOOL_DIR ", found at start and\n"
        "whenever one arrives, and the jobs other backends announce on 127.0.0.1:8584.\n"
        "It runs until it is stopped."));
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
    ServiceOptions options;
    options.SiteSettingsFile = QByteArrayLiteral(KESTROVA_SITE_SETTINGS_FILE);
#ifdef KESTROVA_NO_SPOOL_WATCH
    options.WatchSpoolFolder = false;
#endif
#ifdef KESTROVA_OVERDUE_MILLISECONDS
    options.OverdueMilliseconds = KESTROVA_OVERDUE_MILLISECONDS;
#endif
    App service(QByteArrayLiteral(KESTROVA_CLIENT_PATH), QByteArrayLiteral(KESTROVA_SPOOL_DIR),
                limits, options);
    return service.Event_Run(QCoreApplication::arguments());
}
