// The job flow and its closing logic without a web engine, against ferulo-dev-server over
// loopback. The test stands in for the release page: it receives the page to load and the
// scripts to run, and reports loads and titles back as the web view would. It stands in for
// the message window too: a message is closed from the event loop, unless the test holds it
// open to look at the job meanwhile.

#include "DevServer.h"
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLines.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "LoginScript.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "Utiles.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>
#include <optional>

namespace {

// Drives the job flow end to end against a dev server started per test on loopback, with the test
// playing both the release page and the message window. Each test writes settings through the
// shared KS_Config, puts a job file in a fresh spool folder, builds a flow with NewFlow so its
// signals land in m_screen, then starts it or asks it to quit and waits with QTRY macros for a
// phase or for Ended. Outcomes are judged three ways: what the flow showed (m_screen, m_messages),
// what the server logged (Count), and what the job log holds (JobLines). The job context in Utiles
// lives for the whole run, so init puts back the KS_Init fields the tests change before every row.
// The texts here are compared verbatim with what the flow shows, so a change of wording must be
// made on both sides.
const QString kNoConfiguration =
    QStringLiteral("No existe configuración de Servidor Kestrova! Haga click en Edit -> Options");
const QString kCommunicationError =
    QStringLiteral("Error de Comunicación con el servidor Kestrova");
const QString kNoCommunication = QStringLiteral("Sin comunicación con servidor Kestrova");
const QString kUploadFailed =
    QStringLiteral("La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde");
const QString kWaiting = QStringLiteral("Esperando a recibir el archivo en Kestrova...");
const QString kPasswordUnreadable = QStringLiteral(
    "La contraseña guardada no se puede leer. Vuelva a introducirla en Edit -> Options.");
// The title the release page sets to release the job; the release rows show the comparison ignores
// case, since "CERRAR_FERULO" releases too.
const QString kCloseSignal = QStringLiteral("cerrar_ferulo");

// Upper bound for every QTRY wait and signal spy, 30 s; QTRY returns as soon as its condition
// holds, so passing rows rarely wait this long.
constexpr int kWaitMs = 30000;

// Binds port 0 so the system picks an unused loopback port, reads it, and frees it when probe goes
// out of scope. The port is only known free at that moment, so a later StartServer on it relies on
// nothing else taking it meanwhile. Used both to point the settings at a silent port and to build
// a URL whose port differs from the server's.
quint16 FreePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Main text the closing logic shows as it asks for the print; closingTable counts it to tell print
// paths from delete paths, and closingKeepsToTheOpenedJobFile uses its arrival as the moment to
// look at the job's folder.
const QString kPrinting = QStringLiteral("Imprimiendo...");

// What the window would show, as the flow said it.
struct Screen
{
    // Last value sent by PageVisible.
    bool page = false;
    // Last MainText; an empty string after the upload means the flow cleared its own text so the
    // page shows.
    QString main;
    // Every main text, in order.
    QStringList texts;
    // Last RetryText; not empty while the flow waits to try the server again.
    QString retry;
    // Each URL LoadPage asked for; tests take first() as the job's page, whose path ends in the
    // server's job id.
    QList<QUrl> loads;
    // Scripts sent through RunScript, in order, compared with what LoginScript builds.
    QStringList scripts;
    // Count of UploadReceived; a failed upload must leave it at 0.
    int received = 0;
    // The closing logic has run (the application would quit now).
    int ended = 0;
};

} // namespace

// Each private slot is a test that QTest runs in declaration order; a slot ending in _data fills
// the table its namesake reads with QFETCH, one run per row, and init and cleanup wrap every row.
class TestJobFlow : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before any row.
    void initTestCase();
    // Runs before every row, including each data row.
    void init();
    // Runs after every row, even one that failed.
    void cleanup();

    void releaseOnlyFromTheServersPage_data();
    void releaseOnlyFromTheServersPage();
    void failedUploadIsNeverPrinted_data();
    void failedUploadIsNeverPrinted();
    void retriesUntilTheServerAnswers();
    void retriesWhileTheMessageIsOpen();
    void startsOnceConfigured();
    void unreadablePasswordIsSaid();
    void closingTable_data();
    void closingTable();
    void closingKeepsDocumentsOutsideTheSpool_data();
    void closingKeepsDocumentsOutsideTheSpool();
    void closingKeepsToTheOpenedJobFile_data();
    void closingKeepsToTheOpenedJobFile();
    void nothingToDeleteForAJobNeverAnnounced_data();
    void nothingToDeleteForAJobNeverAnnounced();
    void quitWhileTheReleasedJobUploads_data();
    void quitWhileTheReleasedJobUploads();
    void releasedButNotWholeIsNeverPrinted();
    void deleteOnTheServerIsJudged_data();
    void deleteOnTheServerIsJudged();
    void httpsJobIsPrinted();
    void httpsRefused_data();
    void httpsRefused();

private:
    // Returns false and logs the server's error text if the dev server is not running; port 0 adds
    // no --listen argument.
    bool StartServer(const QStringList &arguments, quint16 port = 0);
    // Writes ip, port, user and the encrypted password to the options file and reloads it; caFile
    // is written only when given.
    void WriteSettings(quint16 port, const QString &password = QStringLiteral("demo"),
                       const QString &ip = QStringLiteral("127.0.0.1"), const QString &caFile = {});
    // A request of the test itself, trusting the test CA for https.
    QNetworkRequest TestRequest(const QUrl &url) const;
    // Writes size random bytes as "job 1.pdf" in folder, keeps them in m_jobBytes and sets the
    // job's PrintFile; returns an empty path when the write fails.
    QString MakeJob(const QString &folder, qint64 size);
    // The job's flow, for jobs in the test's spool folder.
    std::unique_ptr<JobFlow> NewFlow();
    // The message window as the user answers it: closed at once, or held open while
    // m_holdMessages until CloseMessages.
    void InstallMessageHandler();
    // Runs and forgets every held closing callback.
    void CloseMessages();
    // Logs in on the job's page as the user would; with --auto-release this releases it.
    bool LogIn(const QUrl &page);
    // Number of server log lines matching pattern, asked through countSettled with the test CA
    // file so https servers can be asked too.
    int Count(const QString &pattern);

    // Used as XDG_DATA_HOME for the whole run; the options folder inside it is removed before
    // every row.
    QTemporaryDir m_home;
    // Made anew in init, so every row starts with an empty spool folder; NewFlow passes its path
    // as the spool root.
    std::unique_ptr<QTemporaryDir> m_spool;
    // Null until StartServer; reset in cleanup, so the next row gets a new server.
    // retriesWhileTheMessageIsOpen tests it for null to start the server only once.
    std::unique_ptr<DevServer> m_server;
    // Made once from the shared job and handed to each flow through its context.
    std::unique_ptr<JobLog> m_log;
    Screen m_screen;
    // Each message text shown, in order, whether it was closed at once or held.
    QStringList m_messages;
    // While true, messages that report their closing stay open until CloseMessages; reset to false
    // in init.
    bool m_holdMessages = false;
    // Closing callbacks of held messages, run by CloseMessages.
    QList<std::function<void()>> m_openMessages;
    // Contents of the last MakeJob, compared with what the server printed; a second MakeJob
    // overwrites it.
    QByteArray m_jobBytes;
    // Empty for plain http; set by https tests so TestRequest and Count accept the test CA;
    // cleared in cleanup.
    QString m_caFile;
};

