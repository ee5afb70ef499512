// KestrovaPrint as a real process: how the client ends when the job is released and when the
// session ends (termination signal), and the story of a job it logs. Its settings are written
// with kestrova-settings (whose own tests are in tests/settings).

#include "DevServer.h"
#include "JobFileLock.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KeyPair.h"
#include "TestFiles.h"
#include "Utiles.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <nlohmann/json.hpp>

namespace {

using TestFiles::ReadAll;

constexpr int kProcessTimeoutMs = 60000;

// A loopback port nobody listens on.
quint16 ClosedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The client's standard error, read as it comes.
class ErrorLines
{
public:
    explicit ErrorLines(QProcess &process) : m_process(process) {}

    QString Text()
    {
        m_text += QString::fromUtf8(m_process.readAllStandardError());
        return m_text;
    }
    bool WaitFor(const QRegularExpression &pattern, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!pattern.match(Text()).hasMatch()) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return pattern.match(Text()).hasMatch();
            m_process.waitForReadyRead(100);
        }
        return true;
    }

private:
    QProcess &m_process;
    QString m_text;
};

} // namespace

class TestUiProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void clientEnds_data();
    void clientEnds();
    void jobStory_data();
    void jobStory();
    void oneClientPerJob_data();
    void oneClientPerJob();
    void nobodyAtTheDesk();
    void killedClientLeavesTheJob();
    void killedAfterThePrintRequest();
    void folderSwappedWhileWaiting_data();
    void folderSwappedWhileWaiting();
    void languageFromSettings_data();
    void languageFromSettings();
    void webEngineLinesOff_data();
    void webEngineLinesOff();

private:
    // Runs kestrova-settings with the test's data folder; its exit code.
    int Settings(const QStringList &arguments, const QByteArray &input = {});
    QProcessEnvironment Environment() const;
    // The environment of a client whose job lines go to standard error.
    QProcessEnvironment LoggingEnvironment() const;
    // Settings for the demo account on the server at 127.0.0.1:port.
    bool UseServer(quint16 port);
    // A job file holding bytes in the test's spool folder, its name made from stem; empty when
    // it cannot be written.
    QString SpoolJob(const QString &stem, const QByteArray &bytes);

    std::unique_ptr<QTemporaryDir> m_data;
    int m_jobs = 0;
};

void TestUiProcess::initTestCase()
{
    // The test's own view of the same settings file, to check what the tool wrote.
    m_data = std::make_unique<QTemporaryDir>();
    qputenv("XDG_DATA_HOME", m_data->path().toUtf8());
    Utiles::Initialize();
}

void TestUiProcess::init()
{
    QDir(m_data->filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    Utiles::Config->ConfigData = ConfigValue::object();
}

QProcessEnvironment TestUiProcess::Environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_data->path());
    return environment;
}

QProcessEnvironment TestUiProcess::LoggingEnvironment() const
{
    QProcessEnvironment environment = Environment();
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    return environment;
}

int TestUiProcess::Settings(const QStringList &arguments, const QByteArray &input)
{
    QProcess tool;
    tool.setProcessEnvironment(Environment());
    tool.start(QStringLiteral(KESTROVA_SETTINGS_PATH), arguments);
    if (!tool.waitForStarted(kProcessTimeoutMs))
        return -1;
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(kProcessTimeoutMs))
        return -1;
    return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
}

bool TestUiProcess::UseServer(quint16 port)
{
    return Settings({"--ip", "127.0.0.1", "--puerto", QString::number(port), "--user", "demo",
                     "--password-stdin"},
                    "demo\n") == 0;
}

QString TestUiProcess::SpoolJob(const QString &stem, const QByteArray &bytes)
{
    if (!QDir().mkpath(QStringLiteral(KESTROVA_TEST_SPOOL_DIR)))
        return {};
    const QString jobPath = QDir(QStringLiteral(KESTROVA_TEST_SPOOL_DIR))
                                .filePath(QStringLiteral("%1 %2-%3.pdf")
                                              .arg(stem)
                                              .arg(QCoreApplication::applicationPid())
                                              .arg(m_jobs++));
    QFile job(jobPath);
    if (!job.open(QIODevice::WriteOnly) || job.write(bytes) != bytes.size())
        return {};
    return jobPath;
}

