// Printing through a real cupsd: a private scheduler started by the test (PrivateCups.h), a queue
// on the tests' backend, and KestrovaService built with the stub client, which records how it was
// launched. Backends of mode 0700 run as root, so the test needs root; where cupsd cannot start
// here the test is skipped and says why.
#include "KestrovaWire.h"
#include "PackagingTestFiles.h"
#include "PrivateCups.h"
#include "ServiceTestKit.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PackagingTestFiles::FilesUnder;
using TestFiles::TryWriteFile;

const QString Backend = QStringLiteral(KESTROVA_TEST_BACKEND);
const QString Spool = QStringLiteral(KESTROVA_TEST_SPOOL);
const QString Service = QStringLiteral(KESTROVA_TEST_SERVICE);
const QString Queue = QStringLiteral("KestrovaTest");
const QString Scheme = QStringLiteral("kestrova-test");

const QByteArray OddUser = "ana-**-lopez";
constexpr uid_t OddUid = 61234;

QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool PortIsFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

} // namespace

class TestCupsPrinting : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root{QDir::tempPath() + "/kestrova-cups-XXXXXX"};
    PrivateCups m_cups{Queue, Scheme};
    std::unique_ptr<ServiceProcess> m_service;
    QString m_stubDir;

    using Run = PrivateCups::Run;
    Run cupsClient(const QString &program, const QStringList &args)
    {
        return m_cups.client(program, args);
    }
    QByteArray errorLog() { return m_cups.errorLog(); }
    bool backendReturned(int jobId, int status) { return m_cups.backendReturned(jobId, status); }
    bool jobCompleted(int jobId) { return m_cups.jobCompleted(jobId); }
    int print(const QStringList &options, const QString &file)
    {
        return m_cups.print(options, file);
    }

    bool startService()
    {
        // Other programs may use the fixed port for a while; wait for it rather than fail.
        if (!QTest::qWaitFor([] { return PortIsFree(kestrova::wire::ServicePort); }, 120000)) {
            qWarning("port 8584 is held by another program");
            return false;
        }
        m_service = std::make_unique<ServiceProcess>();
        return m_service->start(Service, {"KESTROVA_STUB_DIR=" + m_stubDir}) &&
               m_service->waitUntilListening(20000);
    }

    // A service running as uid (no account needed): it cannot have the port (ours holds it),
    // and takes that user's jobs from the user's spool folder.
    bool startServiceAs(ServiceProcess &service, uid_t uid)
    {
        const QByteArray stub = QFile::encodeName(m_stubDir);
        // That user's stub client records into our stub folder.
        if (::chmod(QFile::encodeName(m_root.path()).constData(), 0755) != 0 ||
            ::chmod(stub.constData(), 0777) != 0) {
            return false;
        }
        service.process().setChildProcessModifier([uid] {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
                ::_exit(126);
            }
        });
        return service.start(Service, {"KESTROVA_STUB_DIR=" + m_stubDir}) &&
               service.waitForOutputSize(1, 20000);
    }

    void stopService()
    {
        if (m_service) {
            m_service->terminate();
            m_service.reset();
        }
    }

    // The record of one new launch of the stub, beyond those in `before`.
    QStringList newRecords(const QStringList &before)
    {
        QStringList out;
        for (const QString &file : StubRecordFiles(m_stubDir)) {
            if (!before.contains(file)) {
                out << file;
            }
        }
        return out;
    }

    void checkHandedOver(const QString &record, const QByteArray &job, uid_t uid)
    {
        const auto args = ReadStubRecord(record);
        QVERIFY(args.has_value());
        QCOMPARE(args->size(), 1);
        const QString path = QFile::decodeName(args->first());
        QCOMPARE(QFileInfo(path).absolutePath(), Spool + "/" + QString::number(uid));
        struct stat st
        {
        };
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_uid, uid);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(ReadFile(path), job);
        // As the real client does when it is done: the job leaves the user's queue.
        QVERIFY(QFile::remove(path));
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            QSKIP("cupsd runs backends of mode 0700 as root only when it runs as root itself");
        }
        if (!QFileInfo::exists("/usr/sbin/cupsd")) {
            QSKIP("cupsd is not installed (package cups)");
        }
        QVERIFY(m_root.isValid());
        m_stubDir = m_root.filePath("stub");
        for (const char *dir : {"stub", "jobs"}) {
            QVERIFY(QDir().mkpath(m_root.filePath(dir)));
        }
        // Accounts the backend sees (through nss_wrapper, when it is linked with it).
        QVERIFY(TryWriteFile(m_root.filePath("passwd"),
                             "root:x:0:0:root:/root:/bin/sh\n" + OddUser +
                                 ":x:" + QByteArray::number(OddUid) + ":" +
                                 QByteArray::number(OddUid) + "::/nonexistent:/bin/false\n"));
        QVERIFY(TryWriteFile(m_root.filePath("group"), "root:x:0:\nlp:x:7:\n" + OddUser + ":x:" +
                                                           QByteArray::number(OddUid) + ":\n"));
        const QByteArray root = QFile::encodeName(m_root.path());
        const PrivateCups::Started started =
            m_cups.start(m_root.path(), Backend,
                         "SetEnv NSS_WRAPPER_PASSWD " + root +
                             "/passwd\nSetEnv NSS_WRAPPER_GROUP " + root + "/group\n");
        if (started.skip) {
            QSKIP(qPrintable(started.why));
        }
        QVERIFY2(started.ok, qPrintable(started.why));
        const Run devices = cupsClient("lpinfo", {"-v"});
        QVERIFY2(devices.out.contains(QString("network " + Scheme + "://localhost").toUtf8()),
                 devices.out.constData());

        QDir(Spool).removeRecursively();
        QVERIFY(QDir().mkpath(Spool));
        QVERIFY(::chmod(QFile::encodeName(Spool).constData(), 0711) == 0);
        QVERIFY2(startService(), "the service did not come up on 127.0.0.1:8584");
    }

    void cleanupTestCase()
    {
        stopService();
        m_cups.stop();
        QDir(Spool).removeRecursively();
    }

    // lp -> cupsd -> backend -> service -> client: the client gets the spooled copy as its one
    // argument, and that copy is the printed file byte for byte, owned by the printing user.
    void printReachesClient_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("job");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<uint>("uid");
        QByteArray binary(2'500'000, Qt::Uninitialized);
        QRandomGenerator rng(7);
        for (char &c : binary) {
            c = char(rng.bounded(256));
        }
        QTest::newRow("file with blanks in its name")
            << "a job with blanks.txt" << QByteArray("Hola, Kestrova\n") << QStringList{}
            << uint(0);
        QTest::newRow("binary job of 2.5 MB")
            << "job.bin" << binary << QStringList{"-o", "raw"} << uint(0);
        QTest::newRow("title with separator")
            << "t.txt" << QByteArray("titled\n") << QStringList{"-t", "Informe-**-/etc/passwd-**-x"}
            << uint(0);
        QTest::newRow("user with separator")
            << "u.txt" << QByteArray("from ana\n") << QStringList{"-U", QString::fromUtf8(OddUser)}
            << uint(OddUid);
    }
    void printReachesClient()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, job);
        QFETCH(QStringList, options);
        QFETCH(uint, uid);
