#include "KS_Config.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

// Every case gets its own application-data folder, so no test sees a real user's settings.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void firstRunCreatesFolderThenSaveCreatesFile();
    void saveBeforeLoadFails();
    void load_data();
    void load();
    void unusableFileIsNotLoaded_data();
    void unusableFileIsNotLoaded();
    void roundTripKeepsUnknownMembersAndOrder();
    void savedFileIsIndentedAndPrivate();
    void keysAreExact();
    void nullAndAbsentReadAlike();
    void unsavedValueIsLostAtNextLoad();
    void saveIntoMissingFolderFails();
    void failedSaveKeepsOldFile();
    void textForms_data();
    void textForms();

private:
    QString settingsFolder() const { return m_home->filePath(QStringLiteral("KestrovaOptions")); }
    QString settingsFile() const
    {
        return settingsFolder() + QStringLiteral("/KestrovaOptions.pref");
    }
    void writeSettings(const QByteArray &bytes);

    std::unique_ptr<QTemporaryDir> m_home;
};

void TestSettings::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("XDG_DATA_HOME", m_home->path().toLocal8Bit());
}

void TestSettings::writeSettings(const QByteArray &bytes)
{
    QDir().mkpath(settingsFolder());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestSettings::firstRunCreatesFolderThenSaveCreatesFile()
{
    KS_Config config;
    QVERIFY(!config.Load());
    QVERIFY(QFileInfo(settingsFolder()).isDir());
    QCOMPARE(config.ConfigFile, settingsFile());
    QVERIFY(!QFile::exists(settingsFile()));

    config["ip"] = "10.0.0.5";
    QVERIFY(config.Save());
    QVERIFY(QFile::exists(settingsFile()));
}

void TestSettings::saveBeforeLoadFails()
{
    KS_Config config;
    config["ip"] = "10.0.0.5";
    QVERIFY(!config.Save());
    QVERIFY(!QFile::exists(settingsFile()));
}

void TestSettings::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("ip");   // "ip" after the load; the earlier value was "earlier"
    QTest::addColumn<QString>("user"); // "user" was not in memory before the load

    QTest::newRow("object replaces memory") << QByteArray(R"({"user": "ana"})") << true << ""
                                            << "ana";
    QTest::newRow("any layout") << QByteArray("\n\t{\"ip\":\"10.0.0.5\",\n\"user\":\"b\"}  \n")
                                << true << "10.0.0.5"
                                << "b";
    QTest::newRow("white space only keeps memory") << QByteArray(" \n\t\r\n ") << true << "earlier"
                                                   << "";
    QTest::newRow("empty file keeps memory") << QByteArray() << true << "earlier"
                                             << "";
    QTest::newRow("not json") << QByteArray("ip=10.0.0.5") << false << "earlier"
                              << "";
    QTest::newRow("truncated json") << QByteArray(R"({"ip": "10.0)") << false << "earlier"
                                    << "";
    QTest::newRow("bare value") << QByteArray("42") << false << "earlier"
                                << "";
    QTest::newRow("array") << QByteArray(R"(["ip"])") << false << "earlier"
                           << "";
    QTest::newRow("invalid utf-8") << QByteArray("{\"ip\": \"\xff\xfe\"}") << false << "earlier"
                                   << "";
}

void TestSettings::load()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, loaded);
    QFETCH(QString, ip);
    QFETCH(QString, user);

    KS_Config config;
    config["ip"] = "earlier";
    writeSettings(content);
    QCOMPARE(config.Load(), loaded);
    QCOMPARE(config.Text("ip"), ip);
    QCOMPARE(config.Text("user"), user);
}

void TestSettings::unusableFileIsNotLoaded_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder in place of the file") << "folder";
    QTest::newRow("no read permission") << "unreadable";
}

void TestSettings::unusableFileIsNotLoaded()
{
    QFETCH(QString, kind);
    if (kind == "folder") {
        QVERIFY(QDir().mkpath(settingsFile()));
    } else {
        if (geteuid() == 0)
            QSKIP("root reads any file, so a missing read permission cannot be shown here");
        writeSettings(R"({"ip": "10.0.0.5"})");
        QVERIFY(QFile::setPermissions(settingsFile(), QFileDevice::WriteOwner));
    }
    KS_Config config;
    config["ip"] = "earlier";
    QVERIFY(!config.Load());
    QCOMPARE(config.Text("ip"), QStringLiteral("earlier"));
}

