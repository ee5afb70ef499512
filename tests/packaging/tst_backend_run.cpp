// The backend as cupsd runs it: a real process, a real spool folder, and real listeners (on the
// service's port and on the user's local socket, owned by the users the test chooses) standing in
// for KestrovaService so that the exact announcement, and who got it, can be read.
#include "KestrovaWire.h"
#include "PackagingTestFiles.h"
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PackagingTestFiles::FilesUnder;

constexpr int Ok = 0, Failed = 1, Cancel = 5, Retry = 6;

const QString Backend = QStringLiteral(KESTROVA_TEST_BACKEND);
const QString Spool = QStringLiteral(KESTROVA_TEST_SPOOL);
const QString RuntimeBase = QStringLiteral(KESTROVA_TEST_RUNTIME_BASE);
constexpr quint16 Port = kestrova::wire::ServicePort;
constexpr int PortWaitMs = 120000;

// Runs what it is given with the effective user id `uid`, so that sockets made there belong to
// that user (their listeners' peer credentials and the kernel's socket table say so).
template <typename F> auto AsUser(uid_t uid, F f)
{
    const uid_t me = ::geteuid();
    if (uid != me && ::seteuid(uid) != 0) {
        qFatal("cannot act as uid %u", unsigned(uid));
    }
    auto result = f();
    if (uid != me && ::seteuid(me) != 0) {
        qFatal("cannot return to uid %u", unsigned(me));
    }
    return result;
}

// Account of the nss_wrapper passwd file the test backend can be pointed at.
const QByteArray OddUser = "ana-**-lopez";
constexpr uid_t OddUid = 61234;

QString CurrentUser()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// What arrived on one connection to the stand-in service.
struct Received
{
    QByteArray firstChunk;
    QByteArray all;
    bool closed = false;
};

} // namespace

