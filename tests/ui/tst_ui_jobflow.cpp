// The print window's job flow and the closing logic, against ferulo-dev-server over loopback
// with the real web engine.

#include "BusyIndicator.h"
#include "DevServer.h"
#include "KS_Upload.h"
#include "KestrovaOptions.h"
#include "KestrovaPrint.h"
#include "MainMenuBar.h"
#include "UiTestSupport.h"

#include <QAction>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <csignal>
#include <signal.h>

using UiTest::MessageAnswerer;
using UiTest::PageValue;
using UiTest::ReadAll;
using UiTest::TerminateRecorder;

namespace {

// Runs the print window's job flow end to end against a local development server and a real Qt
// WebEngine view, then checks what the client did. Before each test, init resets settings, the job
// and the recorders, and cleanup deletes the window and kills the server. A test calls StartServer
// first, because it writes the settings that later steps may replace or remove; then it calls
// MakeJob, OpenWindow and Event_Open, and waits with QTRY macros or WaitUntilSettled. Results are
// read from the server's request log through Count, from the terminate recorder's count, from the
// answered message texts, from the Utiles::Init flags and from whether the spooled job file still
// exists.
const QString kNoFileSent = QStringLiteral("No se ha enviado archivo para imprimir en Kestrova!");
// Label text expected when the path is set but names a missing file or a folder.
const QString kNoFile = QStringLiteral("No existe archivo para imprimir en Kestrova!");
// Expected label whenever the settings are missing or the IP is blank; it wins even when the job
// path is empty too.
const QString kNoConfiguration =
    QStringLiteral("No existe configuración de Servidor Kestrova! Haga click en Edit -> Options");
// Message text expected once the server was asked and gave no usable answer.
const QString kCommunicationError =
    QStringLiteral("Error de Comunicación con el servidor Kestrova");
// Label text paired with kCommunicationError in the rows where the server could not start the job.
const QString kNoCommunication = QStringLiteral("Sin comunicación con servidor Kestrova");
// The only message expected when a part upload fails, whether or not the job was released first.
const QString kUploadFailed =
    QStringLiteral("La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde");
// Label shown while released and still uploading; quitAfterReleaseWhileUploading fires its quit
// requests only while it is visible.
const QString kWaiting = QStringLiteral("Esperando a recibir el archivo en Kestrova...");
// Label the window shows once the print request is under way; secondQuitEndsTheWait treats it as
// the sign of the wait.
const QString kPrinting = QStringLiteral("Imprimiendo...");
// Message expected when the server refuses the print request of a released job.
const QString kPrintFailed =
    QStringLiteral("No se ha podido imprimir porque no hay comunicación con la impresora. Su "
                   "impresión ha sido almacenada en Ferulo");

// Thirty seconds, used both for page loads and as the timeout of most QTRY waits and of
// WaitUntilSettled.
constexpr int kPageTimeoutMs = 30000;

// Builds a pattern with default options, so matching is case sensitive; used against server log
// lines such as "UploadPrint job=7 ... ok".
QRegularExpression Line(const QString &pattern)
{
    // No anchoring is added here; the patterns carry their own "^".
    return QRegularExpression(pattern);
}

// A port nothing listens on.
quint16 ClosedPort()
{
    // Listening on port 0 lets the system pick a free port; the listener closes when probe goes
    // out of scope at return.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    // The port number survives the probe, so settings can point at it while nothing accepts there.
    return probe.serverPort();
}

} // namespace

// Each private slot is one QTest case; a slot with a _data twin runs once per row that the twin
// adds.
class TestUiJobFlow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void jobNotStarted_data();
    void jobNotStarted();
    void releaseAfterUpload();
    void releaseDuringUpload();
    void uploadFailsOnPart2_data();
    void uploadFailsOnPart2();
    void autoLogin_data();
    void autoLogin();
    void closingTable_data();
    void closingTable();
    void waysOut_data();
    void waysOut();
    void secondQuitEndsTheWait_data();
    void secondQuitEndsTheWait();
    void quitWhileUploading();
    void quitAfterReleaseWhileUploading_data();
    void quitAfterReleaseWhileUploading();

private:
    // Starts the dev server and writes settings pointing at it.
    bool StartServer(const QStringList &arguments, const QString &user = QStringLiteral("demo"),
                     const QString &password = QStringLiteral("demo"));
    // A job file of `size` random bytes; its path.
    QString MakeJob(qint64 size);
    // Resets the job to jobPath and shows the window singleton; an empty path means no job path at
    // all.
    KestrovaPrint *OpenWindow(const QString &jobPath);
    // Request lines of the server matching pattern, once every earlier request is logged.
    int Count(const QString &pattern);
    // Waits until the job stands where the start used to return: waiting for a file, the
    // settings, the server or the release (or closing), with no message open.
    bool WaitUntilSettled();

    // Records the text of every message the client shows, and can hold a message open when asked.
    std::unique_ptr<MessageAnswerer> m_answerer;
    // The running development server; cleanup kills its process and then destroys it.
    std::unique_ptr<DevServer> m_server;
    // Fresh per test, and it is also the spool folder, so the client deletes job files written
    // here.
    std::unique_ptr<QTemporaryDir> m_jobs;
    // The bytes of the last job written, compared with what the server reports as printed.
    QByteArray m_jobBytes;
    TerminateRecorder *m_terminate = nullptr;
    // Its count is how often the client quit; tests expect 0 while waiting for the user and 1
    // after closing.
    std::unique_ptr<TerminateRecorder> m_recorder;
    // Every percentage the upload reported, in order; cleared in init so sizes count one test
    // only.
    QList<double> m_progress;
};

