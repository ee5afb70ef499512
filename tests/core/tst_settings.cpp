/*
 * Tests the client settings as KS_Config loads and saves them: the user's file under the
 * application-data folder, the site's file beneath it with its locked keys, and the origin each
 * value reports. Every case points XDG_DATA_HOME at a new temporary folder and empties the site
 * folder first, then places files with writeSettings, siteFile or PlaceFile before constructing a
 * KS_Config. Load has to come before Save, which writes only the user's own values and refuses to
 * write over a file it could not read or through a link at the file's path. SettingsEditor's
 * outcomes, TextOf and the bounded readers SettingsFile::Read and ReadBytes are checked on their
 * own.
 */
#include "KS_Config.h"
#include "KeyPair.h"
#include "SettingsEditor.h"
#include "SiteSettingsFolder.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestFiles::ReadAll;
using TestFiles::TryWriteFile;
using TestFiles::WriteFile;

// Marks a table cell where no file is written at all.
const QByteArray kNoFile = "<no file>";
// Marks a table cell where a folder stands at the file's path.
const QByteArray kFolder = "<folder>";

// Puts content at path: a file, a folder for kFolder, nothing for kNoFile.
bool PlaceFile(const QString &path, const QByteArray &content)
{
    // The markers are matched by content, so a row whose bytes equal either marker can't be
    // written out as a real file.
    if (content == kFolder)
        return QDir().mkpath(path);
    // kNoFile counts as success with nothing written, so rows for a missing file pass the QVERIFY
    // on the result.
    return content == kNoFile || TryWriteFile(path, content);
}

// A settings object of exactly size bytes.
QByteArray SettingsOfSize(qsizetype size)
{
    // The prefix is 30 bytes and the end 2, so for 1 MiB (1,048,576) the padding is 1,048,544 x's;
    // size must be at least 32 for the padding count to be non-negative.
    QByteArray bytes = R"({"ip": "big.example", "pad": ")";
    const QByteArray end = "\"}";
    bytes += QByteArray(size - bytes.size() - end.size(), 'x');
    return bytes + end;
}

} // namespace

// Every case gets its own application-data folder, so no test sees a real user's settings; the
// site folder is this test's own folder in the build tree, emptied before each case.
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

    void siteUnderUser_data();
    void siteUnderUser();
    void unusableSiteFileIsIgnored_data();
    void unusableSiteFileIsIgnored();
    void linkedSettingsFilesAreRead_data();
    void linkedSettingsFilesAreRead();
    void saveWritesOnlyTheUsersValues();
    void editor_data();
    void editor();
    void origin_data();
    void origin();
    void unreadableFileIsNeverSavedOver_data();
    void unreadableFileIsNeverSavedOver();
    void saveNeverFollowsALink_data();
    void saveNeverFollowsALink();
    void linkedSettingsFolder_data();
    void linkedSettingsFolder();
    void readFile_data();
    void readFile();
    void readBytes_data();
    void readBytes();

private:
    // The user's settings folder under the temporary XDG_DATA_HOME; Load is expected to create it,
    // and settingsFile is the file inside it.
    QString settingsFolder() const { return m_home->filePath(QStringLiteral("KestrovaOptions")); }
    QString settingsFile() const
    {
        return settingsFolder() + QStringLiteral("/KestrovaOptions.pref");
    }
    void writeSettings(const QByteArray &bytes);
    QString siteFile() const
    {
        return QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref"));
    }

    std::unique_ptr<QTemporaryDir> m_home;
};

void TestSettings::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("XDG_DATA_HOME", m_home->path().toLocal8Bit());
    const QString site = SiteSettingsFolder();
    QVERIFY(site.contains(QLatin1String("site-settings"))); // never the desk's own folder
    // A file or link standing at the folder's own path goes first, so the folder can then be made
    // there.
    QFile::remove(site);
    // Emptied before each case, since site files left by earlier cases would change what Load
    // merges.
    QVERIFY(QDir(site).removeRecursively());
    QVERIFY(QDir().mkpath(site));
}

