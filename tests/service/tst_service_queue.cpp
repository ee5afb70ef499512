// The real KestrovaService process and its queue: how many clients run at once, which job starts
// next, jobs whose client died, jobs whose print request may have gone out, and another user's
// file announced on the port. The stub client stays and holds its job's lock as the real client
// does (KESTROVA_STUB_HOLD=1), until the test tells it to finish, die or rename its job.
#include "JobFileLock.h"
#include "KestrovaWire.h"
#include "ServiceTestKit.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kGreeting = "Bienvenido al servicio de KestrovaPrint:\n";
constexpr int kTimeout = 20000;
// A client that ended without finishing is found within a minute.
constexpr int kRestartBound = 60000;

bool portIsFree()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, kestrova::wire::ServicePort);
}

struct Launch
{
    qint64 pid = 0;
    QByteArray path;
};

// A stub that has not ended (a detached stub is reaped by init, so a zombie counts as ended).
bool stubAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

// The window place the service gave a running stub.
QByteArray windowSlot(qint64 pid)
{
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly))
        return {};
    const QByteArray key = QByteArray(kestrova::wire::WindowSlotVariable) + '=';
    for (const QByteArray &entry : environ.readAll().split('\0')) {
        if (entry.startsWith(key))
            return entry.mid(key.size());
    }
    return {};
}

// The children of a process (runuser keeps the service as its child).
QList<pid_t> childrenOf(qint64 pid)
{
    QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    QList<pid_t> out;
    if (!list.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &id : list.readAll().simplified().split(' ')) {
        if (!id.isEmpty())
            out << pid_t(id.toInt());
    }
    return out;
}

int run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(kTimeout))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

class TestServiceQueue : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void capHoldsOldestFirst();
    void badSettingFallsBack_data();
    void badSettingFallsBack();
    void clientThatDiedIsStartedAgain();
    void windowNobodyAnswersHoldsNoJobForEver();
    void runningJobIsNotStartedTwice();
    void printSentWithoutClientIsRemoved();
    void printSentHeldIsLeftAlone();
    void clientDiedAfterAskingToPrint();
    void otherUsersFileIsRefused();

private:
    QByteArray ownFolder() const { return m_spool + '/' + QByteArray::number(::getuid()); }
    bool writeSite(const QByteArray &json);
    bool writeJob(const QByteArray &name, qint64 ageSeconds);
    bool startService(const QString &binary = SERVICE_QUEUE);
    // Every launch so far, in the order the stubs wrote their records.
    QList<Launch> launches();
    bool tell(qint64 pid, const char *word);
    int aliveCount();
    bool announce(const QByteArray &path);

    QByteArray m_spool;
    std::unique_ptr<QTemporaryDir> m_stubDir;
    std::unique_ptr<ServiceProcess> m_service;
    QList<qint64> m_order; // stub pids in the order their records appeared
};

void TestServiceQueue::init()
{
    m_stubDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_stubDir->isValid());
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(SERVICE_SPOOL_DIR), error);
    QVERIFY(!error);
    QVERIFY(QDir().mkpath(SERVICE_SPOOL_DIR));
    m_spool = QFile::encodeName(QDir(SERVICE_SPOOL_DIR).canonicalPath());
    QVERIFY(::mkdir(ownFolder().constData(), 0700) == 0);
    QVERIFY(QDir().mkpath(SERVICE_SITE_DIR));
    QFile::remove(SERVICE_SITE_DIR "/KestrovaOptions.pref");
    m_service = std::make_unique<ServiceProcess>();
    m_order.clear();
    QTRY_VERIFY_WITH_TIMEOUT(portIsFree(), 60000);
}

void TestServiceQueue::cleanup()
{
    // No stub outlives its test.
    for (const Launch &launch : launches()) {
        if (stubAlive(launch.pid))
            ::kill(pid_t(launch.pid), SIGKILL);
    }
    if (m_service && m_service->process().state() == QProcess::Running)
        QCOMPARE(m_service->terminate(), 0);
    m_service.reset();
    QFile::remove(SERVICE_SITE_DIR "/KestrovaOptions.pref");
}

