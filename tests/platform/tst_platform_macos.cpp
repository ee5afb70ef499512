// The macOS files of the platform pieces, built on Linux as they are: the service starts the
// program inside the client's bundle, one process per job (a stand-in for `open` shows why not
// `open -a`), and the log sink keeps Qt's own handler, which on macOS writes to the unified log.

#include "ClientLauncher.h"
#include "DetachedLauncher.h"
#include "LogSink.h"
#include "ProcessSpawn.h"
#include "ServiceTestKit.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <unistd.h>

namespace {

const QByteArray kProgramInBundle = "/Contents/MacOS/KestrovaPrint";

// A client that stays open once started: it records its arguments as the stub client does (the
// record's name is its pid) and then waits.
const QByteArray kStayingClient =
    "#!/bin/sh\n"
    "printf '%s\\0' \"$@\" >\"$KESTROVA_STUB_DIR/$$.tmp\" &&\n"
    "  mv \"$KESTROVA_STUB_DIR/$$.tmp\" \"$KESTROVA_STUB_DIR/$$.args\" || exit 1\n"
    "exec sleep 600\n";

// Makes <dir>/KestrovaPrint.app with program as its executable (a symbolic link when target is
// given, else a script with the given text).
QByteArray makeBundle(const QString &dir, const QByteArray &target, const QByteArray &script = {})
{
    const QByteArray bundle = QFile::encodeName(dir) + "/KestrovaPrint.app";
    if (!QDir().mkpath(QFile::decodeName(bundle + "/Contents/MacOS")))
        return {};
    const QString program = QFile::decodeName(bundle + kProgramInBundle);
    if (!target.isEmpty())
        return QFile::link(QFile::decodeName(target), program) ? bundle : QByteArray();
    QFile file(program);
    if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size())
        return {};
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::ExeOwner)
               ? bundle
               : QByteArray();
}

QtMessageHandler CurrentHandler()
{
    const QtMessageHandler current = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(current);
    return current;
}

} // namespace

Q_DECLARE_METATYPE(LogSink::Target)

class TestPlatformMacos : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bundleProgram_data();
    void bundleProgram();
    void launchCommandLine_data();
    void launchCommandLine();
    void launcherFailureIsReported();
    void secondJobWhileFirstClientOpen_data();
    void secondJobWhileFirstClientOpen();
    void logSinkKeepsQtsHandler_data();
    void logSinkKeepsQtsHandler();

private:
    std::unique_ptr<QTemporaryDir> m_stubDir;
    std::unique_ptr<QTemporaryDir> m_appDir;
};

void TestPlatformMacos::init()
{
    m_stubDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_stubDir->isValid());
    qputenv("KESTROVA_STUB_DIR", QFile::encodeName(m_stubDir->path()));
    qunsetenv("KESTROVA_STUB_FAIL");
    m_appDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_appDir->isValid());
}

