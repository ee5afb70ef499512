#include "ConnectionCheck.h"

#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "SiteTrust.h"
#include "Utiles.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace ConnectionCheck {

namespace {

// The release page of job 0: a page every print server serves without a session and
// without changing anything.
const QString kProbePath = QStringLiteral("ferulo/index/index/0");

void Say(std::FILE *out, const QString &line)
{
    std::fprintf(out, "%s\n", line.toUtf8().constData());
    std::fflush(out);
}

QString SocketFailure(QAbstractSocket::SocketError error, const QString &text)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("network unreachable");
    default:
        return text;
    }
}

// Opens a TCP connection to the server; the failure's reason, empty when it connected.
QString Connect(const QUrl &server, int timeoutMs)
{
    const bool secure = server.scheme() == QLatin1String("https");
    QTcpSocket socket;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    socket.connectToHost(server.host(), static_cast<quint16>(server.port(secure ? 443 : 80)));
    timer.start(timeoutMs);
    if (socket.state() != QAbstractSocket::ConnectedState &&
        socket.state() != QAbstractSocket::UnconnectedState)
        loop.exec();
    if (socket.state() == QAbstractSocket::ConnectedState) {
        socket.abort();
        return {};
    }
    if (timedOut)
        return QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0);
    return SocketFailure(socket.error(), socket.errorString());
}

} // namespace

int Run(std::FILE *out, int timeoutMs)
{
    Utiles::Initialize();
    KS_Config &config = *Utiles::Config;
    config.Load();
    if (config.Text(SettingsKey::Ip).trimmed().isEmpty()) {
        Say(out, QStringLiteral("settings: failed: no server address (\"ip\") in %1 or %2")
                     .arg(config.ConfigFile.isEmpty() ? QStringLiteral("(no user settings)")
                                                      : config.ConfigFile,
                          config.SiteFile.isEmpty() ? QStringLiteral("(no site settings)")
                                                    : config.SiteFile));
        return 1;
    }
    // Credentials in the address are neither shown nor sent: the client never sends them.
    const QUrl server = QUrl(Utiles::Common->GetUrl()).adjusted(QUrl::RemoveUserInfo);
    const QString shown = JobLog::ServerForLog(server.toString());
    if (!server.isValid() || server.host().isEmpty()) {
        Say(out,
            QStringLiteral("settings: failed: the server address %1 is not usable").arg(shown));
        return 1;
    }
    Say(out, QStringLiteral("settings: ok, server ") + shown);

    const QString refused = Connect(server, timeoutMs);
    if (!refused.isEmpty()) {
        Say(out, QStringLiteral("connect: failed: ") + refused);
        return 1;
    }
    Say(out, QStringLiteral("connect: ok"));

    QNetworkAccessManager manager;
    manager.setCookieJar(nullptr);
    QNetworkRequest request(server.resolved(QUrl(kProbePath)));
    if (server.scheme() == QLatin1String("https")) {
        // The same trust as the client's uploads and release page: the system's store plus
        // the site's "ca_file", the host name checked, no question asked.
        const SiteTrust::CaFile ca = SiteTrust::SiteCaFile();
        if (!ca.error.isEmpty()) {
            Say(out, QStringLiteral("request: failed: ") + ca.error);
            return 1;
        }
        request.setSslConfiguration(SiteTrust::ClientConfiguration(ca.certificates));
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    reply->deleteLater();

    if (status == 0) {
        Say(out, QStringLiteral("request: failed: ") +
                     (error == QNetworkReply::OperationCanceledError ||
                              error == QNetworkReply::TimeoutError
                          ? QStringLiteral("no reply within %1 s").arg(timeoutMs / 1000.0)
                          : errorText));
        return 1;
    }
    if (status >= 500) {
        Say(out, QStringLiteral("request: failed: HTTP %1, the server has a fault").arg(status));
        return 1;
    }
    // Any status below 500 is the web server answering (job 0 need not exist).
    Say(out, QStringLiteral("request: HTTP %1").arg(status));
    return 0;
}

} // namespace ConnectionCheck