void TestJobFlow::initTestCase()
{
    // Set before Utiles::Initialize, so files placed under the data folder, such as the
    // KestrovaOptions folder that init clears, land in m_home.
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    // One job context for the whole run, as main makes it.
    Utiles::Initialize(
        [] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
    // Built from the same KS_Init the upload object and every flow use.
    m_log = std::make_unique<JobLog>(*Utiles::Init);
}

void TestJobFlow::InstallMessageHandler()
{
    // The handler gets the text and a callback to run once the window closes; an empty callback
    // means nobody waits for the closing, so the message is only recorded.
    KS_Common::SetMessageHandler([this](const QString &text, std::function<void()> closed) {
        m_messages << text;
        if (!closed)
            return;
        // Otherwise the message is held, or closed from a zero timer on the next turn of the event
        // loop, so the flow is not re-entered from inside the call that showed it.
        if (m_holdMessages)
            m_openMessages << std::move(closed);
        else
            QTimer::singleShot(0, this, std::move(closed));
    });
}

void TestJobFlow::CloseMessages()
{
    // exchange takes the list and leaves it empty, so a callback that shows another held message
    // adds to the new list and is not run in this pass.
    for (const std::function<void()> &closed : std::exchange(m_openMessages, {}))
        closed();
}

// Puts back everything a previous row may have changed in the shared objects.
void TestJobFlow::init()
{
    m_spool = std::make_unique<QTemporaryDir>();
    m_screen = {};
    m_messages.clear();
    m_holdMessages = false;
    m_openMessages.clear();
    InstallMessageHandler();
    // Removes the saved options, so a row that never calls WriteSettings runs unconfigured, as
    // startsOnceConfigured and the "not configured" closing row need.
    QDir(m_home.filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    // Clears the in-memory configuration as well as the file.
    Utiles::Config->ConfigData = ConfigValue::object();
    KS_Init &job = *Utiles::Init;
    // The job's starting state: PrintDelete true means not released, and a release sets it false,
    // as releaseOnlyFromTheServersPage checks; PrintID 0 means no job on the server.
    job.FirstAccess = true;
    job.PrintBinary.reset();
    job.PrintJob.reset();
    job.PrintAnnounced = false;
    job.PrintDelete = true;
    job.PrintFinished = false;
    job.PrintID = 0;
    job.PrintSecure.clear();
    job.PrintFile.clear();
    job.PrintConfig = false;
}

void TestJobFlow::cleanup()
{
    // Resets the server after each row, so the next one gets a fresh server and log.
    m_server.reset();
    m_caFile.clear();
}

bool TestJobFlow::StartServer(const QStringList &arguments, quint16 port)
{
    QStringList all = arguments;
    // A fixed port lets a test start the server where settings already point, as the retry tests
    // do after failing against it.
    if (port)
        all << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:%1").arg(port);
    m_server = std::make_unique<DevServer>(all);
    if (!m_server->isRunning()) {
        qWarning() << m_server->errorText();
        return false;
    }
    return true;
}

void TestJobFlow::WriteSettings(quint16 port, const QString &password, const QString &ip,
                                const QString &caFile)
{
    KS_Config &config = *Utiles::Config;
    // Load's result is not used here; the Load after Save gives the job's PrintConfig.
    config.Load(); // locates the file
    config[QStringLiteral("ip")] = ip.toStdString();
    if (!caFile.isEmpty())
        config[QStringLiteral("ca_file")] = caFile.toStdString();
    // The port is stored as text, like the other values.
    config[QStringLiteral("puerto")] = QString::number(port).toStdString();
    config[QStringLiteral("user")] = "demo";
    // QVERIFY in a helper fails the test and returns from the helper only; the calling test goes
    // on until its own next check.
    const Result<QString> sealed = Utiles::Common->Encripta(password);
    QVERIFY(sealed);
    config[QStringLiteral("password")] = sealed->toStdString();
    QVERIFY(config.Save());
    // PrintConfig becomes the result of reloading the saved file, so a flow started after this
    // finds the job configured.
    Utiles::Init->PrintConfig = config.Load();
}

QString TestJobFlow::MakeJob(const QString &folder, qint64 size)
{
    // Random contents, so comparing the printed file with m_jobBytes catches parts that are
    // missing, repeated or out of order.
    m_jobBytes = TestFiles::RandomBytes(size);
    // The name holds a space; tests later look for "job 1.pdf" and ".print-sent-job 1.pdf" by
    // name.
    const QString path = QDir(folder).filePath(QStringLiteral("job 1.pdf"));
    if (!TestFiles::TryWriteFile(path, m_jobBytes))
        return {};
    Utiles::Init->PrintFile = path;
    return path;
}

std::unique_ptr<JobFlow> TestJobFlow::NewFlow()
{
    // The spool path goes in as bytes, encoded with QFile::encodeName.
    const JobContext context{*Utiles::Init, *Utiles::Config, *Utiles::Common,
                             *m_log,        *Utiles::Upload, QFile::encodeName(m_spool->path())};
    auto flow = std::make_unique<JobFlow>(context);
    JobFlow *f = flow.get();
    // Each signal is recorded in m_screen, so tests read what a window would show without a
    // window.
    connect(f, &JobFlow::PageVisible, this, [this](bool visible) { m_screen.page = visible; });
    connect(f, &JobFlow::MainText, this, [this](const QString &text) {
        m_screen.main = text;
        m_screen.texts << text;
    });
    connect(f, &JobFlow::RetryText, this, [this](const QString &text) { m_screen.retry = text; });
    connect(f, &JobFlow::LoadPage, this, [this](const QUrl &url) { m_screen.loads << url; });
    connect(f, &JobFlow::RunScript, this,
            [this](const QString &script) { m_screen.scripts << script; });
    connect(f, &JobFlow::UploadReceived, this, [this] { ++m_screen.received; });
    // Counted rather than flagged, so tests that expect exactly 1 catch closing logic that runs
    // twice.
    connect(f, &JobFlow::Ended, this, [this] { ++m_screen.ended; });
    return flow;
}

QNetworkRequest TestJobFlow::TestRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    // With a CA file, the default TLS settings plus the test CA, so the test's own requests verify
    // the https server's certificate; plain http requests keep defaults.
    if (!m_caFile.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(m_caFile);
        request.setSslConfiguration(tls);
    }
    return request;
}

// Posts the user and password form to the job's page as the page would, waits up to kWaitMs for
// the reply, then for a server log line saying the login released the job; false if either does
// not come.
bool TestJobFlow::LogIn(const QUrl &page)
{
    QNetworkAccessManager manager;
    QNetworkRequest request = TestRequest(page);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("user"), QStringLiteral("demo"));
    form.addQueryItem(QStringLiteral("password"), QStringLiteral("demo"));
    QNetworkReply *reply = manager.post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    // The spy is made after post, which is fine because the reply can only finish through the
    // event loop that wait runs.
    QSignalSpy finished(reply, &QNetworkReply::finished);
    const bool answered = finished.wait(kWaitMs);
    reply->deleteLater();
    // The server line is required too, so a reply that came back without a release still counts as
    // a failed login.
    return answered &&
           m_server->waitForLine(QRegularExpression(QStringLiteral("^login .* ok: .*, released")));
}

