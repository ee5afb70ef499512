// kestrova-settings: its command line (in-process) and the tool as a real process, writing the
// user's file and, as root, the site file (the test build's site folder is in the build tree),
// and --check against ferulo-dev-server.

#include "ConnectionCheckOutput.h"
#include "DevServer.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KeyPair.h"
#include "MiniHttpServer.h"
#include "SettingsTool.h"
#include "SiteSettingsFolder.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "Utiles.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// Registers std::optional<QString> with Qt's meta-type system so that parse_data can use it as a
// QTest column type and parse can QFETCH it. In the "ip" column it tells an absent --ip (no value)
// apart from an empty one ("").
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

using TestFiles::ReadAll;
using TestFiles::WriteFile;

// Limit in milliseconds for each run of the tool as a process. check also uses it as the wait
// limit for the dev server's log line.
constexpr int kProcessTimeoutMs = 60000;

using TestProcess::Run;

} // namespace

// Each X_data slot builds the rows that its slot X runs. init runs before every row and removes
// the user folder, the site folder and the in-process config, so each row starts with no settings.
// The tool's rows run it as a child process through Tool. The parsing, release-page and
// connection-check rows call the tool's code in-process. Utiles::Config is the client's own
// reading of the same files, used to check what the tool wrote.
class TestSettingsTool : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before every row. It makes the temporary data folder and points XDG_DATA_HOME at
    // it before Utiles::Initialize, so the in-process config and every spawned tool resolve the
    // user file in the same place.
    void initTestCase();
    // Runs before each row of every test, so no row sees a file or a loaded value that an earlier
    // row left.
    void init();

    void parse_data();
    void parse();
    void helpAndVersion_data();
    void helpAndVersion();
    void userFile_data();
    void userFile();
    void leavesUnreadableFile_data();
    void leavesUnreadableFile();
    void siteFile_data();
    void siteFile();
    // Needs no _data rows: it checks a single case, and when the test itself runs as root it runs
    // the tool under another user id.
    void siteNeedsRoot();
    void portOption_data();
    void portOption();
    void hostilePortIsNotSaved();
    // Needs a site file and a user file but no root, because --check only reads them.
    void checkNeverReachesAnotherHost();
    void lockAndUnlock_data();
    void lockAndUnlock();
    void showSaysBrokenFiles_data();
    void showSaysBrokenFiles();
    void lookingCreatesNothing_data();
    void lookingCreatesNothing();
    void passwordSaysWhereItWent_data();
    void passwordSaysWhereItWent();
    void overSiteFile_data();
    void overSiteFile();
    void showsSpoolDays_data();
    void showsSpoolDays();
    void check_data();
    void check();
    // Calls the connection check in-process rather than the tool, so it can set a limit far
    // shorter than the tool's own.
    void checkGivesUpOnASilentServer();
    void releasePage_data();
    void releasePage();
    void checkAgainstHostileServers_data();
    void checkAgainstHostileServers();
    void checkOverHttps_data();
    void checkOverHttps();

private:
    // Runs the tool (the test build unless given) with the test's data folder.
    Run Tool(const QStringList &arguments, const QByteArray &input = {},
             const QString &program = QStringLiteral(KESTROVA_SETTINGS_TEST_PATH),
             const QStringList &prefix = {});
    // The same path the tool uses for the user file, because both read XDG_DATA_HOME as the
    // temporary folder.
    QString UserFile() const
    {
        return m_data->filePath(QStringLiteral("KestrovaOptions/KestrovaOptions.pref"));
    }
    // Lies under SiteSettingsFolder, which initTestCase has checked is a folder whose path
    // contains "site-settings".
    QString SiteFile() const
    {
        return QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref"));
    }

    // Lives for the whole test case; as a QTemporaryDir it is removed along with the test object.
    std::unique_ptr<QTemporaryDir> m_data;
};

void TestSettingsTool::initTestCase()
{
    // The test's own view of the same files, to check what the tool wrote.
    m_data = std::make_unique<QTemporaryDir>();
    QVERIFY(m_data->isValid());
    // Others may enter and read the folder. This lets the tool find its data folder when
    // siteNeedsRoot runs it under user id 65534.
    QVERIFY(QFile::setPermissions(
        m_data->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ExeOther | QFileDevice::ReadOther));
    // Set before Utiles::Initialize so the in-process config picks up the temporary folder.
    // Children inherit it through the system environment that Tool copies.
    qputenv("XDG_DATA_HOME", m_data->path().toUtf8());
    Utiles::Initialize();
    // Stops the whole case, before init deletes anything, unless the site folder path contains
    // "site-settings".
    QVERIFY(SiteSettingsFolder().contains(QLatin1String("site-settings")));
}

void TestSettingsTool::init()
{
    // Removes the folder, not only the file. lookingCreatesNothing and helpAndVersion check that
    // the folder itself does not exist.
    QDir(m_data->filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    // Takes away any file or link sitting at the folder's path. A real folder is left for the next
    // line to remove.
    QFile::remove(SiteSettingsFolder());
    QDir(SiteSettingsFolder()).removeRecursively();
    // Empties the values the in-process config loaded for an earlier row. Without this, a row that
    // never calls Load could compare against stale data.
    Utiles::Config->ConfigData = ConfigValue::object();
}

// Builds the child's environment from the test's own and starts the program with the given
// standard input. Every run has the same 60 s limit.
Run TestSettingsTool::Tool(const QStringList &arguments, const QByteArray &input,
                           const QString &program, const QStringList &prefix)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Makes sure the child reads the temporary folder that UserFile and SiteFile point into.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_data->path());
    if (prefix.isEmpty())
        return TestProcess::RunProgram(program, arguments, environment, input, kProcessTimeoutMs);
    // For example, prefix {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} starts
    // setpriv with its three options, then the tool's path, then the tool's own arguments.
    return TestProcess::RunProgram(prefix.first(), prefix.mid(1) + QStringList{program} + arguments,
                                   environment, input, kProcessTimeoutMs);
}

void TestSettingsTool::parse_data()
{
    // "valid" is whether Parse succeeds. "ip" and "site" are compared only for rows that parse.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<std::optional<QString>>("ip");
    QTest::addColumn<bool>("site");

    // Marks rows with no --ip, and rows that fail, where ip is never compared.
    const std::optional<QString> none;
    QTest::newRow("values") << QStringList{"--ip", "10.0.0.5", "--puerto", "81"} << true
                            << std::optional<QString>("10.0.0.5") << false;
    QTest::newRow("value after an equals sign")
        << QStringList{"--ip=print.example", "--site"} << true
        << std::optional<QString>("print.example") << true;
    // An empty value is still a value: ip becomes "" rather than absent, as "nothing given" shows.
    QTest::newRow("an empty value")
        << QStringList{"--ip", ""} << true << std::optional<QString>("") << false;
    QTest::newRow("nothing given") << QStringList{} << true << none << false;
    QTest::newRow("option without its value") << QStringList{"--user"} << false << none << false;
    // A password given as an argument is refused; the userFile rows pass it on standard input with
    // --password-stdin.
    QTest::newRow("password on the command line")
        << QStringList{"--password", "clear"} << false << none << false;
    // After --ip x, the extra "y" is not an option's value, so the whole line is refused.
    QTest::newRow("a stray argument") << QStringList{"--ip", "x", "y"} << false << none << false;
    QTest::newRow("check") << QStringList{"--check"} << true << none << false;
    // These rows show that --check cannot be combined with a value to save or with --site.
    QTest::newRow("check with a value to save")
        << QStringList{"--check", "--ip", "x"} << false << none << false;
    QTest::newRow("check of the site file")
        << QStringList{"--check", "--site"} << false << none << false;
}