class TestBackendRun : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;
    QTcpServer m_service;
    QList<Received *> m_received;

    void resetSpool()
    {
        if (QFileInfo(Spool).isSymLink()) {
            QVERIFY(QFile::remove(Spool)); // left by a row; never follow it
        }
        QDir(Spool).removeRecursively();
        QVERIFY(QDir().mkpath(Spool));
        QVERIFY(::chmod(QFile::encodeName(Spool).constData(), 0711) == 0);
    }

    // The backend looks accounts up in the test's own files (when it is linked with
    // nss_wrapper), as it does under the test's cupsd.
    QProcessEnvironment backendEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NSS_WRAPPER_PASSWD", m_work.filePath("passwd"));
        env.insert("NSS_WRAPPER_GROUP", m_work.filePath("group"));
        return env;
    }

    // Other programs on this machine may hold the fixed port for a while: wait for it.
    bool listen()
    {
        return QTest::qWaitFor([this] { return m_service.listen(QHostAddress::LocalHost, Port); },
                               PortWaitMs);
    }

    // The stand-in on 127.0.0.1, its socket owned by uid.
    bool listenAs(uid_t uid)
    {
        if (uid == ::geteuid()) {
            return listen();
        }
        return QTest::qWaitFor([this, uid] { return listenOnceAs(uid); }, PortWaitMs);
    }
    bool listenOnceAs(uid_t uid)
    {
        const int fd = AsUser(uid, [] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(Port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd, 50) != 0 || !m_service.setSocketDescriptor(fd)) {
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        return true;
    }

    // A local socket where the backend looks for the service of `forUid`, listened on by `asUid`.
    bool listenLocally(QLocalServer &server, uid_t forUid, uid_t asUid)
    {
        const QString folder = RuntimeBase + "/" + QString::number(forUid) + "/kestrova";
        if (!QDir().mkpath(folder)) {
            return false;
        }
        for (const QString &dir : {RuntimeBase + "/" + QString::number(forUid), folder}) {
            const QByteArray path = QFile::encodeName(dir);
            if (::chown(path.constData(), asUid, asUid) != 0 ||
                ::chmod(path.constData(), 0700) != 0) {
                return false;
            }
        }
        return AsUser(asUid, [&] { return server.listen(folder + "/intake"); });
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        QVERIFY2(QFileInfo(Backend).isExecutable(), qPrintable(Backend));
        connect(&m_service, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_service.nextPendingConnection()) {
                auto *received = new Received;
                m_received << received;
                auto take = [socket, received] {
                    const QByteArray chunk = socket->readAll();
                    if (received->all.isEmpty()) {
                        received->firstChunk = chunk;
                    }
                    received->all += chunk;
                };
                connect(socket, &QTcpSocket::readyRead, socket, take);
                connect(socket, &QTcpSocket::disconnected, socket, [socket, received, take] {
                    take();
                    received->closed = true;
                    socket->deleteLater();
                });
            }
        });
        // nss_wrapper's account files: root, whoever runs the test, and a user whose name
        // holds the service's separator.
        QFile passwdFile(m_work.filePath("passwd"));
        QVERIFY(passwdFile.open(QIODevice::WriteOnly));
        passwdFile.write("root:x:0:0:root:/root:/bin/sh\n");
        if (::geteuid() != 0) {
            passwdFile.write(CurrentUser().toLocal8Bit() + ":x:" + QByteArray::number(::geteuid()) +
                             ":" + QByteArray::number(::getegid()) + "::/:/bin/sh\n");
        }
        passwdFile.write(OddUser + ":x:" + QByteArray::number(OddUid) + ":" +
                         QByteArray::number(OddUid) + "::/nonexistent:/bin/false\n");
        passwdFile.close();
        QFile groupFile(m_work.filePath("group"));
        QVERIFY(groupFile.open(QIODevice::WriteOnly));
        groupFile.write("root:x:0:\n" + OddUser + ":x:" + QByteArray::number(OddUid) + ":\n");
        groupFile.close();
    }

    void init()
    {
        resetSpool();
        QDir(RuntimeBase).removeRecursively();
        QVERIFY(QDir().mkpath(RuntimeBase));
        // Connections of earlier rows go before what they write into.
        qDeleteAll(m_service.findChildren<QTcpSocket *>());
        qDeleteAll(m_received);
        m_received.clear();
    }

    void cleanupTestCase()
    {
        m_service.close();
        QDir(RuntimeBase).removeRecursively();
        qDeleteAll(m_received);
        if (QFileInfo(Spool).isSymLink()) {
            QFile::remove(Spool);
        }
        QDir(Spool).removeRecursively();
    }

    void deviceLine()
    {
        QProcess backend;
        backend.start(Backend, {});
        QVERIFY(backend.waitForFinished(30000));
        QCOMPARE(backend.exitCode(), Ok);
        const QString name = QFileInfo(Backend).fileName();
        QCOMPARE(
            backend.readAllStandardOutput(),
            QString("network " + name + "://localhost \"Kestrova\" \"Kestrova print release\"\n")
                .toUtf8());
    }

    // A job is spooled for its user, announced once and handed over.
    void spoolsAndAnnounces_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("job");
        QTest::addColumn<bool>("asFile");
        QByteArray binary;
        for (int i = 0; i < 300 * 1024; ++i) {
            binary.append(char((i * 7) & 0xff));
        }
        const QByteArray me = CurrentUser().toLocal8Bit();
        QTest::newRow("job on standard input")
            << me << QByteArray("t") << QByteArray("%!PS\n") << false;
        QTest::newRow("job file argument, 300 KiB of binary")
            << me << QByteArray("t") << binary << true;
        QTest::newRow("empty job") << me << QByteArray("t") << QByteArray() << false;
        QTest::newRow("title with separator")
            << me << QByteArray("a-**-b-**-/etc/passwd") << QByteArray("x") << true;
        QTest::newRow("user with separator")
            << OddUser << QByteArray("t") << QByteArray("y") << true;
    }
    void spoolsAndAnnounces()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, job);
        QFETCH(bool, asFile);

        uid_t uid = ::geteuid();
        if (user == OddUser) {
#ifndef KESTROVA_TEST_NSS_WRAPPED
            QSKIP("the test backend is not linked with nss_wrapper (package libnss-wrapper)");
#endif
            if (::geteuid() != 0) {
                QSKIP("handing a job to another account needs root");
            }
            uid = OddUid;
        }
        // The user's own service, on TCP only.
        QVERIFY2(listenAs(uid), qPrintable("port 8584 is taken: " + m_service.errorString()));

        QStringList args{"42", QString::fromLocal8Bit(user), QString::fromLocal8Bit(title), "1",
                         "job-uuid=x"};
        if (asFile) {
            const QString path = m_work.filePath("a job file with blanks.ps");
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(job);
            file.close();
            args << path;
        }
        QProcess backend;
        backend.setProcessEnvironment(backendEnvironment());
        backend.start(Backend, args);
        QVERIFY(backend.waitForStarted());
        if (!asFile) {
            backend.write(job);
        }
        backend.closeWriteChannel();
        QVERIFY(backend.waitForFinished(30000));
        const QByteArray messages = backend.readAllStandardError();
        QVERIFY2(backend.exitCode() == Ok, messages.constData());

        QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(m_received.first()->closed, 10000);
        const QByteArray announcement = m_received.first()->all;
        QCOMPARE(m_received.first()->firstChunk, announcement); // one write

        const qsizetype second = announcement.indexOf("-**-", announcement.indexOf("-**-") + 4);
        QVERIFY(second > 0);
        const QByteArray path = announcement.mid(second + 4);
        QCOMPARE(announcement.left(second), "42-**-" + QByteArray(user).replace("-**-", "-*-"));
        QVERIFY2(!path.contains("-**-"), path.constData());

        // <spool>/<uid>/<file>: the user's own folder and file, nobody else's.
        const QFileInfo info(QString::fromLocal8Bit(path));
        QCOMPARE(info.absolutePath(), Spool + "/" + QString::number(uid));
        struct stat st
        {
        };
        QVERIFY(::lstat(path.constData(), &st) == 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QCOMPARE(st.st_uid, uid);
        QVERIFY(::lstat(QFile::encodeName(info.absolutePath()).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(st.st_uid, uid);

        QFile spooled(info.filePath());
        QVERIFY(spooled.open(QIODevice::ReadOnly));
        QCOMPARE(spooled.readAll(), job);
        QCOMPARE(FilesUnder(Spool).size(), 1);
        // The state line names the file the client's log lines name: CUPS and the journal meet.
        QVERIFY2(messages.contains(" as " + QFile::encodeName(info.fileName()) + "\n") &&
                     messages.contains("INFO: Job handed to the Kestrova service of user "),
                 messages.constData());
    }

    // Every way a job cannot be handed over: the right status for cupsd, nothing left behind.
    void refusesAndCleansUp_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        const QString me = CurrentUser();
        const QStringList job{"7", me, "title", "1", ""};
        QTest::newRow("service not listening: retry later") << "no service" << job << Retry;
        QTest::newRow("port held by another user: nothing sent, retry later")
            << "foreign listener" << job << Retry;
        QTest::newRow("unknown user: cancel the job")
            << "" << QStringList{"7", "nobody-kestrova-test", "t", "1", ""} << Cancel;
        QTest::newRow("job file missing")
            << "" << (job + QStringList{"/nonexistent/job"}) << Failed;
        QTest::newRow("too few arguments") << "" << QStringList{"7", me} << Failed;
        QTest::newRow("too many arguments") << "" << (job + QStringList{"a", "b"}) << Failed;
        QTest::newRow("spool folder writable by others") << "spool 0777" << job << Failed;
        QTest::newRow("spool folder is a link") << "spool link" << job << Failed;
        QTest::newRow("user folder is a link") << "user folder link" << job << Failed;
    }
    void refusesAndCleansUp()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        const QString me = CurrentUser();

        const QString elsewhere = m_work.filePath("elsewhere");
        QDir(elsewhere).removeRecursively();
        QVERIFY(QDir().mkpath(elsewhere));
        if (setup == "spool 0777") {
            QVERIFY(::chmod(QFile::encodeName(Spool).constData(), 0777) == 0);
        } else if (setup == "spool link") {
            QVERIFY(QDir(Spool).removeRecursively());
            QVERIFY(QFile::link(elsewhere, Spool));
        } else if (setup == "user folder link") {
            QVERIFY(QFile::link(elsewhere, Spool + "/" + QString::number(::geteuid())));
        }
        // The stand-in listens except where the service is down; then the port must be free.
        if (setup == "foreign listener" && ::geteuid() != 0) {
            QSKIP("a listener of another user needs root");
        }
        const uid_t listener = setup == "foreign listener" ? OddUid : ::geteuid();
        QVERIFY2(listenAs(listener), qPrintable("port 8584 is taken: " + m_service.errorString()));
        if (setup == "no service") {
            m_service.close();
        }

        QProcess backend;
        backend.setProcessEnvironment(backendEnvironment());
        backend.start(Backend, args);
        QVERIFY(backend.waitForStarted());
        backend.write("job bytes");
        backend.closeWriteChannel();
        QVERIFY(backend.waitForFinished(30000));
        const QByteArray errors = backend.readAllStandardError();
        QVERIFY2(backend.exitCode() == exitCode, errors.constData());
        QVERIFY2(errors.contains("ERROR: ") || errors.contains("Usage: ") ||
                     errors.contains("WARNING: Kestrova service of user " + me.toLocal8Bit() +
                                     " is not running; the job waits\n"),
                 errors.constData());

        // A connection would have been made before the backend ended: it is waiting by now.
        QVERIFY(!m_service.isListening() || !m_service.waitForNewConnection(0));
        QVERIFY(m_received.isEmpty());
        QVERIFY2(FilesUnder(Spool).isEmpty(), qPrintable(FilesUnder(Spool).join(", ")));
        QVERIFY(FilesUnder(elsewhere).isEmpty());
    }

    // cupsd cancels a job by SIGTERM: a copy cut short is removed, nothing is announced.
    void cancelWhileSpoolingLeavesNothing()
    {
        QVERIFY2(listen(), qPrintable("port 8584 is taken: " + m_service.errorString()));
        QProcess backend;
        backend.setProcessEnvironment(backendEnvironment());
        backend.start(Backend, {"8", CurrentUser(), "t", "1", ""});
        QVERIFY(backend.waitForStarted());
        backend.write(QByteArray(100 * 1024, 'p'));
        QVERIFY(backend.waitForBytesWritten(10000));
        // The job file exists and the backend waits for more of the job on its input.
        QTRY_VERIFY_WITH_TIMEOUT(FilesUnder(Spool).size() == 1, 10000);
        backend.terminate();
        QVERIFY(backend.waitForFinished(30000));
        QCOMPARE(backend.exitStatus(), QProcess::NormalExit);
        QCOMPARE(backend.exitCode(), Failed);
        QVERIFY(FilesUnder(Spool).isEmpty());
        QVERIFY(!m_service.waitForNewConnection(0));
        QVERIFY(m_received.isEmpty());
    }

    // Where the announcement goes: the user's own local socket first, then the user's own TCP
    // listener; a listener of anybody else gets nothing, not even a connection, and the job
    // waits in CUPS.
    void deliversOnlyToOwner_data()
    {
        QTest::addColumn<bool>("oddJob");    // the job is OddUser's (else the caller's)
        QTest::addColumn<QString>("local");  // who listens on the job owner's socket
        QTest::addColumn<QString>("tcp");    // who listens on 127.0.0.1:8584
        QTest::addColumn<QString>("expect"); // "local", "tcp" or "retry"
        QTest::newRow("own local socket before own TCP") << false << "me"
                                                         << "me"
                                                         << "local";
        QTest::newRow("no local socket: own TCP") << false << ""
                                                  << "me"
                                                  << "tcp";
        QTest::newRow("local socket of another user skipped") << false << "odd"
                                                              << "me"
                                                              << "tcp";
        QTest::newRow("TCP of another user only: retry") << false << ""
                                                         << "odd"
                                                         << "retry";
        QTest::newRow("both of another user: retry") << false << "odd"
                                                     << "odd"
                                                     << "retry";
        QTest::newRow("other user's job to that user's socket, not to ours") << true << "odd"
                                                                             << "me"
                                                                             << "local";
        QTest::newRow("other user's job while only we listen: retry") << true << "me"
                                                                      << "me"
                                                                      << "retry";
    }
    void deliversOnlyToOwner()
    {
        QFETCH(bool, oddJob);
        QFETCH(QString, local);
        QFETCH(QString, tcp);
        QFETCH(QString, expect);
#ifndef KESTROVA_TEST_NSS_WRAPPED
        QSKIP("the test backend is not linked with nss_wrapper (package libnss-wrapper)");
#endif
        if (::geteuid() != 0) {
            QSKIP("listeners of two users need root");
        }
        const uid_t me = ::geteuid();
        const uid_t owner = oddJob ? OddUid : me;
        auto uidOf = [me](const QString &who) { return who == "odd" ? OddUid : me; };

        QList<QByteArray> localReceived; // bytes per connection
        QLocalServer localServer;
        connect(&localServer, &QLocalServer::newConnection, this, [&] {
            while (QLocalSocket *socket = localServer.nextPendingConnection()) {
                localReceived << QByteArray();
                const qsizetype index = localReceived.size() - 1;
                connect(socket, &QLocalSocket::readyRead, socket, [socket, index, &localReceived] {
                    localReceived[index] += socket->readAll();
                });
            }
        });
        if (!local.isEmpty()) {
            QVERIFY(listenLocally(localServer, owner, uidOf(local)));
        }
        if (!tcp.isEmpty()) {
            QVERIFY2(listenAs(uidOf(tcp)),
                     qPrintable("port 8584 is taken: " + m_service.errorString()));
        }

        const QByteArray user = oddJob ? OddUser : CurrentUser().toLocal8Bit();
        QProcess backend;
        backend.setProcessEnvironment(backendEnvironment());
        backend.start(Backend, {"51", QString::fromLocal8Bit(user), "Informe", "1", ""});
        QVERIFY(backend.waitForStarted());
        backend.write("job bytes");
        backend.closeWriteChannel();
        QVERIFY(backend.waitForFinished(30000));
        const QByteArray errors = backend.readAllStandardError();
        QCOMPARE(backend.exitCode(), expect == "retry" ? Retry : Ok);
        QCoreApplication::processEvents();

        if (expect == "local") {
            QTRY_COMPARE_WITH_TIMEOUT(localReceived.size(), 1, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(localReceived.first().startsWith("51-**-"), 10000);
            QVERIFY2(errors.contains("INFO: Job handed to the Kestrova service of user"),
                     errors.constData());
        } else {
            // The backend may connect to learn who listens, but sends nothing.
            QCoreApplication::processEvents();
            for (const QByteArray &bytes : localReceived) {
                QCOMPARE(bytes, QByteArray());
            }
        }
        if (expect == "tcp") {
            QTRY_COMPARE_WITH_TIMEOUT(m_received.size(), 1, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(m_received.first()->all.startsWith("51-**-"), 10000);
        } else {
            QVERIFY(!m_service.isListening() || !m_service.waitForNewConnection(0));
            QVERIFY(m_received.isEmpty());
        }
        if (expect == "retry") {
            QVERIFY2(errors.contains("WARNING: Kestrova service of user " + user +
                                     " is not running; the job waits\n"),
                     errors.constData());
            QVERIFY2(FilesUnder(Spool).isEmpty(), qPrintable(FilesUnder(Spool).join(", ")));
        } else {
            QCOMPARE(FilesUnder(Spool).size(), 1);
            QVERIFY(QFileInfo(FilesUnder(Spool).first()).fileName().startsWith("Informe-"));
        }
    }

    void cleanup()
    {
        m_service.close();
    }
};

QTEST_GUILESS_MAIN(TestBackendRun)
#include "tst_backend_run.moc"