void TestSettings::writeSettings(const QByteArray &bytes)
{
    // The folder is made here because most cases write before any Load has created it.
    QDir().mkpath(settingsFolder());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The whole content must be written; the file closes when it leaves scope, before the case
    // goes on to read it.
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestSettings::firstRunCreatesFolderThenSaveCreatesFile()
{
    KS_Config config;
    // With no file yet, Load returns false but still creates the folder and settles ConfigFile,
    // which Save then uses.
    QVERIFY(!config.Load());
    QVERIFY(QFileInfo(settingsFolder()).isDir());
    QCOMPARE(config.ConfigFile, settingsFile());
    QVERIFY(!QFile::exists(settingsFile()));

    config["ip"] = "10.0.0.5";
    QVERIFY(config.Save());
    QVERIFY(QFile::exists(settingsFile()));
}

// Save depends on a Load beforehand: without one it fails and creates no file.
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

    // An object replaces the whole of memory: "ip" set before the load is gone, as the file lacks
    // it.
    QTest::newRow("object replaces memory") << QByteArray(R"({"user": "ana"})") << true << ""
                                            << "ana";
    QTest::newRow("any layout") << QByteArray("\n\t{\"ip\":\"10.0.0.5\",\n\"user\":\"b\"}  \n")
                                << true << "10.0.0.5"
                                << "b";
    // A file of only white space, or an empty one, counts as loaded but leaves memory as it was.
    QTest::newRow("white space only keeps memory") << QByteArray(" \n\t\r\n ") << true << "earlier"
                                                   << "";
    QTest::newRow("empty file keeps memory") << QByteArray() << true << "earlier"
                                             << "";
    // Each row below that is not a single JSON object in valid UTF-8 makes Load return false and
    // keeps memory.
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
    // A parser stops at a NUL and would take what comes before it.
    QTest::newRow("NUL after the object")
        << QByteArray("{\"ip\": \"10.0.0.5\"}\0{\"x\": 1}", 27) << false << "earlier"
        << "";
    // A NUL inside a string is refused as well; the explicit lengths, 27 and 19 bytes, keep the
    // bytes after each NUL in the data.
    QTest::newRow("NUL inside a text")
        << QByteArray("{\"ip\": \"10.0\0.0.5\"}", 19) << false << "earlier"
        << "";
}

void TestSettings::load()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, loaded);
    QFETCH(QString, ip);
    QFETCH(QString, user);

    KS_Config config;
    // Set before the load so each row shows whether Load replaced memory or left it.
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
        // A folder at the file's path.
        QVERIFY(QDir().mkpath(settingsFile()));
    } else {
        if (geteuid() == 0)
            QSKIP("root reads any file, so a missing read permission cannot be shown here");
        writeSettings(R"({"ip": "10.0.0.5"})");
        // Only the owner's write bit remains, so the file exists but can't be opened for reading.
        QVERIFY(QFile::setPermissions(settingsFile(), QFileDevice::WriteOwner));
    }
    KS_Config config;
    config["ip"] = "earlier";
    // Either way Load fails and the value set beforehand survives.
    QVERIFY(!config.Load());
    QCOMPARE(config.Text("ip"), QStringLiteral("earlier"));
}