void TestSettingsTool::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, valid);
    QFETCH(std::optional<QString>, ip);
    QFETCH(bool, site);

    // Parse expects the whole argument vector, so the program name is put first as argv[0].
    const auto options =
        SettingsTool::Parse(QStringList{QStringLiteral("kestrova-settings")} + arguments);
    QCOMPARE(options.has_value(), valid);
    // Ties the error text to the outcome: the text is empty exactly when parsing succeeded.
    QCOMPARE(options.error().text.isEmpty(), valid);
    if (options) {
        QCOMPARE(options->ip, ip);
        QCOMPARE(options->site, site);
    }
}

void TestSettingsTool::helpAndVersion_data()
{
    // Runs the installed program. "out" must begin standard output, and "err" must appear
    // somewhere in standard error.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // the start of standard output
    QTest::addColumn<QString>("err"); // a part of standard error

    // The version line is compared exactly, newline included, against the KESTROVA_VERSION the
    // test is built with.
    QTest::newRow("--version") << QStringList{"--version"} << 0
                               << QStringLiteral("kestrova-settings " KESTROVA_VERSION "\n") << "";
    QTest::newRow("-v") << QStringList{"-v"} << 0
                        << QStringLiteral("kestrova-settings " KESTROVA_VERSION "\n") << "";
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: kestrova-settings"
                            << "";
    // Help wins over values given with it: the run exits 0, and helpAndVersion checks that no user
    // folder appeared.
    QTest::newRow("-h with values: nothing saved")
        << QStringList{"-h", "--ip", "10.0.0.5"} << 0 << "Usage: kestrova-settings"
        << "";
    QTest::newRow("--help-all") << QStringList{"--help-all"} << 0 << "Usage: kestrova-settings"
                                << "";
    QTest::newRow("--version with --site: nothing saved")
        << QStringList{"--site", "--ip", "x", "--version"} << 0
        << QStringLiteral("kestrova-settings " KESTROVA_VERSION "\n") << "";
    // Exit code 1 marks a refused command line.
    QTest::newRow("unknown option") << QStringList{"--colour"} << 1 << ""
                                    << "Unknown option 'colour'";
    // Exit code 2 marks a command line with nothing to do. --site alone, in the next row, counts
    // as nothing to do.
    QTest::newRow("no option: the usage, nothing saved") << QStringList{} << 2 << ""
                                                         << "Usage: kestrova-settings";
    QTest::newRow("only --site: the usage, nothing saved") << QStringList{"--site"} << 2 << ""
                                                           << "Usage: kestrova-settings";
    QTest::newRow("--unset of a key the client does not know")
        << QStringList{"--unset", "colour"} << 1 << ""
        << "unknown key \"colour\"";
    // The message says that --show only reads, so a value given with it is refused rather than
    // ignored.
    QTest::newRow("--show with a value to save") << QStringList{"--show", "--ip", "x"} << 1 << ""
                                                 << "--show changes nothing";
}

void TestSettingsTool::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // The installed program, with the desk's own site folder: none of this touches a file.
    const Run run = Tool(arguments, {}, QStringLiteral(KESTROVA_SETTINGS_PATH));
    QCOMPARE(run.exitCode, exitCode);
    // An empty "out" skips the standard output check.
    QVERIFY2(out.isEmpty() || QString::fromUtf8(run.out).startsWith(out), run.out.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(err), run.err.constData());
    // The help text must name --site.
    if (arguments.contains(QStringLiteral("--help")))
        QVERIFY(run.out.contains("--site"));
    // None of these rows may create the user folder: help and version save nothing, and refused
    // lines save nothing.
    QVERIFY(!QFileInfo::exists(m_data->filePath(QStringLiteral("KestrovaOptions"))));
}

void TestSettingsTool::userFile_data()
{
    // "input" is the standard input given to the tool. The last three columns are the user file's
    // values after the row's run.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("all values, password from standard input")
        << QStringList{"--ip", "10.0.0.5", "--puerto", "8080", "--user", "ana", "--password-stdin"}
        << QByteArray("cl'a\"ve\\\n") << 0 << "10.0.0.5"
        << "ana"
        << "cl'a\"ve\\";
    // A run that gives only --ip keeps the user and the password from the earlier run.
    QTest::newRow("only the address: the rest is kept")
        << QStringList{"--ip", "print.example"} << QByteArray() << 0 << "print.example"
        << "luis"
        << "antigua";
    QTest::newRow("unknown option: nothing saved")
        << QStringList{"--ip", "x", "--password", "clear"} << QByteArray() << 1 << "10.9.9.9"
        << "luis"
        << "antigua";
    QTest::newRow("option without its value")
        << QStringList{"--user"} << QByteArray() << 1 << "10.9.9.9"
        << "luis"
        << "antigua";
    // The 200 bytes on standard input are refused as too long, which also discards --ip x.
    QTest::newRow("password too long: nothing saved")
        << QStringList{"--ip", "x", "--password-stdin"} << QByteArray(200, 'p') << 1 << "10.9.9.9"
        << "luis"
        << "antigua";
}

void TestSettingsTool::userFile()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(QString, ip);
    QFETCH(QString, user);
    QFETCH(QString, password);

    // What an earlier run left.
    QCOMPARE(Tool({"--ip", "10.9.9.9", "--user", "luis", "--password-stdin"}, "antigua\n").exitCode,
             0);
    QCOMPARE(Tool(arguments, input).exitCode, exitCode);

    // Reads the files as the client does. value_or makes a missing password, or one that cannot be
    // decrypted, compare as "".
    QVERIFY(Utiles::Config->Load());
    QCOMPARE(Utiles::Config->Text(QStringLiteral("ip")), ip);
    QCOMPARE(Utiles::Config->Text(QStringLiteral("user")), user);
    QCOMPARE(Utiles::Common->Desencripta(Utiles::Config->Get(QStringLiteral("password")))
                 .value_or(QString()),
             password);
    // Writing the user file never creates a site file.
    QVERIFY(!QFileInfo::exists(SiteFile()));
}