void TestUiProcess::clientEnds_data()
{
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<bool>("configured");
    QTest::addColumn<bool>("spooled");       // the job file is in the client's spool folder
    QTest::addColumn<QString>("end");        // "by itself", "signal", or "signal again"
    QTest::addColumn<QString>("serverCall"); // request line of the closing logic, empty: none

    QTest::newRow("released: prints and ends by itself")
        << QStringList{"--auto-release"} << true << true << "by itself"
        << "^UploadPrint job=1 .* ok";
    QTest::newRow("termination signal while waiting for the release: deletes")
        << QStringList() << true << true << "signal"
        << "^UploadDelete job=1 .* ok";
    QTest::newRow("termination signal, not configured: no server call")
        << QStringList() << false << true << "signal"
        << "";
    QTest::newRow("a document outside the spool folder is printed and kept")
        << QStringList{"--auto-release"} << true << false << "by itself"
        << "^UploadPrint job=1 .* ok";
    QTest::newRow("a document outside the spool folder, not configured: kept")
        << QStringList() << false << false << "signal"
        << "";
    QTest::newRow("second signal while the print request hangs: ends at once")
        << QStringList{"--auto-release", "--fault", "UploadPrint:hang"} << true << true
        << "signal again"
        << "^UploadPrint job=1 .*fault: hang";
    QTest::newRow("second signal while the print failure message is open: ends at once")
        << QStringList{"--auto-release", "--fault", "UploadPrint:error"} << true << true
        << "signal again"
        << "^UploadPrint job=1 .*fault: error";
}

void TestUiProcess::clientEnds()
{
    QFETCH(QStringList, serverArguments);
    QFETCH(bool, configured);
    QFETCH(bool, spooled);
    QFETCH(QString, end);
    QFETCH(QString, serverCall);

    DevServer server(serverArguments);
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    if (configured) {
        QCOMPARE(Settings({"--ip", "127.0.0.1", "--puerto", QString::number(server.port()),
                           "--user", "demo", "--password-stdin"},
                          "demo\n"),
                 0);
    }

    QTemporaryDir outside;
    QVERIFY(QDir().mkpath(QStringLiteral(KESTROVA_TEST_SPOOL_DIR)));
    const QString folder = spooled ? QStringLiteral(KESTROVA_TEST_SPOOL_DIR) : outside.path();
    const QString jobPath = QDir(folder).filePath(
        QStringLiteral("job %1-%2.pdf").arg(QCoreApplication::applicationPid()).arg(m_jobs++));
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(1'500'000, '\x7f');
    {
        QFile job(jobPath);
        QVERIFY(job.open(QIODevice::WriteOnly));
        QCOMPARE(job.write(bytes), qint64(bytes.size()));
    }
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    QProcess client;
    client.setProcessEnvironment(Environment());
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));

    if (end == QLatin1String("signal")) {
        if (configured) {
            // Uploaded and logged in: the job waits for the user to release it.
            QVERIFY(server.waitForLine(QRegularExpression("^UploadFinish job=1 .* ok"),
                                       kProcessTimeoutMs));
            QVERIFY(server.waitForLine(QRegularExpression("^page job=1 .* ok: received"),
                                       kProcessTimeoutMs));
        } else {
            // The client looks for its settings (creating their folder) only after its
            // signal handling is in place; a signal before that would end it untidily.
            QTRY_VERIFY_WITH_TIMEOUT(
                QFileInfo(m_data->filePath(QStringLiteral("KestrovaOptions"))).isDir(),
                kProcessTimeoutMs);
        }
        client.terminate();
    } else if (end == QLatin1String("signal again")) {
        // The closing logic waits for the server (or for the user to read its message);
        // the session's second termination signal must not wait with it.
        QVERIFY(server.waitForLine(QRegularExpression(serverCall), kProcessTimeoutMs));
        client.terminate();
    }
    // Well under the print request's three minutes.
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);

    // The client deletes the print backend's copy, never a document of the user's own.
    QCOMPARE(QFile::exists(jobPath), !spooled);
    if (!spooled)
        QCOMPARE(ReadAll(jobPath), bytes);
    if (serverCall.isEmpty()) {
        // A request of our own after the client has ended: once its line is read, any line
        // of the client's would have been read too.
        QCOMPARE(server.countSettled(QRegularExpression("^Upload"), {}, kProcessTimeoutMs), 0);
    } else {
        QVERIFY(server.waitForLine(QRegularExpression(serverCall), kProcessTimeoutMs));
        QCOMPARE(server.countLines(QRegularExpression("^Upload(Print|Delete)")), 1);
    }
    if (serverArguments == QStringList{"--auto-release"})
        QCOMPARE(ReadAll(server.printedFile(1)), bytes);
}