void TestSettings::roundTripKeepsUnknownMembersAndOrder()
{
    // "zeta" is a member KS_Config has no use for, holding a nested value that must come back
    // unchanged.
    writeSettings(R"({"zeta": {"nested": [1, 2]}, "ip": "old"})");
    KS_Config config;
    QVERIFY(config.Load());
    config["ip"] = "10.0.0.5";
    config["puerto"] = "8080";
    config["user"] = "jose";
    // A newline inside a value must survive the save and the next load.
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
    // Members keep the file's order, with new keys appended in the order they were set.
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
    // Two-space indent, members in the order set, and no newline at the end.
    QCOMPARE(file.readAll(),
             QByteArray("{\n  \"ip\": \"10.0.0.5\",\n  \"extra\": {\n    \"a\": 1\n  }\n}"));
    // No read or write bit for group or others may remain on the saved file.
    QCOMPARE(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                   QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void TestSettings::keysAreExact()
{
    writeSettings(R"({"IP": "10.0.0.5"})");
    KS_Config config;
    QVERIFY(config.Load());
    // Keys are matched exactly: "IP" in the file is not found as "ip".
    QVERIFY(config.Get("ip").is_null());
    QCOMPARE(config.Text("IP"), QStringLiteral("10.0.0.5"));
}

void TestSettings::nullAndAbsentReadAlike()
{
    writeSettings(R"({"user": null, "ip": "x"})");
    KS_Config config;
    QVERIFY(config.Load());
    // A null member and an absent one both read as null through Get and as empty text through
    // Text.
    QVERIFY(config.Get("user").is_null());
    QVERIFY(config.Get("absent").is_null());
    QCOMPARE(config.Text("absent"), QString());

    // Removing an absent key does nothing and raises no error.
    config.Remove("absent");
    config.Remove("user"); // a null member is left where it is
    QVERIFY(config.ConfigData.contains("user"));
    config.Remove("ip");
    // Remove deletes a member that holds a value.
    QVERIFY(!config.ConfigData.contains("ip"));
}

void TestSettings::unsavedValueIsLostAtNextLoad()
{
    writeSettings(R"({"user": "ana"})");
    KS_Config config;
    config["ip"] = "10.0.0.5";
    // Reads the value just set through the const subscript, showing it is in memory before the
    // load.
    QCOMPARE(ConfigValue(std::as_const(config)["ip"]), ConfigValue("10.0.0.5"));
    QVERIFY(config.Load());
    // Load replaces memory with the file's object, so the unsaved "ip" is gone.
    QVERIFY(config.Get("ip").is_null());
}

void TestSettings::saveIntoMissingFolderFails()
{
    KS_Config config;
    QVERIFY(!config.Load());
    // The folder disappears after Load; Save then fails rather than making it again, and memory
    // keeps the value.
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
    // 4,096 characters push the new file far past the 1,024-byte limit set below.
    config["user"] = std::string(4096, 'u');

    // A file-size limit makes the write fail part-way, as a full disk would.
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default when a write passes the limit; ignored, the write fails
    // with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved_ok = config.Save().has_value();
    // Limit and handler are restored before any check, since a failing QVERIFY returns at once and
    // would leave them in force for later cases.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!saved_ok);
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The old file's bytes must be exactly as before.
    QCOMPARE(file.readAll(), old);
    // Hidden files are listed too, so nothing left over from the failed write may stand beside the
    // settings file.
    QCOMPARE(QDir(settingsFolder()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("KestrovaOptions.pref")});
}

void TestSettings::textForms_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("text");
    // TextOf gives text as it is, null as empty text, and numbers and booleans in their JSON
    // spelling.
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

// ---- Site settings ----

void TestSettings::siteUnderUser_data()
{
    // Columns: the site file, the user file (kNoFile: none written), whether Load succeeds, and
    // the texts of "ip" and "user" afterwards.
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("userName");

    const QByteArray site = R"({"ip": "site.example", "puerto": "81", "user": "ana"})";
    // With neither file, Load returns false.
    QTest::newRow("no files") << kNoFile << kNoFile << false << ""
                              << "";
    QTest::newRow("site file only") << site << kNoFile << true << "site.example"
                                    << "ana";
    QTest::newRow("user file only")
        << kNoFile << QByteArray(R"({"ip": "user.example"})") << true << "user.example"
        << "";
    // Merging goes key by key: the user's "ip" wins while "user" still comes from the site.
    QTest::newRow("the user's value wins for each key it holds")
        << site << QByteArray(R"({"ip": "user.example"})") << true << "user.example"
        << "ana";
    // An empty text or a null in the user's file counts as not set, so the site's value shows
    // through.
    QTest::newRow("the user's empty text leaves the site's value")
        << site << QByteArray(R"({"ip": "", "user": ""})") << true << "site.example"
        << "ana";
    QTest::newRow("the user's null leaves the site's value")
        << site << QByteArray(R"({"user": null})") << true << "site.example"
        << "ana";
    QTest::newRow("empty user file") << site << QByteArray("\n") << true << "site.example"
                                     << "ana";
    // A user file that is not JSON is passed over, and Load still succeeds on the site file alone.
    QTest::newRow("unreadable user file: the site's values")
        << site << QByteArray("ip=user.example") << true << "site.example"
        << "ana";
    const QByteArray locking =
        R"({"ip": "site.example", "user": "ana", "locked": ["ip", "user", "nonsense"]})";
    // "ip" is locked, so the site's value shows; "user" is in the list too, yet the user's "luis"
    // wins because locking is not applied to it; "nonsense" does no harm.
    QTest::newRow("a locked key: the user's value is ignored")
        << locking << QByteArray(R"({"ip": "user.example", "user": "luis"})") << true
        << "site.example"
        << "luis";
    // A locked key takes the site's value even when that is nothing, so the user's "ip" is not
    // used.
    QTest::newRow("a locked key the site leaves empty stays empty")
        << QByteArray(R"({"user": "ana", "locked": ["ip"]})")
        << QByteArray(R"({"ip": "user.example"})") << true << ""
        << "ana";
    // Only the site's file can lock; a locked list in the user's file is ignored.
    QTest::newRow("locks in the user's file count for nothing")
        << site << QByteArray(R"({"ip": "user.example", "locked": ["ip"]})") << true
        << "user.example"
        << "ana";
    // A locked value that is not an array locks nothing; "user" stays empty, as neither file sets
    // it.
    QTest::newRow("a lock that is not a list counts for nothing")
        << QByteArray(R"({"ip": "site.example", "locked": "ip"})")
        << QByteArray(R"({"ip": "user.example"})") << true << "user.example"
        << "";
    // Without a site file, a user file that can't be read makes Load fail.
    QTest::newRow("unreadable user file, no site file")
        << kNoFile << QByteArray("ip=user.example") << false << ""
        << "";
}

void TestSettings::siteUnderUser()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, user);
    QFETCH(bool, loaded);
    QFETCH(QString, ip);
    QFETCH(QString, userName);

    if (site != kNoFile)
        WriteFile(siteFile(), site);
    if (user != kNoFile)
        writeSettings(user);
    KS_Config config;
    QCOMPARE(config.Load(), loaded);
    QCOMPARE(config.Text("ip"), ip);
    QCOMPARE(config.Text("user"), userName);
    // The const subscript must give the same merged value as Get.
    QCOMPARE(ConfigValue(std::as_const(config)["ip"]), config.Get("ip"));
}