void TestSettingsTool::leavesUnreadableFile_data()
{
    // With kind "file", the content goes at the settings path. With "link", the content goes into
    // a file elsewhere and the settings path becomes a symbolic link to it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content"); // of the file, or of the file the link names
    QTest::addColumn<bool>("site");

    // The prefix is 27 bytes and the closing quote and brace add 2, so the file is 1048576 + 29 =
    // 1048605 bytes, just over 1 MiB.
    QByteArray large = R"({"ip": "10.9.9.9", "pad": ")";
    large += QByteArray(1024 * 1024, 'x') + "\"}";
    for (const bool site : {false, true}) {
        const QString which = site ? QStringLiteral("site file ") : QStringLiteral("user file ");
        QTest::newRow(qPrintable(which + "not json"))
            << "file" << QByteArray("ip=10.0.0.5\nuser=luis\n") << site;
        QTest::newRow(qPrintable(which + "truncated json"))
            << "file" << QByteArray(R"({"ip": "10.9.9.9", "user": "lu)") << site;
        // The byte 0xFF never occurs in valid UTF-8, so the file holds a JSON shape whose text is
        // not valid UTF-8.
        QTest::newRow(qPrintable(which + "invalid utf-8"))
            << "file" << QByteArray("{\"ip\": \"10.9.9.9\", \"user\": \"\xff\"}") << site;
        QTest::newRow(qPrintable(which + "larger than 1 MiB")) << "file" << large << site;
        QTest::newRow(qPrintable(which + "link to a file we must not touch"))
            << "link" << QByteArray(R"({"ip": "10.9.9.9"})") << site;
    }
}

void TestSettingsTool::leavesUnreadableFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, site);

    const QString path = site ? SiteFile() : UserFile();
    // A folder outside both settings folders, removed at the end of the row, holds the link's
    // target.
    QTemporaryDir elsewhere;
    const QString target = kind == "link" ? elsewhere.filePath(QStringLiteral("other")) : path;
    WriteFile(target, content);
    if (kind == "link") {
        // The settings folder must exist before a link can be created inside it.
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::link(target, path));
    }

    // The values the file may still hold (to be mended by hand) are not replaced by the one
    // given here.
    QStringList arguments{"--ip", "10.0.0.5"};
    if (site)
        arguments << "--site";
    // Both the user rows and the site rows give --ip 10.0.0.5.
    const Run run = Tool(arguments);
    // The file is refused before anything is written, with the same exit code and message for the
    // user file and the site file.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("nothing saved"), run.err.constData());
    // The file, or the link's target, must be unchanged byte for byte.
    QCOMPARE(ReadAll(target), content);
    if (kind == "link")
        QCOMPARE(QFileInfo(path).symLinkTarget(), target);
}

void TestSettingsTool::siteFile_data()
{
    // Columns after "input" are what the client reads from the site file after the run.
    QTest::addColumn<QByteArray>("before"); // the site file, empty: none
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("all values into a new site file")
        << QByteArray() << QStringList{"--ip", "print.example", "--user", "ana", "--password-stdin"}
        << QByteArray("del sitio\n") << "print.example"
        << "ana"
        << "del sitio";
    // The site file has no password and no user file exists, so the password read back is "". The
    // unknown member "extra" must survive the rewrite.
    QTest::newRow("only the address: the rest of the site file is kept")
        << QByteArray(R"({"ip": "old.example", "user": "luis", "extra": [1]})")
        << QStringList{"--ip", "print.example"} << QByteArray() << "print.example"
        << "luis"
        << "";
}

void TestSettingsTool::siteFile()
{
    QFETCH(QByteArray, before);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, ip);
    QFETCH(QString, user);
    QFETCH(QString, password);

    // Only root may write the site file, so these rows are skipped unless the test runs as root.
    if (::geteuid() != 0)
        QSKIP("writing the site file needs root");
    if (!before.isEmpty())
        WriteFile(SiteFile(), before);
    // --path makes the tool print the file's path first. The password line follows only when a
    // password was given.
    const Run run = Tool(QStringList{"--site", "--path"} + arguments, input);
    QCOMPARE(run.exitCode, 0);
    // The path, and where a given password went.
    QCOMPARE(run.out, SiteFile().toUtf8() + "\n" +
                          (arguments.contains("--password-stdin")
                               ? "password stored encrypted in " + SiteFile().toUtf8() + "\n"
                               : QByteArray()));

    // Every user reads it; only root writes it. The user's own file is not touched.
    QCOMPARE(QFileInfo(SiteFile()).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    // A site folder the tool created must let every user enter it, or the readable file inside
    // could not be reached.
    if (before.isEmpty())
        QVERIFY(QFileInfo(SiteSettingsFolder()).permissions().testFlag(QFileDevice::ExeOther));
    QVERIFY(!QFileInfo::exists(UserFile()));

    // What a client reads from it.
    QVERIFY(Utiles::Config->Load());
    QCOMPARE(Utiles::Config->Text(QStringLiteral("ip")), ip);
    QCOMPARE(Utiles::Config->Text(QStringLiteral("user")), user);
    QCOMPARE(Utiles::Common->Desencripta(Utiles::Config->Get(QStringLiteral("password")))
                 .value_or(QString()),
             password);
    if (!before.isEmpty())
        QCOMPARE(Utiles::Config->SiteValue(QStringLiteral("extra")), ConfigValue::parse("[1]"));
}

void TestSettingsTool::overSiteFile_data()
{
    // "userAfter" is the user file after the run, compared as compact JSON. The "show" lines must
    // each appear in a later --show output.
    QTest::addColumn<QByteArray>("user"); // the user's file before; empty: none
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("userAfter"); // compact; empty: no file
    QTest::addColumn<QStringList>("show");     // lines --show prints afterwards

    // %1 in the expected lines is later filled with the path of the file the line names.
    // site.chopped(1) + ", locked)" turns "(site file %1)" into "(site file %1, locked)".
    const QString site = QStringLiteral("(site file %1)");
    const QString user = QStringLiteral("(user file %1)");
    // Empty --ip and --puerto are not written, so no refusal follows even though puerto is locked.
    // Only "user" reaches the user file. ca_file is locked but absent from the site file, so it
    // shows its default.
    QTest::newRow("empty values are not written: the site's show")
        << QByteArray() << QStringList{"--ip", "", "--puerto", "", "--user", "ana"} << 0
        << QByteArray(R"({"user":"ana"})")
        << QStringList{"ip: \"site.example\" " + site,
                       "puerto: \"81\" " + site.chopped(1) + ", locked)", "user: \"ana\" " + user,
                       "password: set " + site, "ca_file: \"\" (default, locked)"};
    // An empty value for a key the user file holds removes it, so the site's ip shows through.
    QTest::newRow("an empty value removes the user's own")
        << QByteArray(R"({"ip": "user.example", "user": "ana"})") << QStringList{"--ip", ""} << 0
        << QByteArray(R"({"user":"ana"})")
        << QStringList{"ip: \"site.example\" " + site, "user: \"ana\" " + user};
    // --unset removes only the named keys. "extra" stays, and "user", absent from both files,
    // falls back to its default "".
    QTest::newRow("--unset") << QByteArray(R"({"ip": "user.example", "user": "ana", "extra": 1})")
                             << QStringList{"--unset", "ip", "--unset", "user"} << 0
                             << QByteArray(R"({"extra":1})")
                             << QStringList{"ip: \"site.example\" " + site, "user: \"\" (default)"};
    // "puerto" is locked by the site file, so the whole run is refused and the user file keeps
    // "ana" rather than "luis".
    QTest::newRow("a locked key cannot be set: nothing saved")
        << QByteArray(R"({"user": "ana"})") << QStringList{"--user", "luis", "--puerto", "99"} << 1
        << QByteArray(R"({"user":"ana"})") << QStringList{"user: \"ana\" " + user};
    // The run succeeds and leaves the user's "puerto" in place. --show reports the site's 81 and
    // says that the user's 99 is ignored.
    QTest::newRow("a locked key held by the user's file is shown as ignored")
        << QByteArray(R"({"puerto": "99"})") << QStringList{"--unset", "ca_file"} << 0
        << QByteArray(R"({"puerto":"99"})")
        << QStringList{"puerto: \"81\" " + site.chopped(1) +
                       ", locked; the user file's value is ignored)"};
    QTest::newRow("--path alone changes nothing")
        << QByteArray(R"({"user": "ana"})") << QStringList{"--path"} << 0
        << QByteArray(R"({"user":"ana"})") << QStringList{"user: \"ana\" " + user};
    QTest::newRow("--show alone changes nothing")
        << QByteArray() << QStringList{"--show"} << 0 << QByteArray()
        << QStringList{"ip: \"site.example\" " + site};
}

