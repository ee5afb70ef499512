// The package's maintainer scripts (a copy configured with folders of this test) against a
// private cupsd: the queue is added on install (once, unless the site opted out) with its policy
// in cupsd.conf, and both are removed on remove; purge removes the spool and site folders.
// systemd does not run here: systemctl and loginctl are small recorders in PATH, so that the
// calls for the users' services are seen; asked to signal cups.service, the recorder signals the
// private cupsd.
#include "PackagingTestFiles.h"
#include "PrivateCups.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Scripts = QStringLiteral(KESTROVA_TEST_SCRIPTS);
const QString Spool = QStringLiteral(KESTROVA_TEST_SCRIPTS_SPOOL);
const QString Site = QStringLiteral(KESTROVA_TEST_SCRIPTS_SITE);
const QString RuntimeBase = QStringLiteral(KESTROVA_TEST_SCRIPTS_RUNTIME);
const QString CupsRoot = QStringLiteral(KESTROVA_TEST_SCRIPTS_CUPS);
const QString ServiceProgram = QStringLiteral(KESTROVA_TEST_SCRIPTS_SERVICE);
const QByteArray PolicyBegin = "# >>> kestrova: the Kestrova queue's policy, added and removed by "
                               "the kestrova package\n";

using TestProcess::Run;

} // namespace