void TestSettings::editor_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("user"); // the user's file before
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");         // what Options or the tool was given
    QTest::addColumn<int>("outcome");          // SettingsEditor::Outcome
    QTest::addColumn<QByteArray>("userAfter"); // the user's values afterwards (password aside)

    using O = SettingsEditor::Outcome;
    // Only "puerto" is locked in this site file.
    const QByteArray site = R"({"ip": "site.example", "puerto": "81", "locked": ["puerto"]})";
    QTest::newRow("a new value") << site << QByteArray("{}") << "ip"
                                 << "user.example" << int(O::Stored)
                                 << QByteArray(R"({"ip":"user.example"})");
    // Giving the value the site already supplies, when the user holds none, writes nothing and
    // reports Unchanged.
    QTest::newRow("the site's value is not copied")
        << site << QByteArray("{}") << "ip"
        << "site.example" << int(O::Unchanged) << QByteArray("{}");
    // Once the user holds an own value, the site's value given back replaces it and is kept as the
    // user's.
    QTest::newRow("the site's value over the user's own is kept as the user's")
        << site << QByteArray(R"({"ip": "old.example"})") << "ip"
        << "site.example" << int(O::Stored) << QByteArray(R"({"ip":"site.example"})");
    // An empty field removes the user's value and leaves the other members.
    QTest::newRow("an empty value is not written")
        << site << QByteArray(R"({"ip": "old.example", "user": "ana"})") << "ip"
        << "" << int(O::Removed) << QByteArray(R"({"user":"ana"})");
    // An empty field also removes a member that held empty text.
    QTest::newRow("an empty value where the file held an empty text")
        << site << QByteArray(R"({"user": ""})") << "user"
        << "" << int(O::Removed) << QByteArray("{}");
    // A locked key reports Locked and the user's file value stays as it was, for new text and for
    // an empty field alike.
    QTest::newRow("a locked key is not changed")
        << site << QByteArray(R"({"puerto": "99"})") << "puerto"
        << "8080" << int(O::Locked) << QByteArray(R"({"puerto":"99"})");
    QTest::newRow("a locked key is not removed by an empty field")
        << site << QByteArray(R"({"puerto": "99"})") << "puerto"
        << "" << int(O::Locked) << QByteArray(R"({"puerto":"99"})");
    // The site locks "user", yet the editor stores the new value: credentials are left out of
    // locking.
    QTest::newRow("credentials cannot be locked")
        << QByteArray(R"({"user": "ana", "locked": ["user"]})") << QByteArray("{}") << "user"
        << "luis" << int(O::Stored) << QByteArray(R"({"user":"luis"})");
    // A 400-character password reports PasswordTooLong and leaves the user's values as they were.
    QTest::newRow("a password too long for the key changes nothing")
        << site << QByteArray(R"({"user": "ana"})") << "password" << QString(400, u'p')
        << int(O::PasswordTooLong) << QByteArray(R"({"user":"ana"})");
}

