// KestrovaPrint as a real process under a site file that locks the print server's address: a
// user's port whose text would name another host, were it pasted into the address, sends the
// job and the login nowhere. The client says why and waits for Options.
#include "SiteSettingsFolder.h"
#include "TestFiles.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kProcessTimeoutMs = 60000;

} // namespace

class TestUiSiteLock : public QObject
{
    Q_OBJECT

private slots:
    void hostilePortReachesNoOtherHost_data();
    void hostilePortReachesNoOtherHost();
};

void TestUiSiteLock::hostilePortReachesNoOtherHost_data()
{
    QTest::addColumn<QString>("puerto"); // the user's port; %1 is the other host's port
    QTest::newRow("user information and a second host") << "%1@127.0.0.2:%1";
    QTest::newRow("a path before the other host") << "%1/@127.0.0.2:%1";
}

void TestUiSiteLock::hostilePortReachesNoOtherHost()
{
    QFETCH(QString, puerto);

    QVERIFY(SiteSettingsFolder().contains(QLatin1String("site-settings")));
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QTcpServer siteHost;
    QVERIFY(siteHost.listen(QHostAddress::LocalHost, 0));
    QTcpServer otherHost;
    QVERIFY(otherHost.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));

    const QString sitePath =
        QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref"));
    TestFiles::WriteFile(sitePath, QStringLiteral(R"({"ip": "127.0.0.1", "puerto": "%1", )"
                                                  R"("user": "demo", "locked": ["ip"]})")
                                       .arg(siteHost.serverPort())
                                       .toUtf8());
    const auto removeSite = qScopeGuard([&] { QFile::remove(sitePath); });
    TestFiles::WriteFile(
        home.filePath(QStringLiteral("KestrovaOptions/KestrovaOptions.pref")),
        QStringLiteral(R"({"puerto": "%1"})").arg(puerto.arg(otherHost.serverPort())).toUtf8());

    QVERIFY(QDir().mkpath(QStringLiteral(KESTROVA_SITE_LOCK_SPOOL_DIR)));
    const QString jobPath =
        QDir(QStringLiteral(KESTROVA_SITE_LOCK_SPOOL_DIR))
            .filePath(QStringLiteral("lock-%1.pdf").arg(QCoreApplication::applicationPid()));
    TestFiles::WriteFile(jobPath, "%PDF-1.4\nsite lock\n");
    const auto removeJob = qScopeGuard([&] { QFile::remove(jobPath); });

    QProcess client;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path());
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    client.setProcessEnvironment(environment);
    client.start(QStringLiteral(KESTROVA_SITE_LOCK_PRINT_PATH), {jobPath});
    QVERIFY(client.waitForStarted(kProcessTimeoutMs));

    // The job log says why nothing is sent; the window waits for Options.
    QString errors;
    const QString said = QStringLiteral("server address not usable: the port \"puerto\" is not "
                                        "usable");
    QDeadlineTimer deadline(kProcessTimeoutMs);
    while (!errors.contains(said) && !deadline.hasExpired() &&
           client.state() == QProcess::Running) {
        client.waitForReadyRead(100);
        errors += QString::fromUtf8(client.readAllStandardError());
    }
    errors += QString::fromUtf8(client.readAllStandardError());
    QVERIFY2(errors.contains(said), qPrintable(errors));

    // The session ends the client.
    client.terminate();
    QVERIFY(client.waitForFinished(kProcessTimeoutMs));
    errors += QString::fromUtf8(client.readAllStandardError());
    QVERIFY2(errors.contains(QLatin1String("exit, status 0")), qPrintable(errors));

    // A connection made at any time would still wait in the listening socket's queue.
    QVERIFY(!otherHost.waitForNewConnection(0));
    QVERIFY(!siteHost.waitForNewConnection(0));
}

QTEST_GUILESS_MAIN(TestUiSiteLock)
#include "tst_ui_site_lock.moc"
