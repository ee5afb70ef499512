// A shared desk: two real local accounts print through a private cupsd at the same time, each
// with a KestrovaService of their own started as they would have it (runuser). Each job reaches
// its owner's service and no other; a job whose owner's service is not running waits in its
// owner's spool folder (even while another user's service holds 127.0.0.1:8584), CUPS being done
// with it, and arrives once that service starts.
//
// A queue with the package's policy takes the printing user from the connection: a user who
// names another (lp -U) prints as themselves or not at all.
//
// Needs root (accounts, backends of mode 0700), cupsd, useradd and runuser; skipped with the
// reason otherwise. The accounts are removed at the end.
#include "PackagingTestFiles.h"
#include "PrivateCups.h"
#include "ServiceTestKit.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using TestFiles::TryWriteFile;
using TestProcess::Run;
using TestProcess::RunProgram;

const QString Backend = QStringLiteral(KESTROVA_USERS_BACKEND);
const QString Spool = QStringLiteral(KESTROVA_TEST_SPOOL);
const QString Service = QStringLiteral(KESTROVA_TEST_SERVICE);
const QString Queue = QStringLiteral("KestrovaDesk");
const QString Scheme = QStringLiteral("kestrova-desk");
const QStringList Users{"kestrova-ana", "kestrova-luis"};
// A second queue on the same backend, with the package's policy.
const QString SafeQueue = QStringLiteral("KestrovaSafe");

// The children of a process (runuser keeps the service as its child).
QList<pid_t> Children(qint64 pid)
{
    QList<pid_t> out;
    const QByteArray list =
        TestFiles::ReadAll(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).simplified();
    for (const QByteArray &id : list.split(' ')) {
        if (!id.isEmpty()) {
            out << pid_t(id.toInt());
        }
    }
    return out;
}

} // namespace

class TestCupsUsers : public QObject
{
    Q_OBJECT

private:
    struct Account
    {
        QString name;
        uid_t uid = 0;
        QString stub; // where its stub client records launches
        std::unique_ptr<ServiceProcess> service;
    };

    QTemporaryDir m_root{QDir::tempPath() + "/kestrova-desk-XXXXXX"};
    PrivateCups m_cups{Queue, Scheme};
    std::vector<Account> m_accounts;
    QStringList m_created; // accounts this test made (and removes)

    PrivateCups::Run cupsClient(const QString &program, const QStringList &args)
    {
        return m_cups.client(program, args);
    }
    int print(const QString &user, const QString &file)
    {
        return m_cups.print({"-U", user, "-t", "Informe " + user}, file);
    }
    bool jobCompleted(int jobId) { return m_cups.jobCompleted(jobId); }

    // The user's own service, as the user's session would start it.
    bool startService(Account &account)
    {
        account.service = std::make_unique<ServiceProcess>();
        account.service->process().setWorkingDirectory("/");
        return account.service->start("/usr/sbin/runuser", {},
                                      {"-u", account.name, "--", "env",
                                       "KESTROVA_STUB_DIR=" + account.stub, Service}) &&
               account.service->waitForOutputSize(1, 20000);
    }

    void stopService(Account &account)
    {
        if (!account.service) {
            return;
        }
        QProcess &runuser = account.service->process();
        for (const pid_t child : Children(runuser.processId())) {
            ::kill(child, SIGTERM);
        }
        if (!runuser.waitForFinished(20000)) {
            runuser.kill();
            runuser.waitForFinished();
        }
        account.service.reset();
    }

    // Launch records of the account's stub client: each names the spooled job.
    QStringList records(const Account &account) { return StubRecordFiles(account.stub); }

    void removeAccounts()
    {
        for (Account &account : m_accounts) {
            stopService(account);
        }
        for (const QString &name : m_created) {
            RunProgram("/usr/sbin/userdel", {name});
        }
        m_created.clear();
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            QSKIP("making accounts and running backends of mode 0700 needs root");
        }
        for (const char *tool :
             {"/usr/sbin/cupsd", "/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/runuser"}) {
            if (!QFileInfo::exists(tool)) {
                QSKIP(qPrintable(QString(tool) + " is not installed"));
            }
        }
        QVERIFY(m_root.isValid());
        // Others (the users' services) read the stub folders below the temporary folder.
        QVERIFY(::chmod(QFile::encodeName(m_root.path()).constData(), 0755) == 0);