void TestUiProcess::jobStory_data()
{
    QTest::addColumn<QStringList>("serverArguments");
    QTest::addColumn<bool>("serverDown");
    // A line that the test waits for before it ends the client (empty: the client ends by
    // itself).
    QTest::addColumn<QString>("endAfter");
    // What the job's lines say, each after the one before.
    QTest::addColumn<QStringList>("story");

    QTest::newRow("printed")
        << QStringList{"--auto-release"} << false << ""
        << QStringList{
               "start, %size bytes, server http://127\\.0\\.0\\.1:\\d+/$",
               "initiate ok, server job 1$",
               "upload done, 2 parts, %size bytes in \\d+\\.\\d\\d s \\(\\d+\\.\\d MB/s\\)$",
               "print ok$",
               "job file deleted$",
               "exit, status 0$"};
    QTest::newRow("a part refused")
        << QStringList{"--fault", "UploadPartial:error:2"} << false
        << "told the server the upload failed"
        << QStringList{"start, %size bytes",
                       "initiate ok, server job 1$",
                       "upload failed at part 2 of 2: server reported an error$",
                       "told the server the upload failed; the job will not be printed$",
                       "not released: deleted on the server$",
                       "job file deleted$",
                       "exit, status 0$"};
    QTest::newRow("server down")
        << QStringList() << true << "initiate failed"
        << QStringList{"start, %size bytes",
                       "initiate failed: connection refused; trying again every 15 s$",
                       "not released: nothing on the server to delete$", "job file deleted$",
                       "exit, status 0$"};
}

