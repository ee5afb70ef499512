// The service's parts without the network: the announcement splitter, the spool check and the
// two launchers (with real processes).
#include "Announcement.h"
#include "App.h"
#include "CustomServerSocket.h"
#include "DetachedLauncher.h"
#include "JobStarter.h"
#include "ProcessSpawn.h"
#include "ServiceTestKit.h"
#include "SiteSettings.h"
#include "SpoolCheck.h"
#include "TraceText.h"
#include "common/OneLineRows.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Registers SpoolVerdict with Qt's meta-type system, so QTest::addColumn and QFETCH can carry it
// as a data column in spoolCheck_data and spoolCheck.
Q_DECLARE_METATYPE(SpoolVerdict)

// A byte string literal that may hold NUL bytes.
#define BYTES(literal) QByteArray(literal, sizeof(literal) - 1)

namespace {

// Creates or truncates the file with mode 0644 and writes the content in one write call. The
// result is true only if that call wrote every byte and close succeeded. The raw POSIX calls take
// the path bytes as they stand, so a name holding a line feed is created byte for byte.
bool makeFile(const QByteArray &path, const QByteArray &content = "job")
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // A short write, or -1 on failure, never equals the size, so either one makes ok false.
    const bool ok = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    // close is the left operand of &&, so it runs even when the write failed and the descriptor is
    // always released.
    return ::close(fd) == 0 && ok;
}

// Fields 4 and 22 of /proc/<pid>/stat after the command name: parent and session.
std::optional<std::pair<qint64, qint64>> parentAndSession(qint64 pid)
{
    // Linux only: a process that is gone, or was never there, has no stat entry, and the result is
    // then nullopt.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    // The command name in parentheses may hold blanks or ')', so splitting starts after the last
    // ')'. The +2 skips that ')' and the blank after it. For example, "123 (sleep) S 1 123 123
    // ..." gives "S", "1", "123", "123", so fields[1] is the parent 1 and fields[3] is the session
    // 123.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Fewer than four fields means a cut-short line, which holds no session field.
    if (fields.size() < 4)
        return std::nullopt;
    return std::make_pair(fields[1].toLongLong(), fields[3].toLongLong());
}

// A launcher that fails in a way nobody expects.
class ThrowingLauncher : public ClientLauncher
{
public:
    // The handler test expects exactly this text as the trace line written before the launch.
    QByteArray commandText(const QByteArray &jobPath) const override { return "launch " + jobPath; }
    // Throws instead of returning a LaunchResult. handlerErrorIsReportedAndServingGoesOn checks
    // that the text of the exception reaches the trace and that serving goes on.
    LaunchResult launch(const QByteArray &) override { throw std::runtime_error("launcher broke"); }
};

} // namespace

// Tests each part of the service in this one process. Slots with a _data partner are table-driven,
// and QtTest runs them once per row.
class TestServiceParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void splitAnnouncement_data();
    void splitAnnouncement();

    void traceText_data();
    void traceText();

    void spoolCheck_data();
    void spoolCheck();

    void userSpoolFolder_data();
    void userSpoolFolder();

    void clientsAtOnce_data();
    void clientsAtOnce();
    void listenRetryBacksOff_data();
    void listenRetryBacksOff();

    void detachedLauncherCommandText();
    void detachedLauncherStartsClientInOwnSession();
    void detachedClientWritesToOurStandardError();
    void detachedLauncherReportsFailure_data();
    void detachedLauncherReportsFailure();

    void handlerErrorIsReportedAndServingGoesOn();

private:
    // Holds the fixture tree built in initTestCase. It lives as long as the test object, so every
    // test sees the same links, files and pipe.
    QTemporaryDir m_root;
    // The canonical form of the root, in local 8-bit encoding. A leading "@" in the spool rows is
    // replaced by it, so the root itself holds no link that would change how the expected verdicts
    // come out.
    QByteArray m_rootPath;
    // Stub clients write their records here. The path is exported in initTestCase, and init
    // empties it before each test.
    QTemporaryDir m_stubDir;
};