void TestSettings::roundTripKeepsUnknownMembersAndOrder()
{
    writeSettings(R"({"zeta": {"nested": [1, 2]}, "ip": "old"})");
    KS_Config config;
    QVERIFY(config.Load());
    config["ip"] = "10.0.0.5";
    config["puerto"] = "8080";
    config["user"] = "jose";
    config["password"] = "AAAA\nBBBB";
    QVERIFY(config.Save());

    KS_Config again;
    QVERIFY(again.Load());
    QCOMPARE(again.Text("ip"), QStringLiteral("10.0.0.5"));
    QCOMPARE(again.Text("puerto"), QStringLiteral("8080"));
    QCOMPARE(again.Text("user"), QStringLiteral("jose"));
    QCOMPARE(again.Text("password"), QStringLiteral("AAAA\nBBBB"));
    QCOMPARE(again.Get("zeta"), ConfigValue::parse(R"({"nested": [1, 2]})"));

    std::vector<std::string> keys;
    for (const auto &item : again.ConfigData.items())
        keys.push_back(item.key());
    QCOMPARE(keys, (std::vector<std::string>{"zeta", "ip", "puerto", "user", "password"}));
}

void TestSettings::savedFileIsIndentedAndPrivate()
{
    KS_Config config;
    QVERIFY(!config.Load());
    config["ip"] = "10.0.0.5";
    config["extra"] = ConfigValue::parse(R"({"a": 1})");
    QVERIFY(config.Save());

    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             QByteArray("{\n  \"ip\": \"10.0.0.5\",\n  \"extra\": {\n    \"a\": 1\n  }\n}"));
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                   QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void TestSettings::keysAreExact()
{
    writeSettings(R"({"IP": "10.0.0.5"})");
    KS_Config config;
    QVERIFY(config.Load());
    QVERIFY(config.Get("ip").is_null());
    QCOMPARE(config.Text("IP"), QStringLiteral("10.0.0.5"));
}

void TestSettings::nullAndAbsentReadAlike()
{
    writeSettings(R"({"user": null, "ip": "x"})");
    KS_Config config;
    QVERIFY(config.Load());
    QVERIFY(config.Get("user").is_null());
    QVERIFY(config.Get("absent").is_null());
    QCOMPARE(config.Text("absent"), QString());

    config.Remove("absent");
    config.Remove("user"); // a null member is left where it is
    QVERIFY(config.ConfigData.contains("user"));
    config.Remove("ip");
    QVERIFY(!config.ConfigData.contains("ip"));
}

void TestSettings::unsavedValueIsLostAtNextLoad()
{
    writeSettings(R"({"user": "ana"})");
    KS_Config config;
    config["ip"] = "10.0.0.5";
    QCOMPARE(ConfigValue(std::as_const(config)["ip"]), ConfigValue("10.0.0.5"));
    QVERIFY(config.Load());
    QVERIFY(config.Get("ip").is_null());
}

void TestSettings::saveIntoMissingFolderFails()
{
    KS_Config config;
    QVERIFY(!config.Load());
    QVERIFY(QDir(settingsFolder()).removeRecursively());
    config["ip"] = "10.0.0.5";
    QVERIFY(!config.Save());
    QCOMPARE(config.Text("ip"), QStringLiteral("10.0.0.5"));
}

void TestSettings::failedSaveKeepsOldFile()
{
    const QByteArray old = R"({"ip": "10.0.0.5"})";
    writeSettings(old);
    KS_Config config;
    QVERIFY(config.Load());
    config["user"] = std::string(4096, 'u');

    // A file-size limit makes the write fail part-way, as a full disk would.
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved_ok = config.Save();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!saved_ok);
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), old);
    QCOMPARE(QDir(settingsFolder()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("KestrovaOptions.pref")});
}

void TestSettings::textForms_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QByteArray(R"("10.0.0.5")") << "10.0.0.5";
    QTest::newRow("null") << QByteArray("null") << "";
    QTest::newRow("integer") << QByteArray("8080") << "8080";
    QTest::newRow("boolean") << QByteArray("true") << "true";
    QTest::newRow("non-ascii text") << QByteArray(R"("señor")") << "señor";
}

void TestSettings::textForms()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, text);
    QCOMPARE(KS_Config::TextOf(ConfigValue::parse(json.toStdString())), text);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