void TestUiProcess::jobStory()
{
    QFETCH(QStringList, serverArguments);
    QFETCH(bool, serverDown);
    QFETCH(QString, endAfter);
    QFETCH(QStringList, story);

    // A password that can show up nowhere by chance.
    const QByteArray password = "Pw-7Kq!zx#Story";
    DevServer server(serverArguments +
                     QStringList{"--user", "tester", "--password", QString::fromLatin1(password)});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    const quint16 port = serverDown ? ClosedPort() : server.port();
    QVERIFY(port != 0);
    QCOMPARE(Settings({"--ip", "127.0.0.1", "--puerto", QString::number(port), "--user", "tester",
                       "--password-stdin"},
                      password + "\n"),
             0);
    QVERIFY(Utiles::Config->Load());
    const QString storedPassword = Utiles::Config->Text(QStringLiteral("password"));
    QVERIFY(!storedPassword.isEmpty());

    QVERIFY(QDir().mkpath(QStringLiteral(KESTROVA_TEST_SPOOL_DIR)));
    const QString jobPath = QDir(QStringLiteral(KESTROVA_TEST_SPOOL_DIR))
                                .filePath(QStringLiteral("story \"%1\"-%2.pdf")
                                              .arg(QCoreApplication::applicationPid())
                                              .arg(m_jobs++));
    const QByteArray marker = "%PDF-1.4\nJOB-CONTENT-MARKER-31415\n";
    const QByteArray bytes = marker + QByteArray(1'500'000, '\x7f');
    {
        QFile job(jobPath);
        QVERIFY(job.open(QIODevice::WriteOnly));
        QCOMPARE(job.write(bytes), qint64(bytes.size()));
    }
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    QProcess client;
    // No journal here: the lines go to standard error, where the test reads them.
    client.setProcessEnvironment(LoggingEnvironment());
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));
    ErrorLines errors(client);
    // The job's token, while the server still holds the job.
    QByteArray token;
    if (!serverDown) {
        QVERIFY2(errors.WaitFor(QRegularExpression("initiate ok"), kProcessTimeoutMs),
                 qPrintable(errors.Text()));
        token = server.jobToken(1);
        QVERIFY(!token.isEmpty());
    }
    if (!endAfter.isEmpty()) {
        // The client shows its message window and waits for the user: the session ends it.
        QVERIFY2(errors.WaitFor(QRegularExpression(QRegularExpression::escape(endAfter)),
                                kProcessTimeoutMs),
                 qPrintable(errors.Text()));
        client.terminate();
    }
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(client.exitCode(), 0);
    const QString text = errors.Text();

    // Every line of the story names the job file.
    const QString prefix = QStringLiteral("kestrova.job: job \"") +
                           QString(jobPath).replace(QLatin1String("\""), QLatin1String("\\\"")) +
                           QStringLiteral("\": ");
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QLatin1String("kestrova.job:"))) {
            QVERIFY2(line.contains(prefix), qPrintable(line));
            lines << line.mid(line.indexOf(prefix) + prefix.size());
        }
    }
    qsizetype at = 0;
    for (const QString &step : story) {
        const QRegularExpression pattern(
            QLatin1Char('^') +
            QString(step).replace(QLatin1String("%size"), QString::number(bytes.size())));
        while (at < lines.size() && !pattern.match(lines.at(at)).hasMatch())
            ++at;
        QVERIFY2(at < lines.size(), qPrintable(step + QStringLiteral(" not found in:\n") +
                                               lines.join(QLatin1Char('\n'))));
        ++at;
    }

    // Never a secret or the job's content.
    QStringList secrets{QString::fromLatin1(password), storedPassword,
                        QString::fromLatin1(marker.mid(9, 24)),
                        QString::fromLatin1(KeyPair::PrivateHex).mid(200, 40)};
    if (!token.isEmpty())
        secrets << QString::fromLatin1(token);
    for (const QString &secret : secrets)
        QVERIFY2(!text.contains(secret, Qt::CaseInsensitive), qPrintable(secret));
}

void TestUiProcess::oneClientPerJob_data()
{
    QTest::addColumn<QString>("other"); // who else handles the job

    QTest::newRow("another process holds the job file's lock") << "lock";
    QTest::newRow("two clients started on one job file") << "client";
}