void TestServiceParts::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY(m_stubDir.isValid());
    // Child processes inherit the environment, so any stub started by a launcher in this process
    // writes its records into m_stubDir.
    qputenv("KESTROVA_STUB_DIR", QFile::encodeName(m_stubDir.path()));
    m_rootPath = QFile::encodeName(QDir(m_root.path()).canonicalPath());
    // r + dir is a QByteArray, which converts implicitly to the const char * that the POSIX calls
    // below take.
    const QByteArray r = m_rootPath;

    // r/spool        the spool folder, with files, links and a pipe
    // r/outside.ps   a file next to it; r/outsidedir/f.ps; r/spool2/f.ps shares its prefix
    // r/spool-link   a link to the spool folder
    for (const char *dir : {"/spool", "/spool/sub", "/spool/folder", "/outsidedir", "/spool2"})
        QVERIFY(::mkdir(r + dir, 0755) == 0);
    // "lf\nname" holds a real line feed, so the spool check is also run on a name that would break
    // a line-based trace.
    for (const char *file : {"/spool/job.ps", "/spool/sub/job2.ps", "/spool/lf\nname",
                             "/outside.ps", "/outsidedir/f.ps", "/spool2/f.ps"})
        QVERIFY(makeFile(r + file));
    // Points at a file inside the spool, yet the expected verdict is SymbolicLink: a link as the
    // last component is refused whatever its target.
    QVERIFY(::symlink(r + "/spool/job.ps", r + "/spool/link-in") == 0);
    QVERIFY(::symlink(r + "/outside.ps", r + "/spool/link-out") == 0);
    // This folder link is used as a parent component. Parents are resolved, so a job reached
    // through it counts as outside.
    QVERIFY(::symlink(r + "/outsidedir", r + "/spool/linkdir-out") == 0);
    // Same as linkdir-out, but the link resolves inside, so a job reached through it stays
    // Spooled.
    QVERIFY(::symlink(r + "/spool/sub", r + "/spool/linkdir-in") == 0);
    // The spool-folder rows use this link both as the spool argument and as the prefix of a job
    // path.
    QVERIFY(::symlink(r + "/spool", r + "/spool-link") == 0);
    // A FIFO is neither a folder nor a regular file. It gives the NotRegularFile case, next to
    // spool/folder.
    QVERIFY(::mkfifo(r + "/spool/pipe", 0644) == 0);
}

void TestServiceParts::init()
{
    // Runs before every test function. It clears the failure switch set by
    // detachedClientWritesToOurStandardError and removes the stub records, so a test sees only its
    // own launches.
    qunsetenv("KESTROVA_STUB_FAIL");
    for (const QString &file : StubRecordFiles(m_stubDir.path()))
        QFile::remove(file);
}

