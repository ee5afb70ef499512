// The real KestrovaService process on 127.0.0.1:8584 and on the user's spool folder, real peers,
// and a stub client that records the arguments it was started with.
#include "JobFileLock.h"
#include "KestrovaWire.h"
#include "ServiceTestKit.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// A byte string literal that may hold NUL bytes.
#define BYTES(literal) QByteArray(literal, sizeof(literal) - 1)

namespace {

const QByteArray kGreeting = "Bienvenido al servicio de KestrovaPrint:\n";
constexpr quint16 kPort = kestrova::wire::ServicePort;
constexpr int kTimeout = 20000;
// Owns the files of another user in the spool folder.
constexpr uid_t kOtherUid = 4243;

// Setup entries for the spool folder: "f:<name>" a file, "d:<name>" a folder,
// "l:<name>><target>" a symbolic link (target relative to the spool folder).
using SpoolSetup = QList<QByteArray>;

QByteArray canonical(const QByteArray &path)
{
    return QFile::encodeName(QDir(QFile::decodeName(path)).canonicalPath());
}

bool portIsFree()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, kPort);
}

// The processes whose parent is pid, zombies included (read from /proc).
QList<qint64> childrenOf(qint64 pid)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == pid)
            children.append(entry.toLongLong());
    }
    return children;
}

// How often the process's main thread has gone to sleep and been woken since it started.
qint64 wakeupsOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

class TestService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void announcement_data();
    void announcement();
    void launcherFails_data();
    void launcherFails();
    void peerClosesThenNewConnection();
    void announcementJustBeforeClose();
    void twoConnectionsAtOnce();
    void piecesAreSeparateAnnouncements();
    void greetingWhenPortTaken();
    void endedClientsAreCollected();
    void manyConnectionsWaitForRoom();
    void argumentsAreIgnored();
    void stopsInOrder_data();
    void stopsInOrder();

    void spoolFolderJobs();
    void spoolFolderMadeLater();
    void jobInClientsHandsIsLeft();
    void crowdOnPortDelaysNoSpooledJob();
    void idlePeersGiveWay_data();
    void idlePeersGiveWay();
    void announcementSize_data();
    void announcementSize();

private:
    bool startService(const QString &binary, const QStringList &arguments = {});
    // The same without waiting for its first output (jobs in the spool folder may follow it).
    bool startListening(const QString &binary, const QStringList &arguments = {});
    bool waitForOutput(const QByteArray &expected);
    bool prepareSpool(const SpoolSetup &setup);
    QList<QList<QByteArray>> waitForRecords(int count);
    bool connectTo(QTcpSocket &socket);
    static bool send(QTcpSocket &socket, const QByteArray &bytes);
    bool canaryExists() const;
    // The user's own folder of the spool folder, where the backend leaves this user's jobs.
    QByteArray userFolder() const;
    // The trace of a job found in that folder and launched.
    QByteArray foundTrace(const QByteArray &path) const;
    // A small job file, optionally modified ageSeconds ago.
    static bool writeJob(const QByteArray &path, qint64 ageSeconds = 0);
    // The trace of an announcement that launched the spooled file name.
    QByteArray launchedTrace(const QByteArray &announcement, const char *name) const;

    QByteArray m_spool;
    std::unique_ptr<QTemporaryDir> m_stubDir;
    std::unique_ptr<QTemporaryDir> m_workDir;
    std::unique_ptr<ServiceProcess> m_service;
    bool m_expectOrderlyStop = true;
};

void TestService::initTestCase()
{
    m_spool = SERVICE_SPOOL_DIR;
}

void TestService::init()
{
    m_stubDir = std::make_unique<QTemporaryDir>();
    m_workDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_stubDir->isValid() && m_workDir->isValid());
    // Byte for byte: some names the tests leave are not UTF-8, which QDir cannot remove.
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(SERVICE_SPOOL_DIR), error);
    QVERIFY2(!error, error.message().c_str());
    QVERIFY(QDir().mkpath(QFile::decodeName(m_spool)));
    m_spool = canonical(SERVICE_SPOOL_DIR);
    m_service = std::make_unique<ServiceProcess>();
    m_expectOrderlyStop = true;
    // Other programs may use the fixed port for a while; wait for it rather than fail.
    QTRY_VERIFY_WITH_TIMEOUT(portIsFree(), 60000);
}

void TestService::cleanup()
{
    if (m_service && m_expectOrderlyStop && m_service->process().state() == QProcess::Running)
        QCOMPARE(m_service->terminate(), 0);
    m_service.reset();
    QVERIFY(!canaryExists());
}

bool TestService::startService(const QString &binary, const QStringList &arguments)
{
    return startListening(binary, arguments) && waitForOutput(kGreeting);
}

bool TestService::startListening(const QString &binary, const QStringList &arguments)
{
    m_service->process().setWorkingDirectory(m_workDir->path());
    return m_service->start(binary, {"KESTROVA_STUB_DIR=" + m_stubDir->path()}, arguments) &&
           m_service->waitUntilListening(kTimeout);
}

bool TestService::waitForOutput(const QByteArray &expected)
{
    m_service->waitForOutputSize(expected.size(), kTimeout);
    const QByteArray output = m_service->output();
    if (output != expected) {
        qWarning() << "service output" << output << "expected" << expected;
        return false;
    }
    return true;
}

