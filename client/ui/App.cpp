#include "App.h"

#include "DeskLanguage.h"
#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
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
    m_flow.reset();
    for (const char *item : {"FileQuit", "EditAbout", "EditOptions"})
        MainMenuBar::SetHandler(QLatin1String(item), {});
    KS_Common::SetMessageHandler({});
}

App *App::Instance()
{
    return qobject_cast<App *>(QCoreApplication::instance());
}

void App::Event_Open()
{
    const bool created = Utiles::Create([] { return new KS_Upload; });
    // Before any server step, the job is opened and locked once; everything done to its file
    // later goes through what was opened here. The service may be looking at the lock for an
    // instant as this client starts: a short wait tells that apart from another client
    // handling the job.
    Utiles::Init->OpenJobFile(m_spoolFolder, 1000);
    // A client that leaves the job to another one reads no settings and asks no credential
    // store (which may wait on a locked keyring).
    if (JobHeldElsewhere())
        return;
    if (created) {
        Utiles::Init->PrintConfig = Utiles::Config->Load();
        // Before the first window: every text of the client in the language the settings name.
        m_language = DeskLanguage::Install(Utiles::Config->Text(SettingsKey::Language));
    }
    // TLS is set up while the web engine starts, not before the first request; without a site
    // CA the server is checked against the system's store, decoded then too.
    if (Utiles::Common->GetUrl().startsWith(QLatin1String("https:"), Qt::CaseInsensitive))
        SiteTrust::StartPreparing(Utiles::Config->Text(SettingsKey::CaFile).isEmpty());
    KS_Common::SetMessageHandler([](const QString &text) { KestrovaMessage::Show(text); });
    if (!m_closing) {
        m_closing = std::make_unique<ClosingLogic>(*Utiles::Init, *Utiles::Common, *Utiles::Upload,
                                                   m_terminate);
        ConnectClosingLogic();
    }
    if (!m_flow)
        ResetFlow();
    setQuitOnLastWindowClosed(true);
}

bool App::JobHeldElsewhere() const
{
    const KS_Init *job = Utiles::Init;
    return job && job->PrintJob &&
           job->PrintJob->GetState() == kestrova::spool::OpenedJob::State::Busy;
}

void App::ResetFlow()
{
    m_flow.reset();
    m_flow =
        std::make_unique<JobFlow>(*Utiles::Init, *Utiles::Config, *Utiles::Common, *Utiles::Upload);
    connect(m_flow.get(), &JobFlow::QuitRequested, this, [this] {
        if (m_closing)
            m_closing->FlowEnded();
    });
    connect(m_flow.get(), &JobFlow::MessageOutdated, this, &App::CloseMessage);
    if (m_closing)
        m_closing->SetFlow(m_flow.get());
}

bool App::Event_CancelClose()
{
    return m_closing && m_closing->Run();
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
    KestrovaOptions::Instance()->exec();
    return true;
}

void App::RequestQuit()
{
    if (m_closing)
        m_closing->Request();
    else
        quit(); // nothing of a job exists yet
}

bool App::IsClosing() const
{
    return m_closing && m_closing->CurrentState() != ClosingLogic::State::Open;
}

bool App::ClosingDone() const
{
    // Before the job's objects exist there is nothing to close.
    return !m_closing || m_closing->CurrentState() == ClosingLogic::State::Done;
}

void App::SetClosingLogic(std::unique_ptr<ClosingLogic> closing)
{
    m_closing = std::move(closing);
    ConnectClosingLogic();
}

void App::SetSpoolFolder(const QByteArray &folder)
{
    m_spoolFolder = folder;
    if (m_closing)
        m_closing->SetSpoolFolder(folder);
}

void App::CloseMessage()
{
    if (KestrovaMessage *message = KestrovaMessage::Current())
        message->close();
}

void App::ConnectClosingLogic()
{
    m_closing->SetFlow(m_flow.get());
    m_closing->SetSpoolFolder(m_spoolFolder);
    m_closing->SetShowText([this](const QString &text) {
        if (m_flow)
            m_flow->ShowText(text);
    });
    m_closing->SetDismissMessages(&App::CloseMessage);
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
    JobLog::Failure(
        QStringLiteral("unhandled error, the client ends: %1").arg(QString::fromLocal8Bit(what)));
    std::fprintf(stderr, "KestrovaPrint: unhandled error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
