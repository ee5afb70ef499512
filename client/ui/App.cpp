#include "App.h"

#include "KS_Common.h"
#include "KS_Upload.h"
#include "KestrovaMessage.h"
#include "KestrovaOptions.h"
#include "KestrovaPrint.h"
#include "MainMenuBar.h"
#include "PlatformQuit.h"
#include "QuitSignals.h"
#include "Utiles.h"

#include <QSessionManager>
#include <cstdio>
#include <cstdlib>

namespace {
const QString kAbout = QStringLiteral("Kestrova Print v " KESTROVA_VERSION);
}

App::App(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("KestrovaPrint"));
    setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    auto platform = std::shared_ptr<PlatformQuit>(PlatformQuit::Create());
    m_closing = std::make_unique<ClosingLogic>([platform] { platform->Terminate(); });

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

void App::Event_Open()
{
    Utiles::Initialize([] { return new KS_Upload; });
    KS_Common::SetMessageHandler([](const QString &text) { KestrovaMessage::Show(text); });
    setQuitOnLastWindowClosed(true);
}

bool App::Event_CancelClose()
{
    return m_closing->Run();
}

bool App::Event_UnhandledException(const std::exception &)
{
    return false;
}

bool App::EditAbout()
{
    Utiles::Common->Msg(kAbout);
    return true;
}

bool App::EditOptions()
{
    KestrovaOptions::Instance()->exec();
    return true;
}

void App::RequestQuit()
{
    if (m_closing->CurrentState() != ClosingLogic::State::Open)
        return;
    Event_CancelClose();
}

bool App::IsClosing() const
{
    return m_closing->CurrentState() != ClosingLogic::State::Open;
}

bool App::ClosingDone() const
{
    return m_closing->CurrentState() == ClosingLogic::State::Done;
}

void App::SetClosingLogic(std::unique_ptr<ClosingLogic> closing)
{
    m_closing = std::move(closing);
}

bool App::event(QEvent *event)
{
    // The platform's own quit (macOS application menu or Dock, the last window closing)
    // goes through the closing logic first; once that has run it lets the quit through.
    if (event->type() == QEvent::Quit && !ClosingDone()) {
        event->ignore();
        if (!IsClosing())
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
    std::fprintf(stderr, "KestrovaPrint: unhandled error: %s\n", what);
    std::fflush(stderr);
    std::abort();
}