void TestUiProcess::oneClientPerJob()
{
    QFETCH(QString, other);

    // Slow parts keep the first client on the job well past the second one's start.
    DevServer server({"--auto-release", "--fault", "UploadPartial:delay:3000"});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    QVERIFY(UseServer(server.port()));
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(1'500'000, '\x7f');
    const QString jobPath = SpoolJob(QStringLiteral("locked"), bytes);
    QVERIFY(!jobPath.isEmpty());
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    JobFileLock held;
    if (other == QLatin1String("lock")) {
        held = JobFileLock::TryAcquire(QFile::encodeName(jobPath));
        QVERIFY(held.IsHeld());
    }
    const int count = other == QLatin1String("client") ? 2 : 1;
    std::vector<std::unique_ptr<QProcess>> clients;
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<QProcess>();
        client->setProcessEnvironment(LoggingEnvironment());
        client->start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
        QVERIFY(client->waitForStarted(kProcessTimeoutMs));
        clients.push_back(std::move(client));
    }
    QStringList texts;
    int leftAlone = 0;
    for (auto &client : clients) {
        // Nobody answers any window: a client that waited for one would never end.
        QVERIFY(client->waitForFinished(kProcessTimeoutMs));
        QCOMPARE(client->exitStatus(), QProcess::NormalExit);
        QCOMPARE(client->exitCode(), 0);
        const QString text = QString::fromUtf8(client->readAllStandardError());
        texts << text;
        if (text.contains(QLatin1String("another client handles this job file: left alone"))) {
            ++leftAlone;
            QVERIFY2(!text.contains(QLatin1String(": start,")), qPrintable(text));
            QVERIFY2(!text.contains(QLatin1String("job file deleted")), qPrintable(text));
            QVERIFY2(text.contains(QLatin1String("exit, status 0")), qPrintable(text));
        }
    }
    QVERIFY2(leftAlone == 1, qPrintable(texts.join(QLatin1Char('\n'))));

    if (other == QLatin1String("lock")) {
        // Nothing touched: the job file as it was, and not a request to the server. A request
        // of our own after the client has ended: once its line is read, any line of the
        // client's would have been read too.
        QCOMPARE(ReadAll(jobPath), bytes);
        QCOMPARE(server.countSettled(QRegularExpression("^(Upload|page)"), {}, kProcessTimeoutMs),
                 0);
    } else {
        // Printed once, by the one client that handled it.
        QVERIFY(
            server.waitForLine(QRegularExpression("^UploadPrint job=1 .* ok"), kProcessTimeoutMs));
        QCOMPARE(server.countLines(QRegularExpression("^UploadInitiate")), 1);
        QCOMPARE(server.countLines(QRegularExpression("^UploadPrint")), 1);
        QCOMPARE(ReadAll(server.printedFile(1)), bytes);
        QVERIFY(!QFile::exists(jobPath));
    }
}

void TestUiProcess::nobodyAtTheDesk()
{
    // The server is down when the job starts, and nobody reads the message window.
    const quint16 port = ClosedPort();
    QVERIFY(port != 0);
    QVERIFY(UseServer(port));
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(1'500'000, '\x7f');
    const QString jobPath = SpoolJob(QStringLiteral("unattended"), bytes);
    QVERIFY(!jobPath.isEmpty());
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    QProcess client;
    client.setProcessEnvironment(LoggingEnvironment());
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));
    ErrorLines errors(client);
    QVERIFY2(errors.WaitFor(QRegularExpression("initiate failed: connection refused"),
                            kProcessTimeoutMs),
             qPrintable(errors.Text()));
    QElapsedTimer sinceFailure;
    sinceFailure.start();

    // The server comes back a little later; the try 15 s after the first one finds it.
    QTest::qWait(2000);
    DevServer server({"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--auto-release"});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    QVERIFY2(server.waitForLine(QRegularExpression("^UploadInitiate .* ok"), 40000),
             qPrintable(errors.Text()));
    // A bound that only catches a client waiting for someone to close its message.
    QVERIFY2(sinceFailure.elapsed() < 40000, qPrintable(QString::number(sinceFailure.elapsed())));

    // The job goes on by itself: released on the page, printed whole, and the client ends.
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QVERIFY2(errors.Text().contains(QLatin1String(": print ok")), qPrintable(errors.Text()));
    QCOMPARE(ReadAll(server.printedFile(1)), bytes);
    QVERIFY(!QFile::exists(jobPath));
}