int TestJobFlow::Count(const QString &pattern)
{
    return m_server->countSettled(QRegularExpression(pattern), m_caFile);
}

// ---- Release ----

void TestJobFlow::releaseOnlyFromTheServersPage_data()
{
    // "job" is the loaded page itself; "other port", "https" and "localhost" change one part of
    // it; any other value is an absolute URL used as is.
    QTest::addColumn<QString>("page"); // the page whose title changes, relative to the server
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("released");

    // Only the job's own page with the close title releases; any other title or any other origin
    // leaves the job as it is.
    QTest::newRow("the job's page on the server") << "job" << kCloseSignal << true;
    QTest::newRow("title in capitals") << "job"
                                       << "CERRAR_FERULO" << true;
    QTest::newRow("another title") << "job"
                                   << "Ferulo - Trabajo" << false;
    QTest::newRow("another site") << "http://cerrar.example/" << kCloseSignal << false;
    QTest::newRow("same host, another port") << "other port" << kCloseSignal << false;
    QTest::newRow("same host and port, https") << "https" << kCloseSignal << false;
    // The host must match as written in the loaded URL; another name for the same loopback address
    // does not count.
    QTest::newRow("the host by another name") << "localhost" << kCloseSignal << false;
}

void TestJobFlow::releaseOnlyFromTheServersPage()
{
    QFETCH(QString, page);
    QFETCH(QString, title);
    QFETCH(bool, released);

    // With --auto-release the server releases the job on login, though this test only changes the
    // title.
    QVERIFY(StartServer({"--auto-release"}));
    WriteSettings(m_server->port());
    // 2,500,000 bytes, large enough to go up in more than one part; the quit tests' log lines
    // speak of three.
    const QString jobPath = MakeJob(m_spool->path(), 2'500'000);
    auto flow = NewFlow();
    flow->Start();

    // Exactly one page load once uploaded: the job's page.
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
    QCOMPARE(m_screen.received, 1);
    QCOMPARE(m_screen.loads.size(), 1);
    const QUrl jobPage = m_screen.loads.first();
    // The page's path ends in PrintID, the id the server gave when the job was announced.
    QCOMPARE(jobPage.path(), QStringLiteral("/ferulo/index/index/%1").arg(Utiles::Init->PrintID));

    QUrl titled = jobPage;
    if (page == QLatin1String("other port"))
        titled.setPort(FreePort());
    else if (page == QLatin1String("https"))
        titled.setScheme(QStringLiteral("https"));
    else if (page == QLatin1String("localhost"))
        titled.setHost(QStringLiteral("localhost"));
    else if (page != QLatin1String("job"))
        titled = QUrl(page);
    // The flow only sees the title and the URL it belongs to, as the web view would report them.
    flow->TitleChanged(title, titled);

    // A release ends the job at once: its closing logic begins.
    QCOMPARE(flow->IsClosing(), released);
    // PrintDelete flips to false only on a release; otherwise quitting would still delete the job
    // on the server.
    QCOMPARE(Utiles::Init->PrintDelete, !released);
    // Only a release starts the closing logic; other rows leave the flow uploaded until cleanup.
    if (released)
        QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
}

void TestJobFlow::failedUploadIsNeverPrinted_data()
{
    QTest::addColumn<QStringList>("serverArguments");
    // When the page releases the job relative to the failure; "never" means it is not released at
    // all.
    QTest::addColumn<QString>("release"); // "before the failure", "after the failure", "never"

    // error:2 refuses part 2, and delay:300 slows the parts so the queued release lands while part
    // 1 is still on its way.
    QTest::newRow("part 2 refused, released while uploading")
        << QStringList{"--fault", "UploadPartial:error:2", "--fault", "UploadPartial:delay:300"}
        << "before the failure";
    QTest::newRow("part 2 refused, released afterwards")
        << QStringList{"--fault", "UploadPartial:error:2"} << "after the failure";
    // The server never answers part 2, so the failure comes from the flow giving up on it.
    QTest::newRow("part 2 never answered")
        << QStringList{"--fault", "UploadPartial:drop:2"} << "never";
    // Every part goes up, but the finishing call is refused, so the server does not hold the job
    // whole.
    QTest::newRow("finish refused: the server does not hold the job")
        << QStringList{"--fault", "UploadFinish:error"} << "after the failure";
}

void TestJobFlow::failedUploadIsNeverPrinted()
{
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, release);

    QVERIFY(StartServer(serverArguments));
    WriteSettings(m_server->port());
    MakeJob(m_spool->path(), 2'500'000);
    // The user has not yet closed the message that the upload failed.
    m_holdMessages = true;
    auto flow = NewFlow();
    // Queued, so TitleChanged runs after LoadPage's emit has returned rather than inside the
    // flow's own signal; flow is captured by reference and outlives the connection.
    if (release == QLatin1String("before the failure")) {
        // The page releases the job as soon as it is loaded, while part 1 is on its way.
        connect(
            flow.get(), &JobFlow::LoadPage, flow.get(),
            [&flow](const QUrl &url) { flow->TitleChanged(kCloseSignal, url); },
            Qt::QueuedConnection);
    }
    flow->Start();

    // The only message is the failed upload, held open so the phase can be checked before the
    // closing logic runs.
    QTRY_COMPARE_WITH_TIMEOUT(m_messages, QStringList{kUploadFailed}, kWaitMs);
    QCOMPARE(flow->CurrentPhase(), JobFlow::Phase::Failed);
    QCOMPARE(m_screen.received, 0);
    // A release after the failure, from the page loaded before it.
    if (release == QLatin1String("after the failure"))
        flow->TitleChanged(kCloseSignal, m_screen.loads.first());
    // A release of a failed upload is not taken: the job stays marked for deletion and the phase
    // stays Failed.
    QVERIFY(Utiles::Init->PrintDelete);
    QCOMPARE(flow->CurrentPhase(), JobFlow::Phase::Failed);

    // Once the message is closed the flow ends the job by itself, once.
    CloseMessages();
    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    QVERIFY(flow->IsDone());
    const qint64 id = Utiles::Init->PrintID;
    // The server is told the upload failed once, never asked to print, and asked to delete once.
    QCOMPARE(Count(QStringLiteral("^UploadFails job=%1 ").arg(id)), 1);
    QCOMPARE(Count(QStringLiteral("^UploadPrint")), 0);
    QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 ").arg(id)), 1);
}

