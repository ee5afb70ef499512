// A client with no user file but a site file (in this test's site folder, set through the
// build) uploads its job to the site's server; a user file that gives its own address sends it
// to the user's server instead. Real uploads against two ferulo-dev-servers on loopback.
#include "DevServer.h"
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLines.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "SiteSettingsFolder.h"
#include "UploadTestJob.h"
#include "Utiles.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray kNoFile = "<no file>";

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray ServerSettings(const DevServer &server, const char *more = "")
{
    return QStringLiteral(R"({"ip": "%1", "puerto": "%2"%3})")
        .arg(server.host())
        .arg(server.port())
        .arg(QLatin1String(more))
        .toUtf8();
}

// Declared after the servers: closes the client's idle kept-alive connection first, so the
// servers stop at once instead of waiting for that connection to time out.
struct ClientClosedFirst
{
    ~ClientClosedFirst() { Utiles::Upload->socket.reset(); }
};

} // namespace

class TestSiteSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void uploadGoesToTheEffectiveServer_data();
    void uploadGoesToTheEffectiveServer();
    void hostilePortReachesNoOtherHost_data();
    void hostilePortReachesNoOtherHost();
    void jobSaysWhatIsWrong_data();
    void jobSaysWhatIsWrong();

private:
    QTemporaryDir m_home;
    QTemporaryDir m_jobs;
};

void TestSiteSettings::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_jobs.isValid());
    QVERIFY(SiteSettingsFolder().contains(QLatin1String("site-settings")));
    QVERIFY(UploadTestJob::InitializeClient(m_home.path()));
}

void TestSiteSettings::init()
{
    UploadTestJob::ResetJobState();
    QDir(SiteSettingsFolder()).removeRecursively();
    QDir(m_home.filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    Utiles::Config->ConfigData = ConfigValue::object();
}

void TestSiteSettings::uploadGoesToTheEffectiveServer_data()
{
    QTest::addColumn<QString>("userFile"); // "none", "own server" or "only a user name"
    QTest::addColumn<bool>("toSite");

    QTest::newRow("site file only: the site's server") << "none" << true;
    QTest::newRow("user file with its own address: the user's server") << "own server" << false;
    QTest::newRow("user file with only a user name: the site's server")
        << "only a user name" << true;
}

void TestSiteSettings::uploadGoesToTheEffectiveServer()
{
    QFETCH(QString, userFile);
    QFETCH(bool, toSite);

    DevServer siteServer;
    QVERIFY2(siteServer.isRunning(), qPrintable(siteServer.errorText()));
    DevServer userServer;
    QVERIFY2(userServer.isRunning(), qPrintable(userServer.errorText()));
    ClientClosedFirst closeFirst;

    WriteFile(QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref")),
              ServerSettings(siteServer, R"(, "user": "demo")"));
    const QString userPath =
        m_home.filePath(QStringLiteral("KestrovaOptions/KestrovaOptions.pref"));
    if (userFile == "own server")
        WriteFile(userPath, ServerSettings(userServer));
    else if (userFile == "only a user name")
        WriteFile(userPath, R"({"user": "luis"})");

    // As the client starts: the settings are loaded, then the job goes up.
    Utiles::Init->PrintConfig = Utiles::Config->Load();
    QVERIFY(Utiles::Init->PrintConfig);
    const QByteArray content =
        UploadTestJob::Open(m_jobs.filePath(QStringLiteral("job.ps")), 1'234'567, 17);
    QCOMPARE(content.size(), 1'234'567);
    KS_Upload &upload = *Utiles::Upload;
    QVERIFY(UploadTestJob::RunStep(upload, &KS_Upload::Upload_Initiate));
    QVERIFY(UploadTestJob::RunStep(upload, &KS_Upload::Upload_File));
    (void)UploadTestJob::RunStep(upload, &KS_Upload::Upload_Finish);

    DevServer &chosen = toSite ? siteServer : userServer;
    DevServer &other = toSite ? userServer : siteServer;
    const qint64 id = Utiles::Init->PrintID;
    QVERIFY(chosen.waitForLine(
        QRegularExpression(QStringLiteral("^UploadFinish job=%1 .* ok$").arg(id))));
    QFile stored(chosen.jobDataPath(id));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll() == content);
    QCOMPARE(other.countLines(QRegularExpression("^Upload")), 0);
}

void TestSiteSettings::hostilePortReachesNoOtherHost_data()
{
    QTest::addColumn<QString>("puerto"); // the user's port; %1 is the other host's port

    QTest::newRow("user information and a second host") << "%1@127.0.0.2:%1";
    QTest::newRow("a path before the other host") << "%1/@127.0.0.2:%1";
    QTest::newRow("a fragment before the other host") << "%1#@127.0.0.2:%1";
    QTest::newRow("a query before the other host") << "%1?@127.0.0.2:%1";
    QTest::newRow("blank and a second host") << "%1 @127.0.0.2:%1";
}

