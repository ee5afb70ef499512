#include "App.h"

#include "DeskLanguage.h"
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KestrovaMessage.h"
#include "KestrovaOptions.h"
#include "MainMenuBar.h"
#include "PlatformQuit.h"
#include "QuitSignals.h"
#include "SettingsKeys.h"
#include "SiteTrust.h"
#include "Utiles.h"

#include <QSessionManager>
#include <cstdio>
#include <cstdlib>

App::App(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("KestrovaPrint"));
    setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    auto platform = std::shared_ptr<PlatformQuit>(PlatformQuit::Create());
    m_terminate = [platform] { platform->Terminate(); };

    MainMenuBar::SetHandler(QStringLiteral("FileQuit"), [this] {
        RequestQuit();
        return true;
    });
    MainMenuBar::SetHandler(QStringLiteral("EditAbout"), [this] { return EditAbout(); });
    MainMenuBar::SetHandler(QStringLiteral("EditOptions"), [this] { return EditOptions(); });
    MainMenuBar::Instance();

    // The ways the platform itself ends the client: the end of the desktop session and the
    // termination signals.
    connect(this, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager &) { RequestQuit(); });
    m_quitSignals = std::make_unique<QuitSignals>(
        [this] { QMetaObject::invokeMethod(this, &App::RequestQuit, Qt::QueuedConnection); });
}

App::~App()
{
    for (const char *item : {"FileQuit", "EditAbout", "EditOptions"})
        MainMenuBar::SetHandler(QLatin1String(item), {});
    KS_Common::SetMessageHandler({});
}

App *App::Instance()
{
    return qobject_cast<App *>(QCoreApplication::instance());
}

void App::Event_Open(const JobContext &context)
{
    // Before any server step, the job is opened and locked once; everything done to its file
    // later goes through what was opened here. The service may be looking at the lock for an
    // instant as this client starts: a short wait tells that apart from another client
    // handling the job.
    m_log = &context.Log;
    context.Init.OpenJobFile(context.SpoolFolder, 1000);
    // A client that leaves the job to another one reads no settings and asks no credential
    // store (which may wait on a locked keyring).
    if (JobHeldElsewhere(context.Init))
        return;
    context.Init.PrintConfig =
        context.Config.Load(KS_Config::Folder::Create, KS_Config::Password::Later);
    // Before the first window: every text of the client in the language the settings name.
    m_language = DeskLanguage::Install(context.Config.Text(SettingsKey::Language), context.Log);
    // TLS is set up while the web engine starts, not before the first request; without a site
    // CA the server is checked against the system's store, decoded then too.
    if (context.Common.GetUrl().startsWith(QLatin1String("https:"), Qt::CaseInsensitive))
        SiteTrust::StartPreparing(context.Config.Text(SettingsKey::CaFile).isEmpty());
    KS_Common::SetMessageHandler([](const QString &text, std::function<void()> closed) {
        KestrovaMessage::Show(text, std::move(closed));
    });
    setQuitOnLastWindowClosed(true);
}

bool App::JobHeldElsewhere(const KS_Init &job)
{
    return job.PrintJob && job.PrintJob->GetState() == kestrova::spool::OpenedJob::State::Busy;
}

void App::SetFlow(JobFlow *flow)
{
    if (m_flow)
        m_flow->disconnect(this);
    m_flow = flow;
    if (!flow)
        return;
    connect(flow, &JobFlow::MessageOutdated, this, [] {
        if (KestrovaMessage *message = KestrovaMessage::Current())
            message->close();
    });
    connect(flow, &JobFlow::DismissMessages, this, &KestrovaMessage::DismissAll);
    connect(flow, &JobFlow::Ended, this, [this] {
        if (m_terminate)
            m_terminate();
    });
}

bool App::Event_CancelClose()
{
    RequestQuit();
    return false;
}

bool App::Event_UnhandledException(const std::exception &)
{
    return false;
}

bool App::EditAbout()
{
    Utiles::Common->Msg(tr("Kestrova Print v %1").arg(QStringLiteral(KESTROVA_VERSION)));
    return true;
}

bool App::EditOptions()
{
    KestrovaOptions *options = KestrovaOptions::Instance();
    options->setWindowModality(Qt::ApplicationModal);
    options->show();
    options->raise();
    options->activateWindow();
    return true;
}

void App::RequestQuit()
{
    if (m_flow)
        m_flow->RequestQuit();
    else
        quit(); // nothing of a job exists yet
}

bool App::ClosingDone() const
{
    // Without a job there is nothing to close.
    return !m_flow || m_flow->IsDone();
}

bool App::event(QEvent *event)
{
    // The platform's own quit (macOS application menu or Dock, the last window closing)
    // goes through the closing logic first; once that has run it lets the quit through.
    if (event->type() == QEvent::Quit && !ClosingDone()) {
        event->ignore();
        QMetaObject::invokeMethod(this, &App::RequestQuit, Qt::QueuedConnection);
        return true;
    }
    return QApplication::event(event);
}

bool App::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        if (!Event_UnhandledException(error))
            ReportUnhandled(error.what());
    } catch (...) {
        ReportUnhandled("unknown error");
    }
    return false;
}

void App::ReportUnhandled(const char *what)
{
    const QString line =
        QStringLiteral("unhandled error, the client ends: %1").arg(QString::fromLocal8Bit(what));
    if (m_log)
        m_log->Failure(line);
    else
        qCWarning(lcJob, "%s", qUtf8Printable(line));
    std::fprintf(stderr, "KestrovaPrint: unhandled error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