// Rows for SplitAnnouncement. Fields are cut at "-**-": the first two fields come before the first
// two separators, and the path runs to the next separator or the end. With fewer than two complete
// separators there is no value at all.
void TestServiceParts::splitAnnouncement_data()
{
    QTest::addColumn<QByteArray>("announcement");
    QTest::addColumn<bool>("hasPath");
    QTest::addColumn<QByteArray>("field1");
    QTest::addColumn<QByteArray>("field2");
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("three fields") << QByteArray("1-**-user-**-/tmp/job17.ps") << true
                                  << QByteArray("1") << QByteArray("user")
                                  << QByteArray("/tmp/job17.ps");
    QTest::newRow("two empty leading fields")
        << QByteArray("-**--**-/tmp/job17.ps") << true << QByteArray() << QByteArray()
        << QByteArray("/tmp/job17.ps");
    QTest::newRow("blank in path, fourth field ignored")
        << QByteArray("a-**-b-**-/tmp/job 17.ps-**-fourth") << true << QByteArray("a")
        << QByteArray("b") << QByteArray("/tmp/job 17.ps");
    QTest::newRow("trailing line feed stays")
        << QByteArray("1-**-u-**-/tmp/job17.ps\n") << true << QByteArray("1") << QByteArray("u")
        << QByteArray("/tmp/job17.ps\n");
    QTest::newRow("trailing CR LF stays")
        << QByteArray("1-**-u-**-/tmp/job17.ps\r\n") << true << QByteArray("1") << QByteArray("u")
        << QByteArray("/tmp/job17.ps\r\n");
    QTest::newRow("leading blanks stay")
        << QByteArray("1-**-u-**-  /tmp/a") << true << QByteArray("1") << QByteArray("u")
        << QByteArray("  /tmp/a");
    // The path ends at the third separator, so "/tmp/a1" is kept and the second announcement is
    // dropped.
    QTest::newRow("two announcements joined use the joined third field")
        << QByteArray("1-**-u-**-/tmp/a1-**-u-**-/tmp/b") << true << QByteArray("1")
        << QByteArray("u") << QByteArray("/tmp/a1");
    QTest::newRow("empty third field")
        << QByteArray("a-**-b-**-") << true << QByteArray("a") << QByteArray("b") << QByteArray();
    QTest::newRow("empty third before a fourth")
        << QByteArray("a-**-b-**--**-d") << true << QByteArray("a") << QByteArray("b")
        << QByteArray();
    // In "a-**-**-b-**-c" the separator at index 1 and a possible one at index 4 share the '-' at
    // index 4. The search resumes after the first match, at index 5, so field 2 is "**-b" and the
    // next separator is the one before "c".
    QTest::newRow("separators do not overlap")
        << QByteArray("a-**-**-b-**-c") << true << QByteArray("a") << QByteArray("**-b")
        << QByteArray("c");
    // "-*-" has only one asterisk, so it is plain text inside field 1.
    QTest::newRow("near separator is text")
        << QByteArray("a-*-b-**-c-**-d") << true << QByteArray("a-*-b") << QByteArray("c")
        << QByteArray("d");
    QTest::newRow("quotes and shell characters unchanged")
        << QByteArray("1-**-u-**-/s/\"$(touch x)`id`\\ ;'") << true << QByteArray("1")
        << QByteArray("u") << QByteArray("/s/\"$(touch x)`id`\\ ;'");
    // BYTES keeps the embedded NUL bytes. QByteArray built from a plain C string would stop at the
    // first NUL.
    QTest::newRow("binary bytes unchanged")
        << BYTES("\x00\xff-**-\x01-**-/tmp/\xfe\x00x") << true << BYTES("\x00\xff")
        << QByteArray("\x01") << BYTES("/tmp/\xfe\x00x");
    QTest::newRow("one separator") << QByteArray("1-**-/tmp/job17.ps") << false << QByteArray()
                                   << QByteArray() << QByteArray();
    QTest::newRow("no separator") << QByteArray("/tmp/job17.ps") << false << QByteArray()
                                  << QByteArray() << QByteArray();
    QTest::newRow("empty announcement")
        << QByteArray() << false << QByteArray() << QByteArray() << QByteArray();
    // The string ends in "-**" without the final '-', so only one separator is complete.
    QTest::newRow("separator cut short")
        << QByteArray("1-**-u-**") << false << QByteArray() << QByteArray() << QByteArray();
}

// The fields are compared only when a value is expected. A row with hasPath false checks just that
// the result is empty.
void TestServiceParts::splitAnnouncement()
{
    QFETCH(QByteArray, announcement);
    QFETCH(bool, hasPath);
    QFETCH(QByteArray, field1);
    QFETCH(QByteArray, field2);
    QFETCH(QByteArray, path);

    const std::optional<Announcement> fields = SplitAnnouncement(announcement);
    QCOMPARE(fields.has_value(), hasPath);
    if (!hasPath)
        return;
    QCOMPARE(fields->Field1, field1);
    QCOMPARE(fields->Field2, field2);
    QCOMPARE(fields->JobPath, path);
}

// Rows come from the shared OneLineRows table, which supplies the bytes, maxBytes and shown
// columns fetched in traceText.
void TestServiceParts::traceText_data()
{
    OneLineRows::Add(2000); // the trace's own limit
}

// Checks the exact text and then every byte of it. Bytes from 0x80 up pass the loop's test; only
// control bytes below 0x20 and DEL fail it.
void TestServiceParts::traceText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, shown);
    const QByteArray text = TraceText(bytes, maxBytes);
    QCOMPARE(text, shown);
    // Always exactly one line of printable text.
    for (const char c : text)
        QVERIFY(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
}

