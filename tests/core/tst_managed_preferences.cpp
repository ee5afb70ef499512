// Site settings from managed preferences (a macOS configuration profile's XML property list):
// the reader over good and hostile files, the overlay on the site's settings, and the settings
// as the client reads them, with the profile's keys locked.
#include "KS_Config.h"
#include "ManagedPreferences.h"
#include "SiteSettingsFolder.h"
#include "TestFiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using TestFiles::TryWriteFile;

// Wraps a body in the XML declaration, the property-list doctype and the plist element, so each
// row supplies only the top value; rows that test the prolog itself build their bytes by hand
// instead.
QByteArray Plist(const QByteArray &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Parses the expected value from JSON text; parse() compares its dump with the reader's, so each
// row states its expectation in JSON.
ConfigValue Json(const char *text)
{
    return ConfigValue::parse(text);
}

} // namespace

// Registers ConfigValue with Qt's meta-type system so it can serve as a QTest data column in
// parse_data and overlay_data.
Q_DECLARE_METATYPE(ConfigValue)

class TestManagedPreferences : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void parse_data();
    void parse();
    void readRefusesWhatIsNoFile();
    void overlay_data();
    void overlay();
    void profileLocksItsKeys();
    void unreadableProfileChangesNothing();
    void exampleProfileInDocs();

private:
    // The site's own settings file, which profileLocksItsKeys and unreadableProfileChangesNothing
    // write as the layer a profile goes over.
    QString siteFile() const
    {
        return QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref"));
    }
    // A fresh temporary folder per case, made in init and used as XDG_DATA_HOME; assigning a new
    // one destroys the previous case's folder, which QTemporaryDir removes by default.
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestManagedPreferences::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // User settings resolve under XDG_DATA_HOME, so pointing it at the temporary folder keeps each
    // case away from a real user's files.
    qputenv("XDG_DATA_HOME", m_home->path().toLocal8Bit());
    const QString site = SiteSettingsFolder();
    QVERIFY(site.contains(QLatin1String("managed-site"))); // never the desk's own folder
    // Emptied before each case so a site file left by an earlier case can't change this one's
    // result; removeRecursively also returns true when the folder does not exist yet.
    QVERIFY(QDir(site).removeRecursively());
    QVERIFY(QDir().mkpath(site));
}