        for (const QString &name : Users) {
            RunProgram("/usr/sbin/userdel", {name}); // left by an aborted run
            const Run add =
                RunProgram("/usr/sbin/useradd", {"-M", "-s", "/usr/sbin/nologin", name});
            if (add.exitCode != 0) {
                removeAccounts();
                QSKIP(qPrintable("useradd failed: " + add.out + add.err));
            }
            m_created << name;
            const passwd *pw = ::getpwnam(QFile::encodeName(name).constData());
            QVERIFY(pw);
            Account account;
            account.name = name;
            account.uid = pw->pw_uid;
            account.stub = m_root.filePath("stub-" + name);
            QVERIFY(QDir().mkpath(account.stub));
            const QByteArray stubPath = QFile::encodeName(account.stub);
            QVERIFY(::chown(stubPath.constData(), pw->pw_uid, pw->pw_gid) == 0);
            QVERIFY(::chmod(stubPath.constData(), 0700) == 0);
            m_accounts.push_back(std::move(account));
        }

        const PrivateCups::Started started = m_cups.start(
            m_root.path(), Backend, {}, TestFiles::ReadAll(QStringLiteral(KESTROVA_CUPS_POLICY)));
        if (started.skip) {
            removeAccounts();
            QSKIP(qPrintable(started.why));
        }
        QVERIFY2(started.ok, qPrintable(started.why));