void TestSettings::editor()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, user);
    QFETCH(QString, key);
    QFETCH(QString, text);
    QFETCH(int, outcome);
    QFETCH(QByteArray, userAfter);

    WriteFile(siteFile(), site);
    writeSettings(user);
    KS_Config config;
    QVERIFY(config.Load());
    // The editor works on the loaded config, given the key pair in hex for the password.
    SettingsEditor editor = SettingsEditor::ForUser(config, QString::fromLatin1(KeyPair::PublicHex),
                                                    QString::fromLatin1(KeyPair::PrivateHex));
    // Find's result is dereferenced unchecked, so each row's key must be one SettingsKeys knows.
    QCOMPARE(int(editor.SetText(*SettingsKeys::Find(key), text)), outcome);
    // ConfigData holds only the user's own values, so its dump is what the user's file would get.
    QCOMPARE(QByteArray::fromStdString(config.ConfigData.dump()), userAfter);
}

void TestSettings::origin_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("origin"); // KS_Config::Origin of "ip"

    using O = KS_Config::Origin;
    QTest::newRow("nothing") << kNoFile << kNoFile << int(O::Default);
    QTest::newRow("the site's") << QByteArray(R"({"ip": "s"})") << kNoFile << int(O::Site);
    QTest::newRow("the user's") << QByteArray(R"({"ip": "s"})") << QByteArray(R"({"ip": "u"})")
                                << int(O::User);
    // An empty user text does not count, so the value is the site's.
    QTest::newRow("the user's empty text")
        << QByteArray(R"({"ip": "s"})") << QByteArray(R"({"ip": ""})") << int(O::Site);
    // A locked key reports Site even though the user holds a value.
    QTest::newRow("locked") << QByteArray(R"({"ip": "s", "locked": ["ip"]})")
                            << QByteArray(R"({"ip": "u"})") << int(O::Site);
    // With the site locking "ip" but giving no value, the origin is Default and the user's value
    // is ignored.
    QTest::newRow("locked, the site has none")
        << QByteArray(R"({"locked": ["ip"]})") << QByteArray(R"({"ip": "u"})") << int(O::Default);
}

void TestSettings::origin()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, user);
    QFETCH(int, origin);

    if (site != kNoFile)
        WriteFile(siteFile(), site);
    if (user != kNoFile)
        writeSettings(user);
    KS_Config config;
    // The result is not checked, since rows with no file make Load return false.
    config.Load();
    QCOMPARE(int(config.OriginOf(QStringLiteral("ip"))), origin);
}

void TestSettings::unusableSiteFileIsIgnored_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("userFile");

    for (const bool userFile : {true, false}) {
        const char *suffix = userFile ? ", user file read" : ", no user file";
        // Eight kinds of broken site file, each with and without a user file, make sixteen rows.
        for (const char *kind : {"not json", "array", "invalid utf-8", "larger than 1 MiB",
                                 "folder in place of the file", "fifo in place of the file",
                                 "dangling link", "NUL after the object"})
            QTest::newRow(qPrintable(QString::fromLatin1(kind) + QLatin1String(suffix)))
                << QString::fromLatin1(kind) << userFile;
    }
}

void TestSettings::unusableSiteFileIsIgnored()
{
    QFETCH(QString, kind);
    QFETCH(bool, userFile);

    const QString path = siteFile();
    // The over-size file is one byte past 1 MiB, the dangling link names a path never created, and
    // the explicit length of 23 keeps the trailing NUL.
    if (kind == "not json")
        WriteFile(path, "ip=site.example");
    else if (kind == "array")
        WriteFile(path, R"([{"ip": "site.example"}])");
    else if (kind == "invalid utf-8")
        WriteFile(path, "{\"ip\": \"site.example\", \"user\": \"\xff\"}");
    else if (kind == "larger than 1 MiB")
        WriteFile(path, SettingsOfSize(1024 * 1024 + 1));
    else if (kind == "folder in place of the file")
        QVERIFY(QDir().mkpath(path));
    else if (kind == "fifo in place of the file") // opening it would wait for a writer for ever
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    else if (kind == "dangling link")
        QVERIFY(QFile::link(path + QStringLiteral(".gone"), path));
    else if (kind == "NUL after the object")
        WriteFile(path, QByteArray("{\"ip\": \"site.example\"}\0", 23));
    if (userFile)
        writeSettings(R"({"user": "luis"})");

    KS_Config config;
    // A broken site file does not make Load fail: the result follows only whether the user file
    // was read.
    QCOMPARE(config.Load(), userFile);
    QCOMPARE(config.SiteFileState, SettingsFile::State::Unreadable);
    // Reported, never silently ignored: the job log and --show give this reason.
    QVERIFY(!config.SiteFileError.isEmpty());
    // Nothing from the broken file is kept: SiteData is an empty object and "ip" reads empty.
    QCOMPARE(config.SiteData, ConfigValue::object());
    QCOMPARE(config.Text("ip"), QString());
    QCOMPARE(config.Text("user"), userFile ? QStringLiteral("luis") : QString());
}