bool TestServiceQueue::writeSite(const QByteArray &json)
{
    QFile file(SERVICE_SITE_DIR "/KestrovaOptions.pref");
    return file.open(QIODevice::WriteOnly) && file.write(json) == json.size();
}

bool TestServiceQueue::writeJob(const QByteArray &name, qint64 ageSeconds)
{
    const QString path = QFile::decodeName(ownFolder() + '/' + name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("%!PS\n") != 5)
        return false;
    file.close();
    return ageSeconds == 0 || TestFiles::SetModifiedAgo(path, ageSeconds);
}

bool TestServiceQueue::startService(const QString &binary)
{
    return m_service->start(binary,
                            {"KESTROVA_STUB_DIR=" + m_stubDir->path(), "KESTROVA_STUB_HOLD=1"}) &&
           m_service->waitUntilListening(kTimeout);
}

QList<Launch> TestServiceQueue::launches()
{
    if (!m_stubDir)
        return {};
    for (const QString &file : StubRecordFiles(m_stubDir->path())) {
        const qint64 pid = QFileInfo(file).completeBaseName().toLongLong();
        if (!m_order.contains(pid))
            m_order.append(pid);
    }
    QList<Launch> out;
    for (const qint64 pid : m_order) {
        const auto record =
            ReadStubRecord(m_stubDir->path() + '/' + QString::number(pid) + ".args");
        out.append({pid, record && record->size() == 1 ? record->first() : QByteArray()});
    }
    return out;
}

bool TestServiceQueue::tell(qint64 pid, const char *word)
{
    QFile file(m_stubDir->path() + '/' + QString::number(pid) + '.' + word);
    return file.open(QIODevice::WriteOnly);
}

int TestServiceQueue::aliveCount()
{
    int alive = 0;
    for (const Launch &launch : launches())
        alive += stubAlive(launch.pid);
    return alive;
}

bool TestServiceQueue::announce(const QByteArray &path)
{
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, kestrova::wire::ServicePort);
    if (!peer.waitForConnected(kTimeout))
        return false;
    const QByteArray announcement = "7-**-u-**-" + path;
    return peer.write(announcement) == announcement.size() && peer.waitForBytesWritten(kTimeout);
}

void TestServiceQueue::capHoldsOldestFirst()
{
    // Two clients at once: the two oldest start, the others wait; each time one ends, the
    // oldest waiting one starts in its window place. Every job starts once, none is lost.
    QVERIFY(writeSite(R"({"clients_at_once": 2})"));
    const QList<QByteArray> names{"e.pdf", "a.pdf", "d.pdf", "b.pdf", "c.pdf"};
    const QList<qint64> ages{100, 500, 200, 400, 300};
    for (qsizetype i = 0; i < names.size(); ++i)
        QVERIFY(writeJob(names[i], ages[i]));
    QList<QByteArray> oldestFirst;
    for (const char *name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"})
        oldestFirst.append(ownFolder() + '/' + name);

    QVERIFY(startService());
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_service->output().contains(
            "Waiting: 3 jobs; 2 clients run, as many as this desk runs at once"),
        m_service->output().constData(), kTimeout);
    // The service traces a launch before the stand-in client has written down its start.
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 2, kTimeout);
    QList<Launch> started = launches();
    QCOMPARE(started[0].path, oldestFirst[0]);
    QCOMPARE(started[1].path, oldestFirst[1]);
    QTRY_COMPARE_WITH_TIMEOUT(aliveCount(), 2, kTimeout);
    QCOMPARE(QSet<QByteArray>({windowSlot(started[0].pid), windowSlot(started[1].pid)}),
             QSet<QByteArray>({"0", "1"}));

    for (int next = 2; next < 5; ++next) {
        // The earliest running client finishes its job; the next oldest takes its place.
        const Launch ending = started[next - 2];
        const QByteArray place = windowSlot(ending.pid);
        QVERIFY(tell(ending.pid, "finish"));
        QTRY_COMPARE_WITH_TIMEOUT(launches().size(), next + 1, kTimeout);
        started = launches();
        QCOMPARE(started[next].path, oldestFirst[next]);
        QTRY_VERIFY_WITH_TIMEOUT(windowSlot(started[next].pid) == place, kTimeout);
        QVERIFY(!stubAlive(ending.pid));
        QVERIFY(aliveCount() <= 2);
    }
    for (const Launch &launch : started)
        QVERIFY(tell(launch.pid, "finish"));
    QTRY_COMPARE_WITH_TIMEOUT(QDir(QFile::decodeName(ownFolder())).isEmpty(QDir::Files), true,
                              kTimeout);
    QList<QByteArray> paths;
    for (const Launch &launch : launches())
        paths.append(launch.path);
    QCOMPARE(paths, oldestFirst);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output().count("\nok\n"), 5, kTimeout);
}