        QDir(Spool).removeRecursively();
        QVERIFY(QDir().mkpath(Spool));
        QVERIFY(::chmod(QFile::encodeName(Spool).constData(), 0711) == 0);
        QVERIFY(QDir().mkpath(m_root.filePath("jobs")));
        const Run safe =
            cupsClient("lpadmin", {"-p", SafeQueue, "-E", "-v", Scheme + "://localhost", "-o",
                                   "printer-op-policy=kestrova"});
        QVERIFY2(safe.exitCode == 0, safe.out.constData());
        QCOMPARE(m_cups.opPolicy(SafeQueue), QByteArray("kestrova"));
    }

    void cleanupTestCase()
    {
        removeAccounts();
        m_cups.stop();
        QDir(Spool).removeRecursively();
    }

    // Both print at once; each job is launched by its owner's own service, as its owner.
    void eachJobReachesItsOwner()
    {
        for (Account &account : m_accounts) {
            QVERIFY2(startService(account), qPrintable(account.name + "'s service did not start"));
        }
        QList<int> jobs;
        for (const Account &account : m_accounts) {
            const QString file = m_root.filePath("jobs/" + account.name + ".txt");
            QVERIFY(TryWriteFile(file, "de " + account.name.toUtf8() + "\n"));
            QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
            jobs << print(account.name, file);
            QVERIFY(jobs.last() > 0);
        }
        for (std::size_t i = 0; i < m_accounts.size(); ++i) {
            const Account &account = m_accounts[i];
            QTRY_COMPARE_WITH_TIMEOUT(records(account).size(), 1, 30000);
            const QString record = records(account).first();
            QFileInfo info(record);
            QCOMPARE(info.ownerId(), account.uid); // the stub ran as the user
            const auto args = ReadStubRecord(record);
            QVERIFY(args && args->size() == 1);
            const QString path = QFile::decodeName(args->first());
            QCOMPARE(QFileInfo(path).absolutePath(), Spool + "/" + QString::number(account.uid));
            QVERIFY2(QFileInfo(path).fileName().startsWith("Informe " + account.name + "-"),
                     qPrintable(path));
            QCOMPARE(TestFiles::ReadAll(path), "de " + account.name.toUtf8() + "\n");
            // As the real client does when it is done: the job leaves the user's queue.
            QVERIFY(QFile::remove(path));
            QTRY_VERIFY_WITH_TIMEOUT(jobCompleted(jobs[qsizetype(i)]), 30000);
        }
    }

    // The second user's service is down while the first user's service holds 127.0.0.1:8584:
    // the job waits in the second user's folder and CUPS says where; the first service receives
    // nothing; the job arrives once the second user's own service starts.
    void jobWaitsForItsOwnersService()
    {
        Account &holder = m_accounts[0];
        Account &owner = m_accounts[1];
        stopService(owner);
        if (!holder.service) {
            QVERIFY(startService(holder));
        }
        // The holder's trace of its own earlier job is complete before we look for more.
        QTRY_COMPARE_WITH_TIMEOUT(holder.service->output().count("\nok\n"),
                                  qsizetype(records(holder).size()), 20000);
        const QByteArray holderTrace = holder.service->output();
        const qsizetype holderRecords = records(holder).size();
        const qsizetype ownerRecords = records(owner).size();

        const QString file = m_root.filePath("jobs/waiting.txt");
        QVERIFY(TryWriteFile(file, "espera\n"));
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        const int job = print(owner.name, file);
        QVERIFY(job > 0);
        // CUPS is done with it; the job waits in its owner's folder.
        QTRY_VERIFY_WITH_TIMEOUT(jobCompleted(job), 30000);
        const QString folder = Spool + "/" + QString::number(owner.uid);
        const QStringList waiting = QDir(folder).entryList(QDir::Files);
        QCOMPARE(waiting.size(), 1);
        QFileInfo info(folder + "/" + waiting.first());
        QCOMPARE(info.ownerId(), owner.uid);
        QCOMPARE(holder.service->output(), holderTrace);
        QCOMPARE(records(holder).size(), holderRecords);
        QCOMPARE(records(owner).size(), ownerRecords);

        QVERIFY(startService(owner));
        QTRY_COMPARE_WITH_TIMEOUT(records(owner).size(), ownerRecords + 1, 30000);
        QCOMPARE(holder.service->output(), holderTrace);
        QCOMPARE(records(holder).size(), holderRecords);
    }

    // The first user prints to the queue with the package's policy, as a user does (lp over
    // the scheduler's socket), naming a user or not. The job is the first user's, or refused;
    // it never reaches the other user's folder.
    void printingUserIsWhoConnects_data()
    {
        QTest::addColumn<QStringList>("lpOptions");
        QTest::addColumn<bool>("mayBeRefused");
        QTest::newRow("no name given") << QStringList{} << false;
        QTest::newRow("own name given") << QStringList{"-U", Users[0]} << false;
        QTest::newRow("another user's name") << QStringList{"-U", Users[1]} << true;
        QTest::newRow("root's name") << QStringList{"-U", "root"} << true;
    }
    void printingUserIsWhoConnects()
    {
        QFETCH(QStringList, lpOptions);
        QFETCH(bool, mayBeRefused);
        for (Account &account : m_accounts) {
            stopService(account);
        }
        const Account &printer = m_accounts[0];
        const Account &other = m_accounts[1];
        const QString title = "Safe " + QString(QTest::currentDataTag()).replace(' ', '-');
        const QString file = m_root.filePath("jobs/safe.txt");
        QVERIFY(TryWriteFile(file, "de " + printer.name.toUtf8() + "\n"));
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);

        const Run lp = RunProgram("/usr/sbin/runuser",
                                  QStringList{"-u", printer.name, "--", "env",
                                              "CUPS_SERVER=" + m_cups.path("run/cups.sock"), "lp",
                                              "-d", SafeQueue, "-t", title} +
                                      lpOptions + QStringList{file});
        const QRegularExpression idPattern("request id is " + SafeQueue + "-(\\d+)");
        const auto match = idPattern.match(QString::fromUtf8(lp.out));
        if (lp.exitCode != 0 || !match.hasMatch()) {
            QVERIFY2(mayBeRefused, qPrintable(lp.out + lp.err));
            QVERIFY2(lp.err.contains("Unauthorized") || lp.err.contains("Forbidden"),
                     lp.err.constData());
        } else {
            const QString job = SafeQueue + "-" + match.captured(1) + " ";
            QTRY_VERIFY_WITH_TIMEOUT(cupsClient("lpstat", {"-W", "completed", "-o", SafeQueue})
                                         .out.contains(job.toUtf8()),
                                     30000);
            // CUPS's own record and the spool folder both say whose it is.
            const QByteArray completed =
                cupsClient("lpstat", {"-W", "completed", "-o", SafeQueue}).out;
            const QRegularExpression owner(QRegularExpression::escape(job) + "\\s*(\\S+)");
            QCOMPARE(owner.match(QString::fromUtf8(completed)).captured(1), printer.name);
            const QStringList mine = QDir(Spool + "/" + QString::number(printer.uid))
                                         .entryList({title + "-*"}, QDir::Files);
            QCOMPARE(mine.size(), 1);
            QFileInfo info(Spool + "/" + QString::number(printer.uid) + "/" + mine.first());
            QCOMPARE(info.ownerId(), printer.uid);
            QVERIFY(QFile::remove(info.filePath()));
        }
        QVERIFY(QDir(Spool + "/" + QString::number(other.uid))
                    .entryList({title + "-*"}, QDir::Files)
                    .isEmpty());
        QVERIFY(QDir(Spool + "/0").entryList({title + "-*"}, QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCupsUsers)
#include "tst_cups_users.moc"
