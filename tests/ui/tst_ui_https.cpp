// The print window over https with the real web engine: a job released through the page on a
// server whose certificate the site's CA vouches for, and a release page whose certificate is
// refused. Certificates are made at test time.

#include "BusyIndicator.h"
#include "DevServer.h"
#include "KS_Upload.h"
#include "KestrovaPrint.h"
#include "TestCertificates.h"
#include "UiTestSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <csignal>
#include <signal.h>

using UiTest::MessageAnswerer;
using UiTest::PageValue;
using UiTest::ReadAll;
using UiTest::TerminateRecorder;
using Kind = TestCertificates::Kind;

namespace {

const QString kNoCommunication = QStringLiteral("Sin comunicación con servidor Kestrova");
const QString kPrinting = QStringLiteral("Imprimiendo...");

constexpr int kPageTimeoutMs = 30000;

} // namespace

class TestUiHttps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void releaseOverHttps();
    void pageCertificateRefused();

private:
    // Starts the dev server over https with the certificate of `kind`; the settings point at
    // it as "https://127.0.0.1" with the test CA as the site's CA file.
    bool StartServer(Kind kind);
    QString MakeJob(qint64 size);
    // Request lines of the server matching pattern, once every earlier request is logged.
    int Count(const QString &pattern);

    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<MessageAnswerer> m_answerer;
    std::unique_ptr<DevServer> m_server;
    std::unique_ptr<QTemporaryDir> m_jobs;
    std::unique_ptr<TerminateRecorder> m_recorder;
    QByteArray m_jobBytes;
};

void TestUiHttps::initTestCase()
{
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorText()));
}

void TestUiHttps::init()
{
    m_answerer = std::make_unique<MessageAnswerer>();
    m_jobs = std::make_unique<QTemporaryDir>();
    m_recorder = std::make_unique<TerminateRecorder>();
    UiTest::SetSpoolFolder(m_jobs->path());
    UiTest::RemoveSettings();
    UiTest::ResetJob();
}

void TestUiHttps::cleanup()
{
    delete KestrovaPrint::Current();
    QTRY_VERIFY(!KestrovaMessage::Current());
    // The web engine keeps idle connections open, which would hold up an orderly stop.
    if (m_server && m_server->processId() > 0)
        ::kill(pid_t(m_server->processId()), SIGKILL);
    m_server.reset();
    m_answerer.reset();
}

bool TestUiHttps::StartServer(Kind kind)
{
    m_server = std::make_unique<DevServer>(m_certificates->serverArguments(kind) +
                                           QStringList{"--user", "demo", "--password", "demo"});
    if (!m_server->isRunning()) {
        qWarning() << m_server->errorText();
        return false;
    }
    UiTest::WriteSettings(QStringLiteral("https://127.0.0.1"), QString::number(m_server->port()),
                          QStringLiteral("demo"), QStringLiteral("demo"));
    KS_Config &config = *Utiles::Config;
    config[QStringLiteral("ca_file")] = m_certificates->caFile().toStdString();
    return config.Save() && config.Load();
}

QString TestUiHttps::MakeJob(qint64 size)
{
    m_jobBytes = TestFiles::RandomBytes(size);
    const QString path = m_jobs->filePath(QStringLiteral("job 1.pdf"));
    return TestFiles::TryWriteFile(path, m_jobBytes) ? path : QString();
}

int TestUiHttps::Count(const QString &pattern)
{
    return m_server->countSettled(QRegularExpression(pattern), m_certificates->caFile());
}

void TestUiHttps::releaseOverHttps()
{
    QVERIFY(StartServer(Kind::Good));
    const QString jobPath = MakeJob(2'500'000);
    UiTest::ResetJob(jobPath);
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    window->Event_Open();

    QTRY_VERIFY_WITH_TIMEOUT(Utiles::Init->PrintFinished, kPageTimeoutMs);
    QCOMPARE(window->LabelUpload()->text(), QStringLiteral("Archivo recibido en Kestrova"));
    const qint64 id = Utiles::Init->PrintID;
    QTRY_COMPARE(window->KSWeb()->url().toString(),
                 m_server->url(QStringLiteral("ferulo/index/index/%1").arg(id)).toString());

    // The page's certificate is vouched for by the site's CA only: the view shows the page,
    // and the client logs the user in there.
    QTRY_COMPARE_WITH_TIMEOUT(window->KSWeb()->title(),
                              QStringLiteral("Ferulo - Trabajo %1").arg(id), kPageTimeoutMs);
    QCOMPARE(Count(QStringLiteral("^login job=%1 .* ok").arg(id)), 1);
    QVERIFY(window->KSWeb()->isVisible());
    QVERIFY(!window->LabelMain()->isVisible());

    // The user presses "Imprimir" on the page.
    PageValue(window->KSWeb(), QStringLiteral("document.getElementById('print').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    QCOMPARE(window->LabelMain()->text(), kPrinting);
    QCOMPARE(Count(QStringLiteral("^UploadPrint job=%1 .* ok").arg(id)), 1);
    QCOMPARE(ReadAll(m_server->printedFile(id)), m_jobBytes);
    QVERIFY(!QFile::exists(jobPath));
    QVERIFY(m_answerer->Texts().isEmpty());
}

void TestUiHttps::pageCertificateRefused()
{
    // The release page comes from a server whose certificate nobody vouches for.
    QVERIFY(StartServer(Kind::SelfSigned));
    UiTest::ResetJob(MakeJob(10));
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    QSignalSpy loaded(window->KSWeb(), &QWebEngineView::loadFinished);
    window->KSWeb()->show();
    const QUrl page = m_server->url(QStringLiteral("ferulo/index/index/1"));
    window->KSWeb()->load(page);

    QVERIFY(loaded.wait(kPageTimeoutMs));
    QCOMPARE(loaded.first().first().toBool(), false);
    QTRY_VERIFY(window->LabelMain()->isVisible());
    QCOMPARE(window->LabelMain()->text(), kNoCommunication);
    QVERIFY(!window->KSWeb()->isVisible());
    QVERIFY(!window->Loader()->isVisible());
    // No request got through to the server, and no login was tried in its place.
    QVERIFY(!Utiles::Init->FirstAccess);
    QCOMPARE(m_server->countLines(QRegularExpression(QStringLiteral("^(page|login) "))), 0);
    QVERIFY(m_answerer->Texts().isEmpty());
}

KESTROVA_UI_TEST_MAIN(TestUiHttps)
#include "tst_ui_https.moc"
