// The Debian package as a site builds it (README, "Install on a desk"): its own build tree with
// the /usr prefix and a site key, cpack, then lintian and the files a desk gets. The tree stays
// beside the build folder (<build>-package), so later runs rebuild only what changed.
#include "PackagingTestFiles.h"
#include "TestProcess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Builds the Debian package once and checks what a desk would receive. initTestCase configures a
// release tree beside the test build with the /usr prefix and a generated site key, builds it, and
// runs cpack. It then unpacks the .deb and the debug-symbol .ddeb into a temporary folder and
// keeps lintian's report. Every later slot reads that shared state: the package paths, the lintian
// text and the unpacked roots. No slot rebuilds the package, except revisionIsABuildSetting, which
// reconfigures the same tree with release 2, packs it into its own folder and then sets release 1
// back.
const QString SourceDir = QStringLiteral(KESTROVA_SOURCE_DIR);
const QString BuildDir = QStringLiteral(KESTROVA_BUILD_DIR);
const QString CMake = QStringLiteral(KESTROVA_CMAKE_COMMAND);
const QString CPack = QStringLiteral(KESTROVA_CPACK_COMMAND);
const QString Version = QStringLiteral(KESTROVA_VERSION);
const QString DevServer = QStringLiteral(KESTROVA_DEV_SERVER);

// A package path, not a file on this machine: the tests join it to root() before reading or
// running it, and it appears in both the hardening rows and the help and version rows.
const QString BackendPath = QStringLiteral("/usr/lib/cups/backend/kestrova");

using TestProcess::Run;

// Every child gets this test's own environment. The default bound of 120000 ms is two minutes, and
// the build, cpack and lintian steps pass longer bounds of their own.
Run RunProgram(const QString &program, const QStringList &args, int timeoutMs = 120000)
{
    return TestProcess::RunProgram(program, args, QProcessEnvironment::systemEnvironment(), {},
                                   timeoutMs);
}

// Only standard output is returned and the exit code is not looked at, so a file gzip cannot read
// shows up as a failed comparison in the caller.
QByteArray Gunzip(const QString &path)
{
    return RunProgram("gzip", {"-dc", path}).out;
}

// Programs of the source tree for developers, not in the package.
QStringList DeveloperPrograms()
{
    // initTestCase deletes these names from the tree's bin folder before building, and
    // developerProgramsNotBuilt requires them to be absent afterwards.
    return {"ferulo-dev-server", "kestrova-demo-print", "kestrova-demo-service"};
}