void TestSettingsTool::overSiteFile()
{
    QFETCH(QByteArray, user);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, userAfter);
    QFETCH(QStringList, show);

    // A site file as root's kestrova-settings --site writes it, with a lock added by hand.
    const QString password =
        KS_Common::EncryptWithKey(QString::fromLatin1(KeyPair::PublicHex), QStringLiteral("s"))
            .value_or(QString());
    ConfigValue site = ConfigValue::parse(R"({"ip": "site.example", "puerto": "81"})");
    site["password"] = password.toStdString();
    // Locks two keys. "ca_file" has no value in the site file, so a locked key may still show its
    // default.
    site["locked"] = ConfigValue::parse(R"(["puerto", "ca_file"])");
    // dump(2) writes indented JSON, as the tool writes it.
    WriteFile(SiteFile(), QByteArray::fromStdString(site.dump(2)));
    if (!user.isEmpty())
        WriteFile(UserFile(), user);

    const Run run = Tool(arguments);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    if (userAfter.isEmpty()) {
        QVERIFY(!QFileInfo::exists(UserFile()));
    } else {
        // Parsing and dumping again removes whitespace, so {"user": "ana"} compares as
        // {"user":"ana"}.
        const ConfigValue after = ConfigValue::parse(ReadAll(UserFile()).toStdString());
        QCOMPARE(QByteArray::fromStdString(after.dump()), userAfter);
    }

    const Run shown = Tool({"--show"});
    QCOMPARE(shown.exitCode, 0);
    const QStringList lines = QString::fromUtf8(shown.out).split(u'\n', Qt::SkipEmptyParts);
    // The count shows that --show prints every key in SettingsKeys::kTable plus the spool_days
    // line, and nothing else when no file is broken.
    QCOMPARE(lines.size(), int(SettingsKeys::kTable.size()) + 1); // one per key, and spool_days
    for (QString line : show) {
        if (line.contains(QLatin1String("%1")))
            line = line.arg(line.contains(QLatin1String("site file")) ? SiteFile() : UserFile());
        QVERIFY2(lines.contains(line), qPrintable(line + " not in:\n" + shown.out));
    }
    // The password itself is never shown.
    QVERIFY(!shown.out.contains(password.left(20).toUtf8()));
}

// The backend's "spool_days": the value that applies and where it comes from; a value the
// backend refuses is named with the default that applies instead.
void TestSettingsTool::showsSpoolDays_data()
{
    QTest::addColumn<QByteArray>("site"); // empty: no site file
    QTest::addColumn<QString>("line");    // %1: the site file
    QTest::newRow("no site file") << QByteArray() << "spool_days: 14 (default)";
    QTest::newRow("not in the site file")
        << QByteArray(R"({"ip": "site.example"})") << "spool_days: 14 (default)";
    // A value from the site file is shown with the file's path.
    QTest::newRow("a number") << QByteArray(R"({"spool_days": 30})")
                              << "spool_days: 30 (site file %1)";
    // Digits given as a JSON string are accepted as well as a JSON number.
    QTest::newRow("digits as text")
        << QByteArray(R"({"spool_days": "7"})") << "spool_days: 7 (site file %1)";
    // 0 is outside 1 to 36500, so --show names the refused value and the default 14 that applies
    // instead.
    QTest::newRow("zero") << QByteArray(R"({"spool_days": 0})")
                          << "spool_days: 14 (default; site file %1: \"spool_days\" is 0, not a "
                             "whole number of days from 1 to 36500; 14 days apply)";
    // Digits followed by a blank are refused like any other value that is not a whole number.
    QTest::newRow("a blank after the digits")
        << QByteArray(R"({"spool_days": "2 "})")
        << "spool_days: 14 (default; site file %1: \"spool_days\" is \"2 \", not a whole number "
           "of days from 1 to 36500; 14 days apply)";
}

void TestSettingsTool::showsSpoolDays()
{
    QFETCH(QByteArray, site);
    QFETCH(QString, line);
    if (!site.isEmpty())
        WriteFile(SiteFile(), site);
    const Run shown = Tool({"--show"});
    QCOMPARE(shown.exitCode, 0);
    const QStringList lines = QString::fromUtf8(shown.out).split(u'\n', Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    // spool_days is expected to be the last line of --show.
    QCOMPARE(lines.last(), line.contains(QLatin1String("%1")) ? line.arg(SiteFile()) : line);
}

void TestSettingsTool::siteNeedsRoot()
{
    // Run as nobody when the test runs as root.
    QStringList prefix;
    // As root, setpriv runs the tool as user and group 65534 with no supplementary groups. The
    // tool then sees a non-root user in both cases.
    if (::geteuid() == 0)
        prefix = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const Run run = Tool({"--site", "--ip", "print.example"}, {},
                         QStringLiteral(KESTROVA_SETTINGS_TEST_PATH), prefix);
    // The refusal comes from the tool's root check, so the row works without root and even when
    // the test runs as root.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("run it as root"), run.err.constData());
    // Nothing is written, not even the site folder's file.
    QVERIFY(!QFileInfo::exists(SiteFile()));
}

void TestSettingsTool::portOption_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("valid");

    // Includes "", which Parse accepts: an empty value is treated as "not written", as the
    // overSiteFile rows show.
    for (const char *port : {"1", "80", "8080", "65535", ""})
        QTest::newRow(qPrintable(QStringLiteral("port \"%1\"").arg(QLatin1String(port))))
            << QString::fromLatin1(port) << true;
    // A port is a number and nothing else: no text given as a port may name a host.
    for (const char *port :
         {"18080@127.0.0.2:18080", "80@evil", "80/evil", "80#x", "80?x", "80:81", " 80", "80 ", "0",
          "65536", "99999", "+80", "-80", "080", "0x50", "80.0", "\u0661\u0662"})
        QTest::newRow(
            qPrintable(QStringLiteral("hostile port \"%1\"").arg(QString::fromUtf8(port))))
            << QString::fromUtf8(port) << false;
}