void TestSettings::linkedSettingsFilesAreRead_data()
{
    QTest::addColumn<bool>("site");
    QTest::newRow("site file linked from elsewhere") << true;
    QTest::newRow("user file linked from elsewhere") << false;
}

// The rule the backend shares: a link at a settings file's path is followed for reading.
void TestSettings::linkedSettingsFilesAreRead()
{
    QFETCH(bool, site);
    // The target lies outside both settings folders, so only the link leads to it.
    const QString target = m_home->filePath(QStringLiteral("managed.pref"));
    WriteFile(target, R"({"ip": "linked.example"})");
    QDir().mkpath(settingsFolder());
    QVERIFY(QFile::link(target, site ? siteFile() : settingsFile()));

    KS_Config config;
    QVERIFY(config.Load());
    QCOMPARE(config.Text("ip"), QStringLiteral("linked.example"));
    // The origin follows where the link stands, not where its target is.
    QCOMPARE(config.OriginOf("ip"), site ? KS_Config::Origin::Site : KS_Config::Origin::User);
    QVERIFY(config.SiteFileError.isEmpty());
}

void TestSettings::saveWritesOnlyTheUsersValues()
{
    const QByteArray site = R"({"ip": "site.example", "user": "ana"})";
    WriteFile(siteFile(), site);
    KS_Config config;
    QVERIFY(config.Load());
    // A value the user never set is not held as the user's own.
    QVERIFY(!config.HoldsOwn("ip"));
    config["puerto"] = "82";
    QVERIFY(config.Save());

    // The user's file gets only "puerto", and the site file's bytes are left as they were.
    QCOMPARE(ConfigValue::parse(ReadAll(settingsFile()).toStdString()),
             ConfigValue::parse(R"({"puerto": "82"})"));
    QCOMPARE(ReadAll(siteFile()), site);
    QCOMPARE(config.Text("ip"), QStringLiteral("site.example"));
    QCOMPARE(config.Text("puerto"), QStringLiteral("82"));

    // A later change of the site file reaches the user for every key the user left alone.
    WriteFile(siteFile(), R"({"ip": "new.example", "puerto": "99"})");
    // After the site file changes, "ip" follows it while "puerto" keeps the user's "82".
    QVERIFY(config.Load());
    QCOMPARE(config.Text("ip"), QStringLiteral("new.example"));
    QCOMPARE(config.Text("puerto"), QStringLiteral("82"));
}

void TestSettings::unreadableFileIsNeverSavedOver_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("loaded");

    // The size limit is inclusive: exactly 1 MiB is read and saved, one byte more is refused.
    QTest::newRow("exactly 1 MiB: read and saved") << SettingsOfSize(1024 * 1024) << true;
    QTest::newRow("1 MiB and one byte") << SettingsOfSize(1024 * 1024 + 1) << false;
    QTest::newRow("not json") << QByteArray("ip=10.0.0.5") << false;
    QTest::newRow("array") << QByteArray(R"(["ip"])") << false;
    QTest::newRow("invalid utf-8") << QByteArray("{\"ip\": \"\xff\"}") << false;
    // 300,000 nested arrays, far past the depth limit, are refused.
    QTest::newRow("nested 300,000 deep")
        << QByteArray(R"({"ip": "big.example", "x": )") + QByteArray(300000, '[') +
               QByteArray(300000, ']') + '}'
        << false;
    // The outer object plus 63 arrays make 64 levels, which is still read; readFile shows 65
    // refused.
    QTest::newRow("nested 64 deep: read") << QByteArray(R"({"ip": "big.example", "x": )") +
                                                 QByteArray(63, '[') + QByteArray(63, ']') + '}'
                                          << true;
}