void TestManagedPreferences::parse_data()
{
    // Columns: the file's bytes, whether Parse should succeed, and the expected value, which rows
    // that must fail leave as the default ConfigValue.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("read");
    QTest::addColumn<ConfigValue>("data");

    // Each plist scalar maps to its JSON form: string to text, integer to number, true and false
    // to booleans, real to a floating number.
    QTest::newRow("the site file's keys")
        << Plist("<dict><key>ip</key><string>print.example</string>"
                 "<key>puerto</key><integer>8443</integer>"
                 "<key>https</key><true/><key>auto</key><false/>"
                 "<key>ratio</key><real>1.5</real></dict>")
        << true << Json(R"({"ip": "print.example", "puerto": 8443, "https": true, "auto": false,
                    "ratio": 1.5})");
    // Arrays and nested dicts keep their shape, while date and data elements arrive as the exact
    // text they hold.
    QTest::newRow("nested array and dict, date and data as text")
        << Plist("<dict><key>locked</key><array><string>ip</string></array>"
                 "<key>more</key><dict><key>when</key><date>2026-12-01T00:00:00Z</date>"
                 "<key>blob</key><data>aGk=</data></dict></dict>")
        << true
        << Json(R"({"locked": ["ip"], "more": {"when": "2026-12-01T00:00:00Z", "blob": "aGk="}})");
    // Character references in text are decoded, and a key given twice keeps its later value, so
    // only "d" remains.
    QTest::newRow("escaped text and a later key again")
        << Plist("<dict><key>user</key><string>a &amp; b &lt;c&gt;</string>"
                 "<key>user</key><string>d</string></dict>")
        << true << Json(R"({"user": "d"})");
    QTest::newRow("empty dict") << Plist("<dict/>") << true << Json("{}");
    // The XML declaration and doctype are optional: a bare plist element is accepted.
    QTest::newRow("without the doctype")
        << QByteArray("<plist><dict><key>ip</key><string>x</string></dict></plist>") << true
        << Json(R"({"ip": "x"})");

    // Failing rows need a value for the column, but parse() reads it only when the row expects
    // success.
    const ConfigValue none;
    // The binary property-list form is refused; only the XML form is read.
    QTest::newRow("binary property list")
        << QByteArray("bplist00\xd1\x01\x02", 11) << false << none;
    QTest::newRow("not XML") << QByteArray("{\"ip\": \"x\"}") << false << none;
    // The top value must be a dict; an array at the top is refused, like no value or two values
    // below.
    QTest::newRow("top value is an array")
        << Plist("<array><string>x</string></array>") << false << none;
    QTest::newRow("no value") << Plist("") << false << none;
    QTest::newRow("two top values") << Plist("<dict/><dict/>") << false << none;
    // An element outside the property-list vocabulary makes the whole file fail, not just that
    // entry.
    QTest::newRow("unknown element")
        << Plist("<dict><key>ip</key><script>x</script></dict>") << false << none;
    // A dict must hold key and value in pairs: a trailing key, or a value with no key before it,
    // is refused.
    QTest::newRow("key without value") << Plist("<dict><key>ip</key></dict>") << false << none;
    QTest::newRow("value without key") << Plist("<dict><string>x</string></dict>") << false << none;
    // The integer text must be a whole number in full; "80x" is not cut down to 80.
    QTest::newRow("integer that is not one")
        << Plist("<dict><key>puerto</key><integer>80x</integer></dict>") << false << none;
    // A real must be finite, since JSON has no form for infinity.
    QTest::newRow("real that is not finite")
        << Plist("<dict><key>r</key><real>inf</real></dict>") << false << none;
    QTest::newRow("unclosed element")
        << QByteArray("<plist><dict><key>ip</key><string>x</string>") << false << none;
    // A hundred nested arrays exceed the reader's depth limit, so the file is refused rather than
    // walked.
    QTest::newRow("nested 100 deep")
        << Plist("<dict><key>a</key>" + QByteArray("<array>").repeated(100) +
                 QByteArray("</array>").repeated(100) + "</dict>")
        << false << none;
    // One array of kMaxElements + 1 booleans, so the count of values exceeds the limit even before
    // the surrounding dict and array are counted.
    QByteArray many = "<dict><key>a</key><array>";
    for (int i = 0; i < ManagedPreferences::kMaxElements + 1; ++i)
        many += "<true/>";
    QTest::newRow("more values than allowed") << Plist(many + "</array></dict>") << false << none;
    // Each entity repeats the one before ten times: a is 10 characters, b 100, c 1,000, d 10,000,
    // e 100,000, so the five &e; in the string would stand for 500,000 characters; the reader
    // refuses the file instead of expanding it.
    QTest::newRow("entities that expand without end")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">"
                      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
                      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
                      "<plist><dict><key>ip</key><string>&e;&e;&e;&e;&e;</string></dict></plist>")
        << false << none;
    // An entity declared with SYSTEM is left unresolved: the file still reads, and the string it
    // stood in holds empty text.
    QTest::newRow("an external entity is not fetched")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM "
                      "\"file:///etc/passwd\">]><plist><dict><key>ip</key><string>&x;</string>"
                      "</dict></plist>")
        << true << Json(R"({"ip": ""})");
}

void TestManagedPreferences::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, read);
    QFETCH(ConfigValue, data);
    const Result<ConfigValue> result = ManagedPreferences::Parse(bytes);
    // Success and an empty error text must agree, so a failing row has to carry a reason.
    QCOMPARE(result.has_value(), read);
    QCOMPARE(result.error().text.isEmpty(), read);
    // Dumped text is compared, so a row's expected members must match the reader's output in order
    // as well as content.
    if (read)
        QCOMPARE(QByteArray::fromStdString(result->dump()), QByteArray::fromStdString(data.dump()));
}