void TestServiceParts::spoolCheck_data()
{
    // "@" stands for the test's root folder.
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("spool");
    // This column relies on the Q_DECLARE_METATYPE registration at the top of the file.
    QTest::addColumn<SpoolVerdict>("verdict");

    const QByteArray spool = "@/spool";
    QTest::newRow("file in spool")
        << QByteArray("@/spool/job.ps") << spool << SpoolVerdict::Spooled;
    QTest::newRow("file in a sub-folder")
        << QByteArray("@/spool/sub/job2.ps") << spool << SpoolVerdict::Spooled;
    // The verdict follows the resolved path, not the text: "sub/.." cancels out and the file lies
    // inside.
    QTest::newRow("dot-dot staying inside")
        << QByteArray("@/spool/sub/../job.ps") << spool << SpoolVerdict::Spooled;
    QTest::newRow("name with a line feed")
        << QByteArray("@/spool/lf\nname") << spool << SpoolVerdict::Spooled;
    QTest::newRow("linked parent staying inside")
        << QByteArray("@/spool/linkdir-in/job2.ps") << spool << SpoolVerdict::Spooled;
    // The spool argument is resolved too, so a job given by its real path still matches a spool
    // folder named through a link.
    QTest::newRow("spool folder named through a link")
        << QByteArray("@/spool/job.ps") << QByteArray("@/spool-link") << SpoolVerdict::Spooled;
    QTest::newRow("job named through a linked spool folder")
        << QByteArray("@/spool-link/job.ps") << spool << SpoolVerdict::Spooled;
    QTest::newRow("spool folder with trailing slash")
        << QByteArray("@/spool/job.ps") << QByteArray("@/spool/") << SpoolVerdict::Spooled;

    QTest::newRow("file outside") << QByteArray("@/outside.ps") << spool
                                  << SpoolVerdict::OutsideSpool;
    QTest::newRow("dot-dot escaping")
        << QByteArray("@/spool/../outside.ps") << spool << SpoolVerdict::OutsideSpool;
    // "/spool2/f.ps" begins with the text of "/spool" but is outside. Containment must therefore
    // compare whole path components.
    QTest::newRow("sibling folder sharing the prefix")
        << QByteArray("@/spool2/f.ps") << spool << SpoolVerdict::OutsideSpool;
    QTest::newRow("linked parent escaping")
        << QByteArray("@/spool/linkdir-out/f.ps") << spool << SpoolVerdict::OutsideSpool;
    // The spool folder itself is not inside itself, so a job path must name something below it.
    QTest::newRow("the spool folder itself")
        << QByteArray("@/spool") << spool << SpoolVerdict::OutsideSpool;
    QTest::newRow("system file") << QByteArray("/etc/passwd") << spool
                                 << SpoolVerdict::OutsideSpool;
    QTest::newRow("link to a spooled file")
        << QByteArray("@/spool/link-in") << spool << SpoolVerdict::SymbolicLink;
    QTest::newRow("link to a file outside")
        << QByteArray("@/spool/link-out") << spool << SpoolVerdict::SymbolicLink;
    QTest::newRow("folder in spool")
        << QByteArray("@/spool/folder") << spool << SpoolVerdict::NotRegularFile;
    QTest::newRow("named pipe in spool")
        << QByteArray("@/spool/pipe") << spool << SpoolVerdict::NotRegularFile;
    QTest::newRow("missing file") << QByteArray("@/spool/none.ps") << spool
                                  << SpoolVerdict::Missing;
    // The line feed is part of the name and no such file exists. The splitter keeps trailing line
    // feeds, so an announcement ending in one lands here.
    QTest::newRow("trailing line feed, no such name")
        << QByteArray("@/spool/job.ps\n") << spool << SpoolVerdict::Missing;
    // A slash after a regular file names nothing, and that is reported as Missing rather than as a
    // file.
    QTest::newRow("trailing slash after a file")
        << QByteArray("@/spool/job.ps/") << spool << SpoolVerdict::Missing;
    // The job.ps before the NUL exists, yet Missing is expected, so the check does not cut the
    // path at the NUL.
    QTest::newRow("NUL byte in path")
        << BYTES("@/spool/job.ps\0x") << spool << SpoolVerdict::Missing;
    // An empty path counts as Missing, not NotAbsolute.
    QTest::newRow("empty path") << QByteArray() << spool << SpoolVerdict::Missing;
    QTest::newRow("relative path")
        << QByteArray("spool/job.ps") << spool << SpoolVerdict::NotAbsolute;
    // A spool folder that does not exist gives SpoolUnreadable, whatever the job path is.
    QTest::newRow("spool folder missing")
        << QByteArray("@/spool/job.ps") << QByteArray("@/no-spool")
        << SpoolVerdict::SpoolUnreadable;
}