void TestServiceQueue::badSettingFallsBack_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("zero") << QByteArray(R"({"clients_at_once": 0})")
                          << QByteArray("not a whole number from 1 to 1000");
    QTest::newRow("fraction") << QByteArray(R"({"clients_at_once": 1.5})")
                              << QByteArray("not a whole number from 1 to 1000");
    QTest::newRow("words") << QByteArray(R"({"clients_at_once": "many"})")
                           << QByteArray("\"many\" is not a whole number from 1 to 1000");
    QTest::newRow("not JSON") << QByteArray("clients_at_once = 2")
                              << QByteArray("the site settings are not a JSON object");
}

void TestServiceQueue::badSettingFallsBack()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, line);
    QVERIFY(writeSite(site));
    for (int i = 0; i < 4; ++i)
        QVERIFY(writeJob("job" + QByteArray::number(i), 100 - i));
    QVERIFY(startService());
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_service->output().contains(
            "Waiting: 1 jobs; 3 clients run, as many as this desk runs at once"),
        m_service->output().constData(), kTimeout);
    QCOMPARE(m_service->output().count("Site settings: clients_at_once: " + line + "; using 3\n"),
             1);
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 3, kTimeout);
}

void TestServiceQueue::clientThatDiedIsStartedAgain()
{
    // The client ends without finishing (its job file stays, its lock is gone): the running
    // service starts the job again within a minute, and only once.
    QVERIFY(writeJob("lost.pdf", 60));
    const QByteArray job = ownFolder() + "/lost.pdf";
    QVERIFY(startService());
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(stubAlive(launches().first().pid), kTimeout);
    QVERIFY(tell(launches().first().pid, "die"));
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 2, kRestartBound);
    QCOMPARE(launches().at(1).path, job);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->output().contains("Client ended without finishing: " + job +
                                                          "; the job waits again\n"),
                             kTimeout);
    // The new client runs (holds the lock): nothing more starts.
    QTRY_VERIFY_WITH_TIMEOUT(stubAlive(launches().at(1).pid), kTimeout);
    QVERIFY(tell(launches().at(1).pid, "finish"));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QFile::decodeName(job)), kTimeout);
    QCOMPARE(launches().size(), 2);
}

void TestServiceQueue::windowNobodyAnswersHoldsNoJobForEver()
{
    // One client at once, and its window is never answered: the oldest waiting job starts all
    // the same once it has waited the overdue time (2 s in this build) with no client started,
    // one at a time.
    QVERIFY(writeSite(R"({"clients_at_once": 1})"));
    for (const char *name : {"first.pdf", "second.pdf", "third.pdf"})
        QVERIFY(writeJob(name, 0));
    QVERIFY(TestFiles::SetModifiedAgo(QFile::decodeName(ownFolder() + "/first.pdf"), 300));
    QVERIFY(TestFiles::SetModifiedAgo(QFile::decodeName(ownFolder() + "/second.pdf"), 200));
    QVERIFY(TestFiles::SetModifiedAgo(QFile::decodeName(ownFolder() + "/third.pdf"), 100));
    QVERIFY(startService(SERVICE_OVERDUE));
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 2, kRestartBound);
    QCOMPARE(launches().at(1).path, ownFolder() + "/second.pdf");
    QTRY_VERIFY_WITH_TIMEOUT(
        m_service->output().contains("Starting the oldest waiting job although 1 clients run"),
        kTimeout);
    // Its window goes where no other one is.
    QTRY_VERIFY_WITH_TIMEOUT(windowSlot(launches().at(1).pid) == "1", kTimeout);
    QCOMPARE(windowSlot(launches().at(0).pid), QByteArray("0"));
    // The first client ends: nothing starts beyond the one client at once while two run.
    QVERIFY(tell(launches().at(0).pid, "finish"));
    QTRY_VERIFY_WITH_TIMEOUT(!stubAlive(launches().at(0).pid), kTimeout);
    QCOMPARE(launches().size(), 2);
}