void TestSettings::unreadableFileIsNeverSavedOver()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, loaded);

    writeSettings(content);
    KS_Config config;
    // Set before loading so a refused file leaves this value in place.
    config["ip"] = "earlier";
    QCOMPARE(config.Load(), loaded);
    QCOMPARE(config.Text("ip"), loaded ? QStringLiteral("big.example") : QStringLiteral("earlier"));

    config["user"] = "ana";
    const Done saved = config.Save();
    // Save succeeds only when Load read the file.
    QCOMPARE(saved.has_value(), loaded);
    if (loaded) {
        QCOMPARE(config.Text("user"), QStringLiteral("ana"));
        QVERIFY(ReadAll(settingsFile()).contains("\"ana\""));
    } else {
        // A refused file is not saved over: Save reports FileUnreadable and the bytes on disk stay
        // the same.
        QCOMPARE(KS_Config::SaveError(saved.error().code), KS_Config::SaveError::FileUnreadable);
        QCOMPARE(ReadAll(settingsFile()), content);
    }
}

void TestSettings::saveNeverFollowsALink_data()
{
    QTest::addColumn<QByteArray>("target"); // what the link points at; kNoFile: nothing
    QTest::addColumn<bool>("loaded");

    // Text behind the link that is not JSON makes Load fail.
    QTest::newRow("link to a file we must not touch")
        << QByteArray("root:x:0:0::/root:/bin/sh\n") << false;
    // Settings behind the link do load, yet Save still refuses.
    QTest::newRow("link to settings") << QByteArray(R"({"ip": "10.0.0.5"})") << true;
    QTest::newRow("dangling link") << kNoFile << false;
}

void TestSettings::saveNeverFollowsALink()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, loaded);

    // The target lives in its own temporary folder outside the settings folder.
    QTemporaryDir elsewhere;
    const QString targetPath = elsewhere.filePath(QStringLiteral("shadow"));
    if (target != kNoFile)
        WriteFile(targetPath, target);
    QVERIFY(QDir().mkpath(settingsFolder()));
    QVERIFY(QFile::link(targetPath, settingsFile()));

    KS_Config config;
    QCOMPARE(config.Load(), loaded); // read through the link
    config["ip"] = "10.6.6.6";
    const Done saved = config.Save();
    // Save is refused with Link in every row, whatever Load did.
    QVERIFY(!saved);
    QCOMPARE(KS_Config::SaveError(saved.error().code), KS_Config::SaveError::Link);

    // The link still names its target, the target's bytes are unchanged or it still does not
    // exist, and the folder holds nothing but the link.
    QCOMPARE(QFileInfo(settingsFile()).symLinkTarget(), targetPath);
    if (target == kNoFile)
        QVERIFY(!QFileInfo::exists(targetPath));
    else
        QCOMPARE(ReadAll(targetPath), target);
    QCOMPARE(QDir(settingsFolder())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("KestrovaOptions.pref")});
}

void TestSettings::linkedSettingsFolder_data()
{
    QTest::addColumn<bool>("linkOfOurOwn");
    QTest::addColumn<bool>("saved");
    QTest::newRow("the user's own link: saved in the folder it names") << true << true;
    QTest::newRow("a link made by another user: refused") << false << false;
}

void TestSettings::linkedSettingsFolder()
{
    QFETCH(bool, linkOfOurOwn);
    QFETCH(bool, saved);

    QTemporaryDir elsewhere;
    // The settings folder itself is a link to another folder.
    QVERIFY(QFile::link(elsewhere.path(), settingsFolder()));
    if (!linkOfOurOwn) {
        if (::geteuid() != 0)
            QSKIP("only root can give a link another owner");
        // lchown changes the owner of the link itself, not its target; this needs root, hence the
        // skip above.
        QCOMPARE(::lchown(QFile::encodeName(settingsFolder()).constData(), 65534, 65534), 0);
    }

    KS_Config config;
    // The folder behind the link is empty, so Load finds no file.
    QVERIFY(!config.Load());
    config["ip"] = "10.6.6.6";
    const Done outcome = config.Save();
    QCOMPARE(outcome.has_value(), saved);
    const QString written = elsewhere.filePath(QStringLiteral("KestrovaOptions.pref"));
    // When the save is allowed, the file lands in the folder the link names.
    QCOMPARE(QFileInfo::exists(written), saved);
    if (!saved)
        QCOMPARE(KS_Config::SaveError(outcome.error().code), KS_Config::SaveError::Link);
}