void TestServiceParts::spoolCheck()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, spool);
    QFETCH(SpoolVerdict, verdict);
    if (path.startsWith('@'))
        path = m_rootPath + path.mid(1);
    if (spool.startsWith('@'))
        spool = m_rootPath + spool.mid(1);

    const SpoolCheck check = CheckSpooledJob(path, spool);
    QCOMPARE(check.Verdict, verdict);
    // Reason is empty exactly when the job is accepted. Every refusal carries a reason, and a
    // reason must never come with a Spooled verdict.
    QCOMPARE(check.Reason.isEmpty(), verdict == SpoolVerdict::Spooled);
    // The reason goes into one-line traces, so even for the name with a line feed it must hold no
    // line feed.
    QVERIFY(!check.Reason.contains('\n'));
}

void TestServiceParts::detachedLauncherCommandText()
{
    DetachedLauncher launcher("/usr/bin/KestrovaPrint");
    // The path is put in double quotes after the program and one blank, so "job 17.ps" stays one
    // argument in the shown text.
    QCOMPARE(launcher.commandText("/var/spool/kestrova/job 17.ps"),
             QByteArray("/usr/bin/KestrovaPrint \"/var/spool/kestrova/job 17.ps\""));
}

void TestServiceParts::detachedLauncherStartsClientInOwnSession()
{
    // A client that keeps running: the launch returns while it runs, in a session of its own.
    // Once it has ended it is collected: no zombie stays in the process table.
    DetachedLauncher launcher("/bin/sleep");
    // With sleep as the client, the "job path" argument "600" becomes the number of seconds to
    // sleep.
    const LaunchResult result = launcher.launch("600");
    QCOMPARE(result.ExitCode, 0);
    QVERIFY(result.ClientPid > 0);

    // Read while the client still runs; after the kill the stat entry would vanish.
    const auto ids = parentAndSession(result.ClientPid);
    // The result is read as the number of children still running, and the sleep must be among
    // them.
    const int running = ReapEndedChildren();
    ::kill(pid_t(result.ClientPid), SIGKILL);
    QVERIFY(ids);
    // A session id equal to the client's own pid means it leads a session of its own.
    QCOMPARE(ids->second, result.ClientPid);
    QVERIFY(running >= 1);
    const QString entry = QStringLiteral("/proc/%1").arg(result.ClientPid);
    // A zombie keeps its /proc entry until it is reaped. Reaping on every poll and waiting for the
    // entry to vanish shows the child was collected.
    QTRY_VERIFY_WITH_TIMEOUT((ReapEndedChildren(), !QFileInfo::exists(entry)), 30000);
}

