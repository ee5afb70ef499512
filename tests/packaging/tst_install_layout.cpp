// What `cmake --install` and `cpack` put on a desk: every file in its place with the rights
// CUPS and the desktop expect, checked with the desktop's own tools where they are installed.
// Everything is installed into a temporary DESTDIR, never into the system.
#include "PackagingTestFiles.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using PackagingTestFiles::FilesUnder;
using TestFiles::TryWriteFile;

// These come from compile definitions. The install paths are absolute and are only ever read
// through staged(), under the temporary DESTDIR.
const QString BuildDir = QStringLiteral(KESTROVA_BUILD_DIR);
const QString CMake = QStringLiteral(KESTROVA_CMAKE_COMMAND);
const QString CPack = QStringLiteral(KESTROVA_CPACK_COMMAND);
const QString Prefix = QStringLiteral(KESTROVA_INSTALL_PREFIX);
const QString BinDir = QStringLiteral(KESTROVA_INSTALL_BINDIR);
const QString DataDir = QStringLiteral(KESTROVA_INSTALL_DATADIR);
const QString BackendDir = QStringLiteral(KESTROVA_BACKEND_DIR);
const QString SpoolDir = QStringLiteral(KESTROVA_SPOOL_DIR_INSTALLED);
const QString AutostartDir = QStringLiteral(KESTROVA_AUTOSTART_DIR);

using TestProcess::Run;

// Standard error joins the output: a tool's warnings fail the checks of its output.
Run RunProgram(const QString &program, const QStringList &args,
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 120000)
{
    // Standard error is merged into out, so a check that out is empty also catches warnings. The
    // working-directory argument is left empty.
    return TestProcess::RunProgram(program, args, env, {}, timeoutMs, QProcess::MergedChannels);
}

// Replaces the value of one "Key=" line.
QByteArray WithKey(QByteArray text, const QByteArray &key, const QByteArray &value)
{
    // The key is escaped, so it matches literally. Every line that begins with "key=" is replaced
    // whole, and a missing key leaves the text unchanged without adding a line. For example,
    // WithKey("Exec=/usr/bin/x\n", "Exec", "/bin/true") gives "Exec=/bin/true\n".
    const QRegularExpression line("^" + QRegularExpression::escape(QString::fromUtf8(key)) + "=.*$",
                                  QRegularExpression::MultilineOption);
    return QString::fromUtf8(text).replace(line, QString::fromUtf8(key + "=" + value)).toUtf8();
}

QByteArray KeyValue(const QByteArray &text, const QByteArray &key)
{
    // Splits on '\n' only, so a '\r' would stay in the value, and indented lines never match.
    for (const QByteArray &line : text.split('\n')) {
        // The '=' is part of the prefix, so the key "Exec" does not match an "ExecStart=" line.
        // For example, "Restart=on-failure" gives "on-failure".
        if (line.startsWith(key + "=")) {
            return line.mid(key.size() + 1);
        }
    }
    // A missing key and an empty value both give an empty array.
    return {};
}

} // namespace

class TestInstallLayout : public QObject
{
    Q_OBJECT

private:
    // The DESTDIR for the whole class. Every check reads from this tree.
    QTemporaryDir m_dest{QDir::tempPath() + "/kestrova-install-XXXXXX"};