void TestServiceQueue::runningJobIsNotStartedTwice()
{
    QVERIFY(writeJob("once.pdf", 60));
    const QByteArray job = ownFolder() + "/once.pdf";
    QVERIFY(startService());
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kTimeout);
    // Another backend announces the same job while its client runs.
    const qsizetype seen = m_service->output().size();
    QVERIFY(announce(job));
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_service->output().mid(seen).endsWith(
            "\nNot launched: a client this service started handles this job already\n"),
        m_service->output().constData(), kTimeout);
    QCOMPARE(launches().size(), 1);
}

void TestServiceQueue::printSentWithoutClientIsRemoved()
{
    // A client died after asking the server to print (before the service started): the job
    // may be printed already, so it is removed, not started.
    QVERIFY(writeJob(".print-sent-Informe.pdf", 60));
    QVERIFY(writeJob("next.pdf", 30));
    QVERIFY(startService());
    const QByteArray removed = "Removed the job Informe.pdf of uid " +
                               QByteArray::number(::getuid()) +
                               ": its client ended after asking the server to print it, so it is "
                               "not printed again\n";
    QTRY_VERIFY2_WITH_TIMEOUT(m_service->output().contains(removed),
                              m_service->output().constData(), kTimeout);
    QVERIFY(!QFile::exists(QFile::decodeName(ownFolder() + "/.print-sent-Informe.pdf")));
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kTimeout);
    QCOMPARE(launches().first().path, ownFolder() + "/next.pdf");
}

void TestServiceQueue::printSentHeldIsLeftAlone()
{
    // A client that asked to print still runs (it holds the lock): the file stays, and the
    // client counts as one of those at once. Once it ends, the file goes and the next starts.
    QVERIFY(writeSite(R"({"clients_at_once": 1})"));
    QVERIFY(writeJob(".print-sent-held.pdf", 60));
    QVERIFY(writeJob("next.pdf", 30));
    const QByteArray sent = ownFolder() + "/.print-sent-held.pdf";
    JobFileLock held = JobFileLock::TryAcquire(sent);
    QVERIFY(held.IsHeld());
    QVERIFY(startService());
    QTRY_VERIFY2_WITH_TIMEOUT(
        m_service->output().contains(
            "Waiting: 1 jobs; 1 clients run, as many as this desk runs at once"),
        m_service->output().constData(), kTimeout);
    QVERIFY(QFile::exists(QFile::decodeName(sent)));
    QVERIFY(launches().isEmpty());

    held.Release();
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kRestartBound);
    QCOMPARE(launches().first().path, ownFolder() + "/next.pdf");
    QVERIFY(!QFile::exists(QFile::decodeName(sent)));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->output().contains("Removed the job held.pdf of uid "),
                             kTimeout);
}

void TestServiceQueue::clientDiedAfterAskingToPrint()
{
    // The client renames its job before it asks to print, then dies: the job is removed within
    // a minute and never started again.
    QVERIFY(writeJob("printed.pdf", 60));
    QVERIFY(startService());
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kTimeout);
    const qint64 client = launches().first().pid;
    QTRY_VERIFY_WITH_TIMEOUT(stubAlive(client), kTimeout);
    const QString sent = QFile::decodeName(ownFolder() + "/.print-sent-printed.pdf");
    QVERIFY(tell(client, "print"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(sent), kTimeout);
    QVERIFY(tell(client, "die"));
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(sent), kRestartBound);
    QTRY_VERIFY_WITH_TIMEOUT(m_service->output().contains("Removed the job printed.pdf of uid "),
                             kTimeout);
    QCOMPARE(launches().size(), 1);
    QVERIFY(!m_service->output().contains("Client ended without finishing"));
}

