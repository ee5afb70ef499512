#pragma once

// Test fixture: runs the built ferulo-dev-server on a free loopback port with its own store.
//
//   DevServer server({"--auto-release"});
//   QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
//   ... talk to server.baseUrl() ...
//   QVERIFY(server.waitForLine(QRegularExpression("^UploadFinish job=\\d+ .* ok$")));
//
// The executable comes from the compile definition FERULO_DEV_SERVER_PATH; in CMake call
// kestrova_use_dev_server(<test target>) (defined in tools/CMakeLists.txt).
//
// The server's standard output, one line per request (see tools/ferulo/FeruloServer.h):
//   <endpoint> job=<id> part=<n> bytes=<n> <outcome>
// e.g. "UploadPartial job=3 part=2 bytes=1000000 ok", "UploadPrint job=3 part=- bytes=5 refused:
// job is not released", "UploadPartial job=3 part=2 bytes=1000000 fault: error".
// Store layout: <store>/jobs/<id>/data holds the bytes received for job <id> and
// <store>/jobs/<id>/token its "secure" token; printed copies
// land in <out>/<id>-<file name> (<out> defaults to <store>/printed).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

#ifndef FERULO_DEV_SERVER_PATH
#error "FERULO_DEV_SERVER_PATH is not defined: call kestrova_use_dev_server(<target>) in CMake"
#endif

