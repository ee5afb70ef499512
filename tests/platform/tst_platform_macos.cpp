// The macOS files of the platform pieces, built on Linux with only the system call swapped:
// the client is started with `open -a <bundle> --args <path>` (here the stub client plays
// `open` and records its arguments), and the log sink keeps Qt's own handler, which on macOS
// writes to the unified log.

#include "ClientLauncher.h"
#include "LogSink.h"
#include "ServiceTestKit.h"

#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace {

const QByteArray kBundle = "/Applications/Kestrova/client/KestrovaPrint.app";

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
    void launchCommandLine_data();
    void launchCommandLine();
    void launcherFailureIsReported();
    void logSinkKeepsQtsHandler_data();
    void logSinkKeepsQtsHandler();

private:
    std::unique_ptr<QTemporaryDir> m_stubDir;
};

void TestPlatformMacos::init()
{
    m_stubDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_stubDir->isValid());
    qputenv("KESTROVA_STUB_DIR", QFile::encodeName(m_stubDir->path()));
    qunsetenv("KESTROVA_STUB_FAIL");
}

void TestPlatformMacos::cleanup()
{
    qunsetenv("KESTROVA_STUB_FAIL");
    qunsetenv("QT_FORCE_STDERR_LOGGING");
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
    const std::unique_ptr<ClientLauncher> launcher = MakePlatformLauncher(kBundle);
    QCOMPARE(launcher->commandText(path), "open -a " + kBundle + " --args \"" + path + '"');

    const LaunchResult result = launcher->launch(path);
    QCOMPARE(result.ExitCode, 0);
    QCOMPARE(result.Output, QByteArray());
    // `open` has returned, so its record is there: exactly these four arguments, no shell.
    const QStringList records = StubRecordFiles(m_stubDir->path());
    QCOMPARE(records.size(), 1);
    const auto arguments = ReadStubRecord(records.first());
    QVERIFY(arguments);
    QCOMPARE(*arguments, (QList<QByteArray>{"-a", kBundle, "--args", path}));
}

void TestPlatformMacos::launcherFailureIsReported()
{
    // `open` fails as it does for a bundle that is not installed: its code and its words.
    qputenv("KESTROVA_STUB_FAIL", "1");
    const LaunchResult result = MakePlatformLauncher(kBundle)->launch("/tmp/job17.ps");
    QCOMPARE(result.ExitCode, 1);
    QCOMPARE(result.Output, QByteArray("kestrova_stub_client: failing on purpose\n"));
    QCOMPARE(result.ClientPid, 0);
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