void TestServiceQueue::otherUsersFileIsRefused()
{
    // As it was found: user A makes their folder 0711, puts a readable file in it and announces
    // it on the port where user B's service listens. B's service refuses it; B's own job starts.
    if (::geteuid() != 0)
        QSKIP("making accounts needs root");
    for (const char *tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/runuser"}) {
        if (!QFileInfo::exists(tool))
            QSKIP(qPrintable(QString(tool) + " is not installed"));
    }
    const QStringList names{"kestrova-svc-a", "kestrova-svc-b"};
    QList<uid_t> uids;
    auto removeAccounts = qScopeGuard([&names] {
        for (const QString &name : names)
            run("/usr/sbin/userdel", {name});
    });
    for (const QString &name : names) {
        run("/usr/sbin/userdel", {name}); // left by an aborted run
        if (run("/usr/sbin/useradd", {"-M", "-s", "/usr/sbin/nologin", name}) != 0)
            QSKIP("useradd failed");
        const passwd *pw = ::getpwnam(QFile::encodeName(name).constData());
        QVERIFY(pw);
        uids.append(pw->pw_uid);
    }
    QVERIFY(::chmod(m_spool.constData(), 0711) == 0);
    const QByteArray folderA = m_spool + '/' + QByteArray::number(uids[0]);
    const QByteArray folderB = m_spool + '/' + QByteArray::number(uids[1]);
    for (int i = 0; i < 2; ++i) {
        const QByteArray folder = i == 0 ? folderA : folderB;
        QVERIFY(::mkdir(folder.constData(), i == 0 ? 0711 : 0700) == 0);
        QVERIFY(::chmod(folder.constData(), i == 0 ? 0711 : 0700) == 0);
        const QByteArray job = folder + (i == 0 ? "/secret.pdf" : "/own.pdf");
        QFile file(QFile::decodeName(job));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("%!PS\n") == 5);
        file.close();
        QVERIFY(::chmod(job.constData(), 0644) == 0);
        QVERIFY(::chown(job.constData(), uids[i], uids[i]) == 0);
        QVERIFY(::chown(folder.constData(), uids[i], uids[i]) == 0);
    }
    // B's stub records where B may write.
    QVERIFY(::chown(QFile::encodeName(m_stubDir->path()).constData(), uids[1], uids[1]) == 0);

    m_service->process().setWorkingDirectory("/");
    QVERIFY(m_service->start(
        "/usr/sbin/runuser", {},
        {"-u", names[1], "--", "env", "KESTROVA_STUB_DIR=" + m_stubDir->path(), SERVICE_QUEUE}));
    auto stopB = qScopeGuard([this] {
        for (const pid_t child : childrenOf(m_service->pid()))
            ::kill(child, SIGTERM);
        m_service->process().waitForFinished(kTimeout);
    });
    // B's own job starts (found in B's folder).
    QTRY_COMPARE_WITH_TIMEOUT(launches().size(), 1, kTimeout);
    QCOMPARE(launches().first().path, folderB + "/own.pdf");
    QTRY_VERIFY_WITH_TIMEOUT(!portIsFree(), kTimeout);

    const qsizetype seen = m_service->output().size();
    QVERIFY(announce(folderA + "/secret.pdf"));
    QTRY_VERIFY2_WITH_TIMEOUT(m_service->output().mid(seen).contains('\n'),
                              m_service->output().constData(), kTimeout);
    QTRY_COMPARE_WITH_TIMEOUT(m_service->output().mid(seen),
                              "7-**-u-**-" + folderA +
                                  "/secret.pdf\nNot launched: the job file is not in this user's "
                                  "spool folder " +
                                  folderB + "\n",
                              kTimeout);
    QCOMPARE(launches().size(), 1);
}

QTEST_GUILESS_MAIN(TestServiceQueue)
#include "tst_service_queue.moc"