void TestManagedPreferences::readRefusesWhatIsNoFile()
{
    const auto stateOf = [](const QString &path) {
        return SettingsFile::StateOf(ManagedPreferences::Read(path));
    };
    // An empty path and a path with nothing at it both count as Missing, not as an error.
    QCOMPARE(stateOf(QString()), SettingsFile::State::Missing);
    QCOMPARE(stateOf(m_home->filePath("none.plist")), SettingsFile::State::Missing);
    // A folder, and a file above the size limit.
    QCOMPARE(stateOf(m_home->path()), SettingsFile::State::Unreadable);
    // The padding alone is kMaxSize bytes, so with the plist wrapper the file is over the limit,
    // and the reason text names the size check.
    const QString big = m_home->filePath("big.plist");
    QVERIFY(TryWriteFile(big, Plist("<dict><key>pad</key><string>" +
                                    QByteArray(ManagedPreferences::kMaxSize, 'x') +
                                    "</string></dict>")));
    const Result<std::optional<ConfigValue>> result = ManagedPreferences::Read(big);
    QCOMPARE(SettingsFile::StateOf(result), SettingsFile::State::Unreadable);
    QVERIFY(result.error().text.contains(QLatin1String("larger than")));
}

void TestManagedPreferences::overlay_data()
{
    // Columns: the site's settings before, the profile's value, and the site's settings expected
    // after Overlay changes them in place.
    QTest::addColumn<ConfigValue>("site");
    QTest::addColumn<ConfigValue>("managed");
    QTest::addColumn<ConfigValue>("result");
    // The profile's value replaces the site's, and each key the profile sets is added to the
    // site's locked list after the entries already there.
    QTest::newRow("profile over the site file, its keys locked")
        << Json(R"({"ip": "site.example", "puerto": "81", "locked": ["puerto"]})")
        << Json(R"({"ip": "managed.example"})")
        << Json(R"({"ip": "managed.example", "puerto": "81", "locked": ["puerto", "ip"]})");
    QTest::newRow("no site file") << Json("{}") << Json(R"({"ip": "m"})")
                                  << Json(R"({"ip": "m", "locked": ["ip"]})");
    // The profile's own locked entries join the site's list: "ip" is already there and not added
    // twice, "puerto" is appended, the non-text 7 is dropped and "locked" does not lock itself,
    // giving ["ip", "puerto"].
    QTest::newRow("the profile's own locked list adds to the site's")
        << Json(R"({"puerto": "81", "locked": ["ip"]})")
        << Json(R"({"locked": ["puerto", "ip", 7]})")
        << Json(R"({"puerto": "81", "locked": ["ip", "puerto"]})");
    // A site locked value that is not an array is replaced by a fresh list, which keeps "locked"
    // in its old place ahead of "ip".
    QTest::newRow("a site locked list that is no list is replaced")
        << Json(R"({"locked": "ip"})") << Json(R"({"ip": "m"})")
        << Json(R"({"locked": ["ip"], "ip": "m"})");
    QTest::newRow("empty profile changes nothing")
        << Json(R"({"ip": "s"})") << Json("{}") << Json(R"({"ip": "s"})");
    // A null ConfigValue for the profile, as when no profile was read, leaves the site unchanged
    // just as an empty dict does.
    QTest::newRow("no profile changes nothing")
        << Json(R"({"ip": "s"})") << ConfigValue() << Json(R"({"ip": "s"})");
}

void TestManagedPreferences::overlay()
{
    QFETCH(ConfigValue, site);
    QFETCH(ConfigValue, managed);
    QFETCH(ConfigValue, result);
    ManagedPreferences::Overlay(site, managed);
    QCOMPARE(QByteArray::fromStdString(site.dump()), QByteArray::fromStdString(result.dump()));
}