void TestSettingsTool::portOption()
{
    QFETCH(QString, port);
    QFETCH(bool, valid);
    const auto options = SettingsTool::Parse({"kestrova-settings", "--puerto", port});
    QCOMPARE(options.has_value(), valid);
    if (!valid)
        QVERIFY2(options.error().text.startsWith(
                     QLatin1String("--puerto: a port is a number from 1 to 65535")),
                 qPrintable(options.error().text));
}

void TestSettingsTool::hostilePortIsNotSaved()
{
    // Saves a valid port first, so there is a file to compare against.
    QCOMPARE(Tool({"--ip", "10.9.9.9", "--puerto", "8080"}).exitCode, 0);
    const QByteArray before = ReadAll(UserFile());
    const Run run = Tool({"--puerto", "18080@127.0.0.2:18080"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("--puerto: a port is a number"), run.err.constData());
    // The refused run leaves the user file identical byte for byte.
    QCOMPARE(ReadAll(UserFile()), before);
}

// The site locks "ip"; the user's file holds a port that would name another host if it were
// pasted into the address. --check (the client's transport, as a process) reaches nobody.
void TestSettingsTool::checkNeverReachesAnotherHost()
{
    QTcpServer siteHost;
    QVERIFY(siteHost.listen(QHostAddress::LocalHost, 0));
    QTcpServer otherHost;
    QVERIFY(otherHost.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const QByteArray other = QByteArray::number(otherHost.serverPort());
    WriteFile(SiteFile(), R"({"ip": "127.0.0.1", "puerto": ")" +
                              QByteArray::number(siteHost.serverPort()) +
                              R"(", "locked": ["ip"]})");
    WriteFile(UserFile(), R"({"puerto": ")" + other + "@127.0.0.2:" + other + R"("})");

    const Run run = Tool({"--check"});
    QCOMPARE(run.exitCode, 1);
    // The tool refuses the port while checking the settings, so it never gets as far as a
    // connection line.
    QVERIFY2(run.out.startsWith("settings: failed: the port \"puerto\" is not usable"),
             run.out.constData());
    // With a wait of 0, this only looks for a connection already queued. The tool has exited, so
    // any attempt it made would already be there.
    QVERIFY(!otherHost.waitForNewConnection(0));
    QVERIFY(!siteHost.waitForNewConnection(0));
}

void TestSettingsTool::lockAndUnlock_data()
{
    // "locked" is the site file's member after the run, compared as compact JSON.
    QTest::addColumn<QByteArray>("before"); // the site file; empty: none
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("locked"); // "locked" afterwards, compact; empty: no member
    QTest::addColumn<QString>("err");       // a part of standard error

    // The start for most rows: "ca_file" is already locked, and "extra" must survive each rewrite.
    const QByteArray site = R"({"ip": "print.example", "locked": ["ca_file"], "extra": 1})";
    QTest::newRow("lock two keys")
        << site << QStringList{"--site", "--lock", "ip", "--lock", "puerto"} << 0
        << QByteArray(R"(["ca_file","ip","puerto"])") << "";
    QTest::newRow("lock into a new site file")
        << QByteArray() << QStringList{"--site", "--ip", "print.example", "--lock", "ip"} << 0
        << QByteArray(R"(["ip"])") << "";
    // Locking a key that is already locked does not add it again.
    QTest::newRow("a key locked twice is listed once")
        << site << QStringList{"--site", "--lock", "ca_file"} << 0 << QByteArray(R"(["ca_file"])")
        << "";
    // Unlocking the last key leaves an empty array rather than removing the member.
    QTest::newRow("unlock") << site << QStringList{"--site", "--unlock", "ca_file"} << 0
                            << QByteArray("[]") << "";
    QTest::newRow("unlock a key not locked") << site << QStringList{"--site", "--unlock", "ip"} << 0
                                             << QByteArray(R"(["ca_file"])") << "";
    // One refused --lock refuses the whole run, so "ip" is not locked either.
    QTest::newRow("the credentials cannot be locked: nothing saved")
        << site << QStringList{"--site", "--lock", "ip", "--lock", "user"} << 1
        << QByteArray(R"(["ca_file"])") << "\"user\" cannot be locked";
    QTest::newRow("the password cannot be locked")
        << site << QStringList{"--site", "--lock", "password"} << 1 << QByteArray(R"(["ca_file"])")
        << "\"password\" cannot be locked";
    QTest::newRow("unknown key") << site << QStringList{"--site", "--unlock", "colour"} << 1
                                 << QByteArray(R"(["ca_file"])") << "\"colour\" cannot be locked";
    // --lock and --unlock act only on the site file, so without --site they are refused.
    QTest::newRow("without --site: nothing saved")
        << site << QStringList{"--lock", "ip"} << 1 << QByteArray(R"(["ca_file"])")
        << "give --site too";
}

void TestSettingsTool::lockAndUnlock()
{
    QFETCH(QByteArray, before);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, locked);
    QFETCH(QString, err);

    if (::geteuid() != 0)
        QSKIP("writing the site file needs root");
    if (!before.isEmpty())
        WriteFile(SiteFile(), before);
    const Run run = Tool(arguments);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(err), run.err.constData());
    QVERIFY(!QFileInfo::exists(UserFile()));

    // at("locked") requires the member, which every row's expected value assumes.
    const ConfigValue after = ConfigValue::parse(ReadAll(SiteFile()).toStdString());
    QCOMPARE(QByteArray::fromStdString(after.at("locked").dump()), locked);
    if (!before.isEmpty())
        QCOMPARE(after.value("extra", 0), 1); // the rest of the file is kept

    // What the client makes of it.
    QVERIFY(Utiles::Config->Load());
    // For each of the three keys, IsLocked must agree with whether the expected array lists it.
    const ConfigValue lockedKeys = ConfigValue::parse(locked.toStdString());
    for (const char *key : {"ip", "puerto", "ca_file"}) {
        const bool listed =
            std::find(lockedKeys.begin(), lockedKeys.end(), ConfigValue(key)) != lockedKeys.end();
        QCOMPARE(Utiles::Config->IsLocked(QLatin1String(key)), listed);
    }
}

