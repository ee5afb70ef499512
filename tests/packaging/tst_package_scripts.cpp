// The package's maintainer scripts (a copy configured with folders of this test) against a
// private cupsd: the queue is added on install (once, unless the site opted out) and removed on
// remove, purge removes the spool and site folders. systemd does not run here: systemctl and
// loginctl are small recorders in PATH, so that the calls for the users' services are seen.
#include "PackagingTestFiles.h"
#include "PrivateCups.h"
#include "TestProcess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Scripts = QStringLiteral(KESTROVA_TEST_SCRIPTS);
const QString Spool = QStringLiteral(KESTROVA_TEST_SCRIPTS_SPOOL);
const QString Site = QStringLiteral(KESTROVA_TEST_SCRIPTS_SITE);
const QString RuntimeBase = QStringLiteral(KESTROVA_TEST_SCRIPTS_RUNTIME);

using TestProcess::Run;

} // namespace

class TestPackageScripts : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_work{QDir::tempPath() + "/kestrova-scripts-XXXXXX"};
    std::unique_ptr<PrivateCups> m_cups;
    QString m_socket; // CUPS_SERVER for the scripts

    QString stubs() const { return m_work.filePath("stubs"); }
    QString calls() const { return m_work.filePath("calls"); }

    // Runs a maintainer script as dpkg would, against the private scheduler (or the given
    // socket).
    Run script(const QString &name, const QStringList &args, const QString &socket = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CUPS_SERVER", socket.isEmpty() ? m_socket : socket);
        env.insert("PATH", stubs() + ":" + env.value("PATH"));
        env.insert("KESTROVA_CALLS", calls());
        env.remove("DPKG_ROOT");
        return TestProcess::RunProgram(Scripts + "/" + name, args, env);
    }

    // The queues and their devices, as lpstat -v gives them.
    QByteArray devices() const { return m_cups->client("lpstat", {"-v"}).out; }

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
        QVERIFY(TestFiles::TryWriteFile(stubs() + "/systemctl", record));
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
        QVERIFY(QDir().mkpath(m_work.filePath("cups")));
        m_cups = std::make_unique<PrivateCups>("Other", "other");
        const PrivateCups::Started started =
            m_cups->start(m_work.filePath("cups"), QStringLiteral(KESTROVA_TEST_BACKEND));
        if (started.skip)
            QSKIP(qPrintable(started.why));
        QVERIFY2(started.ok, qPrintable(started.why));
        const QString backend = m_cups->path("serverbin/backend/kestrova");
        QVERIFY(QFile::copy(QStringLiteral(KESTROVA_TEST_BACKEND), backend));
        QVERIFY(::chmod(QFile::encodeName(backend).constData(), 0700) == 0);
        m_socket = m_cups->path("run/cups.sock");
    }

    void init()
    {
        QFile::remove(calls());
        QDir(Site).removeRecursively();
        QDir(Spool).removeRecursively();
        QVERIFY(QDir().mkpath(Spool));
        m_cups->client("lpadmin", {"-x", "Kestrova"});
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

        // Again (a reinstall, an upgrade): one queue, as it was.
        const Run again = script("postinst", {"configure", "2.0.0-1"});
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(devices().count("device for Kestrova:"), 1);
        QVERIFY(devices().contains("device for Other: other://localhost"));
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

    void noSchedulerSaysHowToAddTheQueue()
    {
        const Run run = script("postinst", {"configure", ""}, m_work.filePath("no-such.sock"));
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains(
                     "lpadmin -p Kestrova -E -v kestrova://localhost -P " KESTROVA_TEST_SCRIPTS_PPD
                     " -o printer-is-shared=false"),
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
    }

    void upgradeRestartsAndRemoveStopsTheUsersServices()
    {
        // A first install restarts nothing; an upgrade restarts the service of every user
        // logged in; remove stops them.
        QCOMPARE(script("postinst", {"configure", ""}).exitCode, 0);
        QCOMPARE(recordedCalls(),
                 QStringList{"systemctl --global enable kestrova-service.service"});

        QFile::remove(calls());
        QCOMPARE(script("postinst", {"configure", "2.0.0-1"}).exitCode, 0);
        QCOMPARE(recordedCalls(),
                 (QStringList{"systemctl --global enable kestrova-service.service",
                              "loginctl list-users --no-legend",
                              "systemctl --user -M ana@ daemon-reload",
                              "systemctl --user -M ana@ try-restart kestrova-service.service"}));

        QFile::remove(calls());
        QCOMPARE(script("prerm", {"upgrade", "2.0.0-2"}).exitCode, 0);
        QVERIFY(recordedCalls().isEmpty());

        QCOMPARE(script("prerm", {"remove"}).exitCode, 0);
        QCOMPARE(recordedCalls(),
                 (QStringList{"systemctl --global disable kestrova-service.service",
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