void TestUiJobFlow::init()
{
    // Each test gets a new answerer, so its texts hold only that test's messages.
    m_answerer = std::make_unique<MessageAnswerer>();
    m_jobs = std::make_unique<QTemporaryDir>();
    // Replacing the recorder resets its count to zero before the job starts.
    m_recorder = std::make_unique<TerminateRecorder>();
    // The test's job files count as spooled ones: the client deletes them.
    UiTest::SetSpoolFolder(m_jobs->path());
    // Cleared before connecting so earlier reports cannot leak into this test's counts.
    m_progress.clear();
    // Connected per test and disconnected in cleanup; without that, each test would add another
    // connection and every report would be recorded more than once.
    connect(Utiles::Upload, &KS_Upload::Progress, this,
            [this](double percent) { m_progress << percent; });
    // Settings removed first; StartServer writes new ones, and tests that want none remove them
    // again.
    UiTest::RemoveSettings();
    UiTest::ResetJob();
}

void TestUiJobFlow::cleanup()
{
    // Only this object's lambda is disconnected; connections made with the window as context go
    // away with the window.
    disconnect(Utiles::Upload, &KS_Upload::Progress, this, nullptr);
    // Deleting the window ends the job; any message still open is expected to close as well, which
    // the next line waits for.
    delete KestrovaPrint::Current();
    QTRY_VERIFY(!KestrovaMessage::Current());
    // The web engine keeps idle connections to the server open for a while, which would hold
    // up an orderly stop; the server's store is a throw-away folder.
    if (m_server && m_server->processId() > 0)
        ::kill(pid_t(m_server->processId()), SIGKILL);
    // Resetting after the kill means destroying the server never has to wait for an orderly stop.
    m_server.reset();
    m_answerer.reset();
}

bool TestUiJobFlow::StartServer(const QStringList &arguments, const QString &user,
                                const QString &password)
{
    // The demo account is always created, so rows that keep the defaults log in as demo with
    // password demo.
    QStringList all = arguments;
    all << QStringLiteral("--user") << QStringLiteral("demo") << QStringLiteral("--password")
        << QStringLiteral("demo");
    // A second account is added only for a non-demo user with both fields set; with user "ana" and
    // an empty password no account is added, yet the settings still carry "ana".
    if (user != QLatin1String("demo") && !user.isEmpty() && !password.isEmpty())
        all << QStringLiteral("--user") << user << QStringLiteral("--password") << password;
    // The server is started from the constructor; isRunning tells whether that worked.
    m_server = std::make_unique<DevServer>(all);
    if (!m_server->isRunning()) {
        // The server's own error text goes to the test log so a failed start can be read later.
        qWarning() << m_server->errorText();
        return false;
    }
    // The host is loopback; the port comes from the running server, so settings always match it.
    UiTest::WriteSettings(QStringLiteral("127.0.0.1"), QString::number(m_server->port()), user,
                          password);
    return true;
}

QString TestUiJobFlow::MakeJob(qint64 size)
{
    // Random bytes, so a truncated or reordered upload cannot match the printed file.
    m_jobBytes = TestFiles::RandomBytes(size);
    // Every job uses this one name, with a space in it; the temporary folder is new for each test.
    const QString path = m_jobs->filePath(QStringLiteral("job 1.pdf"));
    // An empty path returned on a failed write makes the flow behave as if no path was given.
    return TestFiles::TryWriteFile(path, m_jobBytes) ? path : QString();
}

KestrovaPrint *TestUiJobFlow::OpenWindow(const QString &jobPath)
{
    // The job must be reset before the window is taken, so the window starts from this path.
    UiTest::ResetJob(jobPath);
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    return window;
}

int TestUiJobFlow::Count(const QString &pattern)
{
    // Matches only once earlier requests are logged, so a count of 0 is not merely a request still
    // on its way.
    return m_server->countSettled(Line(pattern));
}

bool TestUiJobFlow::WaitUntilSettled()
{
    using State = JobFlow::State;
    // The flow is looked up once; the lambda reads its state on each poll.
    const JobFlow *flow = App::Instance()->Flow();
    return QTest::qWaitFor(
        [flow] {
            // In these four states the job waits for the user, so it counts as settled only once
            // no message is open.
            switch (flow->CurrentState()) {
            case State::NotReady:
            case State::NoConfiguration:
            case State::NoCommunication:
            case State::Uploaded:
                return !KestrovaMessage::Current();
            // Any other state counts as settled only once the closing logic has started.
            default:
                return flow->IsClosing();
            }
        },
        kPageTimeoutMs);
}

// ---- Jobs that do not start ----