    // Plain concatenation, so absolute must start with "/". For example,
    // "/usr/bin/KestrovaService" becomes "<dest>/usr/bin/KestrovaService".
    QString staged(const QString &absolute) const { return m_dest.path() + absolute; }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dest.isValid());
        // This guard keeps DESTDIR from ever being relative or "/", either of which would install
        // outside the temporary tree.
        QVERIFY(QDir::isAbsolutePath(m_dest.path()) && m_dest.path() != "/");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", m_dest.path());
        const Run install =
            RunProgram(CMake, {"--install", BuildDir, "--component", "kestrova"}, env);
        QVERIFY2(install.exitCode == 0, install.out.constData());
    }

    void installedFiles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("mode");
        QTest::newRow("service program") << BinDir + "/KestrovaService" << 0755;
        QTest::newRow("client program") << BinDir + "/KestrovaPrint" << 0755;
        // Mode 0700 lets only the owner read, write or run the backend.
        QTest::newRow("backend runs as root and nobody else may touch it")
            << BackendDir + "/kestrova" << 0700;
        // Mode 0711 lets others enter the folder but not list it.
        QTest::newRow("spool folder is root's, others may only pass") << SpoolDir << 0711;
        QTest::newRow("user unit") << Prefix + "/lib/systemd/user/kestrova-service.service" << 0644;
        QTest::newRow("autostart entry") << AutostartDir + "/kestrova-service.desktop" << 0644;
        QTest::newRow("daily expiry: timer")
            << Prefix + "/lib/systemd/system/kestrova-expire.timer" << 0644;
        QTest::newRow("daily expiry: its service")
            << Prefix + "/lib/systemd/system/kestrova-expire.service" << 0644;
        QTest::newRow("daily expiry without systemd")
            << QString("/etc/cron.daily/kestrova") << 0755;
        QTest::newRow("the queue's policy") << DataDir + "/kestrova/kestrova-policy.conf" << 0644;
        QTest::newRow("client desktop entry")
            << DataDir + "/applications/kestrova-print.desktop" << 0644;
    }
    void installedFiles()
    {
        QFETCH(QString, path);
        QFETCH(int, mode);
        // The stat buffer is zero-initialised before lstat fills it.
        struct stat st
        {
        };
        // lstat checks a symlink itself rather than its target.
        QVERIFY2(::lstat(QFile::encodeName(staged(path)).constData(), &st) == 0, qPrintable(path));
        // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
        // type. A setuid bit on a 0755 program would therefore fail.
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    // The package ships the unit only; its postinst enables it for every user as Debian's tools
    // do (a link under /etc/systemd/user), and removing the package takes the link away.
    void unitIsEnabledByTheMaintainerScripts()
    {
        // No ".wants/" link may appear anywhere in the staged tree, because enabling the unit is
        // left to the maintainer scripts.
        for (const QString &file : FilesUnder(m_dest.path())) {
            QVERIFY2(!file.contains(".wants/"), qPrintable(file + " is shipped"));
        }
        const QString systemctl = QStandardPaths::findExecutable("systemctl");
        if (systemctl.isEmpty()) {
            QSKIP("systemctl is not installed");
        }
        if (::geteuid() != 0) {
            QSKIP("the postinst hands the spool folder to root");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The scripts run with DPKG_ROOT set to the staged tree, and every check below expects
        // their effects there.
        env.insert("DPKG_ROOT", m_dest.path());
        const QString scripts = BuildDir + "/packaging/debian/";
        const QString link =
            staged("/etc/systemd/user/graphical-session.target.wants/kestrova-service.service");

        const Run configure = RunProgram("/bin/sh", {scripts + "postinst", "configure"}, env);
        // postinst must succeed and print nothing at all, with both streams merged.
        QVERIFY2(configure.exitCode == 0 && configure.out.isEmpty(), configure.out.constData());
        QCOMPARE(QFileInfo(link).symLinkTarget(),
                 Prefix + "/lib/systemd/user/kestrova-service.service");
        // systemd's own view of the staged tree must agree that the unit is enabled for all users.
        const Run enabled = RunProgram(systemctl, {"--root=" + m_dest.path(), "--global",
                                                   "is-enabled", "kestrova-service.service"});
        QCOMPARE(enabled.out.trimmed(), QByteArray("enabled"));

        const Run remove = RunProgram("/bin/sh", {scripts + "prerm", "remove"}, env);
        QVERIFY2(remove.exitCode == 0, remove.out.constData());
        QVERIFY(!QFileInfo(link).isSymLink());
        // A purge after the unit file has gone still leaves no link behind.
        QVERIFY(RunProgram("/bin/sh", {scripts + "postinst", "configure"}, env).exitCode == 0);
        QVERIFY(QFileInfo(link).isSymLink());
        const Run purge = RunProgram("/bin/sh", {scripts + "postrm", "purge"}, env);
        QVERIFY2(purge.exitCode == 0, purge.out.constData());
        QVERIFY(!QFileInfo(link).isSymLink());
        // The purge also removes the staged spool folder.
        QVERIFY(!QFileInfo::exists(staged(SpoolDir)));
    }

    // Both ways of starting at log-in run the installed service; the unit restarts it on failure.
    void autostartRunsInstalledService()
    {
        const QByteArray service = QFile::encodeName(BinDir + "/KestrovaService");
        const QByteArray unit =
            TestFiles::ReadAll(staged(Prefix + "/lib/systemd/user/kestrova-service.service"));
        // ExecStart must be exactly the installed service path, with no arguments.
        QCOMPARE(KeyValue(unit, "ExecStart"), service);
        QCOMPARE(KeyValue(unit, "Restart"), QByteArray("on-failure"));
        // Restarting or upgrading the service ends no print job the service started.
        QCOMPARE(KeyValue(unit, "KillMode"), QByteArray("process"));
        QCOMPARE(KeyValue(unit, "WantedBy"), QByteArray("graphical-session.target"));
        const QByteArray entry =
            TestFiles::ReadAll(staged(AutostartDir + "/kestrova-service.desktop"));
        // The autostart entry runs the same program as the unit.
        QCOMPARE(KeyValue(entry, "Exec"), service);
        const QByteArray client =
            TestFiles::ReadAll(staged(DataDir + "/applications/kestrova-print.desktop"));
        QCOMPARE(KeyValue(client, "Exec"),
                 QFile::encodeName(QStringLiteral(KESTROVA_CLIENT_PATH_INSTALLED)) + " %f");
    }

    void desktopEntriesValidate()
    {
        const QString validate = QStandardPaths::findExecutable("desktop-file-validate");
        if (validate.isEmpty()) {
            QSKIP("desktop-file-validate is not installed (package desktop-file-utils)");
        }
        const Run run =
            RunProgram(validate, {staged(AutostartDir + "/kestrova-service.desktop"),
                                  staged(DataDir + "/applications/kestrova-print.desktop")});
        // Both entries must pass with no output, so warnings fail the test as well.
        QVERIFY2(run.exitCode == 0 && run.out.trimmed().isEmpty(), run.out.constData());
    }

    void unitVerifies()
    {
        const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
        if (analyze.isEmpty()) {
            QSKIP("systemd-analyze is not installed");
        }
        // systemd checks that the program exists: point it at the staged copy.
        const QByteArray unit = WithKey(
            TestFiles::ReadAll(staged(Prefix + "/lib/systemd/user/kestrova-service.service")),
            "ExecStart", QFile::encodeName(staged(BinDir + "/KestrovaService")));
        // The edited copy goes under "check", outside the installed paths, so the staged unit
        // stays as installed for the other tests.
        const QString copy = m_dest.filePath("check/kestrova-service.service");
        QVERIFY(QDir().mkpath(m_dest.filePath("check")));
        QVERIFY(TryWriteFile(copy, unit));
        // systemd-analyze verify reads the copy, whose ExecStart points at the staged service.
        const Run run = RunProgram(analyze, {"verify", copy});
        QVERIFY2(run.exitCode == 0 && run.out.trimmed().isEmpty(), run.out.constData());
    }

    // Where systemd runs the desktop's autostart entries, the unit starts the service and the
    // entry is skipped, so that one service runs, not two.
    void autostartEntrySkippedUnderSystemd_data()
    {
        QTest::addColumn<bool>("asInstalled");
        QTest::addColumn<bool>("unitGenerated");
        QTest::newRow("installed entry: skipped") << true << false;
        // This control row shows that the generator would make a unit from the entry, so the first
        // row's skip comes from X-systemd-skip and nothing else.
        QTest::newRow("entry without the skip key: started (control)") << false << true;
    }
    void autostartEntrySkippedUnderSystemd()
    {
        QFETCH(bool, asInstalled);
        QFETCH(bool, unitGenerated);
        const QString generator =
            "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
        if (!QFileInfo(generator).isExecutable()) {
            QSKIP("systemd's autostart generator is not installed");
        }
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QByteArray entry = TestFiles::ReadAll(staged(AutostartDir + "/kestrova-service.desktop"));
        // The generator ignores entries whose program does not exist.
        entry = WithKey(entry, "Exec", "/bin/true");
        if (!asInstalled) {
            // Only the exact line "X-systemd-skip=true" is removed. If the key were written any
            // other way, the control row would fail.
            entry.replace("X-systemd-skip=true\n", "");
        }
        // The generator takes the normal, early and late output folders as arguments. Only late is
        // inspected afterwards.
        for (const char *dir : {"xdg/autostart", "home", "normal", "early", "late"}) {
            QVERIFY(QDir().mkpath(work.filePath(dir)));
        }
        QVERIFY(TryWriteFile(work.filePath("xdg/autostart/kestrova-service.desktop"), entry));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The XDG variables point the generator's search at the work folder, so the desk's own
        // autostart entries play no part.
        env.insert("XDG_CONFIG_DIRS", work.filePath("xdg"));
        env.insert("XDG_CONFIG_HOME", work.filePath("home"));
        const Run run = RunProgram(
            generator, {work.filePath("normal"), work.filePath("early"), work.filePath("late")},
            env);
        QVERIFY2(run.exitCode == 0, run.out.constData());
        const bool generated = !QDir(work.filePath("late"))
                                    .entryList({"*kestrova*"}, QDir::Files | QDir::System)
                                    .isEmpty();
        QCOMPARE(generated, unitGenerated);
    }

    void installedBackendAnswersAsKestrova()
    {
        // Run with no arguments, a CUPS backend describes its device. Because stderr is merged,
        // the output must be exactly this one discovery line and nothing more.
        const Run run = RunProgram(staged(BackendDir + "/kestrova"), {});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(
            run.out,
            QByteArray("network kestrova://localhost \"Kestrova\" \"Kestrova print release\"\n"));
    }

    // The .deb holds our files with the same rights, the maintainer scripts, and the packages
    // needed at run time that linking does not show.
    void debianPackage()
    {
        const QString dpkgDeb = QStandardPaths::findExecutable("dpkg-deb");
        if (dpkgDeb.isEmpty() || CPack.isEmpty()) {
            QSKIP("dpkg-deb or cpack is not installed");
        }
        const QString out = m_dest.filePath("deb");
        // cpack gets 240 s, twice the default timeout of the wrapper.
        const Run pack =
            RunProgram(CPack, {"-G", "DEB", "--config", BuildDir + "/CPackConfig.cmake", "-B", out},
                       QProcessEnvironment::systemEnvironment(), 240000);
        QVERIFY2(pack.exitCode == 0, pack.out.constData());
        // Exactly one package must match, so a leftover or extra .deb fails the test.
        const QStringList debs = QDir(out).entryList({"kestrova_*.deb"}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        const QString deb = out + "/" + debs.first();

        const Run fields = RunProgram(dpkgDeb, {"-f", deb, "Package", "Depends"});
        QVERIFY2(fields.out.contains("Package: kestrova\n"), fields.out.constData());
        // Each dependency is a substring check on the "Package" and "Depends" output.
        for (const char *needed :
             {"cups-daemon", "libqt6webenginecore6-bin", "qt6-qpa-plugins", "libqt6core6"}) {
            QVERIFY2(fields.out.contains(needed), fields.out.constData());
        }

        const Run contents = RunProgram(dpkgDeb, {"-c", deb});
        const QString listing = QString::fromUtf8(contents.out);
        // Matches one line of the "dpkg-deb -c" listing: the mode, the owner root/root, then the
        // path with its leading "./". A trailing "/" for folders and " -> target" for links are
        // allowed.
        const auto has = [&listing](const QString &mode, const QString &path) {
            return listing.contains(
                QRegularExpression("^" + QRegularExpression::escape(mode) + " root/root .* \\." +
                                       QRegularExpression::escape(path) + "/?( ->.*)?$",
                                   QRegularExpression::MultilineOption));
        };
        QVERIFY2(has("-rwx------", BackendDir + "/kestrova"), qPrintable(listing));
        QVERIFY2(has("drwx--x--x", SpoolDir), qPrintable(listing));
        QVERIFY2(has("-rwxr-xr-x", BinDir + "/KestrovaService"), qPrintable(listing));
        QVERIFY2(has("-rwxr-xr-x", BinDir + "/KestrovaPrint"), qPrintable(listing));
        QVERIFY2(has("-rw-r--r--", AutostartDir + "/kestrova-service.desktop"),
                 qPrintable(listing));
        // No packaged path may contain either of these strings.
        QVERIFY2(!listing.contains("ferulo") && !listing.contains("stub"), qPrintable(listing));

        const QString control = m_dest.filePath("control");
        const Run extract = RunProgram(dpkgDeb, {"--control", deb, control});
        QVERIFY2(extract.exitCode == 0, extract.out.constData());
        // conffiles must list exactly these two paths, in this order, each ending in a newline.
        QCOMPARE(TestFiles::ReadAll(control + "/conffiles"),
                 QFile::encodeName(AutostartDir + "/kestrova-service.desktop") +
                     "\n/etc/cron.daily/kestrova\n");
        for (const char *script : {"postinst", "prerm", "postrm"}) {
            const QString path = control + "/" + script;
            QVERIFY2(QFileInfo(path).isExecutable(), script);
            // "sh -n" only parses the script and never runs it.
            const Run syntax = RunProgram("/bin/sh", {"-n", path});
            QVERIFY2(syntax.exitCode == 0, syntax.out.constData());
        }
    }
};

// The test needs no GUI application object.
QTEST_GUILESS_MAIN(TestInstallLayout)
#include "tst_install_layout.moc"