// ---- Jobs that wait ----

void TestJobFlow::retriesUntilTheServerAnswers()
{
    // Nothing listens yet where the settings point.
    const quint16 port = FreePort();
    // The settings point at a port nobody listens on, so announcing the job fails with connection
    // refused.
    WriteSettings(port);
    MakeJob(m_spool->path(), 1000);
    auto flow = NewFlow();
    // 200 ms between tries; the log line below shows this as "every 0 s", since whole seconds are
    // written.
    flow->SetRetryInterval(200);
    // Made before Start, so the lines checked at the end include every failed try.
    const JobLines log;
    flow->Start();

    // The first failure: one message, the no-communication text, a retry text, and no page loaded.
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::NoCommunication, kWaitMs);
    QCOMPARE(m_messages, QStringList{kCommunicationError});
    QCOMPARE(m_screen.main, kNoCommunication);
    QVERIFY(!m_screen.retry.isEmpty());
    QVERIFY(m_screen.loads.isEmpty());

    // A few tries fail quietly: one message window only.
    QTest::qWait(700);
    QCOMPARE(flow->CurrentPhase(), JobFlow::Phase::NoCommunication);
    QCOMPARE(m_messages.size(), 1);

    // The server comes up: the next try announces the job and the upload runs.
    QVERIFY(StartServer({}, port));
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
    // Once announced, the flow clears both its texts so the page shows.
    QCOMPARE(m_screen.main, QString());
    QCOMPARE(m_screen.retry, QString());
    QCOMPARE(m_screen.loads.size(), 1);
    QCOMPARE(m_messages.size(), 1);
    // One successful announcement: tries stop as soon as the server answers.
    QCOMPARE(Count(QStringLiteral("^UploadInitiate .* ok")), 1);
    QCOMPARE(Count(QStringLiteral("^UploadFinish .* ok")), 1);

    // The log says it once while the reason stays the same, then how many tries it took.
    QCOMPARE(log.Matching(QStringLiteral("initiate failed")).size(), 1);
    QVERIFY(log.Matching(QStringLiteral("initiate failed: connection refused; trying again "
                                        "every 0 s$"))
                .size() == 1);
    const QStringList ok =
        log.Matching(QStringLiteral("initiate ok after \\d+ failed tr(y|ies), server job 1$"));
    // On failure the whole log is printed to show what was written instead.
    QVERIFY2(ok.size() == 1, qPrintable(log.Matching(QStringLiteral(".")).join('\n')));
}

void TestJobFlow::retriesWhileTheMessageIsOpen()
{
    // Nobody at the desk: the message about the failed announcement stays open.
    const quint16 port = FreePort();
    WriteSettings(port);
    MakeJob(m_spool->path(), 1'500'000);
    auto flow = NewFlow();
    flow->SetRetryInterval(200);
    bool messageOpen = false;
    bool outdated = false;
    std::function<void()> closeMessage;
    // Keeps the closing callback without running it, so the message stays open, and starts the
    // server from inside the handler, so the next tries meet a live server.
    KS_Common::SetMessageHandler([&](const QString &text, std::function<void()> closed) {
        m_messages << text;
        messageOpen = true;
        closeMessage = std::move(closed);
        // The server comes back while the message is open.
        if (!m_server && !StartServer({}, port))
            qWarning() << "the server did not start";
    });
    // Puts back the usual handler on any exit, including an early return from a failed check,
    // because this handler refers to locals of this test.
    const auto restoreHandler = qScopeGuard([this] { InstallMessageHandler(); });
    connect(flow.get(), &JobFlow::MessageOutdated, this, [&] { outdated = true; });
    JobFlow::Phase phaseWhileOpen = JobFlow::Phase::Created;
    // Records the phase at the upload's end only while the message is still open.
    connect(flow.get(), &JobFlow::UploadReceived, this, [&] {
        if (messageOpen)
            phaseWhileOpen = flow->CurrentPhase();
    });
    flow->Start();

    // The job was announced and uploaded while the message was open (the window closes it
    // on MessageOutdated; here nobody does); the flow said it no longer holds once the server
    // answered, and what the window shows is the job, not the failure.
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
    QVERIFY(m_server);
    QCOMPARE(phaseWhileOpen, JobFlow::Phase::Uploaded);
    QVERIFY(outdated);
    QVERIFY(closeMessage);
    // Cleared before closing, so a later UploadReceived would not be taken as seen while the
    // message was open.
    messageOpen = false;
    closeMessage();
    // Closing the message late shows nothing new and does not move the job out of Uploaded.
    QCOMPARE(m_messages, QStringList{kCommunicationError});
    QCOMPARE(flow->CurrentPhase(), JobFlow::Phase::Uploaded);
    QCOMPARE(m_screen.main, QString());
    QCOMPARE(m_screen.retry, QString());
    QCOMPARE(m_screen.loads.size(), 1);
    QCOMPARE(Count(QStringLiteral("^UploadInitiate .* ok")), 1);
    QCOMPARE(Count(QStringLiteral("^UploadFinish job=%1 .* ok").arg(Utiles::Init->PrintID)), 1);
}

void TestJobFlow::startsOnceConfigured()
{
    QVERIFY(StartServer({}));
    MakeJob(m_spool->path(), 1000);
    auto flow = NewFlow();
    flow->Start();
    // No wait: Start sets NoConfiguration at once when there are no settings.
    QCOMPARE(flow->CurrentPhase(), JobFlow::Phase::NoConfiguration);
    QCOMPARE(m_screen.main, kNoConfiguration);
    QVERIFY(!Utiles::Init->PrintConfig);

    // The Options window saved the settings and reloaded them.
    WriteSettings(m_server->port());
    // Only the settings are reloaded; Start is not called again, yet the flow goes on to upload.
    Utiles::Init->PrintConfig = Utiles::Config->Reload();
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
    QCOMPARE(m_screen.main, QString());
    // The page is shown once the job is uploaded.
    QVERIFY(m_screen.page);
    QCOMPARE(Count(QStringLiteral("^UploadFinish job=%1 .* ok").arg(Utiles::Init->PrintID)), 1);
}