void TestUiJobFlow::jobNotStarted_data()
{
    // "none" leaves the path empty, "missing" names a file never written, "folder" passes the
    // temporary folder itself.
    QTest::addColumn<QString>("path");     // "job", "none", "missing", "folder"
    // "server" keeps the settings StartServer wrote; the others replace or remove them.
    QTest::addColumn<QString>("settings"); // "server", "none", "blank ip", "closed port"
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<QString>("label");
    // Empty message means the server was never asked and no message is expected.
    QTest::addColumn<QString>("message");

    QTest::newRow("no path") << "none"
                             << "server" << QStringList() << kNoFileSent << "";
    QTest::newRow("missing file") << "missing"
                                  << "server" << QStringList() << kNoFile << "";
    QTest::newRow("path names a folder") << "folder"
                                         << "server" << QStringList() << kNoFile << "";
    QTest::newRow("no configuration") << "job"
                                      << "none" << QStringList() << kNoConfiguration << "";
    QTest::newRow("blank ip") << "job"
                              << "blank ip" << QStringList() << kNoConfiguration << "";
    // With both faults at once the configuration label wins over the path label.
    QTest::newRow("no path and no configuration")
        << "none"
        << "none" << QStringList() << kNoConfiguration << "";
    // The fault arguments make the development server answer the job start badly: refused, as
    // HTML, or without the id field.
    QTest::newRow("initiate refused") << "job"
                                      << "server" << QStringList{"--fault", "UploadInitiate:error"}
                                      << kNoCommunication << kCommunicationError;
    QTest::newRow("initiate answers html")
        << "job"
        << "server" << QStringList{"--fault", "UploadInitiate:html"} << kNoCommunication
        << kCommunicationError;
    QTest::newRow("initiate answers without id")
        << "job"
        << "server" << QStringList{"--fault", "UploadInitiate:nofield"} << kNoCommunication
        << kCommunicationError;
    // Valid settings pointing at ClosedPort, so the connection itself fails.
    QTest::newRow("server unreachable")
        << "job"
        << "closed port" << QStringList() << kNoCommunication << kCommunicationError;
}

void TestUiJobFlow::jobNotStarted()
{
    QFETCH(QString, path);
    QFETCH(QString, settings);
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, label);
    QFETCH(QString, message);

    // The server is started even for rows without configuration; those rows remove the settings
    // afterwards.
    QVERIFY(StartServer(serverArguments));
    if (settings == QLatin1String("none"))
        UiTest::RemoveSettings();
    else if (settings == QLatin1String("blank ip"))
        UiTest::WriteSettings(QStringLiteral("   "), QString::number(m_server->port()),
                              QStringLiteral("demo"), QStringLiteral("demo"));
    else if (settings == QLatin1String("closed port"))
        UiTest::WriteSettings(QStringLiteral("127.0.0.1"), QString::number(ClosedPort()),
                              QStringLiteral("demo"), QStringLiteral("demo"));

    QString jobPath;
    if (path == QLatin1String("job"))
        jobPath = MakeJob(1000);
    else if (path == QLatin1String("missing"))
        jobPath = m_jobs->filePath(QStringLiteral("gone.pdf"));
    else if (path == QLatin1String("folder"))
        jobPath = m_jobs->path();

    // Each row opens a fresh window, since cleanup deleted the previous one.
    KestrovaPrint *window = OpenWindow(jobPath);
    window->Event_Open();
    QVERIFY(WaitUntilSettled());

    QCOMPARE(window->LabelMain()->text(), label);
    QVERIFY(window->LabelMain()->isVisible());
    QVERIFY(!window->Loader()->isVisible());
    QCOMPARE(m_answerer->Texts(), message.isEmpty() ? QStringList() : QStringList{message});
    // The HTML view is shown (empty) only when the server was asked.
    QCOMPARE(window->KSWeb()->isVisible(), !message.isEmpty());
    // PrintConfig is expected to be false only in the rows that show the configuration label.
    QCOMPARE(Utiles::Init->PrintConfig, label != kNoConfiguration);
    // Without a message the server was never contacted, so not even the job start may appear in
    // its log.
    if (message.isEmpty())
        QCOMPARE(Count(QStringLiteral("^Upload")), 0);
    // The window waits for the user; the client has not quit.
    QCOMPARE(m_recorder->count, 0);
    QVERIFY(window->isVisible());
}

// ---- Whole jobs ----

