#include "KestrovaPrint.h"

#include "App.h"
#include "BusyIndicator.h"
#include "JobFlow.h"
#include "MainMenuBar.h"
#include "ReleaseWebPage.h"
#include "WindowStyle.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <algorithm>

namespace {

const char *const kStatusUploading =
    QT_TRANSLATE_NOOP("KestrovaPrint", "Imprimiendo a Servidor Kestrova:");
const char *const kStatusReceived =
    QT_TRANSLATE_NOOP("KestrovaPrint", "Archivo recibido en Kestrova");
// The design's status strip under the line at 400: the text from 400 (20 high), the bar at 416.
constexpr int kStripTop = 400;
constexpr int kDesignLabelHeight = 20;
constexpr int kDesignBarTop = 416;
constexpr int kDesignHeight = 422;
constexpr int kStripWidth = 319;
constexpr int kReceivedPointSize = 10;

const QColor kLineColour(192, 192, 192);
const QColor kReceivedColour(0, 128, 0);
const QColor kRetryColour(128, 128, 128);

} // namespace

QPointer<KestrovaPrint> KestrovaPrint::s_current;

KestrovaPrint *KestrovaPrint::Instance()
{
    if (!s_current)
        s_current = new KestrovaPrint(App::Instance() ? App::Instance()->Flow() : nullptr);
    return s_current;
}