void TestJobFlow::unreadablePasswordIsSaid()
{
    QVERIFY(StartServer({}));
    WriteSettings(m_server->port());
    // A password stored by a client built with another key.
    (*Utiles::Config)[QStringLiteral("password")] = "bm58NN79voOifCTkVLC9URa4";
    MakeJob(m_spool->path(), 10);
    auto flow = NewFlow();
    flow->Start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
    // Tells the flow the job's page has loaded, which is what sets off the login scripts.
    flow->PageLoaded(m_screen.loads.first());

    // The user name is filled in, the form is left for the user, and the user is told why.
    QTRY_COMPARE_WITH_TIMEOUT(m_messages, QStringList{kPasswordUnreadable}, kWaitMs);
    // Only the user name script runs; nothing fills the password or sends the form.
    QCOMPARE(m_screen.scripts, QStringList{LoginScript::FillUser(QStringLiteral("demo"))});
}

// ---- Closing ----

void TestJobFlow::closingTable_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("serverArguments");
    // A pattern for the one server line expected, matched with Count; empty means no upload call
    // at all.
    QTest::addColumn<QString>("serverCall"); // the request line expected, empty for none
    QTest::addColumn<QStringList>("messages");

    // What the user reads when the server refuses to print.
    const QString printFailed =
        QStringLiteral("No se ha podido imprimir porque no hay comunicación con la impresora. Su "
                       "impresión ha sido almacenada en Ferulo");
    QTest::newRow("released after the upload: print")
        << "released after" << QStringList() << "^UploadPrint job=[1-9]\\d* .* ok" << QStringList();
    QTest::newRow("released during the upload: print when it ends")
        << "released during" << QStringList{"--fault", "UploadPartial:delay:300"}
        << "^UploadPrint job=[1-9]\\d* .* ok" << QStringList();
    // The print is asked and refused, so the one message is printFailed.
    QTest::newRow("printing refused: message")
        << "released after" << QStringList{"--fault", "UploadPrint:error"}
        << "^UploadPrint job=[1-9]\\d* .*fault: error" << QStringList{printFailed};
    QTest::newRow("not released: delete")
        << "uploaded" << QStringList() << "^UploadDelete job=[1-9]\\d* .* ok" << QStringList();
    // Without settings no server call is made, yet the closing logic still runs.
    QTest::newRow("not configured: no server call")
        << "not configured" << QStringList() << "" << QStringList{};
}

void TestJobFlow::closingTable()
{
    QFETCH(QString, job);
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, serverCall);
    QFETCH(QStringList, messages);

    // Every row adds --auto-release, so LogIn releases the job on the server.
    QVERIFY(StartServer(serverArguments + QStringList{"--auto-release"}));
    // The "not configured" row skips the settings and runs without a configuration.
    if (job != QLatin1String("not configured"))
        WriteSettings(m_server->port());
    const QString jobPath = MakeJob(m_spool->path(), 2'500'000);
    auto flow = NewFlow();

    // The page: logs in (the server releases the job) and gives the close signal.
    const auto release = [&](const QUrl &url) {
        QVERIFY(LogIn(url));
        flow->TitleChanged(kCloseSignal, url);
    };
    // Queued on LoadPage, so the release comes while the slowed parts are still going out.
    if (job == QLatin1String("released during"))
        connect(flow.get(), &JobFlow::LoadPage, this, release, Qt::QueuedConnection);

    flow->Start();
    if (job == QLatin1String("released during")) {
        // The upload ended after the release, and the flow printed it by itself.
        QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
        QVERIFY(m_screen.texts.contains(kWaiting));
        QVERIFY(m_screen.texts.indexOf(kWaiting) < m_screen.texts.indexOf(kPrinting));
    } else if (job == QLatin1String("released after")) {
        QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
        QCOMPARE(m_screen.ended, 0);
        // Released from the loaded page after the upload ended.
        release(m_screen.loads.first());
    } else {
        if (job == QLatin1String("uploaded"))
            QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
        QCOMPARE(m_screen.ended, 0);
        // Rows that are not released end through a quit request instead.
        flow->RequestQuit();
    }

    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    QCOMPARE(m_messages, messages);
    // The closing logic's own text in place of the page: only when it prints.
    QCOMPARE(m_screen.texts.count(kPrinting), job.startsWith(QLatin1String("released")) ? 1 : 0);
    // Either no upload call at all, or exactly one print or one delete.
    if (serverCall.isEmpty()) {
        QCOMPARE(Count(QStringLiteral("^Upload")), 0);
    } else {
        QCOMPARE(Count(serverCall), 1);
        QCOMPARE(Count(QStringLiteral("^Upload(Print|Delete)")), 1);
    }
    // A successful print leaves a printed file on the server for this job.
    if (serverCall.contains(QLatin1String(" ok")) && serverCall.contains(QLatin1String("Print")))
        QCOMPARE(m_server->printedFile(Utiles::Init->PrintID).isEmpty(), false);
    // The job file is gone from the spool in every row.
    QVERIFY(!QFile::exists(jobPath));
}

void TestJobFlow::closingKeepsDocumentsOutsideTheSpool_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("deleted");

    // Only a file reached through the spool folder's own absolute path is deleted; each other way
    // of naming a file keeps it.
    QTest::newRow("spooled job") << "spool" << true;
    QTest::newRow("document elsewhere") << "elsewhere" << false;
    QTest::newRow("link in the spool folder to a document elsewhere") << "link" << false;
    QTest::newRow("spool folder reached through a relative path") << "relative" << false;
    QTest::newRow("dot-dot out of the spool folder") << "dotdot" << false;
}

void TestJobFlow::closingKeepsDocumentsOutsideTheSpool()
{
    QFETCH(QString, where);
    QFETCH(bool, deleted);

    QTemporaryDir elsewhere;
    // Two jobs of 100 bytes; each MakeJob overwrites PrintFile, which is set again below to the
    // case's path.
    const QString spooled = MakeJob(m_spool->path(), 100);
    const QString document = MakeJob(elsewhere.path(), 100);
    QString given = spooled;
    QString target = spooled;
    if (where == QLatin1String("elsewhere")) {
        given = target = document;
    } else if (where == QLatin1String("link")) {
        given = m_spool->filePath(QStringLiteral("link.pdf"));
        target = document;
        // A link inside the spool folder that points at the document elsewhere.
        QVERIFY(QFile::link(document, given));
    } else if (where == QLatin1String("relative")) {
        // The spooled file itself, named relative to the working directory, is kept too.
        given = QDir::current().relativeFilePath(spooled);
    } else if (where == QLatin1String("dotdot")) {
        // A path that starts under the spool folder but leads out of it through "..".
        given = m_spool->filePath(QStringLiteral("../") + QFileInfo(elsewhere.path()).fileName() +
                                  QStringLiteral("/job 1.pdf"));
        target = document;
    }
    Utiles::Init->PrintFile = given;

    // The closing logic of a job that never started.
    auto flow = NewFlow();
    // Closing logic of a job never started: no server and no Start.
    flow->RequestQuit();
    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    QCOMPARE(QFile::exists(target), !deleted);
    // A kept document also keeps its 100 bytes.
    if (!deleted)
        QCOMPARE(QFileInfo(target).size(), 100);
}