void TestUiProcess::killedClientLeavesTheJob()
{
    // A client killed mid-upload (SIGKILL, a crash, a power cut) leaves the job file, and its
    // lock goes with it: the next client on the file (the service starts one at its next start)
    // prints the job, once, whole.
    DevServer server({"--auto-release", "--fault", "UploadPartial:delay:2000"});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    QVERIFY(UseServer(server.port()));
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(2'500'000, '\x3c');
    const QString jobPath = SpoolJob(QStringLiteral("killed"), bytes);
    QVERIFY(!jobPath.isEmpty());
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    QProcess first;
    first.setProcessEnvironment(LoggingEnvironment());
    first.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(first.waitForStarted(kProcessTimeoutMs));
    QVERIFY(server.waitForLine(QRegularExpression("^UploadInitiate .* ok"), kProcessTimeoutMs));
    first.kill();
    QVERIFY(first.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(ReadAll(jobPath), bytes);
    QVERIFY(!IsJobFileBusy(QFile::encodeName(jobPath)));

    QProcess second;
    second.setProcessEnvironment(LoggingEnvironment());
    second.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(second.waitForStarted(kProcessTimeoutMs));
    QVERIFY(second.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(server.waitForLine(QRegularExpression("^UploadPrint job=2 .* ok"), kProcessTimeoutMs));
    QCOMPARE(server.countLines(QRegularExpression("^UploadPrint")), 1);
    QCOMPARE(ReadAll(server.printedFile(2)), bytes);
    QVERIFY(!QFile::exists(jobPath));
}

void TestUiProcess::killedAfterThePrintRequest()
{
    // The print request has reached the server (which holds its answer) when the client is
    // killed: the job file already has the print-sent name, durably, so that nobody starts it
    // again, and no job file of the plain name is left.
    DevServer server({"--auto-release", "--fault", "UploadPrint:hang"});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    QVERIFY(UseServer(server.port()));
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(1'500'000, '\x5a');
    const QString jobPath = SpoolJob(QStringLiteral("print sent"), bytes);
    QVERIFY(!jobPath.isEmpty());
    const QFileInfo job(jobPath);
    const QString sentPath = job.dir().filePath(QStringLiteral(".print-sent-") + job.fileName());
    const auto removeJob = qScopeGuard([&] {
        QFile::remove(jobPath);
        QFile::remove(sentPath);
    });

    QProcess client;
    client.setProcessEnvironment(LoggingEnvironment());
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));
    QVERIFY(server.waitForLine(QRegularExpression("^UploadPrint job=1 .*fault: hang"),
                               kProcessTimeoutMs));
    client.kill();
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));

    QVERIFY(!QFile::exists(jobPath));
    QCOMPARE(ReadAll(sentPath), bytes);
    QVERIFY(!IsJobFileBusy(QFile::encodeName(sentPath)));
    QCOMPARE(server.countLines(QRegularExpression("^UploadPrint")), 1);
}

void TestUiProcess::folderSwappedWhileWaiting_data()
{
    QTest::addColumn<QString>("swap"); // what takes the job folder's place

    QTest::newRow("a link to another folder") << "link";
    QTest::newRow("another folder, moved in") << "folder";
}

void TestUiProcess::folderSwappedWhileWaiting()
{
    QFETCH(QString, swap);

    // The job's folder is swapped while the client waits for the release; when the session
    // ends it, the client removes its own job and nothing of the folder swapped in.
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    QVERIFY(UseServer(server.port()));
    const QString folder = QStringLiteral(KESTROVA_TEST_SPOOL_DIR "/%1-%2/d")
                               .arg(QCoreApplication::applicationPid())
                               .arg(m_jobs++);
    QVERIFY(QDir().mkpath(folder));
    const auto removeFolders =
        qScopeGuard([&] { QDir(QFileInfo(folder).path()).removeRecursively(); });
    const QString jobPath = folder + QStringLiteral("/precious.txt");
    const QByteArray bytes = QByteArray("%PDF-1.4\n") + QByteArray(1000, '\x42');
    {
        QFile job(jobPath);
        QVERIFY(job.open(QIODevice::WriteOnly));
        QCOMPARE(job.write(bytes), qint64(bytes.size()));
    }
    QTemporaryDir home;
    const QString precious = home.filePath(QStringLiteral("precious.txt"));
    {
        QFile file(precious);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("precious"), qint64(8));
    }

    QProcess client;
    client.setProcessEnvironment(LoggingEnvironment());
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));
    ErrorLines errors(client);
    QVERIFY(server.waitForLine(QRegularExpression("^UploadFinish job=1 .* ok"), kProcessTimeoutMs));

    const QString moved = folder + QStringLiteral(".old");
    QVERIFY(QDir().rename(folder, moved));
    if (swap == QLatin1String("link"))
        QVERIFY(QFile::link(home.path(), folder));
    else
        QVERIFY(QDir().rename(home.path(), folder));
    const QString swappedIn = folder + QStringLiteral("/precious.txt");
    client.terminate();
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(client.exitCode(), 0);

    QCOMPARE(ReadAll(swappedIn), QByteArray("precious"));
    QVERIFY2(!QFile::exists(moved + QStringLiteral("/precious.txt")), qPrintable(errors.Text()));
    QVERIFY2(errors.Text().contains(QLatin1String(": job file deleted")),
             qPrintable(errors.Text()));
    if (swap == QLatin1String("folder"))
        QVERIFY(QDir().rename(folder, home.path())); // for the temporary folder's own clean-up
}