void TestUiJobFlow::releaseAfterUpload()
{
    QVERIFY(StartServer({}));
    // 2,500,000 bytes, large enough for several part uploads and progress reports.
    const QString jobPath = MakeJob(2'500'000);
    KestrovaPrint *window = OpenWindow(jobPath);
    window->Event_Open();

    // Uploaded, waiting for the release.
    QTRY_VERIFY_WITH_TIMEOUT(Utiles::Init->PrintFinished, kPageTimeoutMs);
    QCOMPARE(m_recorder->count, 0);
    // Four reports are expected; the first is one third, which the next lines check within 0.01.
    QCOMPARE(m_progress.size(), 4);
    QCOMPARE(m_progress.last(), 100.0);
    QVERIFY(qAbs(m_progress.first() - 100.0 / 3) < 0.01);
    QVERIFY(!window->ProgressUpload()->isVisible());
    QCOMPARE(window->LabelUpload()->text(), QStringLiteral("Archivo recibido en Kestrova"));
    // A finished upload is shown in green, with the colour and size checked exactly.
    QCOMPARE(window->LabelUpload()->palette().color(QPalette::WindowText), QColor(0, 128, 0));
    QCOMPARE(window->LabelUpload()->font().pointSize(), 10);
    const qint64 id = Utiles::Init->PrintID;
    // The view must have moved to the job's page, with the id assigned by the server in its path.
    QTRY_COMPARE(window->KSWeb()->url().path(), QStringLiteral("/ferulo/index/index/%1").arg(id));

    // Logged in by the client: the job page is shown.
    QTRY_COMPARE_WITH_TIMEOUT(window->KSWeb()->title(),
                              QStringLiteral("Ferulo - Trabajo %1").arg(id), kPageTimeoutMs);
    // Exactly one successful login for this job: the client logged in by itself, once.
    QCOMPARE(Count(QStringLiteral("^login job=%1 .* ok").arg(id)), 1);
    QVERIFY(window->KSWeb()->isVisible());
    QVERIFY(!window->LabelMain()->isVisible());
    QVERIFY(!window->Loader()->isVisible());

    const QString shots = UiTest::ScreenshotFolder();
    // Screenshots are taken only when a screenshot folder is configured; otherwise this block is
    // skipped.
    if (!shots.isEmpty()) {
        // The page has noticed the whole file too.
        QTRY_COMPARE_WITH_TIMEOUT(
            PageValue(window->KSWeb(),
                      QStringLiteral("document.getElementById('state').textContent"))
                .toString(),
            QStringLiteral("Archivo recibido"), kPageTimeoutMs);
        QVERIFY(QDir().mkpath(shots));
        QVERIFY(
            window->grab().save(UiTest::ScreenshotPath(QStringLiteral("print-window"), window)));
    }

    // The user presses "Imprimir".
    PageValue(window->KSWeb(), QStringLiteral("document.getElementById('print').click()"));
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    QCOMPARE(window->LabelMain()->text(), kPrinting);
    QVERIFY(window->LabelMain()->isVisible());
    QVERIFY(!window->KSWeb()->isVisible());
    // After release the job is printed once, byte for byte, and the spooled file is gone.
    QCOMPARE(Count(QStringLiteral("^UploadPrint job=%1 .* ok").arg(id)), 1);
    QCOMPARE(ReadAll(m_server->printedFile(id)), m_jobBytes);
    QVERIFY(!QFile::exists(jobPath));
    // A normal print shows no message at all.
    QVERIFY(m_answerer->Texts().isEmpty());
}

void TestUiJobFlow::releaseDuringUpload()
{
    // Slow parts: the page loads, logs in and is released (--auto-release) while the
    // parts are still going out.
    QVERIFY(StartServer({"--auto-release", "--fault", "UploadPartial:delay:2000"}));
    const QString jobPath = MakeJob(2'500'000);
    KestrovaPrint *window = OpenWindow(jobPath);

    QString labelAtRelease;
    // Starts as true so that, if the release title never appears, the check below fails with its
    // "too fast" text.
    bool finishedAtRelease = true;
    // The page title "cerrar_ferulo" marks the release; label and upload state are sampled at that
    // moment.
    connect(window->KSWeb(), &QWebEngineView::titleChanged, this, [&](const QString &title) {
        if (title == QLatin1String("cerrar_ferulo")) {
            // An empty string is recorded when the label is hidden, so the comparison with
            // kWaiting fails.
            labelAtRelease = window->LabelMain()->isVisible() ? window->LabelMain()->text() : "";
            finishedAtRelease = Utiles::Init->PrintFinished;
        }
    });
    window->Event_Open();

    // The end of the upload quit the client, which printed the job.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    // Fails, rather than passes by luck, when the release came after the upload.
    QVERIFY2(!finishedAtRelease, "the release came after the upload; the server was too fast");
    QCOMPARE(labelAtRelease, kWaiting);
    const qint64 id = Utiles::Init->PrintID;
    // The job is finished and printed exactly once even though the release came first.
    QCOMPARE(Count(QStringLiteral("^UploadFinish job=%1 .* ok").arg(id)), 1);
    QCOMPARE(Count(QStringLiteral("^UploadPrint job=%1 .* ok").arg(id)), 1);
    QCOMPARE(ReadAll(m_server->printedFile(id)), m_jobBytes);
    QVERIFY(!QFile::exists(jobPath));
    QCOMPARE(m_progress.last(), 100.0);
}

void TestUiJobFlow::uploadFailsOnPart2_data()
{
    QTest::addColumn<bool>("releasedFirst");
    // Both rows inject an error on part 2; the second also releases the job while parts are slowed
    // down.
    QTest::newRow("not released: delete") << false;
    QTest::newRow("released first: still deleted, never printed") << true;
}

void TestUiJobFlow::uploadFailsOnPart2()
{
    QFETCH(bool, releasedFirst);

    QStringList arguments{"--fault", "UploadPartial:error:2"};
    // The delay goes only to the released row, so release happens before part 2 fails.
    if (releasedFirst)
        arguments << "--auto-release"
                  << "--fault"
                  << "UploadPartial:delay:2000";
    QVERIFY(StartServer(arguments));
    const QString jobPath = MakeJob(2'500'000);
    KestrovaPrint *window = OpenWindow(jobPath);
    window->Event_Open();
    // After the failure's message the closing logic runs by itself.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);

    const qint64 id = Utiles::Init->PrintID;
    // Part 3 never goes out, the failure is reported once and the upload is never finished.
    QCOMPARE(Count(QStringLiteral("^UploadPartial job=%1 part=3").arg(id)), 0);
    QCOMPARE(Count(QStringLiteral("^UploadFails job=%1 ").arg(id)), 1);
    QCOMPARE(Count(QStringLiteral("^UploadFinish")), 0);
    // The bar stays at 33: one of three parts made it before the failure.
    QCOMPARE(window->ProgressUpload()->value(), 33);
    QCOMPARE(m_recorder->count, 1);
    QVERIFY(!QFile::exists(jobPath));
    // A job the server does not hold whole is never printed, released or not.
    QCOMPARE(Count(QStringLiteral("^UploadPrint")), 0);
    QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 ").arg(id)), 1);
    // The upload failure is the only message the user sees.
    QCOMPARE(m_answerer->Texts(), QStringList{kUploadFailed});
}