// What SettingsFile::Read hands back: nothing for no file, null for an empty one, the object,
// or the reason an existing file is not usable, word for word.
void TestSettings::readFile_data()
{
    // Columns: what sits at the path, the state expected, the value read in dumped form, and the
    // reason text.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<SettingsFile::State>("state");
    QTest::addColumn<QByteArray>("data"); // the value read, dumped
    QTest::addColumn<QString>("reason");

    const auto read = SettingsFile::State::Read;
    const auto unreadable = SettingsFile::State::Unreadable;
    // No file: Missing, with no value and no reason.
    QTest::newRow("no file") << kNoFile << SettingsFile::State::Missing << QByteArray()
                             << QString();
    // An empty file, or one of white space, reads as null rather than as an error.
    QTest::newRow("empty file") << QByteArray() << read << QByteArray("null") << QString();
    QTest::newRow("white space") << QByteArray(" \n\t") << read << QByteArray("null") << QString();
    QTest::newRow("object") << QByteArray(R"({"ip": "a", "user": "b"})") << read
                            << QByteArray(R"({"ip":"a","user":"b"})") << QString();
    QTest::newRow("not json") << QByteArray("ip=a") << unreadable << QByteArray() << "not JSON";
    QTest::newRow("array") << QByteArray("[1]") << unreadable << QByteArray()
                           << "not a JSON object";
    QTest::newRow("invalid utf-8")
        << QByteArray("{\"ip\": \"\xff\"}") << unreadable << QByteArray() << "not UTF-8 text";
    // 65 nested arrays are one level past the limit of 64.
    QTest::newRow("nested too deep") << QByteArray(65, '[') + QByteArray(65, ']') << unreadable
                                     << QByteArray() << "JSON nested deeper than 64";
    // Three bytes, the last a NUL, are refused though the object before it is valid.
    QTest::newRow("NUL byte") << QByteArray("{}\0", 3) << unreadable << QByteArray()
                              << "holds a NUL byte";
    QTest::newRow("folder") << kFolder << unreadable << QByteArray() << "not a regular file";
}

void TestSettings::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(SettingsFile::State, state);
    QFETCH(QByteArray, data);
    QFETCH(QString, reason);

    const QString path = m_home->filePath(QStringLiteral("read.pref"));
    QVERIFY(PlaceFile(path, content));
    const Result<std::optional<ConfigValue>> result = SettingsFile::Read(path);
    QCOMPARE(SettingsFile::StateOf(result), state);
    // The reason must match word for word, not just be present.
    QCOMPARE(result.has_value() ? QString() : result.error().text, reason);
    // Only a Read that found a value has data to compare.
    if (result && result->has_value())
        QCOMPARE(QByteArray::fromStdString((*result)->dump()), data);
}

// The bounded reading alone keeps every byte, NUL bytes included.
void TestSettings::readBytes_data()
{
    // Columns: what sits at the path, whether bytes came back, and the reason text.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("present"); // a file's bytes were read
    QTest::addColumn<QString>("reason");

    QTest::newRow("no file") << kNoFile << false << QString();
    QTest::newRow("empty file") << QByteArray() << true << QString();
    // Nine bytes with two NULs inside come back whole, with no JSON checks applied.
    QTest::newRow("NUL bytes") << QByteArray("bplist\0\0x", 9) << true << QString();
    QTest::newRow("folder") << kFolder << false << "not a regular file";
    // One byte past kMaxSize is refused, and the reason states the limit in bytes.
    QTest::newRow("too large")
        << QByteArray(SettingsFile::kMaxSize + 1, 'x') << false
        << QStringLiteral("larger than %1 bytes").arg(SettingsFile::kMaxSize);
}

void TestSettings::readBytes()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, present);
    QFETCH(QString, reason);

    const QString path = m_home->filePath(QStringLiteral("read.bin"));
    QVERIFY(PlaceFile(path, content));
    const Result<std::optional<std::string>> result = SettingsFile::ReadBytes(path);
    QCOMPARE(result.has_value() ? QString() : result.error().text, reason);
    QCOMPARE(result && result->has_value(), present);
    // The first * takes the Result's value, the second the optional's string.
    if (present)
        QCOMPARE(QByteArray::fromStdString(**result), content);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
