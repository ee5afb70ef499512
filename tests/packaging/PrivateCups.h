#pragma once

// A private CUPS scheduler for tests: the installed /usr/sbin/cupsd with its configuration,
// spool, logs and socket in a temporary folder. Its ServerBin is a private folder holding the
// backend under test, with the system's filters and helpers linked in, so nothing is written to
// the system's CUPS folders. Backends of mode 0700 run as root, so this needs root.
#include "PackagingTestFiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sys/stat.h>

class PrivateCups
{
public:
    struct Run
    {
        int exitCode = -1;
        QByteArray out;
    };

    PrivateCups() = default;
    PrivateCups(const PrivateCups &) = delete;
    PrivateCups &operator=(const PrivateCups &) = delete;
    ~PrivateCups() { stop(); }

    // Starts cupsd with `backend` installed as the backend `scheme`. False with a reason when
    // the scheduler cannot run here (the caller skips).
    bool start(const QString &backend, const QString &scheme, QString &why)
    {
        if (!m_root.isValid()) {
            why = "no temporary folder";
            return false;
        }
        // cupsd runs the filters as lp: they must reach the folders below.
        ::chmod(QFile::encodeName(m_root.path()).constData(), 0755);
        for (const char *dir :
             {"etc", "spool", "cache", "log", "run", "state", "serverbin/backend"})
            QDir().mkpath(m_root.filePath(dir));
        for (const char *dir : {"filter", "daemon", "cgi-bin", "driver", "monitor", "notifier"}) {
            const QString system = QStringLiteral("/usr/lib/cups/") + dir;
            if (QFileInfo::exists(system))
                QFile::link(system, m_root.filePath("serverbin/") + dir);
        }
        const QString installed = m_root.filePath("serverbin/backend/" + scheme);
        if (!QFile::copy(backend, installed) ||
            ::chmod(QFile::encodeName(installed).constData(), 0700) != 0) {
            why = "cannot install the backend " + backend;
            return false;
        }
        const QByteArray root = QFile::encodeName(m_root.path());
        PackagingTestFiles::WriteFile(m_root.filePath("etc/cupsd.conf"),
                                      "Listen " + root +
                                          "/run/cups.sock\n"
                                          "LogLevel debug\n"
                                          "MaxLogSize 0\n"
                                          "Browsing Off\n"
                                          "<Location />\nOrder allow,deny\nAllow all\n"
                                          "</Location>\n");
        PackagingTestFiles::WriteFile(
            m_root.filePath("etc/cups-files.conf"),
            "ServerRoot " + root + "/etc\nRequestRoot " + root + "/spool\nCacheDir " + root +
                "/cache\nStateDir " + root + "/state\nErrorLog " + root +
                "/log/error_log\nAccessLog " + root + "/log/access_log\nPageLog " + root +
                "/log/page_log\nServerBin " + root + "/serverbin\nDataDir /usr/share/cups\n");

        m_cupsd.setProcessChannelMode(QProcess::MergedChannels);
        m_cupsd.start("/usr/sbin/cupsd", {"-f", "-c", m_root.filePath("etc/cupsd.conf"), "-s",
                                          m_root.filePath("etc/cups-files.conf")});
        if (!m_cupsd.waitForStarted(10000)) {
            why = "cupsd could not be started: " + m_cupsd.errorString();
            return false;
        }
        if (!QTest::qWaitFor([this] { return running() || m_cupsd.state() != QProcess::Running; },
                             20000) ||
            m_cupsd.state() != QProcess::Running) {
            why = "cupsd did not come up: " + QString::fromUtf8(m_cupsd.readAll() + errorLog());
            return false;
        }
        return true;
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

    // Runs one CUPS client program (lp, lpadmin, lpstat...) against this scheduler only.
    Run client(const QString &program, const QStringList &args) const
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("CUPS_SERVER", m_root.filePath("run/cups.sock"));
        env.remove("CUPS_USER");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, args);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return {-1, "did not finish: " + process.readAll()};
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAll()};
    }

    // The attributes a print dialog asks the queue for (ipptool over the scheduler's socket).
    Run printerAttributes(const QString &queue) const
    {
        const QString socket = QString::fromLatin1(
            QUrl::toPercentEncoding(m_root.filePath("run/cups.sock"), QByteArray(), "/"));
        return client("ipptool", {"-tv", "ipp://" + socket + "/printers/" + queue,
                                  "get-printer-attributes.test"});
    }

    bool running() const { return client("lpstat", {"-r"}).out.contains("scheduler is running"); }

    QByteArray errorLog() const
    {
        QFile file(m_root.filePath("log/error_log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A folder for the test's own files.
    QString path(const QString &name) const { return m_root.filePath(name); }

private:
    QTemporaryDir m_root{QDir::tempPath() + "/kestrova-cups-XXXXXX"};
    QProcess m_cupsd;
};