void TestJobFlow::closingKeepsToTheOpenedJobFile_data()
{
    QTest::addColumn<QString>("change"); // what happens to the job's path after it was opened
    QTest::addColumn<bool>("released");
    QTest::addColumn<bool>("printed");

    QTest::newRow("folder swapped for a link, released: printed, only the job removed")
        << "folder link" << true << true;
    QTest::newRow("folder swapped for a link, not released: only the job removed")
        << "folder link" << false << false;
    QTest::newRow("name given to another file, released: not printed, nothing removed")
        << "name replaced" << true << false;
    QTest::newRow("name given to another file, not released: nothing removed")
        << "name replaced" << false << false;
}

void TestJobFlow::closingKeepsToTheOpenedJobFile()
{
    QFETCH(QString, change);
    QFETCH(bool, released);
    QFETCH(bool, printed);

    QVERIFY(StartServer({"--auto-release"}));
    WriteSettings(m_server->port());
    // A job in a folder of its own in a user's folder of the spool, and a file of the same
    // name elsewhere that must never be touched.
    const QString folder = m_spool->filePath(QStringLiteral("1000/d"));
    QVERIFY(QDir().mkpath(folder));
    const QString jobPath = MakeJob(folder, 1'500'000);
    // Copied for comparing with the printed file and with the moved job file.
    const QByteArray jobBytes = m_jobBytes;
    QTemporaryDir home;
    const QString precious = home.filePath(QStringLiteral("job 1.pdf"));
    // Same name as the job, in a folder outside the spool; it must end the test unchanged.
    TestFiles::WriteFile(precious, "precious");

    auto flow = NewFlow();
    // Where the opened job file stands when the print request is about to go out.
    QStringList atPrint;
    // The moment the print is asked, the folder the job was opened in is listed, hidden files
    // included.
    connect(flow.get(), &JobFlow::MainText, this, [&](const QString &text) {
        if (text == kPrinting)
            atPrint = QDir(folder + QStringLiteral(".old")).entryList(QDir::Files | QDir::Hidden);
    });
    const JobLines log;
    flow->Start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);

    QString opened = jobPath; // where the opened file is after the change
    // The job's folder is renamed and a link to the folder holding precious takes its place, so
    // the job's path now reaches precious.
    if (change == QLatin1String("folder link")) {
        opened = folder + QStringLiteral(".old/job 1.pdf");
        QVERIFY(QDir().rename(folder, folder + QStringLiteral(".old")));
        QVERIFY(QFile::link(home.path(), folder));
    } else {
        opened = jobPath + QStringLiteral(".moved");
        QVERIFY(QFile::rename(jobPath, opened));
        TestFiles::WriteFile(jobPath, "another");
    }
    if (released) {
        QVERIFY(LogIn(m_screen.loads.first()));
        flow->TitleChanged(kCloseSignal, m_screen.loads.first());
    } else {
        flow->RequestQuit();
    }

    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    const qint64 id = Utiles::Init->PrintID;
    // Printed rows ask to print and never to delete; the others delete the job on the server once.
    QCOMPARE(Count(QStringLiteral("^UploadPrint")), printed ? 1 : 0);
    QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 .* ok").arg(id)), printed ? 0 : 1);
    if (printed) {
        QCOMPARE(TestFiles::ReadAll(m_server->printedFile(id)), jobBytes);
        // Renamed before the request went out, in the folder it was opened in.
        QCOMPARE(atPrint, QStringList{QStringLiteral(".print-sent-job 1.pdf")});
    }
    // A release that ends unprinted tells the user the upload failed; otherwise no message.
    QCOMPARE(m_messages, released && !printed ? QStringList{kUploadFailed} : QStringList());
    QCOMPARE(TestFiles::ReadAll(precious), QByteArray("precious"));
    if (change == QLatin1String("folder link")) {
        // Removed through the folder it was opened in; the link's target is untouched.
        QVERIFY(
            QDir(folder + QStringLiteral(".old")).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QCOMPARE(QDir(home.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("job 1.pdf")});
        QCOMPARE(log.Matching(QStringLiteral("\": job file deleted$")).size(), 1);
    } else {
        // The name no longer names the opened file: neither is removed, and it is not printed.
        QCOMPARE(TestFiles::ReadAll(opened), jobBytes);
        QCOMPARE(TestFiles::ReadAll(jobPath), QByteArray("another"));
        QCOMPARE(log.Matching(QStringLiteral("\": job file not deleted: its name no longer names "
                                             "the opened file$"))
                     .size(),
                 1);
        if (released)
            QCOMPARE(log.Matching(QStringLiteral("\": print not asked: the job file cannot be "
                                                 "marked as sent"))
                         .size(),
                     1);
    }
}

void TestJobFlow::nothingToDeleteForAJobNeverAnnounced_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<QStringList>("serverArguments");

    // PrintFile stays empty from init for "no path"; "missing" names a file that does not exist;
    // the two "refused" rows write a real job the server will not take.
    QTest::newRow("no job path") << "no path" << QStringList();
    QTest::newRow("job file missing") << "missing" << QStringList();
    QTest::newRow("server refused the job")
        << "refused" << QStringList{"--fault", "UploadInitiate:error"};
    QTest::newRow("server answered the job without an id")
        << "refused" << QStringList{"--fault", "UploadInitiate:nofield"};
}

void TestJobFlow::nothingToDeleteForAJobNeverAnnounced()
{
    QFETCH(QString, job);
    QFETCH(QStringList, serverArguments);

    QVERIFY(StartServer(serverArguments));
    WriteSettings(m_server->port());
    if (job == QLatin1String("missing"))
        Utiles::Init->PrintFile = m_spool->filePath(QStringLiteral("gone.pdf"));
    else if (job == QLatin1String("refused"))
        MakeJob(m_spool->path(), 1000);
    auto flow = NewFlow();
    flow->Start();
    // The job waits: for its file, or for a server that takes it.
    QTRY_VERIFY_WITH_TIMEOUT(flow->CurrentPhase() != JobFlow::Phase::Created, kWaitMs);
    QVERIFY(flow->CurrentPhase() != JobFlow::Phase::Uploaded);

    const JobLines log;
    flow->RequestQuit();
    QTRY_VERIFY_WITH_TIMEOUT(flow->IsDone(), kWaitMs);
    QCOMPARE(m_screen.ended, 1);
    // No job id exists, so no print, fail or delete reaches the server.
    QCOMPARE(Count(QStringLiteral("^Upload(Delete|Print|Fails)")), 0);
    QCOMPARE(
        log.Matching(QStringLiteral("\": not released: nothing on the server to delete$")).size(),
        1);
}

