#pragma once

// A private CUPS scheduler for tests: the installed /usr/sbin/cupsd with configuration, spool,
// logs and socket in a folder of the test. Its ServerBin is a private folder holding the backend
// under test, with the system's filters and helpers linked in, so nothing is written to the
// system's CUPS folders. Backends of mode 0700 run as root, so it needs root.
#include "PackagingTestFiles.h"
#include "TestProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <sys/stat.h>

class PrivateCups
{
public:
    using Run = TestProcess::Run; // the client programs' standard error is in `out`

    struct Started
    {
        bool ok = false;
        bool skip = false; // cupsd cannot run here (a reason to skip, not a failure)
        QString why;
    };

    PrivateCups(QString queue, QString scheme)
        : m_queue(std::move(queue)), m_scheme(std::move(scheme))
    {}
    ~PrivateCups() { stop(); }
    PrivateCups(const PrivateCups &) = delete;
    PrivateCups &operator=(const PrivateCups &) = delete;

    // Sets up <root>, starts cupsd (jobs retried every second, up to 1000 times) and adds the
    // queue on <scheme>://localhost served by a copy of `backend`. extraFilesConf is added to
    // cups-files.conf (e.g. SetEnv lines for the backend), extraConf to cupsd.conf (e.g. a
    // policy).
    Started start(const QString &root, const QString &backend,
                  const QByteArray &extraFilesConf = {}, const QByteArray &extraConf = {})
    {
        m_root = root;
        // cupsd runs the filters as lp: they must reach the folders below.
        if (::chmod(QFile::encodeName(root).constData(), 0755) != 0)
            return {false, false, "cannot open up " + root};
        for (const char *dir :
             {"etc", "spool", "cache", "log", "run", "state", "serverbin/backend"}) {
            if (!QDir().mkpath(path(dir)))
                return {false, false, "cannot create " + path(dir)};
        }
        for (const char *dir : {"filter", "daemon", "cgi-bin", "driver", "monitor", "notifier"}) {
            const QString system = QStringLiteral("/usr/lib/cups/") + dir;
            if (QFileInfo::exists(system) && !QFile::link(system, path("serverbin/") + dir))
                return {false, false, "cannot link " + system};
        }
        const QString copy = path("serverbin/backend/" + m_scheme);
        if (!QFile::copy(backend, copy) || ::chmod(QFile::encodeName(copy).constData(), 0700) != 0)
            return {false, false, "cannot install the backend " + backend};

        const QByteArray r = QFile::encodeName(root);
        using TestFiles::TryWriteFile;
        if (!TryWriteFile(path("etc/cupsd.conf"),
                          "Listen " + r +
                              "/run/cups.sock\nLogLevel debug\nMaxLogSize 0\n"
                              "JobRetryInterval 1\nJobRetryLimit 1000\nBrowsing Off\n"
                              "<Location />\nOrder allow,deny\nAllow all\n</Location>\n" +
                              extraConf) ||
            !TryWriteFile(path("etc/cups-files.conf"),
                          "ServerRoot " + r + "/etc\nRequestRoot " + r + "/spool\nCacheDir " + r +
                              "/cache\nStateDir " + r + "/state\nErrorLog " + r +
                              "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r +
                              "/log/page_log\nServerBin " + r +
                              "/serverbin\nDataDir /usr/share/cups\n" + extraFilesConf))
            return {false, false, "cannot write the configuration"};

        m_cupsd.setProcessChannelMode(QProcess::MergedChannels);
        m_cupsd.start("/usr/sbin/cupsd",
                      {"-f", "-c", path("etc/cupsd.conf"), "-s", path("etc/cups-files.conf")});
        if (!m_cupsd.waitForStarted(10000))
            return {false, true, "cupsd could not be started: " + m_cupsd.errorString()};
        (void)QTest::qWaitFor(
            [this] { return schedulerRunning() || m_cupsd.state() != QProcess::Running; }, 20000);
        if (m_cupsd.state() != QProcess::Running)
            return {false, true, "cupsd ended at start: " + m_cupsd.readAll() + errorLog()};
        if (!schedulerRunning())
            return {false, false, "cupsd does not answer"};
        const Run add = client("lpadmin", {"-p", m_queue, "-E", "-v", m_scheme + "://localhost"});
        if (add.exitCode != 0)
            return {false, false, "lpadmin failed: " + add.out};
        return {true, false, {}};
    }