bool TestService::prepareSpool(const SpoolSetup &setup)
{
    // Announced jobs must lie in the user's own folder.
    const QByteArray own = userFolder();
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    for (const QByteArray &entry : setup) {
        const QByteArray name = own + '/' + entry.mid(2);
        bool ok = false;
        if (entry.startsWith("f:") || entry.startsWith("w:") || entry.startsWith("o:")) {
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ok = fd >= 0 && ::write(fd, "%!PS\n", 5) == 5 && ::close(fd) == 0;
            // "w:" writable by everybody, "o:" another user's.
            if (ok && entry.startsWith("w:"))
                ok = ::chmod(name.constData(), 0666) == 0;
            if (ok && entry.startsWith("o:"))
                ok = ::chown(name.constData(), kOtherUid, kOtherUid) == 0;
        } else if (entry.startsWith("d:")) {
            ok = ::mkdir(name.constData(), 0755) == 0;
        } else if (entry.startsWith("l:")) {
            const qsizetype arrow = entry.indexOf('>');
            const QByteArray link = own + '/' + entry.mid(2, arrow - 2);
            const QByteArray target = entry.mid(arrow + 1);
            ok = ::symlink(target.startsWith('/') ? target.constData()
                                                  : (own + '/' + target).constData(),
                           link.constData()) == 0;
        } else if (entry.startsWith("s:")) {
            // A file elsewhere in the spool folder: "s:<folder>/<name>".
            const QByteArray path = m_spool + '/' + entry.mid(2);
            QDir().mkpath(QFile::decodeName(path.left(path.lastIndexOf('/'))));
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ok = fd >= 0 && ::write(fd, "%!PS\n", 5) == 5 && ::close(fd) == 0;
        }
        if (!ok) {
            qWarning() << "cannot prepare" << entry;
            return false;
        }
    }
    return true;
}

QList<QList<QByteArray>> TestService::waitForRecords(int count)
{
    QList<QList<QByteArray>> records;
    (void)QTest::qWaitFor([&] { return StubRecordFiles(m_stubDir->path()).size() >= count; },
                          kTimeout);
    for (const QString &file : StubRecordFiles(m_stubDir->path())) {
        if (auto record = ReadStubRecord(file))
            records.append(*record);
    }
    return records;
}

bool TestService::connectTo(QTcpSocket &socket)
{
    socket.connectToHost(QHostAddress::LocalHost, kPort);
    return socket.waitForConnected(kTimeout);
}

bool TestService::send(QTcpSocket &socket, const QByteArray &bytes)
{
    // In one write, and out of our buffer before we wait on the service.
    return socket.write(bytes) == bytes.size() && socket.waitForBytesWritten(kTimeout);
}

bool TestService::canaryExists() const
{
    // Would be made by a shell that ran a command found in a job path.
    for (const QString &dir : {m_workDir ? m_workDir->path() : QString(),
                               QFile::decodeName(m_spool), QDir::homePath(), QDir::tempPath()}) {
        if (!dir.isEmpty() && QFile::exists(dir + "/KESTROVA_CANARY"))
            return true;
    }
    return false;
}

QByteArray TestService::launchedTrace(const QByteArray &announcement, const char *name) const
{
    return announcement + "\n" SERVICE_STUB_CLIENT " \"" + userFolder() + '/' + name + "\"\nok\n";
}

