#include "ConnectionCheck.h"

#include "HttpClient.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "ReleasePageForm.h"
#include "SiteTrust.h"
#include "Utiles.h"

#include <QEventLoop>
#include <QRegularExpression>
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

} // namespace

bool IsReleasePage(int status, const QByteArray &body)
{
    if (status < 200 || status > 299)
        return false;
    const QString page = QString::fromUtf8(body);
    // An element id in the page's markup: id="user", id='user' or id=user.
    for (const char *id :
         {ReleasePageForm::UserId, ReleasePageForm::PasswordId, ReleasePageForm::FormId}) {
        const QRegularExpression attribute(
            QStringLiteral(R"((?:^|[\s"'])id\s*=\s*(["']?)%1\1(?:[\s/>]|$))")
                .arg(QLatin1String(id)),
            QRegularExpression::CaseInsensitiveOption);
        if (!attribute.match(page).hasMatch())
            return false;
    }
    return true;
}

int Run(std::FILE *out, int timeoutMs)
{
    Utiles::Create();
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

    // The client's own transport: its connect, its TLS trust, its proxy settings and its
    // limits on the reply. The site's trust is read before the clock starts.
    HttpClient client;
    if (server.scheme() == QLatin1String("https")) {
        const SiteTrust::CaFile ca = SiteTrust::SiteCaFile();
        if (!ca.error.isEmpty()) {
            Say(out, QStringLiteral("connect: failed: ") + ca.error);
            return 1;
        }
        SiteTrust::ConfigureClient(client, ca.certificates);
    }
    QEventLoop loop;
    bool reached = false;
    bool timedOut = false;
    QObject::connect(&client, &HttpClient::Reached, &loop, [&] {
        if (!reached)
            Say(out, QStringLiteral("connect: ok"));
        reached = true;
    });
    QObject::connect(&client, &HttpClient::Finished, &loop, &QEventLoop::quit);
    // One limit for the whole check, whatever the server sends or holds back.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        client.Abort();
    });
    deadline.start(timeoutMs);
    client.Get(server.resolved(QUrl(kProbePath)));
    if (!client.IsFinished())
        loop.exec();
    deadline.stop();
    const QString limit = QString::number(timeoutMs / 1000.0);

    if (!reached) {
        Say(out, QStringLiteral("connect: failed: ") +
                     (timedOut ? QStringLiteral("no answer within %1 s").arg(limit)
                               : client.FailureReason()));
        return 1;
    }
    if (timedOut) {
        Say(out, QStringLiteral("request: failed: no reply within %1 s").arg(limit));
        return 1;
    }
    if (client.error() != HttpClient::NoError) {
        Say(out, QStringLiteral("request: failed: ") + client.FailureReason());
        return 1;
    }
    const int status = client.status();
    if (status >= 500) {
        Say(out, QStringLiteral("request: failed: HTTP %1, the server has a fault").arg(status));
        return 1;
    }
    if (!IsReleasePage(status, client.ReplyBody())) {
        Say(out, QStringLiteral("request: failed: HTTP %1, not a Ferulo release page").arg(status));
        return 1;
    }
    Say(out, QStringLiteral("request: HTTP %1").arg(status));
    return 0;
}

} // namespace ConnectionCheck
