// The backend as cupsd runs it: a real process and a real spool folder. Each job must land whole
// in its user's own folder (the user's queue), or be left to CUPS to try again; nothing half
// written may ever be visible there.
#include "JobFileLock.h"
#include "PackagingTestFiles.h"
#include "TestFiles.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PackagingTestFiles::FilesUnder;
using TestFiles::TryWriteFile;

constexpr int Ok = 0, Failed = 1, Cancel = 5, Retry = 6;

const QString Backend = QStringLiteral(KESTROVA_TEST_BACKEND);
const QString Spool = QStringLiteral(KESTROVA_TEST_SPOOL);
const QString SiteSettings = QStringLiteral(KESTROVA_TEST_SITE_SETTINGS_DIR);

// Account of the nss_wrapper passwd file the test backend can be pointed at.
const QByteArray OddUser = "ana-**-lopez";
constexpr uid_t OddUid = 61234;

QString CurrentUser()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

QString UserFolder(uid_t uid)
{
    return Spool + "/" + QString::number(uid);
}

// A job's age for the expiry: the days and a minute more, so that it is past the count.
qint64 DaysAgo(int days)
{
    return qint64(days) * 24 * 3600 + 60;
}

using TestProcess::Run;

} // namespace

class TestBackendRun : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work;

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

    // What the backend tells cupsd (standard error and output, as one) is in `out`.
    Run runBackend(const QString &program, const QStringList &args, const QByteArray &input)
    {
        return TestProcess::RunProgram(program, args, backendEnvironment(), input, 30000,
                                       QProcess::MergedChannels);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_work.isValid());
        QVERIFY2(QFileInfo(Backend).isExecutable(), qPrintable(Backend));
        // nss_wrapper's account files: root, whoever runs the test, and a user whose name
        // holds the announcement separator.
        QByteArray passwd = "root:x:0:0:root:/root:/bin/sh\n";
        if (::geteuid() != 0) {
            passwd += CurrentUser().toLocal8Bit() + ":x:" + QByteArray::number(::geteuid()) + ":" +
                      QByteArray::number(::getegid()) + "::/:/bin/sh\n";
        }
        passwd += OddUser + ":x:" + QByteArray::number(OddUid) + ":" + QByteArray::number(OddUid) +
                  "::/nonexistent:/bin/false\n";
        QVERIFY(TryWriteFile(m_work.filePath("passwd"), passwd));
        QVERIFY(TryWriteFile(m_work.filePath("group"),
                             "root:x:0:\n" + OddUser + ":x:" + QByteArray::number(OddUid) + ":\n"));
    }

    void init()
    {
        resetSpool();
        QDir(SiteSettings).removeRecursively();
        QVERIFY(QDir().mkpath(SiteSettings));
    }

    void cleanupTestCase()
    {
        if (QFileInfo(Spool).isSymLink()) {
            QFile::remove(Spool);
        }
        QDir(Spool).removeRecursively();
        QDir(SiteSettings).removeRecursively();
    }

    void deviceLine()
    {
        const Run run = TestProcess::RunProgram(Backend, {});
        QCOMPARE(run.exitCode, Ok);
        const QString name = QFileInfo(Backend).fileName();
        QCOMPARE(run.out, QString("network " + name +
                                  "://localhost \"Kestrova\" \"Kestrova print release\"\n")
                              .toUtf8());
    }

    // A job lands whole in its user's own folder, and CUPS is told where it waits.
    void spoolsForItsUser_data()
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
        QTest::newRow("title that looks hidden")
            << me << QByteArray(".incoming-x") << QByteArray("x") << true;
        QTest::newRow("another user's job")
            << OddUser << QByteArray("t") << QByteArray("y") << true;
    }
    void spoolsForItsUser()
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
        QStringList args{"42", QString::fromLocal8Bit(user), QString::fromLocal8Bit(title), "1",
                         "job-uuid=x"};
        if (asFile) {
            const QString path = m_work.filePath("a job file with blanks.ps");
            QVERIFY(TryWriteFile(path, job));
            args << path;
        }
        const Run run = runBackend(Backend, args, asFile ? QByteArray() : job);
        QVERIFY2(run.exitCode == Ok, run.out.constData());

        // <spool>/<uid>/<file>: the user's own folder and file, nobody else's, and nothing else
        // (no hidden copy left over).
        const QStringList files = FilesUnder(Spool);
        QCOMPARE(files.size(), 1);
        const QFileInfo info(files.first());
        QCOMPARE(info.absolutePath(), UserFolder(uid));
        QVERIFY(!info.fileName().startsWith('.'));
        const QByteArray path = QFile::encodeName(info.filePath());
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

        // The state line names the file the client's log lines name: CUPS and the journal meet.
        const QByteArray expected =
            "INFO: Job waits for user " + QByteArray(user) + " as " + path + "\n";
        QVERIFY2(run.out.contains(expected), run.out.constData());
    }

    // Every way a job cannot be spooled: the right status for cupsd, nothing left behind. A
    // spool folder that cannot take the job is never "failed" (which would stop the queue):
    // CUPS keeps the job and tries again.
    void refusesAndCleansUp_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        const QString me = CurrentUser();
        const QStringList job{"7", me, "title", "1", ""};
        QTest::newRow("unknown user: cancel the job")
            << "" << QStringList{"7", "nobody-kestrova-test", "t", "1", ""} << Cancel;
        QTest::newRow("job file missing")
            << "" << (job + QStringList{"/nonexistent/job"}) << Failed;
        QTest::newRow("too few arguments") << "" << QStringList{"7", me} << Failed;
        QTest::newRow("too many arguments") << "" << (job + QStringList{"a", "b"}) << Failed;
        QTest::newRow("spool folder writable by others: retry") << "spool 0777" << job << Retry;
        QTest::newRow("spool folder is a link: retry") << "spool link" << job << Retry;
        QTest::newRow("user folder is a link: retry") << "user folder link" << job << Retry;
    }
    void refusesAndCleansUp()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);

        const QString elsewhere = m_work.filePath("elsewhere");
        QDir(elsewhere).removeRecursively();
        QVERIFY(QDir().mkpath(elsewhere));
        if (setup == "spool 0777") {
            QVERIFY(::chmod(QFile::encodeName(Spool).constData(), 0777) == 0);
        } else if (setup == "spool link") {
            QVERIFY(QDir(Spool).removeRecursively());
            QVERIFY(QFile::link(elsewhere, Spool));
        } else if (setup == "user folder link") {
            QVERIFY(QFile::link(elsewhere, UserFolder(::geteuid())));
        }
        const Run run = runBackend(Backend, args, "job bytes");
        QVERIFY2(run.exitCode == exitCode, run.out.constData());
        QVERIFY2(run.out.contains("ERROR: ") || run.out.contains("Usage: "), run.out.constData());
        if (exitCode == Retry) {
            QVERIFY2(run.out.contains("CUPS will try again"), run.out.constData());
        }
        QVERIFY2(FilesUnder(Spool).isEmpty(), qPrintable(FilesUnder(Spool).join(", ")));
        QVERIFY(FilesUnder(elsewhere).isEmpty());
    }

    // A full spool folder: the job stays with CUPS (retry), the queue keeps running, and the
    // message says why. A small file system of its own, in a mount namespace of the backend's.
    void fullSpoolFolderRetries()
    {
        if (::geteuid() != 0) {
            QSKIP("mounting a small file system needs root");
        }
        const QString unshare = QStandardPaths::findExecutable("unshare");
        if (unshare.isEmpty()) {
            QSKIP("unshare (util-linux) is not installed");
        }
        const QString script =
            "mount -t tmpfs -o size=64k,mode=0711 kestrova-full \"$1\" || exit 99; "
            "shift; exec \"$@\"";
        const Run run = runBackend(unshare,
                                   {"-m", "--propagation", "private", "sh", "-c", script, "sh",
                                    Spool, Backend, "9", CurrentUser(), "big", "1", ""},
                                   QByteArray(512 * 1024, 'j'));
        if (run.exitCode == 99) {
            QSKIP("no tmpfs mount here (a container without the right)");
        }
        QCOMPARE(run.exitCode, Retry);
        QVERIFY2(run.out.contains("ERROR: Cannot put the job into the spool folder (it is full)"),
                 run.out.constData());
        QVERIFY2(run.out.contains("CUPS will try again"), run.out.constData());
    }

    // cupsd cancels a job by SIGTERM: a copy cut short is removed, and it never had a name the
    // service would take.
    void cancelWhileSpoolingLeavesNothing()
    {
        QProcess backend;
        backend.setProcessEnvironment(backendEnvironment());
        backend.start(Backend, {"8", CurrentUser(), "t", "1", ""});
        QVERIFY(backend.waitForStarted());
        backend.write(QByteArray(100 * 1024, 'p'));
        QVERIFY(backend.waitForBytesWritten(10000));
        // The copy exists under its hidden name while the backend waits for more of the job.
        QTRY_VERIFY_WITH_TIMEOUT(FilesUnder(Spool).size() == 1, 10000);
        QVERIFY(QFileInfo(FilesUnder(Spool).first()).fileName().startsWith(".incoming-"));
        backend.terminate();
        QVERIFY(backend.waitForFinished(30000));
        QCOMPARE(backend.exitStatus(), QProcess::NormalExit);
        QCOMPARE(backend.exitCode(), Failed);
        QVERIFY(FilesUnder(Spool).isEmpty());
    }

    // Jobs nobody took are removed after the site's "spool_days" (14 by default): by the
    // daily --expire in every user's folder, and by each job's run (once the job is in place)
    // in its own user's folder only. Younger jobs and jobs a client holds stay.
    void expiresUnclaimedJobs_data()
    {
        QTest::addColumn<QByteArray>("siteSettings"); // empty: no site file
        QTest::addColumn<int>("age");                 // days
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("viaJob");    // a job's run instead of --expire
        QTest::addColumn<bool>("ownFolder"); // the old job is the printing user's
        QTest::addColumn<bool>("removed");
        QTest::newRow("15 days, default 14: removed")
            << QByteArray() << 15 << false << false << false << true;
        QTest::newRow("13 days, default 14: kept")
            << QByteArray() << 13 << false << false << false << false;
        QTest::newRow("3 days, site says 2: removed")
            << QByteArray("{\"spool_days\": 2}") << 3 << false << false << false << true;
        QTest::newRow("20 days, site says 30: kept")
            << QByteArray("{\"spool_days\": \"30\"}") << 20 << false << false << false << false;
        QTest::newRow("15 days, site says 0 (refused): removed after 14")
            << QByteArray("{\"spool_days\": 0}") << 15 << false << false << false << true;
        QTest::newRow("3 days, site says \"2 \" (refused): kept")
            << QByteArray("{\"spool_days\": \"2 \"}") << 3 << false << false << false << false;
        QTest::newRow("15 days but a client holds it: kept")
            << QByteArray() << 15 << true << false << false << false;
        QTest::newRow("15 days, removed by the same user's next job")
            << QByteArray() << 15 << false << true << true << true;
        QTest::newRow("15 days, another user's: left for the daily run")
            << QByteArray() << 15 << false << true << false << false;
        QTest::newRow("3 days, site says 1.5 (refused), same user's job: kept")
            << QByteArray("{\"spool_days\": 1.5}") << 3 << false << true << true << false;
    }
    void expiresUnclaimedJobs()
    {
        QFETCH(QByteArray, siteSettings);
        QFETCH(int, age);
        QFETCH(bool, held);
        QFETCH(bool, viaJob);
        QFETCH(bool, ownFolder);
        QFETCH(bool, removed);
        if (!siteSettings.isEmpty()) {
            QVERIFY(TryWriteFile(SiteSettings + "/KestrovaOptions.pref", siteSettings));
        }
        // A forgotten job, and a fresh one beside it.
        const uid_t owner = ownFolder ? ::geteuid() : OddUid;
        const QString folder = UserFolder(owner);
        QVERIFY(QDir().mkpath(folder));
        const QString old = folder + "/Forgotten-AbCd1234.pdf";
        const QString fresh = folder + "/Fresh-EfGh5678.pdf";
        QVERIFY(TryWriteFile(old, "old") && TryWriteFile(fresh, "new"));
        QVERIFY(TestFiles::SetModifiedAgo(old, DaysAgo(age)));
        JobFileLock lock;
        if (held) {
            lock = JobFileLock::TryAcquire(QFile::encodeName(old));
            QVERIFY(lock.IsHeld());
        }
        const Run run = viaJob ? runBackend(Backend, {"3", CurrentUser(), "t", "1", ""}, "x")
                               : runBackend(Backend, {"--expire"}, {});
        QCOMPARE(run.exitCode, Ok);
        QCOMPARE(QFileInfo::exists(old), !removed);
        QVERIFY(QFileInfo::exists(fresh));
        const QByteArray line = "Removed the job Forgotten-AbCd1234.pdf of uid " +
                                QByteArray::number(owner) + ": nobody took it for " +
                                QByteArray::number(age) + " days\n";
        QVERIFY2(run.out.contains(line) == removed, run.out.constData());
        if (viaJob) {
            QVERIFY2(run.out.contains("NOTICE: " + line) == removed, run.out.constData());
            // The job was in place before the scan: its line comes first.
            QVERIFY2(run.out.indexOf("INFO: Job waits for user") >= 0, run.out.constData());
            if (removed)
                QVERIFY(run.out.indexOf("INFO: Job waits") < run.out.indexOf("NOTICE: " + line));
        }
        // A refused "spool_days" is said, with the file, once per run.
        const bool refused = siteSettings.contains(": 0") || siteSettings.contains("\"2 \"") ||
                             siteSettings.contains("1.5");
        const QByteArray warning =
            "Site settings " + SiteSettings.toUtf8() + "/KestrovaOptions.pref: \"spool_days\" is ";
        QCOMPARE(run.out.count(warning), refused ? 1 : 0);
    }

    // A half-written copy of a backend that died is never renamed; it goes after a day.
    void expiresLeftoverCopies()
    {
        const QString folder = UserFolder(::geteuid());
        QVERIFY(QDir().mkpath(folder));
        const QString leftover = folder + "/.incoming-ZzZz0000";
        const QString recent = folder + "/.incoming-YyYy1111";
        QVERIFY(TryWriteFile(leftover, "half") && TryWriteFile(recent, "busy"));
        QVERIFY(TestFiles::SetModifiedAgo(leftover, DaysAgo(2)));
        QCOMPARE(runBackend(Backend, {"--expire"}, {}).exitCode, Ok);
        QVERIFY(!QFileInfo::exists(leftover));
        QVERIFY(QFileInfo::exists(recent));
    }
};

QTEST_GUILESS_MAIN(TestBackendRun)
#include "tst_backend_run.moc"