void TestJobFlow::quitWhileTheReleasedJobUploads_data()
{
    // One quit lets the upload end; two cut it short.
    QTest::addColumn<int>("quits");                   // quit requests while the parts go out
    QTest::addColumn<QStringList>("serverArguments"); // besides a delay on every part
    QTest::addColumn<bool>("printed");
    QTest::addColumn<QString>("logLine"); // a line the job's log must hold

    QTest::newRow("one quit: the upload ends, then the job is printed")
        << 1 << QStringList() << true << "\": print ok$";
    QTest::newRow("a second quit: cut short, failed and deleted on the server")
        << 2 << QStringList() << false
        << "\": upload cut short at part [1-3] of 3 by a second quit request$";
    QTest::newRow("one quit, then a part is refused: failed and deleted on the server")
        << 1 << QStringList{"--fault", "UploadPartial:error:3"} << false
        << "\": upload failed at part 3 of 3: server reported an error$";
}

void TestJobFlow::quitWhileTheReleasedJobUploads()
{
    QFETCH(int, quits);
    QFETCH(QStringList, serverArguments);
    QFETCH(bool, printed);
    QFETCH(QString, logLine);

    // A delay on every part, so the quits arrive while parts are still going out.
    QVERIFY(StartServer(serverArguments +
                        QStringList{"--auto-release", "--fault", "UploadPartial:delay:300"}));
    WriteSettings(m_server->port());
    const QString jobPath = MakeJob(m_spool->path(), 2'500'000);
    auto flow = NewFlow();
    const JobLines log;

    // The page loads, the user logs in and releases the job while part 1 is on its way;
    // then the user closes the window (and, impatient, closes it again).
    connect(
        flow.get(), &JobFlow::LoadPage, this,
        [&](const QUrl &url) {
            QVERIFY(LogIn(url));
            flow->TitleChanged(kCloseSignal, url);
            // Each quit goes on its own zero timer, so they arrive one after another once the
            // release has been handled.
            for (int i = 0; i < quits; ++i)
                QTimer::singleShot(0, this, [&] { flow->RequestQuit(); });
        },
        Qt::QueuedConnection);
    flow->Start();

    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    QVERIFY(flow->IsDone());
    const qint64 id = Utiles::Init->PrintID;
    QVERIFY(
        log.Matching(QStringLiteral("\": quit requested while the released job uploads")).size() ==
        1);
    QVERIFY2(log.Matching(logLine).size() == 1, qPrintable(log.Matching(".").join('\n')));
    if (printed) {
        QCOMPARE(Count(QStringLiteral("^UploadFinish job=%1 .* ok").arg(id)), 1);
        QCOMPARE(Count(QStringLiteral("^UploadPrint job=%1 .* ok").arg(id)), 1);
        QCOMPARE(Count(QStringLiteral("^Upload(Fails|Delete)")), 0);
        QCOMPARE(TestFiles::ReadAll(m_server->printedFile(id)), m_jobBytes);
        QVERIFY(m_messages.isEmpty());
    } else {
        // Never a print request for a job the server does not hold whole, and the user reads
        // that it was not printed.
        QCOMPARE(Count(QStringLiteral("^UploadPrint")), 0);
        QCOMPARE(Count(QStringLiteral("^UploadFinish")), 0);
        // The server is told of the failure and then asked to delete the job.
        QCOMPARE(Count(QStringLiteral("^UploadFails job=%1 .* ok").arg(id)), 1);
        QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 .* ok").arg(id)), 1);
        QCOMPARE(m_messages, QStringList{kUploadFailed});
        // Either no printed file is known for the job, or none exists.
        QVERIFY(m_server->printedFile(id).isEmpty() || !QFile::exists(m_server->printedFile(id)));
    }
    QVERIFY(!QFile::exists(jobPath));
}

void TestJobFlow::releasedButNotWholeIsNeverPrinted()
{
    // The closing logic on its own (a flow that never ran, nothing to wait for): a job released
    // before its upload ended is not printed, whatever asks to quit.
    QVERIFY(StartServer({"--auto-release"}));
    WriteSettings(m_server->port());
    const QString jobPath = MakeJob(m_spool->path(), 2'500'000);
    KS_Init &job = *Utiles::Init;
    // Builds the state by hand: the job file is opened and the job announced, with no parts sent.
    job.PrintBinary = std::make_unique<QFile>(jobPath);
    QVERIFY(job.PrintBinary->open(QIODevice::ReadOnly));
    std::optional<Done> initiated;
    // Done is stored from the callback and waited for through the event loop.
    Utiles::Upload->Upload_Initiate([&initiated](Done done) { initiated = done; });
    QTRY_VERIFY_WITH_TIMEOUT(initiated.has_value(), kWaitMs);
    // Done tests true on success; otherwise its error text is shown.
    QVERIFY2(*initiated, qPrintable(initiated->error().text));
    // Marks the job released, as a release from the page would.
    job.PrintDelete = false;

    const JobLines log;
    auto flow = NewFlow();
    flow->RequestQuit();
    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    QCOMPARE(Count(QStringLiteral("^UploadPrint")), 0);
    QCOMPARE(Count(QStringLiteral("^UploadFails job=%1 .* ok").arg(job.PrintID)), 1);
    QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 .* ok").arg(job.PrintID)), 1);
    QCOMPARE(m_messages, QStringList{kUploadFailed});
    QCOMPARE(log.Matching(QStringLiteral("\": not printed: deleted on the server$")).size(), 1);
    QVERIFY(!QFile::exists(jobPath));
}

void TestJobFlow::deleteOnTheServerIsJudged_data()
{
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<QString>("logLine");

    // Each row names how the delete ended and the log line that must say so.
    QTest::newRow("deleted") << QStringList() << "\": not released: deleted on the server$";
    QTest::newRow("refused") << QStringList{"--fault", "UploadDelete:error"}
                             << "\": not released: delete on the server failed: server reported "
                                "an error$";
    QTest::newRow("connection dropped")
        << QStringList{"--fault", "UploadDelete:drop"}
        << "\": not released: delete on the server failed: connection closed before the reply "
           "was complete$";
}