// The programs the package installs (stripped, hardened, with their debug symbols apart).
void AddPackagedProgramRows()
{
    // Shared by two _data slots, so the strip check and the hardening check run over the same four
    // programs. The paths are package paths that the tests prefix with root().
    QTest::addColumn<QString>("path");
    QTest::newRow("service") << QStringLiteral("/usr/bin/KestrovaService");
    QTest::newRow("client") << QStringLiteral("/usr/bin/KestrovaPrint");
    QTest::newRow("settings tool") << QStringLiteral("/usr/bin/kestrova-settings");
    QTest::newRow("CUPS backend") << BackendPath;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private:
    // The XXXXXX is replaced with a unique suffix. Every unpacked tree and cpack output folder of
    // a run lives here: out, root, dbgsym, out-revision and root-revision.
    QTemporaryDir m_work{QDir::tempPath() + "/kestrova-package-XXXXXX"};
    // Set by initTestCase. A failed check there stops the whole run, so no other slot reads these
    // members while they are empty.
    QString m_deb;
    QString m_ddeb;
    QString m_lintian;

    // Beside the test tree, at the same depth and with the same compiler settings, so that a
    // compiler cache (scripts/test uses ccache) serves the product's objects from the test tree.
    QString tree() const { return BuildDir + "-package"; }
    // Where the package and its debug symbols are unpacked.
    QString root(const QString &path = {}) const { return m_work.filePath("root") + path; }
    // With no argument, root() and debugRoot() return the unpack folder itself, which is what
    // dpkg-deb -x is given.
    QString debugRoot(const QString &path = {}) const { return m_work.filePath("dbgsym") + path; }

    // dpkg-deb -f prints one field's value. trimmed() drops the trailing newline but keeps inner
    // ones, which the Description pattern relies on.
    QString controlField(const QString &field) const
    {
        return QString::fromUtf8(RunProgram("dpkg-deb", {"-f", m_deb, field}).out.trimmed());
    }

private slots:
    void initTestCase()
    {
        // All five tools are checked before the long build starts, so a missing one fails at once
        // instead of after the build.
        for (const char *tool : {"dpkg-deb", "lintian", "openssl", "readelf", "gzip"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QString("%1 is not installed (scripts/install-deps)").arg(tool)));
        }
        QVERIFY(m_work.isValid());
        // mkpath also succeeds when the tree already exists from an earlier run.
        QVERIFY(QDir().mkpath(tree()));

        // A throw-away site key, made once for this tree.
        const QString key = tree() + "/site-key.pem";
        // The key is made only when missing, so reruns pass the same key file and the configure
        // settings stay unchanged.
        if (!QFileInfo::exists(key)) {
            const Run genrsa = RunProgram("openssl", {"genrsa", "-out", key, "3072"});
            QVERIFY2(genrsa.exitCode == 0, genrsa.err.constData());
        }
        // The generator, compiler and warning setting come from the test tree's own configuration.
        // Adjacent string literals join each macro into its argument at compile time.
        QStringList configure = {"-S", SourceDir, "-B", tree(), "-G",
                                 QStringLiteral(KESTROVA_CMAKE_GENERATOR),
                                 "-DCMAKE_CXX_COMPILER=" KESTROVA_CXX_COMPILER,
                                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_INSTALL_PREFIX=/usr",
                                 "-DKESTROVA_INSTALL_BUILD=ON", "-DKESTROVA_BUILD_TESTS=OFF",
                                 "-DKESTROVA_BUILD_BENCH=OFF", "-DKESTROVA_KEY_FILE=" + key,
                                 // Warnings as the test tree has them: the same compile
                                 // commands, and never a warning let through from the cache.
                                 "-DKESTROVA_WERROR=" KESTROVA_WERROR_SETTING};
        // The launcher is only passed when the test tree has one; otherwise the option is left out
        // altogether.
        if (!QStringLiteral(KESTROVA_CXX_LAUNCHER).isEmpty())
            configure << "-DCMAKE_CXX_COMPILER_LAUNCHER=" KESTROVA_CXX_LAUNCHER;
        // Configuring an existing tree again only updates its cache, so the build below recompiles
        // just what changed.
        const Run configured = RunProgram(CMake, configure);
        QVERIFY2(configured.exitCode == 0, (configured.out + configured.err).constData());
        // As the README builds it: the whole tree, which in a build for installation holds only
        // what the package needs (the developers' programs are left out).
        for (const QString &program : DeveloperPrograms())
            QFile::remove(tree() + "/bin/" + program);
        // The bound is 25 minutes with two parallel jobs. On failure only the last 4000 bytes of
        // output are shown, since the end of the log holds the error.
        const Run built = RunProgram(CMake, {"--build", tree(), "--parallel", "2"}, 1500000);
        QVERIFY2(built.exitCode == 0, (built.out.right(4000) + built.err).constData());
        // A fresh folder inside the temporary directory, so the glob below cannot find a package
        // from an earlier run.
        const QString out = m_work.filePath("out");
        const Run packed = RunProgram(
            CPack, {"-G", "DEB", "--config", tree() + "/CPackConfig.cmake", "-B", out}, 300000);
        QVERIFY2(packed.exitCode == 0, (packed.out + packed.err).constData());
        // Exactly one package and one debug package are required. A second match would mean cpack
        // named its files differently from what these tests expect.
        const QStringList debs = QDir(out).entryList({"kestrova_*.deb"}, QDir::Files);
        const QStringList ddebs = QDir(out).entryList({"kestrova-dbgsym_*.ddeb"}, QDir::Files);
        QCOMPARE(debs.size(), 1);
        QCOMPARE(ddebs.size(), 1);
        m_deb = out + "/" + debs.first();
        m_ddeb = out + "/" + ddebs.first();

        // The debug package is unpacked apart from the main one, so a debug file found under
        // debugRoot cannot have come from the .deb.
        for (const auto &[package, into] : {std::pair{m_deb, root()}, {m_ddeb, debugRoot()}}) {
            const Run extract = RunProgram("dpkg-deb", {"-x", package, into});
            QVERIFY2(extract.exitCode == 0, extract.err.constData());
        }
        // lintian's findings are judged by the two lintian slots, not by its exit status, so the
        // exit code here only has to be non-negative. --show-overrides adds the "O: " lines that
        // lintianOverridesAreUsed looks for.
        const Run lintian = RunProgram("lintian", {"--show-overrides", m_deb}, 300000);
        QVERIFY2(lintian.exitCode >= 0, lintian.err.constData());
        m_lintian = QString::fromUtf8(lintian.out);
    }

    // Neither the build nor cpack made what the package does not hold.
    void developerProgramsNotBuilt()
    {
        // Because initTestCase deleted these files before building, their absence means this build
        // did not make them, not merely that an older file is gone.
        for (const QString &program : DeveloperPrograms())
            QVERIFY2(!QFileInfo::exists(tree() + "/bin/" + program), qPrintable(program));
    }

    void fileNameCarriesTheVersion()
    {
        // The revision and the architecture are fixed here: Version "1.2" gives
        // "kestrova_1.2-1_amd64.deb".
        QCOMPARE(QFileInfo(m_deb).fileName(), "kestrova_" + Version + "-1_amd64.deb");
    }

    // Nothing lintian calls an error or a warning, except what the overrides explain.
    void lintianIsClean()
    {
        // MultilineOption lets ^ and $ match at each line of the report. Lines beginning "E: " or
        // "W: " count as complaints, while "I: " and "O: " lines do not.
        static const QRegularExpression complaint("^[EW]: .*$",
                                                  QRegularExpression::MultilineOption);
        QStringList complaints;
        for (auto it = complaint.globalMatch(m_lintian); it.hasNext();)
            complaints << it.next().captured(0);
        QVERIFY2(complaints.isEmpty(), qPrintable(complaints.join('\n')));
    }

    // Each override that ships with a reason still matches a finding (else it hides nothing
    // and its reason is stale).
    void lintianOverridesAreUsed()
    {
        // The override file is read from the unpacked package, so these are the overrides a desk
        // actually gets.
        const QByteArray overrides =
            TestFiles::ReadAll(root("/usr/share/lintian/overrides/kestrova"));
        QVERIFY(!overrides.isEmpty());
        // Set by a comment line and never cleared, so one comment before the first override
        // satisfies the check for every override after it.
        bool reasoned = false;
        for (const QByteArray &line : overrides.split('\n')) {
            if (line.startsWith('#')) {
                reasoned = true;
                continue;
            }
            if (line.trimmed().isEmpty())
                continue;
            QVERIFY2(reasoned, "an override without a reason above it: " + line);
            // The override must match a whole lintian line after "O: ", up to its newline, so an
            // override that is only a prefix of a finding does not count as used.
            QVERIFY2(m_lintian.contains("O: " + QString::fromUtf8(line) + "\n"),
                     qPrintable("unused: " + line + "\n" + m_lintian));
        }
    }

    // Each row pairs a control field with a pattern matched against its trimmed value.
    void controlFields_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("version") << "Version"
                                 << "^" + QRegularExpression::escape(Version) + "-1$";
        QTest::newRow("maintainer is a role address")
            << "Maintainer"
            << "^Kestrova Maintainers <packaging@kestrova\\.example>$";
        // The item must stand whole in the comma-separated list: "cups-filters-core-drivers" does
        // not match, and neither does "cups-filters (>= 1.0)", because the name must be followed
        // by a comma or the end.
        QTest::newRow("PDF filters") << "Depends"
                                     << "(^|, )cups-filters(,|$)";
        QTest::newRow("SVG icon plugin") << "Depends"
                                         << "(^|, )libqt6svg6(,|$)";
        // The first line is the short synopsis. A continuation line starting with a space and then
        // a non-space character proves an extended description follows it.
        QTest::newRow("extended description") << "Description"
                                              << "^print-release client for workstations\\n \\S";
    }
    void controlFields()
    {
        QFETCH(QString, field);
        QFETCH(QString, pattern);
        const QString value = controlField(field);
        // The pattern is unanchored unless the row anchors it, and the value is shown when the
        // match fails.
        QVERIFY2(QRegularExpression(pattern).match(value).hasMatch(), qPrintable(value));
    }

    void packagedFiles_data()
    {
        QTest::addColumn<QString>("path");
        // Modes are written as octal literals and compared as int.
        QTest::addColumn<int>("mode");
        QTest::newRow("settings tool") << "/usr/bin/kestrova-settings" << 0755;
        QTest::newRow("service manual") << "/usr/share/man/man1/KestrovaService.1.gz" << 0644;
        QTest::newRow("client manual") << "/usr/share/man/man1/KestrovaPrint.1.gz" << 0644;
        QTest::newRow("settings manual") << "/usr/share/man/man1/kestrova-settings.1.gz" << 0644;
        QTest::newRow("backend manual") << "/usr/share/man/man8/kestrova.8.gz" << 0644;
        QTest::newRow("icon") << "/usr/share/icons/hicolor/scalable/apps/kestrova.svg" << 0644;
        QTest::newRow("PPD") << "/usr/share/ppd/kestrova/kestrova.ppd" << 0644;
        QTest::newRow("copyright") << "/usr/share/doc/kestrova/copyright" << 0644;
        QTest::newRow("changelog") << "/usr/share/doc/kestrova/changelog.Debian.gz" << 0644;
        QTest::newRow("README") << "/usr/share/doc/kestrova/README.md.gz" << 0644;
        QTest::newRow("settings file manual")
            << "/usr/share/man/man5/KestrovaOptions.pref.5.gz" << 0644;
        QTest::newRow("lintian overrides") << "/usr/share/lintian/overrides/kestrova" << 0644;
    }
    void packagedFiles()
    {
        QFETCH(QString, path);
        QFETCH(int, mode);
        struct stat st
        {
        };
        // lstat does not follow a symbolic link, so a link at the path fails the S_ISREG check
        // instead of being judged by its target.
        QVERIFY2(::lstat(QFile::encodeName(root(path)).constData(), &st) == 0, qPrintable(path));
        QVERIFY(S_ISREG(st.st_mode));
        // The mask 07777 keeps the setuid, setgid and sticky bits, so for example 04755 fails
        // where 0755 is expected.
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    // Compressed with gzip -9n (no name, no time stamp: the same package from the same source)
    // and holding the source text.
    void compressedDocuments_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("source");
        QTest::newRow("changelog") << "/usr/share/doc/kestrova/changelog.Debian.gz"
                                   << "packaging/debian/changelog";
        QTest::newRow("service manual") << "/usr/share/man/man1/KestrovaService.1.gz"
                                        << "packaging/man/KestrovaService.1";
        QTest::newRow("backend manual") << "/usr/share/man/man8/kestrova.8.gz"
                                        << "packaging/man/kestrova.8";
        QTest::newRow("README") << "/usr/share/doc/kestrova/README.md.gz"
                                << "README.md";
        QTest::newRow("settings file manual") << "/usr/share/man/man5/KestrovaOptions.pref.5.gz"
                                              << "packaging/man/KestrovaOptions.pref.5";
    }
    void compressedDocuments()
    {
        QFETCH(QString, path);
        QFETCH(QString, source);
        const QByteArray gz = TestFiles::ReadAll(root(path));
        // A gzip header is ten bytes long, so this also keeps the byte reads below inside the
        // data.
        QVERIFY(gz.size() > 10);
        // The gzip magic bytes followed by the deflate method.
        QCOMPARE(gz.left(3), QByteArray("\x1f\x8b\x08"));
        // The flag byte's 0x08 bit is set when an original file name follows the header.
        QCOMPARE(int(gz[3]) & 0x08, 0);              // no file name
        QCOMPARE(gz.mid(4, 4), QByteArray(4, '\0')); // no time stamp
        QCOMPARE(int(gz[8]), 2);                     // maximum compression
        // The decompressed text must equal the source file byte for byte.
        QCOMPARE(Gunzip(root(path)), TestFiles::ReadAll(SourceDir + "/" + source));
    }

    void changelogNamesThisVersion()
    {
        const QByteArray changelog = Gunzip(root("/usr/share/doc/kestrova/changelog.Debian.gz"));
        // The trailing space ends the version, so "1.2-1" does not accept a first line reading
        // "1.2-10".
        QVERIFY2(changelog.startsWith("kestrova (" + Version.toUtf8() + "-1) "),
                 changelog.left(80).constData());
    }

    // A rebuild of the same version for a site (a new CA, key or fix) is an upgrade: the
    // revision is a build setting, and the changelog gets an entry for it.
    void revisionIsABuildSetting()
    {
        // A folder of its own, so the release-1 package from initTestCase stays where the other
        // slots expect it.
        const QString out = m_work.filePath("out-revision");
        // Only the release is passed; CMake keeps every other setting in the tree's cache from
        // initTestCase.
        const auto configure = [this](const QString &release) {
            return RunProgram(
                CMake, {"-S", SourceDir, "-B", tree(), "-DKESTROVA_PACKAGE_RELEASE=" + release});
        };
        const Run configured = configure("2");
        QVERIFY2(configured.exitCode == 0, (configured.out + configured.err).constData());
        const Run packed = RunProgram(
            CPack, {"-G", "DEB", "--config", tree() + "/CPackConfig.cmake", "-B", out}, 300000);
        // The release is set back before the pack result is checked. A failed QVERIFY returns from
        // the slot, and doing this first keeps the shared tree from being left at release 2 for
        // later runs.
        const Run restored = configure("1");
        QVERIFY2(packed.exitCode == 0, (packed.out + packed.err).constData());
        QCOMPARE(restored.exitCode, 0);

        // The file name is predicted rather than globbed. If it is missing, the folder listing
        // shows what cpack made instead.
        const QString deb = out + "/kestrova_" + Version + "-2_amd64.deb";
        QVERIFY2(QFileInfo::exists(deb), qPrintable(QDir(out).entryList().join(' ')));
        const QString unpacked = m_work.filePath("root-revision");
        QCOMPARE(RunProgram("dpkg-deb", {"-x", deb, unpacked}).exitCode, 0);
        const QByteArray changelog =
            Gunzip(unpacked + "/usr/share/doc/kestrova/changelog.Debian.gz");
        // The newest entry is first. The release-1 entry must still follow it, starting on its own
        // line.
        QVERIFY2(changelog.startsWith("kestrova (" + Version.toUtf8() + "-2) "),
                 changelog.left(80).constData());
        QVERIFY(changelog.contains("\nkestrova (" + Version.toUtf8() + "-1) "));
        QCOMPARE(RunProgram("dpkg-deb", {"-f", deb, "Version"}).out.trimmed(),
                 (Version + "-2").toUtf8());
        // The rebuild's entry has a date of its own, after the entry below it, so lintian finds
        // the rebuild as clean as the first build.
        QList<QDateTime> dates;
        // A trailer line reads " -- Name <address>  date"; the date starts three characters after
        // ">". If ">  " is missing, indexOf gives -1, the date does not parse, and the isValid
        // checks fail.
        for (const QByteArray &line : changelog.split('\n')) {
            if (line.startsWith(" -- "))
                dates << QDateTime::fromString(QString::fromUtf8(line.mid(line.indexOf(">  ") + 3)),
                                               Qt::RFC2822Date);
        }
        // dates[0] belongs to the release-2 entry and dates[1] to the release-1 entry beneath it.
        QVERIFY(dates.size() >= 2 && dates[0].isValid() && dates[1].isValid());
        QVERIFY2(dates[0] > dates[1], qPrintable(dates[0].toString() + " " + dates[1].toString()));
        // Only this one tag is checked in the rebuilt package; lintianIsClean covers the rest for
        // the first build.
        const Run lintian = RunProgram("lintian", {deb}, 300000);
        QVERIFY2(!lintian.out.contains("latest-changelog-entry-without-new-date"),
                 lintian.out.constData());
    }

    void programsStrippedWithDebugSymbolsApart_data() { AddPackagedProgramRows(); }
    void programsStrippedWithDebugSymbolsApart()
    {
        QFETCH(QString, path);
        // -SW lists the section headers in wide form, so long names are not cut short.
        const Run sections = RunProgram("readelf", {"-SW", root(path)});
        QVERIFY2(sections.exitCode == 0, sections.err.constData());
        // A stripped program has neither DWARF info nor a full symbol table.
        QVERIFY2(!sections.out.contains(".debug_info") && !sections.out.contains(".symtab"),
                 "not stripped");
        // The build ID links the program to its debug file. For example, ID "1a2b3c" gives
        // ".build-id/1a/2b3c.debug" under the debug root.
        const auto buildId =
            QRegularExpression("Build ID: ([0-9a-f]{3,})")
                .match(QString::fromUtf8(RunProgram("readelf", {"-n", root(path)}).out));
        QVERIFY(buildId.hasMatch());
        const QString id = buildId.captured(1);
        const QString debugFile =
            debugRoot("/usr/lib/debug/.build-id/" + id.left(2) + "/" + id.mid(2) + ".debug");
        const Run debug = RunProgram("readelf", {"-SW", debugFile});
        QVERIFY2(debug.exitCode == 0, qPrintable("no debug symbols at " + debugFile));
        // The debug file must actually carry the DWARF info that was stripped from the program.
        QVERIFY(debug.out.contains(".debug_info"));
    }

    // Debian's hardening: full RELRO, PIE, stack protector, and printf-style calls fortified.
    void programsHardened_data() { AddPackagedProgramRows(); }
    void programsHardened()
    {
        QFETCH(QString, path);
        const QString program = root(path);
        // BIND_NOW together with the GNU_RELRO segment checked below makes full RELRO. "Flags: NOW
        // PIE" is how readelf shows the FLAGS_1 entry of a position-independent executable.
        const QByteArray dynamic = RunProgram("readelf", {"-dW", program}).out;
        QVERIFY2(dynamic.contains("BIND_NOW") && dynamic.contains("Flags: NOW PIE"),
                 dynamic.constData());
        QVERIFY(RunProgram("readelf", {"-lW", program}).out.contains("GNU_RELRO"));
        const QString symbols =
            QString::fromUtf8(RunProgram("readelf", {"--dyn-syms", "-W", program}).out);
        // An imported __stack_chk_fail shows that at least one function was built with the stack
        // protector.
        QVERIFY(symbols.contains(" __stack_chk_fail"));
        // This matches imports of printf, fprintf, vprintf and vfprintf. A fortified import such
        // as "__printf_chk@" does not match, because the pattern needs a space right before the
        // name and "@" right after it.
        static const QRegularExpression unfortified(" (v?f?printf)@");
        const auto plain = unfortified.match(symbols);
        QVERIFY2(!plain.hasMatch(), qPrintable("calls " + plain.captured(1) + " unfortified"));
    }

    // Every program answers --version and --help and ends, starting nothing: the packaged
    // ones as a desk gets them, the dev server from the build.
    void programsAnswerHelpAndVersion_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("expected"); // pattern for standard output
        // Standard output must end with a space, the version and one newline: for Version "1.2",
        // "name 1.2\n" matches and "name 1.2-dev\n" does not.
        const QString version = " " + QRegularExpression::escape(Version) + "\\n$";
        const QString usage = "^Usage: ";
        // The packaged programs run from the unpacked root, as installed, while the dev server,
        // which is not packaged, runs from the test build.
        const QString service = root("/usr/bin/KestrovaService");
        const QString client = root("/usr/bin/KestrovaPrint");
        const QString backend = root(BackendPath);
        QTest::newRow("service --version") << service << "--version"
                                           << "^KestrovaService" + version;
        QTest::newRow("service -v") << service << "-v"
                                    << "^KestrovaService" + version;
        QTest::newRow("service --help") << service << "--help" << usage;
        QTest::newRow("client --version") << client << "--version"
                                          << "^KestrovaPrint" + version;
        QTest::newRow("client -v") << client << "-v"
                                   << "^KestrovaPrint" + version;
        QTest::newRow("client --help") << client << "--help" << usage;
        QTest::newRow("client -h") << client << "-h" << usage;
        const QString settings = root("/usr/bin/kestrova-settings");
        QTest::newRow("settings tool --version") << settings << "--version"
                                                 << "^kestrova-settings" + version;
        QTest::newRow("settings tool --help") << settings << "--help" << usage;
        QTest::newRow("backend --version") << backend << "--version"
                                           << "^kestrova" + version;
        QTest::newRow("backend --help") << backend << "--help" << usage;
        QTest::newRow("settings tool --help")
            << root("/usr/bin/kestrova-settings") << "--help" << usage;
        QTest::newRow("dev server --version") << DevServer << "--version"
                                              << "^ferulo-dev-server" + version;
        QTest::newRow("dev server --help") << DevServer << "--help" << usage;
    }
    void programsAnswerHelpAndVersion()
    {
        QFETCH(QString, program);
        QFETCH(QString, argument);
        QFETCH(QString, expected);
        // A generous bound: what it catches is a program that starts instead of answering.
        const Run run = RunProgram(program, {argument}, 20000);
        // A nonzero exit fails the row and shows both output streams.
        QVERIFY2(run.exitCode == 0, (run.out + run.err).constData());
        QVERIFY2(QRegularExpression(expected).match(QString::fromUtf8(run.out)).hasMatch(),
                 run.out.constData());
    }

    // The installed icon draws with the plugin the package depends on, and both desktop
    // entries name it.
    void iconDraws()
    {
        // QIcon reads the SVG through Qt's image plugins. Without the SVG plugin the pixmap comes
        // back null.
        const QIcon icon(root("/usr/share/icons/hicolor/scalable/apps/kestrova.svg"));
        const QImage image = icon.pixmap(64, 64).toImage();
        QVERIFY2(!image.isNull(), "the SVG icon does not draw (package libqt6svg6)");
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                drawn += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        }
        // More than a quarter of 64×64, that is over 1024 pixels, must have nonzero alpha, so an
        // empty or barely drawn image fails.
        QVERIFY2(drawn > 64 * 64 / 4, qPrintable(QString::number(drawn)));
    }

    void desktopEntriesNameTheIcon_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("client") << "/usr/share/applications/kestrova-print.desktop";
        QTest::newRow("service autostart") << "/etc/xdg/autostart/kestrova-service.desktop";
    }
    void desktopEntriesNameTheIcon()
    {
        QFETCH(QString, entry);
        const QByteArray text = TestFiles::ReadAll(root(entry));
        // Newlines on both sides make the line match whole, so "Icon=kestrova.svg" or
        // "Icon=kestrova-old" does not pass.
        QVERIFY2(text.contains("\nIcon=kestrova\n"), text.constData());
    }
};

// QTEST_MAIN creates the application object the icon test needs and runs initTestCase before any
// other slot.
QTEST_MAIN(TestPackage)
#include "tst_package.moc"