// ---- Automatic login ----

void TestUiJobFlow::autoLogin_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // Differs from the client's password in the wrong-password row, so that login is refused.
    QTest::addColumn<QString>("serverPassword"); // the account's password on the server
    QTest::addColumn<int>("logins");             // login posts the server sees
    // Checked only in rows with no login post, after the client's scripts have run.
    QTest::addColumn<QString>("userField");      // the field's value when nothing is submitted

    QTest::newRow("user and password: both filled, submitted once") << "ana"
                                                                    << "clave"
                                                                    << "clave" << 1 << "";
    // Quotes, backslashes, a script end tag, an HTML entity and a line separator must reach the
    // server unchanged, or the login fails.
    QTest::newRow("quotes, backslashes and a script end arrive exactly")
        << "o'neil \"x\""
        << "p'a\"s\\s</script><b>&amp;\u2028"
        << "p'a\"s\\s</script><b>&amp;\u2028" << 1 << "";
    // If these values ran as script, the title would become the release title and the client would
    // quit; the recorder count of 0 at the end proves it did not.
    QTest::newRow("script in the values does not run")
        << "u');document.title=('x"
        << "';document.title='cerrar_ferulo';'"
        << "';document.title='cerrar_ferulo';'" << 1 << "";
    // A user with no password only fills the user field, so the server sees no login post.
    QTest::newRow("empty password: user filled, not submitted") << "ana"
                                                                << ""
                                                                << "clave" << 0 << "ana";
    // With no user nothing is filled, even though a password is set.
    QTest::newRow("no user: nothing filled") << ""
                                             << "clave"
                                             << "clave" << 0 << "";
    // After a refusal the reloaded form is not submitted again, so the count stays at 1.
    QTest::newRow("wrong password: no second try on the next load") << "ana"
                                                                    << "mala"
                                                                    << "clave" << 1 << "";
}

void TestUiJobFlow::autoLogin()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, serverPassword);
    QFETCH(int, logins);
    QFETCH(QString, userField);

    // The server needs an account even when the client has no user; "ana" stands in then.
    const QString account = user.isEmpty() ? QStringLiteral("ana") : user;
    // Started directly instead of through StartServer, so the demo account is not created and only
    // the row's account exists.
    m_server =
        std::make_unique<DevServer>(QStringList{"--user", account, "--password", serverPassword});
    QVERIFY2(m_server->isRunning(), qPrintable(m_server->errorText()));
    // The row's user and password are written as they are, empty ones included.
    UiTest::WriteSettings(QStringLiteral("127.0.0.1"), QString::number(m_server->port()), user,
                          password);

    // Counts finished page loads, which tells a refused login (second load) from no post at all.
    int loads = 0;
    KestrovaPrint *window = OpenWindow(MakeJob(10));
    // Connected before Event_Open so the first load is counted too.
    connect(window->KSWeb(), &QWebEngineView::loadFinished, this, [&] { ++loads; });
    window->Event_Open();
    QTRY_VERIFY_WITH_TIMEOUT(Utiles::Init->PrintFinished, kPageTimeoutMs);
    const qint64 id = Utiles::Init->PrintID;

    // Accepted only when the client posts and the passwords match; the wrong-password row posts
    // and is refused.
    const bool accepted = logins == 1 && password == serverPassword;
    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(window->KSWeb()->title(),
                                  QStringLiteral("Ferulo - Trabajo %1").arg(id), kPageTimeoutMs);
        QCOMPARE(Count(QStringLiteral("^login job=%1 .* ok").arg(id)), 1);
    } else if (logins == 1) {
        // Refused: the form comes back with its message on a second load.
        QTRY_COMPARE_WITH_TIMEOUT(loads, 2, kPageTimeoutMs);
        // The server logged this job's login as refused, and the reloaded form shows its message
        // element.
        QVERIFY(m_server->waitForLine(Line(QStringLiteral("^login job=%1 .* refused").arg(id))));
        QCOMPARE(PageValue(window->KSWeb(),
                           QStringLiteral("document.getElementById('message') !== null"))
                     .toBool(),
                 true);
    } else {
        // No login post: only the first load should ever finish.
        QTRY_COMPARE_WITH_TIMEOUT(loads, 1, kPageTimeoutMs);
        // Scripts run in order: once this one has answered, the client's own have run.
        QCOMPARE(PageValue(window->KSWeb(), QStringLiteral("document.getElementById('user').value"))
                     .toString(),
                 userField);
        QCOMPARE(
            PageValue(window->KSWeb(), QStringLiteral("document.getElementById('password').value"))
                .toString(),
            QString());
    }
    // One round trip through the server after the page settled: a login post sent by the
    // client would have been logged before it.
    PageValue(window->KSWeb(),
              QStringLiteral("fetch('/ferulo/index/status/%1').then(function(){})").arg(id));
    QVERIFY(m_server->waitForLine(Line(QStringLiteral("^status job=%1 ").arg(id))));
    // The total number of login posts must equal the row's expectation, never more.
    QCOMPARE(Count(QStringLiteral("^login ")), logins);
    // These flags are checked in every branch; none of them may differ between a refused, accepted
    // or absent login.
    QVERIFY(!Utiles::Init->FirstAccess);
    QCOMPARE(Utiles::Init->PrintDelete, true);
    // No login outcome may make the client quit.
    QCOMPARE(m_recorder->count, 0);
}