void TestService::announcement_data()
{
    // "%U" stands for the user's own folder of the spool folder, "%S" for the spool folder. An
    // empty launched path means nothing is launched and
    // status is the one line that says why.
    QTest::addColumn<SpoolSetup>("setup");
    QTest::addColumn<QByteArray>("announcement");
    QTest::addColumn<QByteArray>("launchedPath");
    QTest::addColumn<QByteArray>("status");
    // How the trace shows the announcement and the launched path, where that differs from them:
    // bytes that could break or forge a trace line are escaped.
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("shownPath");

    const QByteArray odd = "%U/a \"b\" 'c' $(touch KESTROVA_CANARY) `touch KESTROVA_CANARY` "
                           "\\x \\\" ; | & > KESTROVA_CANARY\nline two";
    const QByteArray binaryName = QByteArray("%U/bin\x01\x7f\xfe\xff.ps");
    const QByteArray oddShown = "%U/a \"b\" 'c' $(touch KESTROVA_CANARY) `touch KESTROVA_CANARY` "
                                "\\\\x \\\\\" ; | & > KESTROVA_CANARY\\nline two";

    QTest::newRow("three fields") << SpoolSetup{"f:job17.ps"}
                                  << QByteArray("1-**-user-**-%U/job17.ps")
                                  << QByteArray("%U/job17.ps") << QByteArray("ok") << QByteArray()
                                  << QByteArray();
    QTest::newRow("two empty leading fields")
        << SpoolSetup{"f:job17.ps"} << QByteArray("-**--**-%U/job17.ps")
        << QByteArray("%U/job17.ps") << QByteArray("ok") << QByteArray() << QByteArray();
    QTest::newRow("blank in path, fourth field ignored")
        << SpoolSetup{"f:job 17.ps"} << QByteArray("a-**-b-**-%U/job 17.ps-**-fourth text")
        << QByteArray("%U/job 17.ps") << QByteArray("ok") << QByteArray() << QByteArray();
    QTest::newRow("trailing line feed, file with that name")
        << SpoolSetup{"f:job17.ps\n"} << QByteArray("1-**-user-**-%U/job17.ps\n")
        << QByteArray("%U/job17.ps\n") << QByteArray("ok")
        << QByteArray("1-**-user-**-%U/job17.ps\\n") << QByteArray("%U/job17.ps\\n");
    QTest::newRow("quotes, $(), backquotes, backslashes, blanks, line feed")
        << SpoolSetup{"f:" + odd.mid(3)} << QByteArray("1-**-user-**-" + odd) << odd
        << QByteArray("ok") << QByteArray("1-**-user-**-" + oddShown) << oddShown;
    QTest::newRow("binary bytes")
        << SpoolSetup{"f:" + binaryName.mid(3)}
        << BYTES("\x00\x01\xff-**-\x80\x00-**-") + binaryName << binaryName << QByteArray("ok")
        << QByteArray("\\x00\\x01\\xff-**-\\x80\\x00-**-%U/bin\\x01\\x7f\\xfe\\xff.ps")
        << QByteArray("%U/bin\\x01\\x7f\\xfe\\xff.ps");
    QTest::newRow("forged trace lines and terminal commands")
        << SpoolSetup{"f:job\nok\n\x1b[2J"} << QByteArray("1-**-u-**-%U/job\nok\n\x1b[2J")
        << QByteArray("%U/job\nok\n\x1b[2J") << QByteArray("ok")
        << QByteArray("1-**-u-**-%U/job\\nok\\n\\x1b[2J") << QByteArray("%U/job\\nok\\n\\x1b[2J");
    QTest::newRow("UTF-8 name shown as it is, C1 control escaped")
        << SpoolSetup{"f:Informe a\xc3\xb1o \xe2\x82\xac\xc2\x9b"}
        << QByteArray("1-**-u-**-%U/Informe a\xc3\xb1o \xe2\x82\xac\xc2\x9b")
        << QByteArray("%U/Informe a\xc3\xb1o \xe2\x82\xac\xc2\x9b") << QByteArray("ok")
        << QByteArray("1-**-u-**-%U/Informe a\xc3\xb1o \xe2\x82\xac\\xc2\\x9b")
        << QByteArray("%U/Informe a\xc3\xb1o \xe2\x82\xac\\xc2\\x9b");
    QTest::newRow("two announcements arriving together")
        << SpoolSetup{"f:a1", "f:b"} << QByteArray("1-**-u-**-%U/a1-**-u-**-%U/b")
        << QByteArray("%U/a1") << QByteArray("ok") << QByteArray() << QByteArray();

    QTest::newRow("trailing line feed, no such file")
        << SpoolSetup{"f:job17.ps"} << QByteArray("1-**-user-**-%U/job17.ps\n") << QByteArray()
        << QByteArray("Not launched: cannot find the job file: No such file or directory")
        << QByteArray("1-**-user-**-%U/job17.ps\\n") << QByteArray();
    QTest::newRow("one separator")
        << SpoolSetup{"f:job17.ps"} << QByteArray("1-**-%U/job17.ps") << QByteArray()
        << QByteArray("Not launched: no job path (fewer than two \"-**-\" separators)")
        << QByteArray() << QByteArray();
    QTest::newRow("no separator")
        << SpoolSetup{} << QByteArray("hello") << QByteArray()
        << QByteArray("Not launched: no job path (fewer than two \"-**-\" separators)")
        << QByteArray() << QByteArray();
    QTest::newRow("empty path") << SpoolSetup{} << QByteArray("1-**-user-**-") << QByteArray()
                                << QByteArray("Not launched: the job path is empty") << QByteArray()
                                << QByteArray();
    QTest::newRow("file outside the spool folder")
        << SpoolSetup{} << QByteArray("1-**-user-**-/etc/hostname") << QByteArray()
        << QByteArray("Not launched: the job file is outside the spool folder %S") << QByteArray()
        << QByteArray();
    QTest::newRow("escaping with dot-dot")
        << SpoolSetup{}
        << QByteArray("1-**-user-**-%U/../../../../../../../../../../../../etc/hostname")
        << QByteArray() << QByteArray("Not launched: the job file is outside the spool folder %S")
        << QByteArray() << QByteArray();
    QTest::newRow("symbolic link inside the spool folder")
        << SpoolSetup{"f:job17.ps", "l:link.ps>job17.ps"} << QByteArray("1-**-user-**-%U/link.ps")
        << QByteArray() << QByteArray("Not launched: the job path is a symbolic link")
        << QByteArray() << QByteArray();
    QTest::newRow("linked folder escaping")
        << SpoolSetup{"l:etc>/etc"} << QByteArray("1-**-user-**-%U/etc/hostname") << QByteArray()
        << QByteArray("Not launched: the job file is outside the spool folder %S") << QByteArray()
        << QByteArray();
    QTest::newRow("folder") << SpoolSetup{"d:folder"} << QByteArray("1-**-user-**-%U/folder")
                            << QByteArray()
                            << QByteArray("Not launched: the job path is not a regular file")
                            << QByteArray() << QByteArray();
    QTest::newRow("missing file")
        << SpoolSetup{} << QByteArray("1-**-user-**-%U/none.ps") << QByteArray()
        << QByteArray("Not launched: cannot find the job file: No such file or directory")
        << QByteArray() << QByteArray();
    QTest::newRow("NUL byte in path")
        << SpoolSetup{"f:job17.ps"} << BYTES("1-**-user-**-%U/job17.ps\0.x") << QByteArray()
        << QByteArray("Not launched: the job path holds a NUL byte and names no file")
        << QByteArray("1-**-user-**-%U/job17.ps\\x00.x") << QByteArray();
    QTest::newRow("job in a subfolder of the own folder")
        << SpoolSetup{"d:sub", "f:sub/job17.ps"} << QByteArray("1-**-u-**-%U/sub/job17.ps")
        << QByteArray()
        << QByteArray("Not launched: the job file is not in this user's spool folder %U")
        << QByteArray() << QByteArray();
    QTest::newRow("job in another user's folder")
        << SpoolSetup{"s:4243/job17.ps"} << QByteArray("1-**-u-**-%S/4243/job17.ps") << QByteArray()
        << QByteArray("Not launched: the job file is not in this user's spool folder %U")
        << QByteArray() << QByteArray();
    QTest::newRow("job in the spool folder itself")
        << SpoolSetup{"s:job17.ps"} << QByteArray("1-**-u-**-%S/job17.ps") << QByteArray()
        << QByteArray("Not launched: the job file is not in this user's spool folder %U")
        << QByteArray() << QByteArray();
    QTest::newRow("another user's file in the own folder")
        << SpoolSetup{"o:job17.ps"} << QByteArray("1-**-u-**-%U/job17.ps") << QByteArray()
        << QByteArray("Not launched: the job file belongs to uid 4243, not to this user")
        << QByteArray() << QByteArray();
    QTest::newRow("job writable by everybody")
        << SpoolSetup{"w:job17.ps"} << QByteArray("1-**-u-**-%U/job17.ps") << QByteArray()
        << QByteArray("Not launched: the job file is writable by others") << QByteArray()
        << QByteArray();
    QTest::newRow("job whose print request may have gone out")
        << SpoolSetup{"f:.print-sent-job17.ps"} << QByteArray("1-**-u-**-%U/.print-sent-job17.ps")
        << QByteArray()
        << QByteArray("Not launched: a hidden name is no job to start (a copy in progress or a "
                      "job sent to print)")
        << QByteArray() << QByteArray();
    // The client gets the job under the own folder's name as the service spells it.
    QTest::newRow("own folder spelled with dot and double slash")
        << SpoolSetup{"f:job17.ps"} << QByteArray("1-**-u-**-%S/.//%N/job17.ps")
        << QByteArray("%U/job17.ps") << QByteArray("ok") << QByteArray() << QByteArray();
    QTest::newRow("relative path")
        << SpoolSetup{"f:job17.ps"} << QByteArray("1-**-user-**-job17.ps") << QByteArray()
        << QByteArray("Not launched: the job path is not absolute") << QByteArray() << QByteArray();
}