void TestServiceParts::detachedClientWritesToOurStandardError()
{
    // The client's log lines go where the service's own standard error goes (under the user
    // unit, the journal): the launch must hand it on, not /dev/null.
    QTemporaryDir folder;
    const QString capture = folder.filePath(QStringLiteral("stderr"));
    const int file = ::open(QFile::encodeName(capture).constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(file >= 0);
    // Keeps the real standard error so it can be restored after the launch.
    const int saved = ::dup(STDERR_FILENO);
    QVERIFY(saved >= 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    qputenv("KESTROVA_STUB_FAIL", "3");
    // ExitCode 0 is expected although the stub fails, so the result reports the launch, not how
    // the client ends.
    const LaunchResult result = DetachedLauncher(KESTROVA_STUB_CLIENT).launch("/tmp/job17.ps");
    // Cleared at once so no later launch in this process inherits the failure switch.
    qunsetenv("KESTROVA_STUB_FAIL");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    QCOMPARE(result.ExitCode, 0);

    // Reopens the file on each poll, since the client may write after the launch has returned.
    const auto captured = [&capture] {
        QFile written(capture);
        return written.open(QIODevice::ReadOnly) ? written.readAll() : QByteArray();
    };
    QTRY_VERIFY_WITH_TIMEOUT(captured().contains("kestrova_stub_client: failing on purpose"),
                             30000);
}

void TestServiceParts::detachedLauncherReportsFailure_data()
{
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");

    // The exit codes follow the shell convention: 127 when the program cannot be found and 126
    // when it cannot be run. The output text is the path followed by the system's error text.
    QTest::newRow("client missing") << QByteArray("/nonexistent/KestrovaPrint") << 127
                                    << QByteArray("/nonexistent/KestrovaPrint: No such file or "
                                                  "directory");
    // makeFile created outside.ps with mode 0644, so it exists but is not executable.
    const QByteArray plain = m_rootPath + "/outside.ps";
    QTest::newRow("client not executable") << plain << 126 << plain + ": Permission denied";
    QTest::newRow("client is a folder")
        << QByteArray("/tmp") << 126 << QByteArray("/tmp: Permission denied");
    // An empty client path gives 127 with a fixed text instead of a path and error text.
    QTest::newRow("no client set") << QByteArray() << 127 << QByteArray("no program to run");
}

void TestServiceParts::detachedLauncherReportsFailure()
{
    QFETCH(QByteArray, client);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);

    DetachedLauncher launcher(client);
    const LaunchResult result = launcher.launch("/tmp/job17.ps");
    QCOMPARE(result.ExitCode, exitCode);
    QCOMPARE(result.Output, output);
    // No client was started, so no pid is reported.
    QCOMPARE(result.ClientPid, 0);
}

void TestServiceParts::handlerErrorIsReportedAndServingGoesOn()
{
    QList<QByteArray> lines;
    const auto writeLine = [&lines](QByteArrayView line) { lines.append(line.toByteArray()); };
    // The starter takes ownership of the throwing launcher. Both it and the listener write through
    // writeLine, so every trace line ends up in lines in order.
    JobStarter starter(std::make_unique<ThrowingLauncher>(), m_rootPath + "/spool", writeLine);
    // Only jobs of the user's own folder are launched.
    const QByteArray own = m_rootPath + "/spool/" + QByteArray::number(::getuid());
    // EEXIST is accepted: only the folder's presence matters.
    QVERIFY(::mkdir(own.constData(), 0700) == 0 || errno == EEXIST);
    QVERIFY(makeFile(own + "/job.ps"));
    CustomServerSocket listener(starter, writeLine);
    // Port 0 lets the system choose a free port, which serverPort returns.
    listener.Listen(QHostAddress(QHostAddress::LocalHost), 0);
    QVERIFY(listener.isListening());

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(peer.waitForConnected(10000));
    const QByteArray announcement = "1-**-u-**-" + own + "/job.ps";
    // The expected order is the announcement as received, then the command text, then the error
    // from the exception.
    const QList<QByteArray> trace{announcement, "launch " + own + "/job.ps",
                                  "Error: launcher broke"};
    peer.write(announcement);
    // QTRY polls while running the event loop, which lets the listener in this thread accept and
    // read.
    QTRY_COMPARE_WITH_TIMEOUT(lines, trace, 10000);

    // The same connection and a new one are still served.
    peer.write(announcement);
    QTRY_COMPARE_WITH_TIMEOUT(lines, trace + trace, 10000);
    QTcpSocket other;
    other.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(other.waitForConnected(10000));
    other.write(announcement);
    QTRY_COMPARE_WITH_TIMEOUT(lines, trace + trace + trace, 10000);
    // Nothing has come back on the first connection: the error goes to the trace, not to the peer.
    QCOMPARE(peer.bytesAvailable(), 0);
}

// Where each user's jobs wait, on either system's spool folder; the service watches it and the
// backend writes there, so both must name it alike.
void TestServiceParts::userSpoolFolder_data()
{
    QTest::addColumn<QByteArray>("spoolDir");
    QTest::addColumn<uint>("uid");
    QTest::addColumn<QByteArray>("folder");
    QTest::newRow("Linux") << QByteArray("/var/spool/kestrova") << 1000u
                           << QByteArray("/var/spool/kestrova/1000");
    QTest::newRow("macOS") << QByteArray("/Users/Shared/Kestrova/spool") << 501u
                           << QByteArray("/Users/Shared/Kestrova/spool/501");
    // Trailing slashes collapse, so the uid is joined with exactly one slash.
    QTest::newRow("trailing slashes")
        << QByteArray("/var/spool/kestrova//") << 0u << QByteArray("/var/spool/kestrova/0");
    // This uid lies near the top of the 32-bit range and must be printed unsigned, never as a
    // negative number.
    QTest::newRow("large uid") << QByteArray("/s") << 4294967294u << QByteArray("/s/4294967294");
}

void TestServiceParts::userSpoolFolder()
{
    QFETCH(QByteArray, spoolDir);
    QFETCH(uint, uid);
    QFETCH(QByteArray, folder);
    QCOMPARE(UserSpoolFolder(spoolDir, uid_t(uid)), folder);
}

// "clients_at_once" of the site settings: a whole number from 1 up; anything else falls back to
// the default with one line that says why, and no key is no problem.
void TestServiceParts::clientsAtOnce_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("problem");
    QTest::newRow("no key") << QByteArray(R"({"ip": "print.example"})") << 3 << false;
    QTest::newRow("number") << QByteArray(R"({"clients_at_once": 2})") << 2 << false;
    QTest::newRow("one") << QByteArray(R"({"clients_at_once": 1})") << 1 << false;
    // Text made only of digits is accepted like a number; "+2" and "" further down are not.
    QTest::newRow("text of digits") << QByteArray(R"({"clients_at_once": "5"})") << 5 << false;
    QTest::newRow("largest") << QByteArray(R"({"clients_at_once": 1000})") << 1000 << false;
    QTest::newRow("zero") << QByteArray(R"({"clients_at_once": 0})") << 3 << true;
    QTest::newRow("negative") << QByteArray(R"({"clients_at_once": -2})") << 3 << true;
    QTest::newRow("fraction") << QByteArray(R"({"clients_at_once": 2.5})") << 3 << true;
    QTest::newRow("too large") << QByteArray(R"({"clients_at_once": 1001})") << 3 << true;
    // 1e300 is far beyond the 1000 ceiling and beyond int, and it must not wrap into a valid
    // value.
    QTest::newRow("huge") << QByteArray(R"({"clients_at_once": 1e300})") << 3 << true;
    QTest::newRow("signed text") << QByteArray(R"({"clients_at_once": "+2"})") << 3 << true;
    QTest::newRow("empty text") << QByteArray(R"({"clients_at_once": ""})") << 3 << true;
    QTest::newRow("boolean") << QByteArray(R"({"clients_at_once": true})") << 3 << true;
    QTest::newRow("null") << QByteArray(R"({"clients_at_once": null})") << 3 << true;
    QTest::newRow("not an object") << QByteArray("[2]") << 3 << true;
    QTest::newRow("not JSON") << QByteArray("clients_at_once=2") << 3 << true;
    // The key itself is valid, but the expected problem shows that a document refused as a whole
    // falls back to 3.
    QTest::newRow("nested too deep")
        << "{\"clients_at_once\": 2, \"x\": " + QByteArray(100, '[') + QByteArray(100, ']') + "}"
        << 3 << true;
}