// ---- Closing logic ----

void TestUiJobFlow::closingTable_data()
{
    QTest::addColumn<QString>("job"); // "uploaded", "no path", "not configured", "initiate failed"
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<QString>("serverCall"); // expected request line, empty for none
    QTest::addColumn<QStringList>("messages");

    // "released" is handled like "uploaded" below, except that the server releases the job so the
    // client closes by itself.
    QTest::newRow("released: print") << "released" << QStringList{"--auto-release"}
                                     << "^UploadPrint job=[1-9]\\d* .* ok" << QStringList();
    QTest::newRow("released, printing fails: message")
        << "released" << QStringList{"--auto-release", "--fault", "UploadPrint:error"}
        << "^UploadPrint job=[1-9]\\d* .*fault: error" << QStringList{kPrintFailed};
    // Uploaded but never released: closing must delete the job on the server.
    QTest::newRow("not released, configured: delete")
        << "uploaded" << QStringList() << "^UploadDelete job=[1-9]\\d* .* ok" << QStringList();
    // With no path no job is started on the server, so closing calls neither print nor delete.
    QTest::newRow("no job path, configured: no job on the server to delete")
        << "no path" << QStringList() << "" << QStringList();
    QTest::newRow("initiate failed: no job on the server to delete")
        << "initiate failed" << QStringList{"--fault", "UploadInitiate:error"} << ""
        << QStringList{kCommunicationError};
    // With no configuration nothing is sent to the server at any point.
    QTest::newRow("not configured: no server call")
        << "not configured" << QStringList() << "" << QStringList();
    // The saved-options message is expected even though this job goes on with the new settings.
    QTest::newRow("configured afterwards in Options: the job goes on, then delete")
        << "configured later" << QStringList() << "^UploadDelete job=[1-9]\\d* .* ok"
        << QStringList{QStringLiteral("Configuración guardada. Sus cambios tendrán efecto en la "
                                      "siguiente impresión")};
}

void TestUiJobFlow::closingTable()
{
    QFETCH(QString, job);
    QFETCH(QStringList, serverArguments);
    QFETCH(QString, serverCall);
    QFETCH(QStringList, messages);

    QVERIFY(StartServer(serverArguments));
    // Settings are removed after StartServer, which had just written them.
    if (job == QLatin1String("not configured") || job == QLatin1String("configured later"))
        UiTest::RemoveSettings();
    // The "no path" row passes an empty path; every other row writes a 3000-byte job.
    const QString jobPath = job == QLatin1String("no path") ? QString() : MakeJob(3000);
    KestrovaPrint *window = OpenWindow(jobPath);
    window->Event_Open();
    // Every row must first reach a waiting point; closing starts only afterwards.
    QVERIFY(WaitUntilSettled());

    if (job == QLatin1String("configured later")) {
        // The user follows the message: Edit -> Options, enters the server, saves. The job
        // goes on from there.
        QCOMPARE(window->LabelMain()->text(), kNoConfiguration);
        // Only the IP and port are entered here; the settings were removed, so no user or password
        // is written.
        KestrovaOptions *options = KestrovaOptions::Instance();
        options->show();
        options->Options_IP()->setText(QStringLiteral("127.0.0.1"));
        options->Options_Puerto()->setText(QString::number(m_server->port()));
        options->PushButton1()->click();
        // Saving closes the options dialog, after which configuration is back on.
        QTRY_VERIFY(!KestrovaOptions::Current());
        QVERIFY(Utiles::Init->PrintConfig);
        QTRY_VERIFY_WITH_TIMEOUT(Utiles::Init->PrintFinished, kPageTimeoutMs);
        QTRY_VERIFY(!KestrovaMessage::Current());
        // With the upload finished and its message answered, the job page replaces the label.
        QVERIFY(!window->LabelMain()->isVisible());
        QVERIFY(window->KSWeb()->isVisible());
    }
    if (job == QLatin1String("released")) {
        // Logged in and released by the server; the close signal quits the client.
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    } else {
        // Every row but "released" is still waiting, so the test quits through the menu.
        QCOMPARE(m_recorder->count, 0);
        KestrovaPrint::Instance()->FileQuit()->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    }

    // The answered messages must match the row exactly, in order.
    QCOMPARE(m_answerer->Texts(), messages);
    if (serverCall.isEmpty()) {
        QCOMPARE(Count(QStringLiteral("^Upload(Print|Delete)")), 0);
    } else {
        // The expected call appears once, and it is the only print or delete the server saw.
        QCOMPARE(Count(serverCall), 1);
        QCOMPARE(Count(QStringLiteral("^Upload(Print|Delete)")), 1);
    }
    // The file is removed in every row with a job, whatever the closing logic did with the server.
    if (!jobPath.isEmpty())
        QVERIFY(!QFile::exists(jobPath));
}