void TestService::announcement()
{
    QFETCH(SpoolSetup, setup);
    QFETCH(QByteArray, announcement);
    QFETCH(QByteArray, launchedPath);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, shownPath);
    if (shown.isEmpty())
        shown = announcement;
    if (shownPath.isEmpty())
        shownPath = launchedPath;
    for (QByteArray *text : {&announcement, &launchedPath, &status, &shown, &shownPath}) {
        text->replace("%U", userFolder());
        text->replace("%S", m_spool);
        text->replace("%N", QByteArray::number(::getuid()));
    }
    QVERIFY(prepareSpool(setup));
    QVERIFY(startService(SERVICE_PORT));

    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    QVERIFY(send(peer, announcement));

    QByteArray expected = kGreeting + shown + '\n';
    if (!launchedPath.isEmpty())
        expected += SERVICE_STUB_CLIENT " \"" + shownPath + "\"\n";
    expected += status + '\n';
    QVERIFY(waitForOutput(expected));

    if (!launchedPath.isEmpty()) {
        const auto records = waitForRecords(1);
        QCOMPARE(records, (QList<QList<QByteArray>>{{launchedPath}}));
    } else {
        // The status line comes after the only place where a launch could happen.
        QVERIFY(StubRecordFiles(m_stubDir->path()).isEmpty());
    }
    // Nothing comes back, and the connection stays open.
    QVERIFY(!peer.waitForReadyRead(100));
    QCOMPARE(peer.bytesAvailable(), 0);
    QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
}

void TestService::launcherFails_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("client missing")
        << QString(SERVICE_NO_CLIENT) << QByteArray(SERVICE_MISSING_CLIENT)
        << QByteArray("Error Code: 127: " SERVICE_MISSING_CLIENT ": No such file or directory");
    QTest::newRow("client not executable")
        << QString(SERVICE_BAD_CLIENT) << QByteArray(SERVICE_NOT_EXECUTABLE_CLIENT)
        << QByteArray("Error Code: 126: " SERVICE_NOT_EXECUTABLE_CLIENT ": Permission denied");
}

void TestService::launcherFails()
{
    QFETCH(QString, binary);
    QFETCH(QByteArray, client);
    QFETCH(QByteArray, status);
    QVERIFY(prepareSpool({"f:job17.ps"}));
    QVERIFY(startService(binary));

    // A failed launch leaves the connection usable for the next announcement.
    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    const QByteArray announcement = "1-**-user-**-" + userFolder() + "/job17.ps";
    const QByteArray trace =
        announcement + '\n' + client + " \"" + userFolder() + "/job17.ps\"\n" + status + '\n';
    QVERIFY(send(peer, announcement));
    QVERIFY(waitForOutput(kGreeting + trace));
    QVERIFY(send(peer, announcement));
    QVERIFY(waitForOutput(kGreeting + trace + trace));
    QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
}