void TestSettingsTool::showSaysBrokenFiles_data()
{
    // "reason" is the text --show gives after "unreadable: ".
    QTest::addColumn<bool>("site");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");

    for (const bool site : {true, false}) {
        const QString which = site ? QStringLiteral("site file ") : QStringLiteral("user file ");
        QTest::newRow(qPrintable(which + "not JSON")) << site << QByteArray("ip=x") << "not JSON";
        QTest::newRow(qPrintable(which + "an array"))
            << site << QByteArray(R"(["ip"])") << "not a JSON object";
        // The JSON text is 23 bytes, and the length 24 keeps the NUL byte that follows it.
        QTest::newRow(qPrintable(which + "NUL after the object"))
            << site << QByteArray("{\"ip\": \"print.example\"}\0", 24) << "holds a NUL byte";
    }
}

void TestSettingsTool::showSaysBrokenFiles()
{
    QFETCH(bool, site);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);

    WriteFile(site ? SiteFile() : UserFile(), content);
    const Run run = Tool({"--show"});
    QCOMPARE(run.exitCode, 0);
    // The first line of output names the broken file. The run still exits 0.
    const QString first = QString::fromUtf8(run.out).section(QLatin1Char('\n'), 0, 0);
    QCOMPARE(first, QStringLiteral("%1 %2 unreadable: %3")
                        .arg(site ? QStringLiteral("site file") : QStringLiteral("user file"),
                             site ? SiteFile() : UserFile(), reason));
    // The values that follow are those the client uses: none from the broken file.
    QVERIFY2(run.out.contains("ip: \"\" (default)"), run.out.constData());

    // --check says it too, before its verdict.
    if (site) {
        // With a broken site file, --check prints the same reason first and exits 1.
        const Run check = Tool({"--check"});
        QCOMPARE(check.exitCode, 1);
        QVERIFY2(check.out.startsWith(
                     ("settings: site file " + SiteFile() + " unreadable: " + reason).toUtf8()),
                 check.out.constData());
    }
}

void TestSettingsTool::lookingCreatesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("--show") << QStringList{"--show"};
    QTest::newRow("--path") << QStringList{"--path"};
    QTest::newRow("--check") << QStringList{"--check"};
    QTest::newRow("--site --path") << QStringList{"--site", "--path"};
}

void TestSettingsTool::lookingCreatesNothing()
{
    QFETCH(QStringList, arguments);
    const Run run = Tool(arguments);
    // --check may fail here because no settings exist, so only the other rows must exit 0.
    QVERIFY2(run.exitCode == 0 || arguments.contains("--check"), run.err.constData());
    // Reading must not create the user folder or the site folder.
    QVERIFY(!QFileInfo::exists(m_data->filePath(QStringLiteral("KestrovaOptions"))));
    QVERIFY(!QFileInfo::exists(SiteSettingsFolder()));
}

void TestSettingsTool::passwordSaysWhereItWent_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    // The expected line is compared as a prefix, so "(" can end the first row's line.
    QTest::addColumn<QString>("line"); // the line that says it; %1 the user file, %2 the site's

    // The tests have no session bus, so no credential store takes it.
    QTest::newRow("a password of the user's own")
        << QStringList{"--user", "ana", "--password-stdin"} << QByteArray("propia\n")
        << "password stored encrypted in %1 (";
    // The site file holds the encrypted "s", so giving "s" again is not stored in the user file.
    QTest::newRow("the site's password, other values the site's too")
        << QStringList{"--ip", "site.example", "--password-stdin"} << QByteArray("s\n")
        << "password not stored in %1: it is the site file's (%2), which applies";
    QTest::newRow("only the site's password")
        << QStringList{"--password-stdin"} << QByteArray("s\n")
        << "password not stored in %1: it is the site file's (%2), which applies";
    // An empty line on standard input means an empty password: none is stored, and the site's
    // applies.
    QTest::newRow("an empty password")
        << QStringList{"--password-stdin"} << QByteArray("\n")
        << "password: none in %1 (an empty password was given); the site file's (%2) applies";
}

void TestSettingsTool::passwordSaysWhereItWent()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QString, line);

    // Every row has a site file with ip site.example and the password "s", encrypted as in
    // overSiteFile.
    ConfigValue site = ConfigValue::parse(R"({"ip": "site.example"})");
    site["password"] =
        KS_Common::EncryptWithKey(QString::fromLatin1(KeyPair::PublicHex), QStringLiteral("s"))
            .value_or(QString())
            .toStdString();
    WriteFile(SiteFile(), QByteArray::fromStdString(site.dump(2)));

    const Run run = Tool(arguments, input);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // arg fills %1 with the user file and %2 with the site file.
    QVERIFY2(QString::fromUtf8(run.out).startsWith(line.arg(UserFile(), SiteFile())),
             run.out.constData());
}

void TestSettingsTool::check_data()
{
    // "ip" holds the address written into the settings. %1 in the first expected line is later
    // replaced by the port.
    QTest::addColumn<QString>("server");   // "live", "fault 500", "closed port" or "none"
    QTest::addColumn<QString>("settings"); // "user", "site" or "none"
    QTest::addColumn<QString>("ip");       // %1 stands for the server's address
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");

    const QString settingsOk = QStringLiteral("settings: ok, server http://127.0.0.1:%1/");
    QTest::newRow("live server") << "live"
                                 << "user"
                                 << "127.0.0.1" << 0
                                 << QStringList{settingsOk, "connect: ok", "request: HTTP 200"};
    QTest::newRow("live server from the site settings")
        << "live"
        << "site"
        << "127.0.0.1" << 0 << QStringList{settingsOk, "connect: ok", "request: HTTP 200"};
    // The user information "ana:s3cr3t@" is not shown in the settings line, and check verifies
    // that "s3cr3t" appears in neither output.
    QTest::newRow("credentials in the address are not shown")
        << "live"
        << "user"
        << "ana:s3cr3t@127.0.0.1" << 0
        << QStringList{settingsOk, "connect: ok", "request: HTTP 200"};
    // The server answers 500, so the check gets as far as the request and then fails.
    QTest::newRow("server answering 500")
        << "fault 500"
        << "user"
        << "127.0.0.1" << 1
        << QStringList{settingsOk, "connect: ok",
                       "request: failed: HTTP 500, the server has a fault"};
    QTest::newRow("closed port") << "closed port"
                                 << "user"
                                 << "127.0.0.1" << 1
                                 << QStringList{settingsOk, "connect: failed: connection refused"};
    // No file and an empty list of lines: check then expects the single "no server address" line
    // instead.
    QTest::newRow("no settings") << "none"
                                 << "none"
                                 << "" << 1 << QStringList();
}