void TestJobFlow::deleteOnTheServerIsJudged()
{
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, logLine);

    QVERIFY(StartServer(serverArguments));
    WriteSettings(m_server->port());
    MakeJob(m_spool->path(), 1000);
    auto flow = NewFlow();
    flow->Start();
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);

    const JobLines log;
    flow->RequestQuit();
    QTRY_VERIFY_WITH_TIMEOUT(flow->IsDone(), kWaitMs);
    QCOMPARE(m_screen.ended, 1);
    // A dropped kept connection may be tried once more.
    QVERIFY(Count(QStringLiteral("^UploadDelete job=%1 ").arg(Utiles::Init->PrintID)) >= 1);
    QVERIFY2(log.Matching(logLine).size() == 1, qPrintable(log.Matching(".").join('\n')));
    // Only the successful delete writes "deleted on the server"; the failure lines say "delete on
    // the server failed".
    QCOMPARE(log.Matching(QStringLiteral("deleted on the server")).size(),
             serverArguments.isEmpty() ? 1 : 0);
}

// ---- https ----

void TestJobFlow::httpsJobIsPrinted()
{
    TestCertificates certificates;
    QVERIFY2(certificates.isValid(), qPrintable(certificates.errorText()));
    // The server shows a certificate signed by the test CA.
    QVERIFY(StartServer(QStringList{"--auto-release"} +
                        certificates.serverArguments(TestCertificates::Kind::Good)));
    // The server speaks https, so every call below goes over TLS.
    QCOMPARE(m_server->baseUrl().scheme(), QStringLiteral("https"));
    m_caFile = certificates.caFile();
    // The ip setting carries the scheme, and ca_file points at the test CA.
    WriteSettings(m_server->port(), QStringLiteral("demo"), QStringLiteral("https://127.0.0.1"),
                  m_caFile);
    const QString jobPath = MakeJob(m_spool->path(), 2'500'000);
    auto flow = NewFlow();
    const JobLines log;
    flow->Start();

    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::Uploaded, kWaitMs);
    QVERIFY(m_messages.isEmpty());
    // No step failed.
    QCOMPARE(log.Failures(), QStringList());
    QCOMPARE(m_screen.loads.size(), 1);
    const QUrl page = m_screen.loads.first();
    QCOMPARE(page.scheme(), QStringLiteral("https"));
    // The parts went over one kept TLS connection.
    QVERIFY(Utiles::Upload->socket && Utiles::Upload->socket->Reused());

    // The login reaches the page; the same page over http is no server page.
    flow->PageLoaded(page);
    QTRY_COMPARE_WITH_TIMEOUT(m_screen.scripts.size(), 3, kWaitMs);
    QVERIFY(LogIn(page));
    // The same page over http is another origin, so its close title does not release the job.
    QUrl downgraded = page;
    downgraded.setScheme(QStringLiteral("http"));
    flow->TitleChanged(kCloseSignal, downgraded);
    QVERIFY(!flow->IsClosing());
    flow->TitleChanged(kCloseSignal, page);
    QVERIFY(flow->IsClosing());

    QTRY_COMPARE_WITH_TIMEOUT(m_screen.ended, 1, kWaitMs);
    const qint64 id = Utiles::Init->PrintID;
    QCOMPARE(Count(QStringLiteral("^UploadPrint job=%1 .* ok").arg(id)), 1);
    QCOMPARE(TestFiles::ReadAll(m_server->printedFile(id)), m_jobBytes);
    QVERIFY(!QFile::exists(jobPath));
}

void TestJobFlow::httpsRefused_data()
{
    QTest::addColumn<QString>("server");  // the certificate the server shows, or "plain http"
    QTest::addColumn<QString>("failure"); // how the reason the announcement failed begins

    QTest::newRow("self-signed certificate") << "self-signed"
                                             << "certificate error: ";
    QTest::newRow("certificate for another host name") << "other host"
                                                       << "certificate error: ";
    QTest::newRow("expired certificate") << "expired"
                                         << "certificate error: ";
    // No certificate arguments, so the server speaks plain http while the settings ask for https.
    QTest::newRow("http spoken on the https port") << "plain http"
                                                   << "TLS handshake failed: ";
    // A good certificate, but the CA file named in the settings does not exist.
    QTest::newRow("CA file missing") << "no CA file"
                                     << "certificate error: CA file ";
}

void TestJobFlow::httpsRefused()
{
    QFETCH(QString, server);
    QFETCH(QString, failure);

    TestCertificates certificates;
    QVERIFY2(certificates.isValid(), qPrintable(certificates.errorText()));
    QStringList arguments;
    QString caFile = certificates.caFile();
    if (server == QLatin1String("self-signed"))
        arguments = certificates.serverArguments(TestCertificates::Kind::SelfSigned);
    else if (server == QLatin1String("other host"))
        arguments = certificates.serverArguments(TestCertificates::Kind::OtherHost);
    else if (server == QLatin1String("expired"))
        arguments = certificates.serverArguments(TestCertificates::Kind::Expired);
    else if (server == QLatin1String("no CA file"))
        arguments = certificates.serverArguments(TestCertificates::Kind::Good);
    if (server == QLatin1String("no CA file"))
        caFile = QDir(m_spool->path()).filePath(QStringLiteral("missing-ca.pem"));
    QVERIFY(StartServer(arguments));
    WriteSettings(m_server->port(), QStringLiteral("demo"), QStringLiteral("https://127.0.0.1"),
                  caFile);
    MakeJob(m_spool->path(), 1'500'000);
    auto flow = NewFlow();
    const JobLines log;
    flow->Start();

    // A refused certificate is handled like a server that does not answer: one message and no
    // page.
    QTRY_COMPARE_WITH_TIMEOUT(flow->CurrentPhase(), JobFlow::Phase::NoCommunication, kWaitMs);
    QCOMPARE(m_messages, QStringList{kCommunicationError});
    QCOMPARE(m_screen.main, kNoCommunication);
    QVERIFY(m_screen.loads.isEmpty());
    const QString said = QStringLiteral("initiate failed: ");
    const QStringList failed = log.Matching(said);
    QCOMPARE(failed.size(), 1);
    // The reason is the text after "initiate failed: " in the one failure line.
    const QString reason = failed.first().mid(failed.first().indexOf(said) + said.size());
    QVERIFY2(reason.startsWith(failure), qPrintable(reason));
    // No more tries.
    flow.reset();
    // Nothing reached the server: no request was read, no job exists.
    QCOMPARE(m_server->countLines(QRegularExpression(QStringLiteral("^Upload"))), 0);
    // The server's job store holds no job folder.
    QVERIFY(QDir(m_server->storeDir() + QStringLiteral("/jobs"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .isEmpty());
}

// Runs the tests with a core application and no GUI, as no web view is involved.
QTEST_GUILESS_MAIN(TestJobFlow)
#include "tst_jobflow.moc"