void TestUiJobFlow::waysOut_data()
{
    // Every row closes an uploaded, unreleased job, so each must end with one delete.
    QTest::addColumn<QString>("way");
    QTest::newRow("close box") << "close box";
    QTest::newRow("File/Quit menu item") << "menu";
    QTest::newRow("Ctrl+Q") << "shortcut";
    QTest::newRow("the platform's quit") << "quit event";
    QTest::newRow("termination signal") << "signal";
}

void TestUiJobFlow::waysOut()
{
    QFETCH(QString, way);

    QVERIFY(StartServer({}));
    const QString jobPath = MakeJob(3000);
    KestrovaPrint *window = OpenWindow(jobPath);
    window->Event_Open();
    QTRY_VERIFY_WITH_TIMEOUT(Utiles::Init->PrintFinished, kPageTimeoutMs);

    // Runs one of the five quit requests; the signal case relies on the client handling SIGTERM in
    // the running process.
    const auto quit = [&](const QString &how) {
        if (how == QLatin1String("close box")) {
            window->close();
        } else if (how == QLatin1String("menu")) {
            window->FileQuit()->trigger();
        } else if (how == QLatin1String("shortcut")) {
            // The key press reaches the shortcut only in an active window, hence the wait before
            // it.
            window->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(window));
            QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        } else if (how == QLatin1String("quit event")) {
            // Posted to the application object, as a platform quit request would be.
            QCoreApplication::postEvent(App::Instance(), new QEvent(QEvent::Quit));
        } else if (how == QLatin1String("signal")) {
            ::raise(SIGTERM);
        }
    };
    quit(way);
    // Ten seconds are enough here, since the job is already uploaded and only the delete remains.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, 10000);
    QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 .* ok").arg(Utiles::Init->PrintID)), 1);
    QVERIFY(!QFile::exists(jobPath));

    // A second request after the closing logic repeats nothing.
    window->FileQuit()->trigger();
    ::raise(SIGTERM);
    // The delete line is already in the log; the wait just confirms it before the passes below.
    QVERIFY(m_server->waitForLine(Line(QStringLiteral("^UploadDelete"))));
    // The signal's byte is read and its queued request runs within these passes.
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    // Still one quit and one server call: the late requests did nothing.
    QCOMPARE(m_recorder->count, 1);
    QCOMPARE(Count(QStringLiteral("^Upload(Print|Delete)")), 1);
}

void TestUiJobFlow::secondQuitEndsTheWait_data()
{
    // "print": the server holds the print request; "message": it refuses it and the failure
    // message is held open.
    QTest::addColumn<QString>("wait"); // what the closing logic waits for
    QTest::addColumn<QString>("way");  // how the user asks again
    QTest::newRow("print request, File/Quit") << "print"
                                              << "menu";
    QTest::newRow("print request, close box") << "print"
                                              << "close box";
    QTest::newRow("print request, termination signal") << "print"
                                                       << "signal";
    QTest::newRow("print request, the platform's quit") << "print"
                                                        << "quit event";
    // Only the signal is tried while the message is open.
    QTest::newRow("failure message, termination signal") << "message"
                                                         << "signal";
}

void TestUiJobFlow::secondQuitEndsTheWait()
{
    QFETCH(QString, wait);
    QFETCH(QString, way);

    // The server holds the print request for a minute, or refuses it (the closing logic then
    // waits for the user to read its message).
    QVERIFY(StartServer(
        {"--auto-release", "--fault",
         wait == QLatin1String("print") ? "UploadPrint:delay:60000" : "UploadPrint:error"}));
    const QString jobPath = MakeJob(3000);
    KestrovaPrint *window = OpenWindow(jobPath);
    // Holding keeps the failure message open until the second request, instead of answering it at
    // once.
    if (wait == QLatin1String("message"))
        m_answerer->Hold(true);

    // Guarantees a single second request even though the timer keeps firing.
    bool askedAgain = false;
    QTimer again;
    again.setInterval(20);
    // Polls every 20 ms for the wait to begin, then asks to quit once, unless closing is already
    // done.
    connect(&again, &QTimer::timeout, this, [&] {
        const bool waiting = wait == QLatin1String("print")
                                 ? window->LabelMain()->text() == kPrinting
                                 : KestrovaMessage::Current() != nullptr;
        if (askedAgain || App::Instance()->ClosingDone() || !waiting)
            return;
        askedAgain = true;
        if (way == QLatin1String("menu"))
            window->FileQuit()->trigger();
        else if (way == QLatin1String("close box"))
            window->close();
        else if (way == QLatin1String("quit event"))
            QCoreApplication::postEvent(App::Instance(), new QEvent(QEvent::Quit));
        else
            ::raise(SIGTERM);
    });
    // Started before Event_Open, so the wait cannot begin before the poll runs.
    again.start();
    QElapsedTimer clock;
    clock.start();
    window->Event_Open();

    // The client still quits exactly once.
    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    QVERIFY(askedAgain);
    // Well before the server's minute: the second request ended the wait.
    QVERIFY2(clock.elapsed() < 40000, qPrintable(QString::number(clock.elapsed())));
    // The job was released, so no delete is sent even though the print never completed.
    QCOMPARE(Count(QStringLiteral("^UploadDelete")), 0);
    QVERIFY(!QFile::exists(jobPath));
    // The held message was closed by the second request.
    QVERIFY(!KestrovaMessage::Current());
    m_answerer->Hold(false);
    QCOMPARE(m_answerer->Texts(), QStringList());
}