void TestService::peerClosesThenNewConnection()
{
    QVERIFY(prepareSpool({"f:one.ps", "f:two.ps"}));
    QVERIFY(startService(SERVICE_PORT));
    const QByteArray first = "1-**-u-**-" + userFolder() + "/one.ps";
    const QByteArray second = "2-**-u-**-" + userFolder() + "/two.ps";
    {
        QTcpSocket peer;
        QVERIFY(connectTo(peer));
        QVERIFY(send(peer, first));
        QVERIFY(waitForOutput(kGreeting + launchedTrace(first, "one.ps")));
        peer.disconnectFromHost();
    }
    QTcpSocket next;
    QVERIFY(connectTo(next));
    QVERIFY(send(next, second));
    QVERIFY(waitForOutput(kGreeting + launchedTrace(first, "one.ps") +
                          launchedTrace(second, "two.ps")));
    QCOMPARE(waitForRecords(2).size(), 2);
}

void TestService::announcementJustBeforeClose()
{
    // What a print backend does: one write, then close at once.
    QVERIFY(prepareSpool({"f:job17.ps"}));
    QVERIFY(startService(SERVICE_PORT));
    const QByteArray announcement = "1-**-u-**-" + userFolder() + "/job17.ps";
    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    QVERIFY(send(peer, announcement));
    peer.disconnectFromHost();
    QVERIFY(waitForOutput(kGreeting + launchedTrace(announcement, "job17.ps")));
    QCOMPARE(waitForRecords(1), (QList<QList<QByteArray>>{{userFolder() + "/job17.ps"}}));
}

void TestService::twoConnectionsAtOnce()
{
    QVERIFY(prepareSpool({"f:a.ps", "f:b.ps"}));
    QVERIFY(startService(SERVICE_PORT));
    QTcpSocket first;
    QTcpSocket second;
    QVERIFY(connectTo(first));
    QVERIFY(connectTo(second)); // not refused while the first is open

    // The later connection speaks first; each announcement is handled when it arrives.
    const QByteArray b = "2-**-u-**-" + userFolder() + "/b.ps";
    const QByteArray a = "1-**-u-**-" + userFolder() + "/a.ps";
    const QByteArray traceB = launchedTrace(b, "b.ps");
    const QByteArray traceA = launchedTrace(a, "a.ps");
    QVERIFY(send(second, b));
    QVERIFY(waitForOutput(kGreeting + traceB));
    QVERIFY(send(first, a));
    QVERIFY(waitForOutput(kGreeting + traceB + traceA));

    auto records = waitForRecords(2);
    std::sort(records.begin(), records.end());
    QCOMPARE(records,
             (QList<QList<QByteArray>>{{userFolder() + "/a.ps"}, {userFolder() + "/b.ps"}}));
    QCOMPARE(first.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(second.state(), QAbstractSocket::ConnectedState);
}

void TestService::piecesAreSeparateAnnouncements()
{
    // An announcement that arrives in two pieces is read as two announcements.
    QVERIFY(prepareSpool({"f:job17.ps"}));
    QVERIFY(startService(SERVICE_PORT));
    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    const QByteArray head = "1-**-user-**-";
    const QByteArray tail = userFolder() + "/job17.ps";
    QVERIFY(send(peer, head));
    const QByteArray first = kGreeting + head + "\nNot launched: the job path is empty\n";
    QVERIFY(waitForOutput(first));
    QVERIFY(send(peer, tail));
    QVERIFY(waitForOutput(first + tail +
                          "\nNot launched: no job path (fewer than two \"-**-\" separators)\n"));
    QVERIFY(StubRecordFiles(m_stubDir->path()).isEmpty());
}

void TestService::greetingWhenPortTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, kPort));
    m_service->process().setWorkingDirectory(m_workDir->path());
    QVERIFY(m_service->start(SERVICE_PORT, {"KESTROVA_STUB_DIR=" + m_stubDir->path()}));
    QVERIFY(waitForOutput(kGreeting));
    QVERIFY(!ListenerOwnedBy(m_service->pid(), kPort));
    // One note, on standard error: the trace stays the trace.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->errorOutput().contains("cannot listen on 127.0.0.1:"),
                             kTimeout);

    // Once the port is free the service takes it, having said nothing more.
    holder.close();
    QVERIFY(m_service->waitUntilListening(kTimeout));
    QVERIFY(prepareSpool({"f:job17.ps"}));
    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    const QByteArray announcement = "1-**-u-**-" + userFolder() + "/job17.ps";
    QVERIFY(send(peer, announcement));
    QVERIFY(waitForOutput(kGreeting + launchedTrace(announcement, "job17.ps")));
    QCOMPARE(m_service->errorOutput().count("cannot listen"), 1);
}