void TestServiceParts::clientsAtOnce()
{
    QFETCH(QByteArray, settings);
    QFETCH(int, value);
    QFETCH(bool, problem);
    const ClientsAtOnceSetting setting = ClientsAtOnceFromSettings(settings);
    QCOMPARE(setting.Value, value);
    QCOMPARE(!setting.Problem.isEmpty(), problem);
    if (problem)
        QVERIFY(setting.Problem.endsWith("; using 3"));
}

void TestServiceParts::listenRetryBacksOff_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("milliseconds");
    // The delay doubles from 1000 ms with each failure: 1000 × 2^(n−1), so the fifth gives 16000
    // and the ninth 256000.
    QTest::newRow("first failure") << 1 << 1000;
    QTest::newRow("second") << 2 << 2000;
    QTest::newRow("fifth") << 5 << 16000;
    QTest::newRow("ninth") << 9 << 256000;
    // The tenth would give 512000, so the 300000 ceiling takes over from here on.
    QTest::newRow("tenth: the ceiling") << 10 << 300000;
    // A very large count must still give the ceiling, without overflowing the doubling.
    QTest::newRow("after a day of failures") << 100000 << 300000;
}

void TestServiceParts::listenRetryBacksOff()
{
    // Another session's service holds the port: asking every second for ever would wake both.
    QFETCH(int, failures);
    QFETCH(int, milliseconds);
    QCOMPARE(ListenRetryMilliseconds(failures), milliseconds);
}

#include "tst_service_parts.moc"

// Runs the tests under a QCoreApplication without a GUI. Its event loop is what the QTRY macros
// spin while they wait.
QTEST_GUILESS_MAIN(TestServiceParts)