void TestManagedPreferences::profileLocksItsKeys()
{
    // The site file gives ip and puerto, the user has changed both, the profile sets ip.
    QVERIFY(TryWriteFile(siteFile(), R"({"ip": "site.example", "puerto": "81"})"));
    const QString profile = m_home->filePath("com.kestrova.print.plist");
    QVERIFY(
        TryWriteFile(profile, Plist("<dict><key>ip</key><string>managed.example</string></dict>")));
    {
        // The user's own file gets values for both keys before any profile is attached; the block
        // ends this object before the next one loads.
        KS_Config user;
        QVERIFY(user.Load());
        user["ip"] = "user.example";
        user["puerto"] = "82";
        QVERIFY(user.Save());
    }

    KS_Config config;
    // The profile path is set before Load, which reads it and records how that went in
    // ManagedFileState.
    config.ManagedFile = profile;
    QVERIFY(config.Load());
    QCOMPARE(config.ManagedFileState, SettingsFile::State::Read);
    QCOMPARE(config.Text(QStringLiteral("ip")), QStringLiteral("managed.example"));
    QVERIFY(config.IsLocked(QStringLiteral("ip")));
    // Values from the profile report the Site origin, the same as values from the site file.
    QCOMPARE(config.OriginOf(QStringLiteral("ip")), KS_Config::Origin::Site);
    // A key the profile does not set stays the user's.
    QCOMPARE(config.Text(QStringLiteral("puerto")), QStringLiteral("82"));
    QVERIFY(!config.IsLocked(QStringLiteral("puerto")));
    // The user's own file keeps the user's value: the profile is not copied into it.
    config["puerto"] = "83";
    QVERIFY(config.Save());
    // This object sets no ManagedFile, so it sees only the site and user files, and its "ip" shows
    // that Save left the user's own value in place.
    KS_Config again;
    QVERIFY(again.Load());
    QCOMPARE(again.Text(QStringLiteral("ip")), QStringLiteral("user.example"));
}

void TestManagedPreferences::unreadableProfileChangesNothing()
{
    QVERIFY(TryWriteFile(siteFile(), R"({"ip": "site.example"})"));
    const QString profile = m_home->filePath("broken.plist");
    // A binary property-list header, which the reader refuses; Load still succeeds on the site
    // file, and nothing gets locked.
    QVERIFY(TryWriteFile(profile, "bplist00"));
    KS_Config config;
    config.ManagedFile = profile;
    QVERIFY(config.Load());
    QCOMPARE(config.ManagedFileState, SettingsFile::State::Unreadable);
    QCOMPARE(config.Text(QStringLiteral("ip")), QStringLiteral("site.example"));
    QVERIFY(!config.IsLocked(QStringLiteral("ip")));
}

void TestManagedPreferences::exampleProfileInDocs()
{
    // The profile an administrator starts from: macOS writes its inner payload's keys to the
    // managed-preferences file; those reach the client locked.
    Result<std::optional<ConfigValue>> read = ManagedPreferences::Read(
        QStringLiteral(KESTROVA_SOURCE_DIR "/docs/kestrova-site-settings.mobileconfig"));
    QCOMPARE(SettingsFile::StateOf(read), SettingsFile::State::Read);
    const ConfigValue profile = SettingsFile::ObjectOf(std::move(read));
    // The profile file is an outer dict whose PayloadContent array must hold exactly one payload
    // dict.
    const ConfigValue &payloads = profile["PayloadContent"];
    QVERIFY(payloads.is_array() && payloads.size() == 1);
    QCOMPARE(QByteArray::fromStdString(payloads[0]["PayloadType"].get<std::string>()),
             QByteArray("com.kestrova.print"));
    ConfigValue site = ConfigValue::object();
    // Overlaying that payload onto an empty site shows how its keys lie over the site's settings.
    ManagedPreferences::Overlay(site, payloads[0]);
    QCOMPARE(QByteArray::fromStdString(site["ip"].get<std::string>()),
             QByteArray("https://print.example.org"));
    // Each of these keys must appear in the locked list the overlay produces.
    for (const char *key : {"ip", "puerto", "ca_file"}) {
        QVERIFY2(std::find(site["locked"].begin(), site["locked"].end(), key) !=
                     site["locked"].end(),
                 key);
    }
}

QTEST_GUILESS_MAIN(TestManagedPreferences)
#include "tst_managed_preferences.moc"