    void stop()
    {
        if (m_cupsd.state() == QProcess::NotRunning)
            return;
        m_cupsd.terminate();
        if (!m_cupsd.waitForFinished(20000)) {
            m_cupsd.kill();
            m_cupsd.waitForFinished();
        }
    }

    // Runs one CUPS client program against this scheduler only.
    Run client(const QString &program, const QStringList &args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CUPS_SERVER", path("run/cups.sock"));
        env.remove("CUPS_USER");
        return TestProcess::RunProgram(program, args, env, {}, 30000, QProcess::MergedChannels);
    }

    QByteArray errorLog() const { return TestFiles::ReadAll(path("log/error_log")); }

    // What the backend told cupsd when it ended for this job.
    bool backendReturned(int jobId, int status) const
    {
        return errorLog().contains("[Job " + QByteArray::number(jobId) +
                                   "] Backend returned status " + QByteArray::number(status));
    }

    bool jobCompleted(int jobId) const
    {
        const Run run = client("lpstat", {"-W", "completed", "-o", m_queue});
        return run.out.contains(QString(m_queue + "-" + QString::number(jobId) + " ").toUtf8());
    }

    // Prints with lp to the queue; the job id, or 0.
    int print(const QStringList &options, const QString &file) const
    {
        const Run run = client("lp", QStringList{"-d", m_queue} + options + QStringList{file});
        const QRegularExpression id("request id is " + m_queue + "-(\\d+)");
        const auto match = id.match(QString::fromUtf8(run.out));
        if (run.exitCode != 0 || !match.hasMatch()) {
            qWarning("lp failed: %s", run.out.constData());
            return 0;
        }
        return match.captured(1).toInt();
    }

    // The attributes a print dialog asks the queue for (ipptool over the scheduler's socket).
    Run printerAttributes(const QString &queue) const
    {
        const QString socket =
            QString::fromLatin1(QUrl::toPercentEncoding(path("run/cups.sock"), QByteArray(), "/"));
        return client("ipptool", {"-tv", "ipp://" + socket + "/printers/" + queue,
                                  "get-printer-attributes.test"});
    }

    // The queue's operation policy (printer-op-policy), or empty.
    QByteArray opPolicy(const QString &queue) const
    {
        const QString test = path("op-policy.test");
        if (!TestFiles::TryWriteFile(
                test, "{\nOPERATION Get-Printer-Attributes\nGROUP operation-attributes-tag\n"
                      "ATTR charset attributes-charset utf-8\n"
                      "ATTR naturalLanguage attributes-natural-language en\n"
                      "ATTR uri printer-uri $uri\n"
                      "ATTR keyword requested-attributes printer-op-policy\n"
                      "STATUS successful-ok\n}\n"))
            return {};
        const QString socket =
            QString::fromLatin1(QUrl::toPercentEncoding(path("run/cups.sock"), QByteArray(), "/"));
        const Run run = client("ipptool", {"-tv", "ipp://" + socket + "/printers/" + queue, test});
        const QRegularExpression line("printer-op-policy \\([^)]*\\) = (\\S+)");
        return line.match(QString::fromUtf8(run.out)).captured(1).toUtf8();
    }

    // The scheduler's process, e.g. for SIGHUP (read the configuration again).
    qint64 pid() const { return m_cupsd.processId(); }

    QString queue() const { return m_queue; }
    QString scheme() const { return m_scheme; }
    // A file or folder under the scheduler's root; the test may keep its own files there.
    QString path(const QString &name) const { return m_root + "/" + name; }

private:
    bool schedulerRunning() const
    {
        return client("lpstat", {"-r"}).out.contains("scheduler is running");
    }

    QString m_queue;
    QString m_scheme;
    QString m_root;
    QProcess m_cupsd;
};