class DevServer
{
public:
    // Starts the server with `extraArguments` added to --listen 127.0.0.1:0 and --store
    // <temporary folder> (a --listen or --store among them replaces the default) and waits up
    // to `startTimeoutMs` for it to listen.
    explicit DevServer(
        const QStringList &extraArguments = {},
        const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
        int startTimeoutMs = 30000)
        : m_process(std::make_unique<QProcess>())
    {
        QStringList arguments = extraArguments;
        if (!arguments.contains(QStringLiteral("--listen")))
            arguments << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
        const int storeAt = arguments.indexOf(QStringLiteral("--store"));
        if (storeAt >= 0 && storeAt + 1 < arguments.size()) {
            m_storeDir = QFileInfo(arguments.at(storeAt + 1)).absoluteFilePath();
        } else {
            m_storeDir = m_temporary.filePath(QStringLiteral("store"));
            arguments << QStringLiteral("--store") << m_storeDir;
        }
        const int outAt = arguments.indexOf(QStringLiteral("--out"));
        m_outDir = outAt >= 0 && outAt + 1 < arguments.size()
                       ? QFileInfo(arguments.at(outAt + 1)).absoluteFilePath()
                       : m_storeDir + QStringLiteral("/printed");

        QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput,
                         [this] { readOutput(); });
        QObject::connect(m_process.get(), &QProcess::readyReadStandardError,
                         [this] { m_stderr += m_process->readAllStandardError(); });
        m_process->setProcessEnvironment(environment);
        m_process->setProgram(QStringLiteral(FERULO_DEV_SERVER_PATH));
        m_process->setArguments(arguments);
        m_process->start();
        if (!m_process->waitForStarted(startTimeoutMs)) {
            m_error = QStringLiteral("cannot start %1: %2")
                          .arg(QStringLiteral(FERULO_DEV_SERVER_PATH), m_process->errorString());
            return;
        }
        const auto listening = waitForMatch(
            QRegularExpression(QStringLiteral("^ferulo-dev-server listening on (https?://.*)$")),
            startTimeoutMs);
        if (!listening.hasMatch()) {
            m_error = QStringLiteral("ferulo-dev-server did not start listening: ") +
                      QString::fromLocal8Bit(m_stderr);
            return;
        }
        m_baseUrl = QUrl(listening.captured(1));
    }

    ~DevServer() { stop(); }

    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    bool isRunning() const
    {
        return m_baseUrl.isValid() && m_process->state() == QProcess::Running;
    }
    // Why the server is not running (empty while it is).
    QString errorText() const { return m_error; }

    // "http://127.0.0.1:<port>/" (https:// when started with --tls-cert), ending in "/".
    QUrl baseUrl() const { return m_baseUrl; }
    QString host() const { return m_baseUrl.host(); }
    quint16 port() const { return static_cast<quint16>(m_baseUrl.port()); }
    // Address of an endpoint, e.g. url("ferulo/index/UploadInitiate").
    QUrl url(const QString &path) const { return m_baseUrl.resolved(QUrl(path)); }
    qint64 processId() const { return m_process->processId(); }

    QString storeDir() const { return m_storeDir; }
    QString outDir() const { return m_outDir; }
    // The bytes received so far for a job.
    QString jobDataPath(qint64 id) const
    {
        return m_storeDir + QStringLiteral("/jobs/") + QString::number(id) +
               QStringLiteral("/data");
    }
    // The job's token ("file_secure") as the server keeps it; empty when there is none.
    QByteArray jobToken(qint64 id) const
    {
        QFile file(m_storeDir + QStringLiteral("/jobs/") + QString::number(id) +
                   QStringLiteral("/token"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The printed copy of a job in the out folder, or an empty text when there is none.
    QString printedFile(qint64 id) const
    {
        const QStringList found =
            QDir(m_outDir).entryList({QString::number(id) + QStringLiteral("-*")}, QDir::Files);
        return found.isEmpty() ? QString() : m_outDir + QLatin1Char('/') + found.first();
    }

    // Every line the server has written to standard output so far (the start-up lines too).
    QStringList lines() const { return m_lines; }
    QString standardError() const { return QString::fromLocal8Bit(m_stderr); }

    // Waits until a line matching `pattern` has been written (lines from index `from` on,
    // including those already there) and returns its match; no match on time-out.
    QRegularExpressionMatch waitForMatch(const QRegularExpression &pattern, int timeoutMs = 30000,
                                         int from = 0)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (int checked = from;;) {
            for (; checked < m_lines.size(); ++checked) {
                auto match = pattern.match(m_lines.at(checked));
                if (match.hasMatch())
                    return match;
            }
            if (m_process->state() == QProcess::NotRunning && m_process->bytesAvailable() == 0)
                return {};
            if (deadline.hasExpired())
                return {};
            QEventLoop loop;
            QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, &loop,
                             &QEventLoop::quit);
            QObject::connect(m_process.get(), &QProcess::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(std::min<qint64>(100, std::max<qint64>(1, deadline.remainingTime())),
                               &loop, &QEventLoop::quit);
            loop.exec();
            readOutput();
        }
    }
    bool waitForLine(const QRegularExpression &pattern, int timeoutMs = 30000, int from = 0)
    {
        return waitForMatch(pattern, timeoutMs, from).hasMatch();
    }
    int countLines(const QRegularExpression &pattern) const
    {
        int n = 0;
        for (const auto &line : m_lines)
            n += pattern.match(line).hasMatch() ? 1 : 0;
        return n;
    }
    // Lines matching `pattern` once every request made before this call has been logged: a
    // request of our own, answered after every earlier one, marks the point. caFile is the CA
    // to trust for a server that speaks https.
    int countSettled(const QRegularExpression &pattern, const QString &caFile = {},
                     int timeoutMs = 10000)
    {
        const QString marker = QStringLiteral("sync%1").arg(++m_syncs);
        QNetworkRequest request(url(QStringLiteral("ferulo/index/") + marker));
        if (!caFile.isEmpty()) {
            QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(caFile);
            request.setSslConfiguration(tls);
        }
        QNetworkAccessManager manager;
        QNetworkReply *reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        if (!reply->isFinished())
            qWarning() << "the server did not answer" << marker;
        reply->deleteLater();
        // Without the marker's line nothing is settled: -1 never equals a count.
        if (!waitForLine(QRegularExpression(QStringLiteral("^other .*") + marker), timeoutMs,
                         m_settledLines)) {
            qWarning() << "no log line for" << marker;
            return -1;
        }
        m_settledLines = int(m_lines.size());
        return countLines(pattern);
    }

    // The job number of the latest accepted UploadInitiate.
    std::optional<qint64> lastJobId() const
    {
        static const QRegularExpression initiated(
            QStringLiteral("^UploadInitiate job=(\\d+) .* ok"));
        for (auto it = m_lines.crbegin(); it != m_lines.crend(); ++it) {
            const auto match = initiated.match(*it);
            if (match.hasMatch())
                return match.captured(1).toLongLong();
        }
        return std::nullopt;
    }

    // Stops the server (SIGTERM, then SIGKILL after 10 s). Called by the destructor.
    void stop()
    {
        if (m_process->state() == QProcess::NotRunning)
            return;
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
        readOutput();
    }

private:
    void readOutput()
    {
        m_pending += m_process->readAllStandardOutput();
        for (;;) {
            const qsizetype end = m_pending.indexOf('\n');
            if (end < 0)
                break;
            m_lines << QString::fromUtf8(m_pending.left(end));
            m_pending.remove(0, end + 1);
        }
    }

    QTemporaryDir m_temporary;
    std::unique_ptr<QProcess> m_process;
    QString m_storeDir;
    QString m_outDir;
    QUrl m_baseUrl;
    QString m_error;
    QStringList m_lines;
    int m_syncs = 0;
    int m_settledLines = 0; // lines read before the latest marker
    QByteArray m_pending;
    QByteArray m_stderr;
};