void TestSettingsTool::check()
{
    QFETCH(QString, server);
    QFETCH(QString, settings);
    QFETCH(QString, ip);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    // Stays empty for "closed port" and "none".
    std::unique_ptr<DevServer> ferulo;
    quint16 port = 0;
    if (server == QLatin1String("closed port")) {
        // The listener is destroyed at the end of this block, so the port it held is free and a
        // connection to it is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    } else if (server != QLatin1String("none")) {
        // The fault argument makes the dev server answer the index page with 500.
        ferulo = std::make_unique<DevServer>(server == QLatin1String("fault 500")
                                                 ? QStringList{"--fault", "index:html"}
                                                 : QStringList());
        QVERIFY2(ferulo->isRunning(), qPrintable(ferulo->errorText()));
        port = ferulo->port();
    }
    // ip is inserted into the JSON as it stands, and the port is written as a string, as the tool
    // writes it.
    const QByteArray file = QByteArray(R"({"ip": ")") + ip.toUtf8() + R"(", "puerto": ")" +
                            QByteArray::number(port) + R"(", "user": "ana"})";
    if (settings == QLatin1String("user"))
        WriteFile(UserFile(), file);
    else if (settings == QLatin1String("site"))
        WriteFile(SiteFile(), file);
    // Taken after the settings are written, so any change the check makes to either file would
    // show.
    const QByteArray userBefore = ReadAll(UserFile());
    const QByteArray siteBefore = ReadAll(SiteFile());

    const Run run = Tool({"--check"});
    QCOMPARE(run.exitCode, exitCode);
    QStringList out = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty()) {
        QCOMPARE(out.size(), 1);
        QVERIFY2(out.first().startsWith(QLatin1String("settings: failed: no server address")),
                 run.out.constData());
    } else {
        // Fills the port into the settings line before comparing all lines.
        lines.first() = lines.first().arg(port);
        QCOMPARE(out, lines);
    }
    QVERIFY(!run.out.contains("s3cr3t") && !run.err.contains("s3cr3t"));
    // It only reads: no file changed, no upload operation reached the server.
    QCOMPARE(ReadAll(UserFile()), userBefore);
    QCOMPARE(ReadAll(SiteFile()), siteBefore);
    if (ferulo) {
        // A check that reached the request step shows in the server's log as a page line.
        if (exitCode == 0 || server == QLatin1String("fault 500"))
            QVERIFY(ferulo->waitForLine(QRegularExpression("^page job=0 "), kProcessTimeoutMs));
        // No line in the server's log may start with "Upload".
        QCOMPARE(ferulo->countLines(QRegularExpression("^Upload")), 0);
    }
}

void TestSettingsTool::checkOverHttps_data()
{
    QTest::addColumn<TestCertificates::Kind>("certificate");
    // When true, the tool itself stores the CA file through --ca-file, as in the real set-up.
    QTest::addColumn<bool>("siteCa"); // the settings name the site's CA file
    QTest::addColumn<int>("exitCode");

    // Only the first row passes: a certificate from the test CA, with that CA named.
    QTest::newRow("certificate of the site's CA") << TestCertificates::Kind::Good << true << 0;
    QTest::newRow("without the site's CA: not trusted")
        << TestCertificates::Kind::Good << false << 1;
    QTest::newRow("self-signed") << TestCertificates::Kind::SelfSigned << true << 1;
    QTest::newRow("issued for another host") << TestCertificates::Kind::OtherHost << true << 1;
    QTest::newRow("host only in the common name, no subjectAltName")
        << TestCertificates::Kind::NoSubjectAltName << true << 1;
}

void TestSettingsTool::checkOverHttps()
{
    QFETCH(TestCertificates::Kind, certificate);
    QFETCH(bool, siteCa);
    QFETCH(int, exitCode);

    // The same trust as the client's uploads: the system's store plus "ca_file".
    TestCertificates certificates;
    QVERIFY2(certificates.errorText().isEmpty(), qPrintable(certificates.errorText()));
    // The server presents the certificate of the row's kind.
    DevServer ferulo(certificates.serverArguments(certificate));
    QVERIFY2(ferulo.isRunning(), qPrintable(ferulo.errorText()));
    // The scheme in ip selects HTTPS.
    WriteFile(UserFile(), R"({"ip": "https://127.0.0.1", "puerto": ")" +
                              QByteArray::number(ferulo.port()) + R"("})");
    // The site's CA goes into the settings as an administrator would put it there.
    if (siteCa)
        QCOMPARE(Tool({"--ca-file", certificates.caFile()}).exitCode, 0);

    const Run run = Tool({"--check"});
    QCOMPARE(run.exitCode, exitCode);
    const QStringList out = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Every row connects. A certificate that is not trusted fails on the third line, the request.
    QCOMPARE(out.size(), 3);
    QCOMPARE(out.at(0),
             QStringLiteral("settings: ok, server https://127.0.0.1:%1/").arg(ferulo.port()));
    QCOMPARE(out.at(1), QStringLiteral("connect: ok"));
    if (exitCode == 0)
        QCOMPARE(out.at(2), QStringLiteral("request: HTTP 200"));
    else
        QVERIFY2(out.at(2).startsWith(QLatin1String("request: failed: ")), run.out.constData());
}

void TestSettingsTool::checkGivesUpOnASilentServer()
{
    // The server takes the connection and never answers: the check ends at its limit (a
    // short one here, in-process; the tool's own is 10 s).
    DevServer ferulo({"--fault", "index:hang"});
    QVERIFY2(ferulo.isRunning(), qPrintable(ferulo.errorText()));
    WriteFile(UserFile(), QByteArray(R"({"ip": "127.0.0.1", "puerto": ")") +
                              QByteArray::number(ferulo.port()) + R"("})");
    // Runs the check in-process with a 500 ms limit, which the message shows as "0.5 s".
    const ConnectionCheckOutput::Checked check = ConnectionCheckOutput::Run(500);
    QCOMPARE(check.exitCode, 1);
    QCOMPARE(check.text, QByteArray("settings: ok, server http://127.0.0.1:") +
                             QByteArray::number(ferulo.port()) +
                             "/\nconnect: ok\nrequest: failed: no reply within 0.5 s\n");
}