#ifndef KESTROVA_TEST_NSS_WRAPPED
        if (uid == OddUid) {
            QSKIP("the test backend is not linked with nss_wrapper (package libnss-wrapper)");
        }
#endif
        const QString file = m_root.filePath("jobs/" + fileName);
        QVERIFY(TryWriteFile(file, job));
        const QStringList before = StubRecordFiles(m_stubDir);
        // Another user's job goes to that user's own service only: one runs as that user and
        // watches that user's folder (the port is held by ours).
        ServiceProcess ownService;
        if (uid != 0) {
            QVERIFY(startServiceAs(ownService, uid));
        }

        const int jobId = print(options, file);
        QVERIFY(jobId > 0);
        QTRY_VERIFY_WITH_TIMEOUT(!newRecords(before).isEmpty(), 30000);
        QCOMPARE(newRecords(before).size(), 1);
        checkHandedOver(newRecords(before).first(), job, uid);
        QTRY_VERIFY_WITH_TIMEOUT(jobCompleted(jobId), 30000);
    }

    // With the service down the job waits in the user's folder: CUPS is done with it (the
    // queue keeps running, no retry, no time limit) and its log says where the job waits; once
    // the service starts, the job reaches the client.
    void serviceDownJobWaitsInFolder()
    {
        stopService();
        const QString file = m_root.filePath("jobs/while down.txt");
        const QByteArray job = "printed while the service was down\n";
        QVERIFY(TryWriteFile(file, job));
        const QStringList before = StubRecordFiles(m_stubDir);

        const int jobId = print({}, file);
        QVERIFY(jobId > 0);
        QTRY_VERIFY_WITH_TIMEOUT(jobCompleted(jobId), 30000);
        const QStringList waiting = FilesUnder(Spool + "/0");
        QCOMPARE(waiting.size(), 1);
        QCOMPARE(ReadFile(waiting.first()), job);
        QVERIFY(newRecords(before).isEmpty());
        const Run state = cupsClient("lpstat", {"-p", Queue});
        QVERIFY2(!state.out.contains("disabled"), state.out.constData());
        // The scheduler's log links the CUPS job to the file in the folder.
        QVERIFY2(errorLog().contains("[Job " + QByteArray::number(jobId) +
                                     "] Job waits for user root as " +
                                     QFile::encodeName(waiting.first())),
                 errorLog().right(2000).constData());

        QVERIFY2(startService(), "the service did not come back on 127.0.0.1:8584");
        QTRY_VERIFY_WITH_TIMEOUT(!newRecords(before).isEmpty(), 20000);
        QCOMPARE(newRecords(before).size(), 1);
        checkHandedOver(newRecords(before).first(), job, 0);
    }

    // A user without a local account cannot receive the job: it is cancelled, not retried,
    // and the queue keeps running.
    void unknownUserIsCancelled()
    {
        const QString file = m_root.filePath("jobs/nobody.txt");
        QVERIFY(TryWriteFile(file, "x\n"));
        const QStringList before = StubRecordFiles(m_stubDir);
        const QStringList spooledBefore = FilesUnder(Spool);

        const int jobId = print({"-U", "nobody-kestrova-test"}, file);
        QVERIFY(jobId > 0);
        QTRY_VERIFY_WITH_TIMEOUT(backendReturned(jobId, 5), 30000); // cancel job
        QTRY_VERIFY_WITH_TIMEOUT(jobCompleted(jobId), 30000);
        QCOMPARE(FilesUnder(Spool), spooledBefore);
        QVERIFY(newRecords(before).isEmpty());
        const Run state = cupsClient("lpstat", {"-p", Queue});
        QVERIFY2(!state.out.contains("disabled"), state.out.constData());
    }

    // The service takes only what the backend spooled: announcements of other files launch
    // nothing. Each is followed by a spooled job, whose launch shows that the service has
    // dealt with the one before.
    void serviceLaunchesOnlySpooledJobs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("file outside the spool folder") << "outside";
        QTest::newRow("link inside the spool folder") << "link";
        QTest::newRow("file under a linked user folder") << "linked folder";
        QTest::newRow("the spool folder itself") << "folder";
    }
    void serviceLaunchesOnlySpooledJobs()
    {
        QVERIFY2(m_service, "the service is not running (an earlier case could not restart it)");
        QFETCH(QString, kind);
        const QString outside = m_root.filePath("jobs/outside.txt");
        QVERIFY(TryWriteFile(outside, "not a spooled job\n"));
        const QString userFolder = Spool + "/0";
        QVERIFY(QDir().mkpath(userFolder));
        QString path;
        if (kind == "outside") {
            path = outside;
        } else if (kind == "link") {
            path = userFolder + "/job-link";
            QFile::remove(path);
            QVERIFY(QFile::link(outside, path));
        } else if (kind == "linked folder") {
            const QString linked = Spool + "/4242";
            QFile::remove(linked);
            QVERIFY(QFile::link(m_root.filePath("jobs"), linked));
            path = linked + "/outside.txt";
        } else {
            path = Spool;
        }
        // Spooled, but in another user's folder: refused as well (only this user's own jobs
        // start a client that logs in as this user). Its line shows that the service has
        // dealt with the announcement before it.
        const QString barrierFolder = Spool + "/4243";
        QVERIFY(QDir().mkpath(barrierFolder));
        const QString spooled = barrierFolder + "/job1-barrier";
        QVERIFY(TryWriteFile(spooled, "barrier\n"));
        const QStringList before = StubRecordFiles(m_stubDir);

        for (const QString &announced : {path, spooled}) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, kestrova::wire::ServicePort);
            QVERIFY(socket.waitForConnected(10000));
            const QByteArray announcement = "9-**-root-**-" + QFile::encodeName(announced);
            const qsizetype seen = m_service->output().size();
            socket.write(announcement);
            QVERIFY(socket.waitForBytesWritten(10000));
            // The announcement and the line that judges it are on the service's output.
            QTRY_VERIFY2_WITH_TIMEOUT(m_service->output().mid(seen).contains("\nNot launched: "),
                                      m_service->output().mid(seen).constData(), 20000);
            socket.disconnectFromHost();
        }
        QVERIFY(newRecords(before).isEmpty());
        QFile::remove(spooled);
    }
};

QTEST_GUILESS_MAIN(TestCupsPrinting)
#include "tst_cups_printing.moc"