void TestUiJobFlow::quitWhileUploading()
{
    // The user quits while a part is on its way: the closing logic runs with the job as it
    // is (not released: delete), and the upload goes no further.
    QVERIFY(StartServer({"--fault", "UploadPartial:delay:1000"}));
    // 3,500,000 bytes, so the upload runs through several progress reports.
    const QString jobPath = MakeJob(3'500'000);
    KestrovaPrint *window = OpenWindow(jobPath);
    // The window is the context, so this connection ends with the window; later reports call the
    // quit again, which closing is expected to ignore.
    connect(Utiles::Upload, &KS_Upload::Progress, window, [window](double percent) {
        // Quits at the first report strictly between 0 and 100, that is, after a part but before
        // the last.
        if (percent > 0 && percent < 100)
            window->FileQuit()->trigger();
    });
    window->Event_Open();

    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    const qint64 id = Utiles::Init->PrintID;
    QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 ").arg(id)), 1);
    // After the quit no part finishes, fails or prints; only the delete is sent.
    QCOMPARE(Count(QStringLiteral("^Upload(Finish|Fails|Print)")), 0);
    QVERIFY(!QFile::exists(jobPath));
    QVERIFY(m_answerer->Texts().isEmpty());
}

void TestUiJobFlow::quitAfterReleaseWhileUploading_data()
{
    // Each entry is asked only while the waiting label shows; two entries mean a second request
    // during the same wait.
    QTest::addColumn<QStringList>("ways"); // the quit requests, one after the other
    QTest::addColumn<bool>("printed");

    // One quit after release waits for the upload to end and then prints.
    QTest::newRow("close box: the upload ends, then the job is printed")
        << QStringList{"close box"} << true;
    QTest::newRow("termination signal: the upload ends, then the job is printed")
        << QStringList{"signal"} << true;
    // A second quit cuts the upload short: it fails, is deleted and is never printed.
    QTest::newRow("close box, then File/Quit: cut short, not printed")
        << QStringList{"close box", "menu"} << false;
}

void TestUiJobFlow::quitAfterReleaseWhileUploading()
{
    QFETCH(QStringList, ways);
    QFETCH(bool, printed);

    // The page logs in and the server releases the job while the slow parts go up.
    QVERIFY(StartServer({"--auto-release", "--fault", "UploadPartial:delay:800"}));
    const QString jobPath = MakeJob(3'500'000);
    KestrovaPrint *window = OpenWindow(jobPath);

    // Index of the next quit request, which also counts the requests already made.
    qsizetype asked = 0;
    QTimer quit;
    quit.setInterval(20);
    connect(&quit, &QTimer::timeout, this, [&] {
        // Does nothing once all requests are made, or while the waiting label is not shown.
        if (asked == ways.size() || window->LabelMain()->text() != kWaiting ||
            !window->LabelMain()->isVisible())
            return;
        const QString way = ways.at(asked++);
        if (way == QLatin1String("close box"))
            window->close();
        else if (way == QLatin1String("menu"))
            window->FileQuit()->trigger();
        else
            ::raise(SIGTERM);
    });
    quit.start();
    window->Event_Open();

    QTRY_COMPARE_WITH_TIMEOUT(m_recorder->count, 1, kPageTimeoutMs);
    // Every planned request must have been made before the client quit.
    QCOMPARE(asked, ways.size());
    const qint64 id = Utiles::Init->PrintID;
    if (printed) {
        // The whole job, printed once.
        QCOMPARE(Count(QStringLiteral("^UploadFinish job=%1 .* ok").arg(id)), 1);
        QCOMPARE(Count(QStringLiteral("^UploadPrint job=%1 .* ok").arg(id)), 1);
        QCOMPARE(Count(QStringLiteral("^Upload(Fails|Delete)")), 0);
        // Printed rows compare the server's copy with the random bytes byte for byte.
        QCOMPARE(UiTest::ReadAll(m_server->printedFile(id)), m_jobBytes);
        QCOMPARE(m_answerer->Texts(), QStringList());
    } else {
        // Failed and deleted on the server, and the user reads that it was not printed.
        QCOMPARE(Count(QStringLiteral("^Upload(Print|Finish)")), 0);
        QCOMPARE(Count(QStringLiteral("^UploadFails job=%1 ").arg(id)), 1);
        QCOMPARE(Count(QStringLiteral("^UploadDelete job=%1 ").arg(id)), 1);
        // The cut-short job produces only the upload failure message.
        QCOMPARE(m_answerer->Texts(), QStringList{kUploadFailed});
    }
    // The spooled file is removed whether the job was printed or deleted.
    QVERIFY(!QFile::exists(jobPath));
}

// The project's test macro supplies main for this suite; the moc include that follows builds the
// slots.
KESTROVA_UI_TEST_MAIN(TestUiJobFlow)
#include "tst_ui_jobflow.moc"