KestrovaPrint::KestrovaPrint(JobFlow *flow)
    : QMainWindow(nullptr, WindowStyle::FloatingWindowFlags(/*minMaxButtons=*/false)), m_flow(flow)
{
    setObjectName(QStringLiteral("KestrovaPrint"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Kestrova Print"));
    setMenuBar(MainMenuBar::Instance());

    auto *content = new QWidget(this);
    content->setObjectName(QStringLiteral("KestrovaPrintContent"));
    WindowStyle::FillBackground(content);
    setCentralWidget(content);
    content->setFixedSize(336, kDesignHeight);
    // The window is as large as its content plus the menu bar where the menu bar is part
    // of the window; the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    m_labelUpload = new QLabel(tr(kStatusUploading), content);
    m_labelUpload->setObjectName(QStringLiteral("LabelUpload"));
    m_labelUpload->setTextFormat(Qt::PlainText);
    // The text starts under the line, so that the bar can lie right under the text.
    m_labelUpload->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_labelUpload->setContentsMargins(0, 1, 0, 0);
    m_labelUpload->setWordWrap(true);
    m_labelUpload->setAccessibleName(tr("Estado del envío"));
    m_labelUpload->setAccessibleDescription(tr("Dice si el archivo se está enviando a Kestrova "
                                               "o si Kestrova ya lo ha recibido."));

    m_progressUpload = new QProgressBar(content);
    m_progressUpload->setObjectName(QStringLiteral("ProgressUpload"));
    m_progressUpload->setRange(0, 100);
    m_progressUpload->setValue(0);
    m_progressUpload->setTextVisible(false);
    m_progressUpload->setAccessibleName(tr("Progreso del envío"));
    m_progressUpload->setAccessibleDescription(
        tr("Parte del archivo enviada a Kestrova, en porcentaje."));

    PlaceStatusStrip();

    m_line1 = new QWidget(content);
    m_line1->setObjectName(QStringLiteral("Line1"));
    m_line1->setGeometry(0, 400, 336, 1);
    WindowStyle::FillBackground(m_line1, kLineColour);

    m_web = new QWebEngineView(content);
    m_web->setObjectName(QStringLiteral("KSWeb"));
    m_web->setGeometry(0, 0, 336, 400);
    m_web->setAccessibleName(tr("Página de Kestrova"));
    m_web->setAccessibleDescription(
        tr("La página del servidor donde se inicia la sesión y se libera la impresión."));
    // Nothing of the session (login cookie, cache) outlives the job. Created after the view
    // so that the view and its page are destroyed first.
    m_profile = new QWebEngineProfile(this);
    auto *page = new ReleaseWebPage(m_profile, m_web);
    m_web->setPage(page);
    // Only for chains the system store does not trust: the site's own CA may vouch for them.
    connect(page, &QWebEnginePage::certificateError, this,
            [this](QWebEngineCertificateError error) { KSWeb_CertificateError(error); });
    connect(m_web, &QWebEngineView::loadFinished, this,
            [this](bool) { KSWeb_DocumentComplete(m_web->url()); });
    connect(m_web, &QWebEngineView::titleChanged, this, &KestrovaPrint::KSWeb_TitleChanged);

    m_labelMain = new QLabel(QStringLiteral("texto"), content);
    m_labelMain->setAccessibleName(tr("Aviso"));
    m_labelMain->setAccessibleDescription(tr("Lo que ocurre con la impresión."));
    m_labelMain->setObjectName(QStringLiteral("LabelMain"));
    m_labelMain->setGeometry(20, 106, 289, 74);
    m_labelMain->setAlignment(Qt::AlignCenter);
    m_labelMain->setWordWrap(true);
    m_labelMain->setTextFormat(Qt::PlainText);
    m_labelMain->hide();

    m_labelRetry = new QLabel(content);
    m_labelRetry->setObjectName(QStringLiteral("LabelRetry"));
    // Two lines under LabelMain: "Se reintentará automáticamente cada 15 segundos" is wider
    // than the window in the usual fonts and wraps instead of being cut. The loader, at the
    // same place, is hidden while this line shows.
    m_labelRetry->setGeometry(20, 180, 289, 40);
    m_labelRetry->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_labelRetry->setWordWrap(true);
    m_labelRetry->setTextFormat(Qt::PlainText);
    m_labelRetry->setAccessibleName(tr("Reintento"));
    m_labelRetry->setAccessibleDescription(
        tr("Cuándo se vuelve a intentar la comunicación con el servidor."));
    QPalette retryPalette = m_labelRetry->palette();
    retryPalette.setColor(QPalette::WindowText, kRetryColour);
    m_labelRetry->setPalette(retryPalette);
    m_labelRetry->hide();

    m_loader = new BusyIndicator(content);
    m_loader->setObjectName(QStringLiteral("Loader"));
    m_loader->setGeometry(160, 192, 16, 16);
    m_loader->setAccessibleName(tr("Cargando"));
    m_loader->setAccessibleDescription(tr("Se espera a la página del servidor."));

    if (m_flow)
        ConnectFlow();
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

void KestrovaPrint::PlaceStatusStrip()
{
    // The design's places hold while the text fits above the bar; a taller font or a longer
    // text (it wraps) moves the bar down and makes the window taller instead of cutting the
    // text off. Once the file is received the text takes the bar's place.
    const int textHeight = m_labelUpload->heightForWidth(kStripWidth);
    int labelHeight = std::max(kDesignLabelHeight, textHeight);
    if (!m_progressUpload->isHidden()) {
        const int barTop = std::max(kDesignBarTop, kStripTop + textHeight);
        m_progressUpload->setGeometry(9, barTop, kStripWidth, 3);
        labelHeight = std::max(labelHeight, barTop + 3 - kStripTop);
    }
    m_labelUpload->setGeometry(9, kStripTop, kStripWidth, labelHeight);
    centralWidget()->setFixedSize(336, std::max(kDesignHeight, kStripTop + labelHeight + 2));
}

void KestrovaPrint::ShowMainText(const QString &text)
{
    m_web->hide();
    ShowLabel(m_labelMain, text);
}

void KestrovaPrint::ShowLabel(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

void KestrovaPrint::ConnectFlow()
{
    JobFlow *flow = m_flow;
    connect(flow, &JobFlow::PageVisible, m_web, &QWidget::setVisible);
    connect(flow, &JobFlow::MainText, this,
            [this](const QString &text) { ShowLabel(m_labelMain, text); });
    connect(flow, &JobFlow::RetryText, this,
            [this](const QString &text) { ShowLabel(m_labelRetry, text); });
    connect(flow, &JobFlow::LoaderVisible, m_loader, &QWidget::setVisible);
    connect(flow, &JobFlow::LoadPage, m_web, [this](const QUrl &url) { m_web->load(url); });
    connect(flow, &JobFlow::RunScript, this, &KestrovaPrint::RunPageScript);
    connect(flow, &JobFlow::UploadReceived, this, &KestrovaPrint::ShowReceived);
    connect(flow, &JobFlow::UploadProgress, m_progressUpload,
            [bar = m_progressUpload](double percent) {
                bar->setValue(qBound(0, qRound(percent), 100));
            });
}

void KestrovaPrint::ShowReceived()
{
    m_progressUpload->hide();
    m_labelUpload->setText(tr(kStatusReceived));
    QPalette palette = m_labelUpload->palette();
    palette.setColor(QPalette::WindowText, kReceivedColour);
    m_labelUpload->setPalette(palette);
    QFont font = m_labelUpload->font();
    font.setPointSize(kReceivedPointSize);
    m_labelUpload->setFont(font);
    PlaceStatusStrip();
}

void KestrovaPrint::Event_Open()
{
    if (m_flow)
        m_flow->Start();
}

void KestrovaPrint::KSWeb_DocumentComplete(const QUrl &url)
{
    if (m_flow)
        m_flow->PageLoaded(url);
}

void KestrovaPrint::KSWeb_TitleChanged(const QString &title)
{
    // The address of the page whose title this is: only the server's own page releases.
    if (m_flow)
        m_flow->TitleChanged(title, m_web->url());
}

void KestrovaPrint::KSWeb_CertificateError(QWebEngineCertificateError &error)
{
    if (error.isOverridable() && m_flow &&
        m_flow->AcceptsPageCertificate(error.certificateChain(), error.url())) {
        error.acceptCertificate();
        return;
    }
    // Never a question to the user: the page is not shown.
    error.rejectCertificate();
    if (m_flow)
        m_flow->PageRefused(error.url());
}

void KestrovaPrint::RunPageScript(const QString &script)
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