class TestPackageScripts : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work{QDir::tempPath() + "/kestrova-scripts-XXXXXX"};
    std::unique_ptr<PrivateCups> m_cups;
    QString m_socket;       // CUPS_SERVER for the scripts
    QByteArray m_cupsdConf; // as the scheduler started, without the package's policy

    QString stubs() const { return m_work.filePath("stubs"); }
    QString calls() const { return m_work.filePath("calls"); }

    // How often the scheduler has read its configuration again.
    qsizetype reloads() const { return m_cups->errorLog().count("Full reload complete."); }

    // Runs a maintainer script as dpkg would, against the private scheduler (or the given
    // socket). When the script had the scheduler reload, returns once it has.
    Run script(const QString &name, const QStringList &args, const QString &socket = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CUPS_SERVER", socket.isEmpty() ? m_socket : socket);
        env.insert("PATH", stubs() + ":" + env.value("PATH"));
        env.insert("KESTROVA_CALLS", calls());
        env.insert("KESTROVA_TEST_CUPSD_PID", QString::number(m_cups->pid()));
        env.remove("DPKG_ROOT");
        const qsizetype reloadsBefore = reloads();
        const qsizetype signalsBefore = recordedCalls().filter("cups.service").size();
        const Run run = TestProcess::RunProgram(Scripts + "/" + name, args, env);
        if (recordedCalls().filter("cups.service").size() > signalsBefore)
            (void)QTest::qWaitFor([&] { return reloads() > reloadsBefore; }, 30000);
        return run;
    }

    // The queues and their devices, as lpstat -v gives them.
    QByteArray devices() const { return m_cups->client("lpstat", {"-v"}).out; }

    QByteArray cupsdConf() const { return TestFiles::ReadAll(m_cups->path("etc/cupsd.conf")); }

    QByteArray policyOf(const QString &queue) const { return m_cups->opPolicy(queue); }

    QStringList recordedCalls() const
    {
        QFile file(calls());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the private cupsd runs the backend as root: needs root");
        QVERIFY(m_work.isValid());
        // Recorders for systemctl and loginctl; one user, "ana", is logged in.
        QVERIFY(QDir().mkpath(stubs()));
        const QByteArray record =
            "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$KESTROVA_CALLS\"\n";
        QVERIFY(TestFiles::TryWriteFile(
            stubs() + "/systemctl", record + "[ \"$1\" = kill ] && [ \"$4\" = cups.service ] && "
                                             "kill -HUP \"$KESTROVA_TEST_CUPSD_PID\"\nexit 0\n"));
        QVERIFY(TestFiles::TryWriteFile(
            stubs() + "/loginctl",
            record + "[ \"$1\" = list-users ] && printf ' 1042 ana\\n 1043 luis\\n'\nexit 0\n"));
        for (const char *stub : {"/systemctl", "/loginctl"})
            QVERIFY(::chmod(QFile::encodeName(stubs() + stub).constData(), 0755) == 0);
        // ana has a running session; luis's is gone (no runtime folder).
        QDir(RuntimeBase).removeRecursively();
        QVERIFY(QDir().mkpath(RuntimeBase + "/1042"));

        // Another queue on another backend, which the scripts must leave alone.
        // cupsd's helpers run as lp and must reach the scheduler's folder.
        QVERIFY(::chmod(QFile::encodeName(m_work.path()).constData(), 0755) == 0);
        // The scripts' copy names the scheduler's cupsd.conf: its folder is fixed.
        QDir(CupsRoot).removeRecursively();
        QVERIFY(QDir().mkpath(CupsRoot));
        m_cups = std::make_unique<PrivateCups>("Other", "other");
        const PrivateCups::Started started =
            m_cups->start(CupsRoot, QStringLiteral(KESTROVA_TEST_BACKEND));
        if (started.skip)
            QSKIP(qPrintable(started.why));
        QVERIFY2(started.ok, qPrintable(started.why));
        const QString backend = m_cups->path("serverbin/backend/kestrova");
        QVERIFY(QFile::copy(QStringLiteral(KESTROVA_TEST_BACKEND), backend));
        QVERIFY(::chmod(QFile::encodeName(backend).constData(), 0700) == 0);
        m_socket = m_cups->path("run/cups.sock");
        m_cupsdConf = cupsdConf();
    }

    void init()
    {
        QFile::remove(calls());
        QDir(Site).removeRecursively();
        QDir(Spool).removeRecursively();
        QVERIFY(QDir().mkpath(Spool));
        m_cups->client("lpadmin", {"-x", "Kestrova"});
        // The scheduler as it started, without the policy.
        if (cupsdConf() != m_cupsdConf) {
            QVERIFY(TestFiles::TryWriteFile(m_cups->path("etc/cupsd.conf"), m_cupsdConf));
            const qsizetype before = reloads();
            QVERIFY(::kill(pid_t(m_cups->pid()), SIGHUP) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(reloads() > before, 30000);
        }
    }

    void installAddsTheQueueOnce()
    {
        const Run first = script("postinst", {"configure", ""});
        QVERIFY2(first.exitCode == 0, first.err.constData());
        QVERIFY2(devices().contains("device for Kestrova: kestrova://localhost\n"), devices());
        // The README's options: the PPD, enabled, accepting, not shared.
        const QByteArray options = m_cups->client("lpoptions", {"-p", "Kestrova"}).out;
        QVERIFY2(options.contains("printer-is-shared=false"), options.constData());
        QVERIFY2(m_cups->client("lpstat", {"-a", "Kestrova"}).out.contains("accepting"), options);
        QVERIFY(QFileInfo::exists(m_cups->path("etc/ppd/Kestrova.ppd")));
        // lpadmin's note on deprecated drivers is not passed on.
        QVERIFY2(!first.err.contains("deprecated"), first.err.constData());
        // The queue takes the printing user from the connection: its policy is in cupsd.conf,
        // after what was there, and the scheduler read it.
        QVERIFY2(cupsdConf().startsWith(m_cupsdConf), cupsdConf().constData());
        QCOMPARE(cupsdConf().count(PolicyBegin), 1);
        QVERIFY(cupsdConf().contains("<Policy kestrova>"));
        QCOMPARE(policyOf("Kestrova"), QByteArray("kestrova"));
        QCOMPARE(policyOf("Other"), QByteArray("default"));

        // Again (a reinstall, an upgrade): one queue, as it was.
        const QByteArray conf = cupsdConf();
        const Run again = script("postinst", {"configure", "2.0.0-1"});
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(devices().count("device for Kestrova:"), 1);
        QVERIFY(devices().contains("device for Other: other://localhost"));
        QCOMPARE(cupsdConf(), conf);
        QVERIFY2(again.err.isEmpty(), again.err.constData());
    }

    // A queue left by an older package (CUPS's default policy) gets the policy on upgrade, also
    // when the administrator changed it; a queue on another backend keeps its own.
    void upgradeGivesTheQueueItsPolicy()
    {
        QCOMPARE(m_cups->client("lpadmin", {"-p", "Kestrova", "-E", "-v", "kestrova://elsewhere"})
                     .exitCode,
                 0);
        QCOMPARE(policyOf("Kestrova"), QByteArray("default"));
        const Run run = script("postinst", {"configure", "2.0.0-1"});
        QVERIFY2(run.exitCode == 0 && run.err.isEmpty(), run.err.constData());
        QCOMPARE(policyOf("Kestrova"), QByteArray("kestrova"));
        QVERIFY2(devices().contains("device for Kestrova: kestrova://elsewhere\n"), devices());
        QCOMPARE(policyOf("Other"), QByteArray("default"));
    }

    void aQueueTheAdministratorChangedIsKept()
    {
        QCOMPARE(m_cups->client("lpadmin", {"-p", "Kestrova", "-E", "-v", "kestrova://elsewhere"})
                     .exitCode,
                 0);
        QCOMPARE(script("postinst", {"configure", "2.0.0-1"}).exitCode, 0);
        QVERIFY2(devices().contains("device for Kestrova: kestrova://elsewhere\n"), devices());
    }

    void siteOptsOut()
    {
        QVERIFY(QDir().mkpath(Site));
        QVERIFY(TestFiles::TryWriteFile(Site + "/no-queue", {}));
        QCOMPARE(script("postinst", {"configure", ""}).exitCode, 0);
        QVERIFY2(!devices().contains("Kestrova"), devices());
    }

    // The policy without a scheduler: written into cupsd.conf, which cupsd reads when it starts.
    void noSchedulerStillWritesThePolicy()
    {
        const Run run = script("postinst", {"configure", ""}, m_work.filePath("no-such.sock"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(cupsdConf().count(PolicyBegin), 1);
    }

    void noSchedulerSaysHowToAddTheQueue()
    {
        const Run run = script("postinst", {"configure", ""}, m_work.filePath("no-such.sock"));
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains(
                     "lpadmin -p Kestrova -E -v kestrova://localhost -P " KESTROVA_TEST_SCRIPTS_PPD
                     " -o printer-is-shared=false -o printer-op-policy=kestrova\n"),
                 run.err.constData());
    }

    void removeTakesTheQueueAway()
    {
        QCOMPARE(script("postinst", {"configure", ""}).exitCode, 0);
        QVERIFY(devices().contains("device for Kestrova:"));
        // A second queue on the kestrova backend, made by hand, would fail every job as well.
        QCOMPARE(
            m_cups->client("lpadmin", {"-p", "Desk2", "-E", "-v", "kestrova://localhost"}).exitCode,
            0);

        const Run removed = script("prerm", {"remove"});
        QVERIFY2(removed.exitCode == 0, removed.err.constData());
        QVERIFY2(!devices().contains("device for Kestrova:"), devices());
        QVERIFY2(!devices().contains("device for Desk2:"), devices());
        QVERIFY2(devices().contains("device for Other: other://localhost"), devices());
        QCOMPARE(script("postrm", {"remove"}).exitCode, 0);
        // cupsd.conf as it was before the package.
        QCOMPARE(cupsdConf(), m_cupsdConf);
    }

    // Remove says how many jobs the queue drops (not yet handed to the backend) and how many
    // wait in the spool folder (kept); purge says how many it deletes.
    void removeAndPurgeCountTheJobs()
    {
        QCOMPARE(script("postinst", {"configure", ""}).exitCode, 0);
        QCOMPARE(policyOf("Kestrova"), QByteArray("kestrova"));
        // Two jobs held in the stopped queue.
        QCOMPARE(m_cups->client("cupsdisable", {"Kestrova"}).exitCode, 0);
        const QString file = m_work.filePath("held.txt");
        QVERIFY(TestFiles::TryWriteFile(file, "held\n"));
        const Run lp = m_cups->client("lp", {"-d", "Kestrova", file});
        QVERIFY2(lp.exitCode == 0, lp.out.constData());
        QCOMPARE(m_cups->client("lp", {"-d", "Kestrova", file}).exitCode, 0);
        // Three jobs waiting for two users, and what is not a waiting job.
        for (const char *job : {"/1042/a-AbCd1234.pdf", "/1042/b-EfGh5678.pdf", "/1043/c-Ij90.pdf",
                                "/1043/.incoming-XyZ12345"}) {
            QVERIFY(QDir().mkpath(QFileInfo(Spool + job).absolutePath()));
            QVERIFY(TestFiles::TryWriteFile(Spool + job, "job"));
        }

        const Run removed = script("prerm", {"remove"});
        QVERIFY2(removed.exitCode == 0, removed.err.constData());
        QVERIFY2(removed.err.contains("kestrova: the queue Kestrova goes with 2 job(s) CUPS had "
                                      "not yet handed over; they are not printed\n"),
                 removed.err.constData());
        QVERIFY2(removed.err.contains("kestrova: 3 job(s) wait in " KESTROVA_TEST_SCRIPTS_SPOOL
                                      " and stay there (purge deletes them)\n"),
                 removed.err.constData());
        QCOMPARE(script("postrm", {"remove"}).exitCode, 0);
        const Run purged = script("postrm", {"purge"});
        QCOMPARE(purged.exitCode, 0);
        QVERIFY2(purged.err.contains(
                     "kestrova: deleting 3 waiting job(s) in " KESTROVA_TEST_SCRIPTS_SPOOL "\n"),
                 purged.err.constData());
        QVERIFY(!QFileInfo::exists(Spool));
    }

    // A service the upgrade could not restart (started without a systemd session) still runs
    // the replaced program: the upgrade names its user and process.
    void upgradeNamesServicesRunningTheOldProgram()
    {
        QVERIFY(QDir().mkpath(QFileInfo(ServiceProgram).absolutePath()));
        QFile::remove(ServiceProgram);
        QVERIFY(QFile::copy("/bin/sleep", ServiceProgram));
        QProcess old;
        old.start(ServiceProgram, {"600"});
        QVERIFY(old.waitForStarted(10000));
        const qint64 pid = old.processId();
        QVERIFY(QFile::remove(ServiceProgram)); // dpkg replaced it
        const Run run = script("postinst", {"configure", "2.0.0-1"});
        old.kill();
        old.waitForFinished();
        QCOMPARE(run.exitCode, 0);
        const QByteArray line =
            "kestrova: these services still run the replaced program: root (pid " +
            QByteArray::number(pid) + ").\n";
        QVERIFY2(run.err.contains(line), run.err.constData());
        QVERIFY2(run.err.contains("logs out and in again"), run.err.constData());
    }

    void upgradeRestartsAndRemoveStopsTheUsersServices()
    {
        // A first install restarts nothing; an upgrade restarts the service of every user
        // logged in; remove stops them. The daily expiry's timer is enabled and disabled.
        QCOMPARE(script("postinst", {"configure", ""}).exitCode, 0);
        QCOMPARE(recordedCalls(),
                 (QStringList{"systemctl --global enable kestrova-service.service",
                              "systemctl enable kestrova-expire.timer",
                              "systemctl kill --kill-who=main --signal=HUP cups.service"}));

        QFile::remove(calls());
        QCOMPARE(script("postinst", {"configure", "2.0.0-1"}).exitCode, 0);
        QCOMPARE(recordedCalls(),
                 (QStringList{"systemctl --global enable kestrova-service.service",
                              "systemctl enable kestrova-expire.timer",
                              "loginctl list-users --no-legend",
                              "systemctl --user -M ana@ daemon-reload",
                              "systemctl --user -M ana@ try-restart kestrova-service.service"}));

        QFile::remove(calls());
        QCOMPARE(script("prerm", {"upgrade", "2.0.0-2"}).exitCode, 0);
        QVERIFY(recordedCalls().isEmpty());

        QCOMPARE(script("prerm", {"remove"}).exitCode, 0);
        QCOMPARE(recordedCalls(),
                 (QStringList{"systemctl --global disable kestrova-service.service",
                              "systemctl disable kestrova-expire.timer",
                              "loginctl list-users --no-legend",
                              "systemctl --user -M ana@ stop kestrova-service.service"}));
    }

    void purgeRemovesSpoolAndSiteFolders()
    {
        QVERIFY(QDir().mkpath(Spool + "/1042"));
        QVERIFY(TestFiles::TryWriteFile(Spool + "/1042/job1-waiting", "job"));
        QVERIFY(QDir().mkpath(Site));
        QVERIFY(TestFiles::TryWriteFile(Site + "/KestrovaOptions.pref", "{}"));

        // Remove keeps waiting jobs and the site's settings.
        QCOMPARE(script("prerm", {"remove"}).exitCode, 0);
        QCOMPARE(script("postrm", {"remove"}).exitCode, 0);
        QVERIFY(QFileInfo::exists(Spool + "/1042/job1-waiting"));
        QVERIFY(QFileInfo::exists(Site + "/KestrovaOptions.pref"));

        QCOMPARE(script("postrm", {"purge"}).exitCode, 0);
        QVERIFY(!QFileInfo::exists(Spool));
        QVERIFY(!QFileInfo::exists(Site));
    }

    void cleanupTestCase()
    {
        if (m_cups)
            m_cups->stop();
        QDir(RuntimeBase).removeRecursively();
    }
};

QTEST_GUILESS_MAIN(TestPackageScripts)
#include "tst_package_scripts.moc"