void TestPlatformMacos::cleanup()
{
    qunsetenv("KESTROVA_STUB_FAIL");
    qunsetenv("QT_FORCE_STDERR_LOGGING");
    // Clients that stay open are named by their records.
    for (const QString &record : StubRecordFiles(m_stubDir->path()))
        ::kill(pid_t(QFileInfo(record).baseName().toLongLong()), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(ReapEndedChildren(), 0, 30000);
}

void TestPlatformMacos::bundleProgram_data()
{
    QTest::addColumn<QByteArray>("clientPath");
    QTest::addColumn<QByteArray>("program");
    QTest::newRow("installed bundle")
        << QByteArray("/Applications/Kestrova/client/KestrovaPrint.app")
        << QByteArray(
               "/Applications/Kestrova/client/KestrovaPrint.app/Contents/MacOS/KestrovaPrint");
    QTest::newRow("trailing slash")
        << QByteArray("/Applications/KestrovaPrint.app/")
        << QByteArray("/Applications/KestrovaPrint.app/Contents/MacOS/KestrovaPrint");
    QTest::newRow("blank in the name")
        << QByteArray("/Applications/Kestrova Print.app")
        << QByteArray("/Applications/Kestrova Print.app/Contents/MacOS/Kestrova Print");
    QTest::newRow("a program, not a bundle") << QByteArray("/opt/kestrova/bin/KestrovaPrint")
                                             << QByteArray("/opt/kestrova/bin/KestrovaPrint");
    QTest::newRow("nothing but .app") << QByteArray("/.app") << QByteArray("/.app");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestPlatformMacos::bundleProgram()
{
    QFETCH(QByteArray, clientPath);
    QFETCH(QByteArray, program);
    QCOMPARE(BundleProgram(clientPath), program);
}

void TestPlatformMacos::launchCommandLine_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("plain") << QByteArray("/Users/Shared/Kestrova/spool/501/job17-Ab3dEf");
    QTest::newRow("blank and quotes")
        << QByteArray("/Users/Shared/Kestrova/spool/501/Informe \"final\"-Ab3dEf.pdf");
    QTest::newRow("shell characters") << QByteArray("/tmp/$(touch canary) `id` ; rm -rf ~ \\");
    QTest::newRow("line end and non-UTF-8") << QByteArray("/tmp/a\nb\xff");
}

void TestPlatformMacos::launchCommandLine()
{
    QFETCH(QByteArray, path);
    const QByteArray bundle = makeBundle(m_appDir->path(), KESTROVA_STUB_CLIENT);
    QVERIFY(!bundle.isEmpty());
    const std::unique_ptr<ClientLauncher> launcher = MakePlatformLauncher(bundle);
    QCOMPARE(launcher->commandText(path), bundle + kProgramInBundle + " \"" + path + '"');

    const LaunchResult result = launcher->launch(path);
    QCOMPARE(result.ExitCode, 0);
    QCOMPARE(result.Output, QByteArray());
    QVERIFY(result.ClientPid > 0);
    // The client got exactly the path as its one argument, no shell in between.
    QTRY_COMPARE_WITH_TIMEOUT(StubRecordFiles(m_stubDir->path()).size(), 1, 30000);
    const auto arguments = ReadStubRecord(StubRecordFiles(m_stubDir->path()).first());
    QVERIFY(arguments);
    QCOMPARE(*arguments, QList<QByteArray>{path});
}

void TestPlatformMacos::launcherFailureIsReported()
{
    // A bundle that is not installed: the program's path and the system's words.
    const QByteArray bundle = QFile::encodeName(m_appDir->path()) + "/KestrovaPrint.app";
    const LaunchResult result = MakePlatformLauncher(bundle)->launch("/tmp/job17.ps");
    QCOMPARE(result.ExitCode, 127);
    QCOMPARE(result.Output, bundle + kProgramInBundle + ": No such file or directory");
    QCOMPARE(result.ClientPid, 0);
}

void TestPlatformMacos::secondJobWhileFirstClientOpen_data()
{
    QTest::addColumn<QStringList>("openOptions"); // empty: the service's own launcher
    QTest::addColumn<int>("clients");
    // The stand-in behaves as Launch Services does: the second job reaches nobody.
    QTest::newRow("open -a (what the service must not do)") << QStringList{"-a"} << 1;
    QTest::newRow("open -n -a") << QStringList{"-n", "-a"} << 2;
    QTest::newRow("the service's launcher, open first on PATH") << QStringList() << 2;
}

void TestPlatformMacos::secondJobWhileFirstClientOpen()
{
    QFETCH(QStringList, openOptions);
    QFETCH(int, clients);
    const QByteArray bundle = makeBundle(m_appDir->path(), {}, kStayingClient);
    QVERIFY(!bundle.isEmpty());
    // The stand-in is `open` on PATH, where a launcher that ran `open` would find it.
    QVERIFY(QFile::link(QStringLiteral(KESTROVA_OPEN_STAND_IN), m_appDir->filePath("open")));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_appDir->path()) + ':' + path);
    qputenv("KESTROVA_OPEN_STATE", QFile::encodeName(m_appDir->path()));
    const auto restorePath = qScopeGuard([&path] {
        qputenv("PATH", path);
        qunsetenv("KESTROVA_OPEN_STATE");
    });

    const QList<QByteArray> jobs{"/Users/Shared/Kestrova/spool/501/first.pdf",
                                 "/Users/Shared/Kestrova/spool/501/second.pdf"};
    for (const QByteArray &job : jobs) {
        if (openOptions.isEmpty()) {
            QCOMPARE(MakePlatformLauncher(bundle)->launch(job).ExitCode, 0);
        } else {
            QProcess open;
            open.start(m_appDir->filePath("open"),
                       openOptions + QStringList{QFile::decodeName(bundle), "--args",
                                                 QFile::decodeName(job)});
            QVERIFY(open.waitForFinished(30000));
            QCOMPARE(open.exitCode(), 0); // open says "ok" either way
        }
        // The first client is open (it wrote its record and waits) before the second job comes.
        if (job == jobs.first())
            QTRY_COMPARE_WITH_TIMEOUT(StubRecordFiles(m_stubDir->path()).size(), 1, 30000);
    }

    QTRY_COMPARE_WITH_TIMEOUT(StubRecordFiles(m_stubDir->path()).size(), clients, 30000);
    QList<QByteArray> started;
    for (const QString &record : StubRecordFiles(m_stubDir->path())) {
        const auto arguments = ReadStubRecord(record);
        QVERIFY(arguments);
        QCOMPARE(arguments->size(), 1);
        started.append(arguments->first());
    }
    std::sort(started.begin(), started.end());
    QCOMPARE(started, jobs.mid(0, clients));
}

void TestPlatformMacos::logSinkKeepsQtsHandler_data()
{
    QTest::addColumn<bool>("forced");
    QTest::addColumn<LogSink::Target>("target");
    // ctest gives the test no terminal, as launchd gives none to the client.
    QTest::newRow("as under launchd") << false << LogSink::Target::UnifiedLog;
    QTest::newRow("QT_FORCE_STDERR_LOGGING") << true << LogSink::Target::StandardError;
}

void TestPlatformMacos::logSinkKeepsQtsHandler()
{
    QFETCH(bool, forced);
    QFETCH(LogSink::Target, target);
    if (isatty(STDERR_FILENO))
        QSKIP("standard error is a terminal here");
    if (forced)
        qputenv("QT_FORCE_STDERR_LOGGING", "1");
    const QtMessageHandler before = CurrentHandler();
    QCOMPARE(LogSink::Install("KestrovaPrint"), target);
    // Nothing replaced Qt's handler: it decides between the unified log and standard error.
    QVERIFY(CurrentHandler() == before);
}

QTEST_GUILESS_MAIN(TestPlatformMacos)
#include "tst_platform_macos.moc"