void TestUiProcess::languageFromSettings_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("line"); // the job log's line about the language; empty: none

    QTest::newRow("no key: the texts as written") << QByteArray(R"({"ip": ""})") << QString();
    QTest::newRow("es") << QByteArray(R"({"language": "es"})") << QString();
    QTest::newRow("en") << QByteArray(R"({"language": "en"})")
                        << R"(language "en": the windows' texts in English)";
    QTest::newRow("no translation") << QByteArray(R"({"language": "fr"})")
                                    << R"(language "fr": no translation, the texts stay Spanish)";
}

void TestUiProcess::languageFromSettings()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, line);
    // The user's own file, as an editor writes it (kestrova-settings has no option for it).
    const QString folder = m_data->filePath(QStringLiteral("KestrovaOptions"));
    QVERIFY(QDir().mkpath(folder));
    QFile file(QDir(folder).filePath(QStringLiteral("KestrovaOptions.pref")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(settings), qint64(settings.size()));
    file.close();

    // Without a job file the client shows why and waits; by then it has read its settings.
    QProcess client;
    client.setProcessEnvironment(LoggingEnvironment());
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), QStringList());
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));
    ErrorLines errors(client);
    QVERIFY2(
        errors.WaitFor(QRegularExpression(QStringLiteral("no job file given")), kProcessTimeoutMs),
        qPrintable(errors.Text()));
    client.terminate();
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    const QString text = errors.Text();
    if (line.isEmpty())
        QVERIFY2(!text.contains(QLatin1String("language ")), qPrintable(text));
    else
        QVERIFY2(text.contains(line), qPrintable(text));
}

void TestUiProcess::webEngineLinesOff_data()
{
    QTest::addColumn<QString>("webEngineLog"); // KESTROVA_WEB_ENGINE_LOG, empty: unset
    QTest::addColumn<bool>("shown");

    QTest::newRow("by default") << "" << false;
    QTest::newRow("switched off explicitly") << "0" << false;
    QTest::newRow("switched on for debugging") << "1" << true;
}

void TestUiProcess::webEngineLinesOff()
{
    QFETCH(QString, webEngineLog);
    QFETCH(bool, shown);

    DevServer server({"--auto-release"});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    QVERIFY(UseServer(server.port()));
    const QString jobPath = SpoolJob(QStringLiteral("quiet"), "%PDF-1.4\nquiet\n");
    QVERIFY(!jobPath.isEmpty());
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    QProcess client;
    QProcessEnvironment environment = LoggingEnvironment();
    // As on a desk: no logging rules of the test's own.
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!webEngineLog.isEmpty())
        environment.insert(QStringLiteral("KESTROVA_WEB_ENGINE_LOG"), webEngineLog);
    client.setProcessEnvironment(environment);
    client.start(QStringLiteral(KESTROVA_TEST_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));
    ErrorLines errors(client);
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    QCOMPARE(client.exitCode(), 0);
    const QString text = errors.Text();

    // The job's own lines are there either way.
    QVERIFY2(text.contains(QLatin1String("print ok")), qPrintable(text));
    QCOMPARE(text.contains(QLatin1String("qt.webenginecontext")), shown);
}

QTEST_GUILESS_MAIN(TestUiProcess)
#include "tst_ui_process.moc"
