#include "App.h"
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Upload.h"
#include "KestrovaPrint.h"
#include "KestrovaWire.h"
#include "LogSink.h"
#include "Utiles.h"
#include "WebEngineLog.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <cstdlib>
#include <cstring>

namespace {

// The service always passes an absolute job path, so only these exact sole arguments are
// options; anything else goes to the job, as it always did.
bool AsksForHelpOrVersion(int argc, char **argv)
{
    if (argc != 2)
        return false;
    for (const char *option : {"--help", "-h", "--version", "-v"}) {
        if (std::strcmp(argv[1], option) == 0)
            return true;
    }
    return false;
}

// Prints the help or the version and ends the process, before any window or web engine exists.
[[noreturn]] void AnswerHelpOrVersion(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KestrovaPrint"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Uploads one print job to the Ferulo print server and shows its release page.\n"
        "KestrovaService starts it for each job printed to the Kestrova queue.\n"
        "The web engine's own log lines are off; KESTROVA_WEB_ENGINE_LOG=1 turns them on."));
    parser.addPositionalArgument(
        QStringLiteral("job-file"),
        QStringLiteral("The job file. A job spooled by the Kestrova queue (in " KESTROVA_SPOOL_DIR
                       ") is deleted when the client ends; any other file is kept."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.process(application); // prints and exits for --help and --version
    std::exit(0);
}

// The service gives each client it runs at once its own place number: the windows then stand
// side by side, row by row, so that none hides another.
void PlaceBySlot(QWidget *window)
{
    bool ok = false;
    const int slot = qEnvironmentVariableIntValue(kestrova::wire::WindowSlotVariable, &ok);
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!ok || slot < 0 || screen == nullptr)
        return;
    const QRect area = screen->availableGeometry();
    const QSize cell = window->sizeHint().expandedTo(window->size()) + QSize(16, 48); // frame
    const int columns = qMax(1, area.width() / cell.width());
    const int places = columns * qMax(1, area.height() / cell.height());
    const int place = slot % places;
    window->move(area.left() + (place % columns) * cell.width(),
                 area.top() + (place / columns) * cell.height());
}

} // namespace

int main(int argc, char **argv)
{
    if (AsksForHelpOrVersion(argc, argv))
        AnswerHelpOrVersion(argc, argv);

    // Before anything logs: the journal where there is one, else standard error (on macOS Qt's
    // own handler and with it the unified log). The job's lines name their job as a field.
    LogSink::Install("KestrovaPrint");
    WebEngineLog::Install();
    // The web view shares its rendering context; this must be set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    App app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/kestrova.svg")));

    // The job's context, once: its state and file, the settings, the cipher, its log and the
    // server protocol, handed to what needs them.
    Utiles::Create([] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
    JobLog log(*Utiles::Init);
    LogSink::SetJobField({lcJob().categoryName(), [&log] { return log.Job(); }});
    const JobContext context{*Utiles::Init, *Utiles::Config, *Utiles::Common,
                             log,           *Utiles::Upload, QByteArrayLiteral(KESTROVA_SPOOL_DIR)};

    app.Event_Open(context);
    if (App::JobHeldElsewhere(context.Init)) {
        // Another client handles this job: nothing of it is touched, nothing is shown.
        log.Step(QStringLiteral("another client handles this job file: left alone"));
        log.Step(QStringLiteral("exit, status 0"));
        LogSink::SetJobField({});
        return 0;
    }

    JobFlow flow(context);
    app.SetFlow(&flow);
    QPointer<KestrovaPrint> window = KestrovaPrint::Instance();
    PlaceBySlot(window);
    window->show();
    // The job starts inside the event loop, so that the window is up before its first step.
    QMetaObject::invokeMethod(window, &KestrovaPrint::Event_Open, Qt::QueuedConnection);
    const int status = app.exec();
    log.Step(QStringLiteral("exit, status %1").arg(status));
    // The web view goes before the application and its web engine.
    delete window;
    LogSink::SetJobField({});
    return status;
}
