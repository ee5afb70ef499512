#include "KestrovaPrint.h"

#include "App.h"
#include "BusyIndicator.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "LoginScript.h"
#include "MainMenuBar.h"
#include "Utiles.h"
#include "WindowStyle.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <exception>

namespace {

const QString kStatusUploading = QStringLiteral("Imprimiendo a Servidor Kestrova:");
const QString kStatusReceived = QStringLiteral("Archivo recibido en Kestrova");
const QString kNoFileSent = QStringLiteral("No se ha enviado archivo para imprimir en Kestrova!");
const QString kNoFile = QStringLiteral("No existe archivo para imprimir en Kestrova!");
const QString kNoConfiguration =
    QStringLiteral("No existe configuración de Servidor Kestrova! Haga click en Edit -> Options");
const QString kCommunicationError =
    QStringLiteral("Error de Comunicación con el servidor Kestrova");
const QString kNoCommunication = QStringLiteral("Sin comunicación con servidor Kestrova");
const QString kUploadFailed =
    QStringLiteral("La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde");
const QString kWaitingForFile = QStringLiteral("Esperando a recibir el archivo en Kestrova...");
const QString kCloseSignal = QStringLiteral("cerrar_ferulo");

const QColor kLineColour(192, 192, 192);
const QColor kReceivedColour(0, 128, 0);

bool Closing()
{
    const App *app = App::Instance();
    return app && app->IsClosing();
}

void Quit()
{
    if (App *app = App::Instance())
        app->RequestQuit();
}

// Upload steps whose failure is already part of their result must not end the client
// through an error either.
template <typename Step> bool Guarded(Step step)
{
    try {
        return step();
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

QPointer<KestrovaPrint> KestrovaPrint::s_current;

KestrovaPrint *KestrovaPrint::Instance()
{
    if (!s_current)
        s_current = new KestrovaPrint;
    return s_current;
}

KestrovaPrint::KestrovaPrint()
    : QMainWindow(nullptr, WindowStyle::FloatingWindowFlags(/*minMaxButtons=*/false))
{
    setObjectName(QStringLiteral("KestrovaPrint"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Kestrova Print"));
    setMenuBar(MainMenuBar::Instance());

    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("KestrovaPrintContent"));
    content->setFixedSize(336, 422);
    WindowStyle::FillBackground(content);
    setCentralWidget(content);
    // The window is as large as its content plus the menu bar where the menu bar is part
    // of the window; the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    m_labelUpload = new QLabel(kStatusUploading, content);
    m_labelUpload->setObjectName(QStringLiteral("LabelUpload"));
    m_labelUpload->setGeometry(9, 400, 319, 20);
    m_labelUpload->setTextFormat(Qt::PlainText);

    m_progressUpload = new QProgressBar(content);
    m_progressUpload->setObjectName(QStringLiteral("ProgressUpload"));
    m_progressUpload->setGeometry(9, 416, 319, 3);
    m_progressUpload->setRange(0, 100);
    m_progressUpload->setValue(0);
    m_progressUpload->setTextVisible(false);

    m_line1 = new QWidget(content);
    m_line1->setObjectName(QStringLiteral("Line1"));
    m_line1->setGeometry(0, 400, 336, 1);
    WindowStyle::FillBackground(m_line1, kLineColour);

    m_web = new QWebEngineView(content);
    m_web->setObjectName(QStringLiteral("KSWeb"));
    m_web->setGeometry(0, 0, 336, 400);
    // Nothing of the session (login cookie, cache) outlives the job. Created after the view
    // so that the view and its page are destroyed first.
    m_profile = new QWebEngineProfile(this);
    m_web->setPage(new QWebEnginePage(m_profile, m_web));
    connect(m_web, &QWebEngineView::loadFinished, this,
            [this](bool) { KSWeb_DocumentComplete(m_web->url()); });
    connect(m_web, &QWebEngineView::titleChanged, this, &KestrovaPrint::KSWeb_TitleChanged);

    m_labelMain = new QLabel(QStringLiteral("texto"), content);
    m_labelMain->setObjectName(QStringLiteral("LabelMain"));
    m_labelMain->setGeometry(20, 106, 289, 74);
    m_labelMain->setAlignment(Qt::AlignCenter);
    m_labelMain->setWordWrap(true);
    m_labelMain->setTextFormat(Qt::PlainText);
    m_labelMain->hide();

    m_loader = new BusyIndicator(content);
    m_loader->setObjectName(QStringLiteral("Loader"));
    m_loader->setGeometry(160, 192, 16, 16);

    if (Utiles::Upload) {
        connect(Utiles::Upload, &KS_Upload::Progress, m_progressUpload,
                [bar = m_progressUpload](double percent) {
                    bar->setValue(qBound(0, qRound(percent), 100));
                });
    }
}

KestrovaPrint::~KestrovaPrint()
{
    // The menu bar is shared: hand it back instead of destroying it with the window.
    if (auto *bar = qobject_cast<MainMenuBar *>(menuWidget()))
        bar->setParent(nullptr);
}

QAction *KestrovaPrint::EditAbout() const
{
    return MainMenuBar::Instance()->Item(QStringLiteral("EditAbout"));
}

QAction *KestrovaPrint::EditOptions() const
{
    return MainMenuBar::Instance()->Item(QStringLiteral("EditOptions"));
}

QAction *KestrovaPrint::FileQuit() const
{
    return MainMenuBar::Instance()->Item(QStringLiteral("FileQuit"));
}

void KestrovaPrint::ShowMainText(const QString &text)
{
    m_web->hide();
    m_labelMain->setText(text);
    m_labelMain->show();
}

void KestrovaPrint::Event_Open()
{
    KS_Init &job = *Utiles::Init;
    m_labelMain->hide();
    m_web->hide();

    bool ready = true;
    QString message;
    if (job.PrintFile.isEmpty()) {
        ready = false;
        message = kNoFileSent;
    } else {
        // A file that cannot be opened is as good as a missing one.
        auto file = std::make_unique<QFile>(job.PrintFile);
        if (!QFileInfo(job.PrintFile).isFile() || !file->open(QIODevice::ReadOnly)) {
            ready = false;
            message = kNoFile;
        } else {
            job.PrintBinary = std::move(file);
        }
    }

    if (!job.PrintConfig || Utiles::Config->Text(QStringLiteral("ip")).trimmed().isEmpty()) {
        job.PrintConfig = false;
        ready = false;
        message = kNoConfiguration;
    }

    if (!ready) {
        m_loader->hide();
        ShowMainText(message);
        return;
    }

    m_web->show();
    const bool initiated = Guarded([] { return Utiles::Upload->Upload_Initiate(); });
    if (Closing())
        return;
    if (!initiated) {
        Utiles::Common->Msg(kCommunicationError);
        m_loader->hide();
        m_labelMain->setText(kNoCommunication);
        m_labelMain->show();
        return;
    }

    m_web->load(QUrl(Utiles::Common->GetUrl() + QStringLiteral("ferulo/index/index/") +
                     QString::number(job.PrintID)));

    const bool uploaded = Guarded([] { return Utiles::Upload->Upload_File(); });
    // The user quit while parts were going out: the closing logic has ended the job.
    if (Closing())
        return;
    if (uploaded) {
        m_progressUpload->hide();
        m_labelUpload->setText(kStatusReceived);
        QPalette palette = m_labelUpload->palette();
        palette.setColor(QPalette::WindowText, kReceivedColour);
        m_labelUpload->setPalette(palette);
        QFont font = m_labelUpload->font();
        font.setPointSize(10);
        m_labelUpload->setFont(font);
        Guarded([] {
            Utiles::Upload->Upload_Finish();
            return true;
        });
        job.PrintFinished = true;
        if (!job.PrintDelete)
            Quit();
    } else {
        Guarded([] {
            Utiles::Upload->Upload_Fails();
            return true;
        });
        Utiles::Common->Msg(kUploadFailed);
        Quit();
    }
}

void KestrovaPrint::KSWeb_DocumentComplete(const QUrl &url)
{
    m_loader->hide();
    KS_Init &job = *Utiles::Init;
    if (!job.FirstAccess)
        return;
    job.FirstAccess = false;

    const QString user = Utiles::Config->Text(QStringLiteral("user"));
    if (user.isEmpty() || !LoginScript::IsServerPage(url, QUrl(Utiles::Common->GetUrl())))
        return;
    RunScript(LoginScript::FillUser(user));
    const QString password =
        Utiles::Common->Desencripta(Utiles::Config->Get(QStringLiteral("password")));
    if (!password.isEmpty()) {
        RunScript(LoginScript::FillPassword(password));
        RunScript(LoginScript::Submit());
    }
}

void KestrovaPrint::KSWeb_TitleChanged(const QString &title)
{
    if (title.compare(kCloseSignal, Qt::CaseInsensitive) != 0 || Closing())
        return;
    KS_Init &job = *Utiles::Init;
    job.PrintDelete = false;
    if (job.PrintFinished)
        Quit();
    else
        ShowMainText(kWaitingForFile);
}

void KestrovaPrint::RunScript(const QString &script)
{
    // Our own script world: the page's scripts cannot see or replace what it calls.
    m_web->page()->runJavaScript(script, QWebEngineScript::ApplicationWorld);
}

void KestrovaPrint::closeEvent(QCloseEvent *event)
{
    App *app = App::Instance();
    if (app && !app->ClosingDone()) {
        // Closing the print window quits the client; the closing logic ends the job first.
        event->ignore();
        QMetaObject::invokeMethod(app, &App::RequestQuit, Qt::QueuedConnection);
        return;
    }
    QMainWindow::closeEvent(event);
}