void TestService::endedClientsAreCollected()
{
    // The clients are the service's children while they run; the stub client ends at once, and
    // the service collects it instead of keeping a zombie.
    // The job waits in the user's folder, so the service starts it as soon as it runs.
    QVERIFY(prepareSpool({"f:job17.ps"}));
    QVERIFY(startListening(SERVICE_STUB));
    QCOMPARE(waitForRecords(1).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(childrenOf(m_service->pid()).isEmpty(), kTimeout);

    // With no client left to collect, the idle service is not woken to look for one: nothing
    // happens for longer than the collection's interval (2 s). The first look may still see
    // the collection's last round.
    bool quiet = false;
    for (int look = 0; look < 4 && !quiet; ++look) {
        const qint64 before = wakeupsOf(m_service->pid());
        QTest::qWait(2500);
        quiet = before >= 0 && wakeupsOf(m_service->pid()) == before;
    }
    QVERIFY2(quiet, "the idle service keeps waking up");
}

void TestService::manyConnectionsWaitForRoom()
{
    // With few file descriptors the listener stops accepting short of the limit; a peer that
    // connects then waits in the backlog and is served as soon as another connection closes.
    QVERIFY(prepareSpool({"f:job17.ps", "f:job18.ps", "f:job19.ps"}));
    m_service->process().setChildProcessModifier([] {
        const rlimit few{24, 24};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    QVERIFY(startService(SERVICE_PORT));

    const QByteArray busy = "Busy: ";
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    while (!m_service->output().contains(busy) && crowd.size() < 64) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*crowd.back()));
        m_service->waitForOutputSize(m_service->output().size() + 1, 200);
    }
    QVERIFY(m_service->output().contains(busy));

    // Two more peers are not refused: one stays, the other sends and closes at once, as a
    // print backend does.
    QTcpSocket waiting;
    QTcpSocket hurried;
    QVERIFY(connectTo(waiting));
    QVERIFY(connectTo(hurried));
    const QByteArray waitingAnnouncement = "1-**-u-**-" + userFolder() + "/job17.ps";
    const QByteArray hurriedAnnouncement = "2-**-u-**-" + userFolder() + "/job18.ps";
    QVERIFY(send(waiting, waitingAnnouncement));
    QVERIFY(send(hurried, hurriedAnnouncement));
    hurried.disconnectFromHost();

    // Each connection that closes makes room for one that waits.
    const QByteArray waitingTrace = launchedTrace(waitingAnnouncement, "job17.ps");
    const QByteArray bothTraces = waitingTrace + launchedTrace(hurriedAnnouncement, "job18.ps");
    crowd[0]->disconnectFromHost();
    QTRY_VERIFY2_WITH_TIMEOUT(m_service->output().endsWith(waitingTrace),
                              m_service->output().constData(), kTimeout);
    crowd[1]->disconnectFromHost();
    QTRY_VERIFY2_WITH_TIMEOUT(m_service->output().endsWith(bothTraces),
                              m_service->output().constData(), kTimeout);
    QCOMPARE(m_service->output().count(busy), 1);
    QCOMPARE(waitForRecords(2).size(), 2);

    // Everybody leaves; a newcomer is served at once.
    crowd.clear();
    QTcpSocket next;
    QVERIFY(connectTo(next));
    const QByteArray newcomerAnnouncement = "3-**-u-**-" + userFolder() + "/job19.ps";
    QVERIFY(send(next, newcomerAnnouncement));
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_service->output().endsWith(bothTraces + launchedTrace(newcomerAnnouncement, "job19.ps")),
        m_service->output().constData(), kTimeout);
}

void TestService::argumentsAreIgnored()
{
    QVERIFY(prepareSpool({"f:job17.ps"}));
    // Only --help and --version are its own (they answer and end); everything else is ignored.
    QVERIFY(startService(SERVICE_PORT,
                         {"--verbose", "-port", "-verbose", "1", "1-**-u-**-/etc/hostname"}));
    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    const QByteArray announcement = "1-**-u-**-" + userFolder() + "/job17.ps";
    QVERIFY(send(peer, announcement));
    QVERIFY(waitForOutput(kGreeting + launchedTrace(announcement, "job17.ps")));
}

void TestService::stopsInOrder_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestService::stopsInOrder()
{
    QFETCH(int, signalNumber);
    QVERIFY(startService(SERVICE_PORT));
    QTcpSocket peer; // an open connection does not hold up the stop
    QVERIFY(connectTo(peer));
    QTRY_VERIFY_WITH_TIMEOUT(!m_service->output().isEmpty(), kTimeout);

    m_expectOrderlyStop = false;
    QProcess &process = m_service->process();
    ::kill(pid_t(process.processId()), signalNumber);
    QVERIFY(process.waitForFinished(kTimeout));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(portIsFree());
    QCOMPARE(m_service->output(), kGreeting);
}

QByteArray TestService::userFolder() const
{
    return m_spool + '/' + QByteArray::number(::getuid());
}

QByteArray TestService::foundTrace(const QByteArray &path) const
{
    return "Found in the spool folder: " + path + "\n" SERVICE_STUB_CLIENT " \"" + path +
           "\"\nok\n";
}

bool TestService::writeJob(const QByteArray &path, qint64 ageSeconds)
{
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::WriteOnly) || file.write("%!PS\n") != 5)
        return false;
    file.close();
    if (ageSeconds == 0)
        return true;
    return TestFiles::SetModifiedAgo(QFile::decodeName(path), ageSeconds);
}