void TestSettingsTool::releasePage_data()
{
    // IsReleasePage needs status 200 and a form whose id is formulario, holding elements with the
    // ids user and password.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("isReleasePage");

    const QByteArray page = R"(<form id="formulario" method="post">)"
                            R"(<input type="text" id="user" name="user">)"
                            R"(<input type="password" id="password" name="password"></form>)";
    QTest::newRow("release page") << 200 << page << true;
    // Single quotes, no quotes, capital ID and blanks around = are all accepted.
    QTest::newRow("ids in single quotes and without quotes")
        << 200 << QByteArray("<form id='formulario'><input id=user><input ID = password/></form>")
        << true;
    // The same page with a status other than 200 is refused.
    QTest::newRow("release page with status 404") << 404 << page << false;
    QTest::newRow("release page with status 302") << 302 << page << false;
    QTest::newRow("plain web server's page") << 200 << QByteArray("<h1>It works!</h1>") << false;
    QTest::newRow("no login form")
        << 200 << QByteArray(R"(<input id="user"><input id="password">)") << false;
    QTest::newRow("ids only as text")
        << 200 << QByteArray("user password formulario id=usuario") << false;
    // The ids must match whole: formularios, username and password2 do not count.
    QTest::newRow("longer ids") << 200
                                << QByteArray(R"(<form id="formularios"><input id="username">)"
                                              R"(<input id="password2"></form>)")
                                << false;
    QTest::newRow("JSON reply") << 200 << QByteArray(R"({"error": false})") << false;
    // The ids must belong to elements, as the login script finds them.
    const QByteArray form =
        R"(<form id="formulario"><input id="user"><input id="password"></form>)";
    // Ids inside comments, scripts, styles or textareas are not elements, so they do not count.
    QTest::newRow("ids only inside a comment") << 200 << "<!-- " + form + " -->" << false;
    QTest::newRow("ids only inside a script")
        << 200 << "<script>var f = '" + form + "';</script>" << false;
    QTest::newRow("ids only inside a style") << 200 << "<style>/* " + form + " */</style>" << false;
    QTest::newRow("ids only inside a textarea")
        << 200 << "<textarea>" + form + "</textarea>" << false;
    // id= text that appears inside the value of another attribute does not count.
    QTest::newRow("ids only in other attributes' values")
        << 200
        << QByteArray(R"(<div title='id="formulario"' data-x="<input id=user>" )"
                      R"(alt="id=password"></div>)")
        << false;
    // Only an attribute named exactly id counts, not one whose name merely ends in id.
    QTest::newRow("attributes that end in id")
        << 200 << QByteArray(R"(<form data-id="formulario"><input xid=user><input _id=password>)")
        << false;
    QTest::newRow("ids on end tags") << 200
                                     << QByteArray(R"(<p></form id="formulario"></input id=user>)"
                                                   R"(</input id=password>)")
                                     << false;
    // A comment that is never closed runs to the end, hiding the form that follows.
    QTest::newRow("comment left open hides the rest") << 200 << "<!-- note " + form << false;
    // Only the first id attribute of an element counts, here "f".
    QTest::newRow("a second id attribute does not count")
        << 200
        << QByteArray(R"(<form id="f" id="formulario"><input id="user">)"
                      R"(<input id="password">)")
        << false;
    // Id values are compared with case, unlike tag and attribute names.
    QTest::newRow("ids differing in case")
        << 200
        << QByteArray(R"(<form id="FORMULARIO"><input id="User">)"
                      R"(<input id="PASSWORD">)")
        << false;
    // </scripts> does not close the script, so the script ends only at the real </script>, and the
    // form after it counts.
    QTest::newRow("elements after a comment and a script with a fake end tag")
        << 200 << "<!-- <form id=\"x\"> --><script>document.write('</scripts>');</script>" + form
        << true;
    QTest::newRow("tag and attribute names in capitals")
        << 200 << QByteArray(R"(<FORM ID="formulario"><INPUT Id=user><INPUT iD='password'></FORM>)")
        << true;
    // A < that does not start a tag is text and does not hide the form.
    QTest::newRow("a lone < in the text before the form") << 200 << "1 < 2 and <3 " + form << true;
    QTest::newRow("empty") << 200 << QByteArray() << false;
}

void TestSettingsTool::releasePage()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, isReleasePage);
    QCOMPARE(ConnectionCheck::IsReleasePage(status, body), isReleasePage);
}

namespace {

// The process's peak resident memory in KiB, or -1.
qint64 PeakResidentKiB()
{
    // Linux only. If the file cannot be opened the result is -1, which the caller's subtraction
    // does not single out.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The line reads like "VmHWM:    12345 kB". mid(6) drops the label, then trimming and
        // splitting on a blank leave "12345".
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace

void TestSettingsTool::checkAgainstHostileServers_data()
{
    // The kind goes into the column as an int. The script casts it back to Answer::Kind.
    QTest::addColumn<int>("kind"); // MiniHttpServer::Answer::Kind
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("lastLine");

    using Answer = MiniHttpServer::Answer;
    // Each row's last line is what the check prints after "connect: ok".
    QTest::newRow("plain web server: 404")
        << int(Answer::Reply) << 404 << QByteArray("<h1>Not Found</h1>")
        << QByteArray("request: failed: HTTP 404, not a Ferulo release page");
    QTest::newRow("plain web server: 200 without the login form")
        << int(Answer::Reply) << 200 << QByteArray("<h1>It works!</h1>")
        << QByteArray("request: failed: HTTP 200, not a Ferulo release page");
    // A redirect is not followed; it fails like any other status that is not 200.
    QTest::newRow("redirect elsewhere")
        << int(Answer::Reply) << 302 << QByteArray()
        << QByteArray("request: failed: HTTP 302, not a Ferulo release page");
    // The body is sent a byte at a time. The check's 2000 ms limit ends the run and the failure
    // line reads "2 s".
    QTest::newRow("reply dripped a byte at a time")
        << int(Answer::Drip) << 200 << QByteArray(100000, 'x')
        << QByteArray("request: failed: no reply within 2 s");
    // The server sends 1 GiB. The check stops with "reply too large" instead of reading all of it.
    QTest::newRow("reply of 1 GB") << int(Answer::Flood) << 200 << QByteArray()
                                   << QByteArray("request: failed: reply too large");
}

void TestSettingsTool::checkAgainstHostileServers()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, lastLine);

    using Answer = MiniHttpServer::Answer;
    MiniHttpServer server;
    QVERIFY(server.Start());
    // The script ignores the request and its index, so every request gets the same answer.
    server.SetScript([&](const MiniHttpServer::Received &, int) {
        Answer answer{static_cast<Answer::Kind>(kind), body, status, 50};
        answer.contentType = "text/html";
        // Used only by the Flood kind: 1024 × 1024 × 1024 bytes.
        answer.floodBytes = 1024LL * 1024 * 1024;
        return answer;
    });
    WriteFile(UserFile(), QByteArray(R"({"ip": "127.0.0.1", "puerto": ")") +
                              QByteArray::number(server.Port()) + R"("})");
    // VmHWM is a high-water mark, so any peak reached during the check stays visible afterwards.
    const qint64 peakBefore = PeakResidentKiB();
    QElapsedTimer clock;
    clock.start();
    const ConnectionCheckOutput::Checked check = ConnectionCheckOutput::Run(2000);
    QCOMPARE(check.exitCode, 1);
    // Its limit, and a generous margin for a busy machine: it must not run on.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // The reply is never held whole.
    QVERIFY(PeakResidentKiB() - peakBefore < 64 * 1024);
    QCOMPARE(check.text, QByteArray("settings: ok, server http://127.0.0.1:") +
                             QByteArray::number(server.Port()) + "/\nconnect: ok\n" + lastLine +
                             '\n');
    // Exactly one GET reaches the server: the check does not retry, and it sends nothing else.
    QCOMPARE(server.Requests().size(), 1);
    QCOMPARE(server.Requests().first().method, QByteArray("GET"));
}

// Provides main with a QCoreApplication. The .moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSettingsTool)
#include "tst_settings_tool.moc"