// The site locks the server's address; a user's port, whatever its text, never sends the job
// (nor the login that follows it) to another host.
void TestSiteSettings::hostilePortReachesNoOtherHost()
{
    QFETCH(QString, puerto);

    DevServer siteServer;
    QVERIFY2(siteServer.isRunning(), qPrintable(siteServer.errorText()));
    QTcpServer otherHost;
    QVERIFY(otherHost.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    ClientClosedFirst closeFirst;

    WriteFile(QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref")),
              ServerSettings(siteServer, R"(, "locked": ["ip"])"));
    const QByteArray userFile = QByteArray(R"({"user": "demo", "puerto": ")") +
                                puerto.arg(otherHost.serverPort()).toUtf8() + "\"}";
    WriteFile(m_home.filePath(QStringLiteral("KestrovaOptions/KestrovaOptions.pref")), userFile);

    Utiles::Init->PrintConfig = Utiles::Config->Load();
    QVERIFY(Utiles::Init->PrintConfig);
    QVERIFY(Utiles::Config->IsLocked(QStringLiteral("ip")));
    QVERIFY(!Utiles::Common->ServerAddressFromSettings());
    UploadTestJob::Open(m_jobs.filePath(QStringLiteral("job.ps")), 1000, 3);
    QVERIFY(!UploadTestJob::RunStep(*Utiles::Upload, &KS_Upload::Upload_Initiate));

    // A connection would wait in the listening socket's queue by now.
    QVERIFY(!otherHost.waitForNewConnection(0));
    QVERIFY(!otherHost.hasPendingConnections());
    QCOMPARE(siteServer.countLines(QRegularExpression("^Upload")), 0);
}

void TestSiteSettings::jobSaysWhatIsWrong_data()
{
    QTest::addColumn<QByteArray>("site");   // the site file; %1 stands for the other host's port
    QTest::addColumn<QByteArray>("user");   // the user's file
    QTest::addColumn<QStringList>("lines"); // job log lines, in this order (regular expressions)

    const QString path = QRegularExpression::escape(
        QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref")));
    QTest::newRow("site file with a NUL byte after the object")
        << QByteArray("{\"ip\": \"127.0.0.1\"}\0", 20) << QByteArray(R"({"user": "luis"})")
        << QStringList{"site file \"" + path + "\" unreadable: \"holds a NUL byte\"$",
                       "no server address in the settings"};
    QTest::newRow("site file not JSON")
        << QByteArray("ip = 127.0.0.1") << QByteArray(R"({"user": "luis"})")
        << QStringList{"site file \"" + path + "\" unreadable: \"not JSON\"$",
                       "no server address in the settings"};
    QTest::newRow("a locked address and a port naming another host")
        << QByteArray(R"({"ip": "127.0.0.1", "puerto": "%1", "locked": ["ip"]})")
        << QByteArray(R"({"user": "luis", "puerto": "%1@127.0.0.2:%1"})")
        << QStringList{"server address not usable: the port \"puerto\" is not usable"};
}

// What the job log says and the print window shows when the settings cannot give a server.
void TestSiteSettings::jobSaysWhatIsWrong()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, user);
    QFETCH(QStringList, lines);

    QTcpServer otherHost;
    QVERIFY(otherHost.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const QByteArray port = QByteArray::number(otherHost.serverPort());
    WriteFile(QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref")),
              QByteArray(site).replace("%1", port));
    WriteFile(m_home.filePath(QStringLiteral("KestrovaOptions/KestrovaOptions.pref")),
              QByteArray(user).replace("%1", port));
    UploadTestJob::Open(m_jobs.filePath(QStringLiteral("job.ps")), 1000, 5);
    Utiles::Init->PrintConfig = Utiles::Config->Load();
    QVERIFY(Utiles::Init->PrintConfig);

    JobLines log;
    QString shown;
    JobLog jobLog(*Utiles::Init);
    const JobContext context{*Utiles::Init, *Utiles::Config, *Utiles::Common,
                             jobLog,        *Utiles::Upload, {}};
    JobFlow flow(context);
    connect(&flow, &JobFlow::MainText, this, [&shown](const QString &text) { shown = text; });
    flow.Start();
    QCOMPARE(flow.CurrentPhase(), JobFlow::Phase::NoConfiguration);
    QCOMPARE(shown, QStringLiteral("No existe configuración de Servidor Kestrova! Haga click en "
                                   "Edit -> Options"));
    qsizetype at = 0;
    for (const QString &line : lines) {
        const QRegularExpression pattern(line);
        while (at < log.Lines().size() && !pattern.match(log.Lines().at(at)).hasMatch())
            ++at;
        QVERIFY2(at < log.Lines().size(),
                 qPrintable(line + " not in:\n" + log.Lines().join(QLatin1Char('\n'))));
        ++at;
    }
    QVERIFY(!otherHost.waitForNewConnection(0));
}

QTEST_GUILESS_MAIN(TestSiteSettings)
#include "tst_site_settings.moc"