void TestService::spoolFolderJobs()
{
    // Jobs that waited while no service ran: started at once, oldest first; a copy the backend
    // has not finished (hidden name) is not a job yet.
    const QByteArray folder = userFolder();
    QVERIFY(::mkdir(folder.constData(), 0700) == 0);
    QVERIFY(writeJob(folder + "/newer.pdf", 60));
    QVERIFY(writeJob(folder + "/older.pdf", 3600));
    QVERIFY(writeJob(folder + "/.incoming-AbCd1234", 7200));
    QVERIFY(startListening(SERVICE_STUB));
    const QByteArray atStart =
        kGreeting + foundTrace(folder + "/older.pdf") + foundTrace(folder + "/newer.pdf");
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(), atStart, kTimeout);
    QCOMPARE(waitForRecords(2).size(), 2);

    // One that arrives while it runs (renamed into place, as the backend does) starts too; the
    // ones already started are not started again, although their files are still there.
    QVERIFY(writeJob(folder + "/.incoming-XyZ98765"));
    QVERIFY(::rename((folder + "/.incoming-XyZ98765").constData(),
                     (folder + "/later.pdf").constData()) == 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(), atStart + foundTrace(folder + "/later.pdf"),
                              kTimeout);
    QCOMPARE(waitForRecords(3).size(), 3);

    // Those files were never finished by a client (the stub leaves them): the next service
    // starts them again.
    QCOMPARE(m_service->terminate(), 0);
    m_service = std::make_unique<ServiceProcess>();
    QVERIFY(startListening(SERVICE_STUB));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(),
                              kGreeting + foundTrace(folder + "/older.pdf") +
                                  foundTrace(folder + "/newer.pdf") +
                                  foundTrace(folder + "/later.pdf"),
                              kTimeout);
}

void TestService::spoolFolderMadeLater()
{
    // The folder does not exist until the user's first job: the service looks for it.
    QVERIFY(startService(SERVICE_STUB));
    const QByteArray folder = userFolder();
    QVERIFY(::mkdir(folder.constData(), 0700) == 0);
    QVERIFY(writeJob(folder + "/first.pdf"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(), kGreeting + foundTrace(folder + "/first.pdf"),
                              kTimeout);
    // Removed (a purge) and made again: still watched.
    QVERIFY(QDir(QFile::decodeName(folder)).removeRecursively());
    QVERIFY(::mkdir(folder.constData(), 0700) == 0);
    QVERIFY(writeJob(folder + "/second.pdf"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(),
                              kGreeting + foundTrace(folder + "/first.pdf") +
                                  foundTrace(folder + "/second.pdf"),
                              kTimeout);
}

void TestService::jobInClientsHandsIsLeft()
{
    // A client (here: this test) holds the job: the service leaves it alone, and starts it at
    // its next start once nobody holds it (the client died without finishing it).
    const QByteArray folder = userFolder();
    QVERIFY(::mkdir(folder.constData(), 0700) == 0);
    const QByteArray job = folder + "/held.pdf";
    QVERIFY(writeJob(job));
    {
        JobFileLock held = JobFileLock::TryAcquire(job);
        QVERIFY(held.IsHeld());
        QVERIFY(startListening(SERVICE_STUB));
        QTRY_COMPARE_WITH_TIMEOUT(m_service->output(),
                                  kGreeting + "Found in the spool folder: " + job +
                                      "\nNot launched: a client already handles this job\n",
                                  kTimeout);
        QCOMPARE(m_service->terminate(), 0);
    }
    m_service = std::make_unique<ServiceProcess>();
    QVERIFY(startListening(SERVICE_STUB));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(), kGreeting + foundTrace(job), kTimeout);
    QCOMPARE(waitForRecords(1), (QList<QList<QByteArray>>{{job}}));
}

void TestService::crowdOnPortDelaysNoSpooledJob()
{
    // Another user fills the port with connections up to the service's descriptor ceiling; a
    // job in the spool folder still starts (the bound only catches a hang).
    const QByteArray folder = userFolder();
    QVERIFY(::mkdir(folder.constData(), 0700) == 0);
    m_service->process().setChildProcessModifier([] {
        const rlimit few{48, 48};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    QVERIFY(startService(SERVICE_STUB));
    std::vector<std::unique_ptr<QTcpSocket>> crowd;
    while (!m_service->output().contains("Busy: ") && crowd.size() < 128) {
        crowd.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(connectTo(*crowd.back()));
        m_service->waitForOutputSize(m_service->output().size() + 1, 100);
    }
    QVERIFY(m_service->output().contains("Busy: "));
    const QByteArray before = m_service->output();
    QVERIFY(writeJob(folder + "/during-crowd.pdf"));
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output(),
                              before + foundTrace(folder + "/during-crowd.pdf"), kTimeout);
    QCOMPARE(waitForRecords(1).size(), 1);
}

void TestService::idlePeersGiveWay_data()
{
    // The service's own descriptor limit; the idle time of this build is short (see
    // CMakeLists.txt).
    QTest::addColumn<int>("descriptorLimit");
    QTest::newRow("64 descriptors: the table fills up") << 64;
    QTest::newRow("plenty of descriptors: more than 64 connections") << 4096;
}

void TestService::idlePeersGiveWay()
{
    QFETCH(int, descriptorLimit);
    constexpr int kPeers = 1000;
    // A thousand raw sockets for the crowd.
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    if (limit.rlim_cur < rlim_t(kPeers + 512)) {
        rlimit more{rlim_t(kPeers + 512), qMax(limit.rlim_max, rlim_t(kPeers + 512))};
        if (::setrlimit(RLIMIT_NOFILE, &more) != 0)
            QSKIP("cannot open enough descriptors for a thousand peers");
    }
    QVERIFY(prepareSpool({"f:job17.ps"}));
    m_service->process().setChildProcessModifier([descriptorLimit] {
        const rlimit few{rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
        ::setrlimit(RLIMIT_NOFILE, &few);
    });
    QVERIFY(startService(SERVICE_IDLE));

    // The crowd connects in waves no larger than the listen backlog and then says nothing.
    std::vector<int> crowd;
    auto closeCrowd = qScopeGuard([&crowd] {
        for (const int fd : crowd)
            ::close(fd);
    });
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = 0;
    while (int(crowd.size()) < kPeers) {
        std::vector<pollfd> wave;
        for (int i = 0; i < 40 && int(crowd.size()) < kPeers; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            crowd.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            wave.push_back({fd, POLLOUT, 0});
        }
        QDeadlineTimer deadline(kTimeout);
        for (pollfd &peer : wave) {
            while (!deadline.hasExpired() &&
                   ::poll(&peer, 1, int(qMin<qint64>(100, deadline.remainingTime()))) == 0)
                m_service->output(); // keep its pipe drained
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            connected += (peer.revents & POLLOUT) && error == 0;
        }
    }
    QCOMPARE(connected, kPeers);

    // A print backend after the crowd: served.
    QTcpSocket backend;
    QVERIFY(connectTo(backend));
    const QByteArray announcement = "1-**-u-**-" + userFolder() + "/job17.ps";
    QVERIFY(send(backend, announcement));
    backend.disconnectFromHost();
    QTRY_VERIFY2_WITH_TIMEOUT(m_service->output().contains(launchedTrace(announcement, "job17.ps")),
                              m_service->output().right(400).constData(), 60000);
    QCOMPARE(waitForRecords(1).size(), 1);
    QVERIFY(m_service->output().contains(" connections idle for 0.3 s or more to make room\n"));
}

void TestService::announcementSize_data()
{
    QTest::addColumn<int>("pathBytes");
    QTest::addColumn<QByteArray>("status");
    const int limit = int(kestrova::wire::MaxAnnouncement);
    QTest::newRow("path of 64 KiB: one announcement")
        << 64 * 1024 << QByteArray("Not launched: cannot find the job file: File name too long");
    QTest::newRow("longer than the limit: refused, connection closed")
        << 4 * limit
        << "Not launched: the announcement is longer than " + QByteArray::number(limit) +
               " bytes; connection closed";
}

void TestService::announcementSize()
{
    QFETCH(int, pathBytes);
    QFETCH(QByteArray, status);
    QVERIFY(prepareSpool({"f:job17.ps", "f:job18.ps"}));
    QVERIFY(startService(SERVICE_PORT));
    QTcpSocket peer;
    QVERIFY(connectTo(peer));
    const QByteArray first = "1-**-u-**-" + userFolder() + "/job17.ps";
    QVERIFY(send(peer, first));
    QVERIFY(waitForOutput(kGreeting + launchedTrace(first, "job17.ps")));

    // The service is held still while the whole announcement reaches its socket, so that it
    // finds all of it at once (what arrives in pieces is several announcements).
    const QByteArray big = "2-**-u-**-/" + QByteArray(pathBytes - 1, 'a');
    const pid_t pid = pid_t(m_service->pid());
    QVERIFY(::kill(pid, SIGSTOP) == 0);
    auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    peer.write(big);
    const qsizetype waiting = qMin<qsizetype>(big.size(), kestrova::wire::MaxAnnouncement + 1);
    const QByteArray service =
        "0100007F:" + QByteArray::number(kPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray client =
        "0100007F:" + QByteArray::number(peer.localPort(), 16).toUpper().rightJustified(4, '0');
    auto queued = [&] {
        peer.waitForBytesWritten(10);
        QFile table("/proc/net/tcp");
        if (!table.open(QIODevice::ReadOnly))
            return qsizetype(-1);
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() > 4 && cols[1] == service && cols[2] == client)
                return qsizetype(cols[4].split(':').value(1).toLongLong(nullptr, 16));
        }
        return qsizetype(-1);
    };
    QTRY_VERIFY_WITH_TIMEOUT(queued() >= waiting, kTimeout);
    resume.dismiss();
    QVERIFY(::kill(pid, SIGCONT) == 0);

    const QByteArray shown = big.left(2000) + "\u2026 (" + QByteArray::number(waiting) + " bytes)";
    QVERIFY(
        waitForOutput(kGreeting + launchedTrace(first, "job17.ps") + shown + '\n' + status + '\n'));
    const bool refused = status.endsWith("connection closed");
    if (refused) {
        QVERIFY(peer.state() == QAbstractSocket::UnconnectedState ||
                peer.waitForDisconnected(kTimeout));
    }
    // Served on: a new peer, or the same connection.
    QTcpSocket next;
    QTcpSocket &again = refused ? next : peer;
    if (refused)
        QVERIFY(connectTo(next));
    // (Another job: the first one's client was started already.)
    const QByteArray before = m_service->output();
    const QByteArray other = "3-**-u-**-" + userFolder() + "/job18.ps";
    QVERIFY(send(again, other));
    QVERIFY(waitForOutput(before + launchedTrace(other, "job18.ps")));
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
