#include "ConnectionCheck.h"

#include "HttpClient.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "ReleasePageForm.h"
#include "SiteTrust.h"
#include "Utiles.h"

#include <QSet>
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

namespace {

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Elements whose content is text up to their own end tag, never markup.
bool HoldsRawText(const QByteArray &name)
{
    for (const char *raw : {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                            "noframes", "noscript", "plaintext"}) {
        if (name == raw)
            return true;
    }
    return false;
}

} // namespace

QSet<QByteArray> ElementIds(const QByteArray &html)
{
    QSet<QByteArray> ids;
    const qsizetype size = html.size();
    const auto at = [&](qsizetype i) { return i < size ? html.at(i) : '\0'; };
    qsizetype i = 0;
    while (i < size) {
        if (html.at(i) != '<') {
            ++i;
            continue;
        }
        if (html.mid(i, 4) == "<!--") {
            // "<!-->" and "<!--->" close at once, as in a browser.
            qsizetype end = html.indexOf("-->", i + 2);
            i = end < 0 ? size : end + 3;
            continue;
        }
        if (at(i + 1) == '!' || at(i + 1) == '?' || at(i + 1) == '/') {
            // A declaration, a processing instruction or an end tag: no element starts here.
            const qsizetype end = html.indexOf('>', i + 1);
            i = end < 0 ? size : end + 1;
            continue;
        }
        if (!IsAsciiLetter(at(i + 1))) {
            ++i; // a "<" in text
            continue;
        }
        // A start tag: its name, then its attributes.
        qsizetype p = i + 1;
        while (p < size && !IsSpace(html.at(p)) && html.at(p) != '/' && html.at(p) != '>')
            ++p;
        const QByteArray name = html.mid(i + 1, p - i - 1).toLower();
        bool idSeen = false;
        while (p < size && html.at(p) != '>') {
            if (IsSpace(html.at(p)) || html.at(p) == '/') {
                ++p;
                continue;
            }
            const qsizetype nameStart = p;
            ++p; // an attribute name may start with "="
            while (p < size && !IsSpace(html.at(p)) && html.at(p) != '/' && html.at(p) != '>' &&
                   html.at(p) != '=')
                ++p;
            const QByteArray attribute = html.mid(nameStart, p - nameStart).toLower();
            while (p < size && IsSpace(html.at(p)))
                ++p;
            QByteArray value;
            bool hasValue = false;
            if (at(p) == '=') {
                hasValue = true;
                ++p;
                while (p < size && IsSpace(html.at(p)))
                    ++p;
                if (at(p) == '"' || at(p) == '\'') {
                    const char quote = html.at(p);
                    const qsizetype close = html.indexOf(quote, p + 1);
                    const qsizetype end = close < 0 ? size : close;
                    value = html.mid(p + 1, end - p - 1);
                    p = close < 0 ? size : close + 1;
                } else {
                    const qsizetype valueStart = p;
                    while (p < size && !IsSpace(html.at(p)) && html.at(p) != '>')
                        ++p;
                    value = html.mid(valueStart, p - valueStart);
                    // <input id=user/>: the slash closes the tag, as its writer meant.
                    if (at(p) == '>' && value.endsWith('/'))
                        value.chop(1);
                }
            }
            // The first id attribute counts, as in a browser.
            if (attribute == "id" && hasValue && !idSeen) {
                idSeen = true;
                ids.insert(value);
            }
        }
        i = p + 1;
        if (HoldsRawText(name)) {
            // Skip to its end tag: "</name" followed by a blank, "/" or ">".
            qsizetype search = i;
            for (;;) {
                const qsizetype close = html.indexOf("</", search);
                if (close < 0) {
                    i = size;
                    break;
                }
                const char after = at(close + 2 + name.size());
                if (html.mid(close + 2, name.size()).toLower() == name &&
                    (IsSpace(after) || after == '/' || after == '>')) {
                    i = close;
                    break;
                }
                search = close + 2;
            }
        }
    }
    return ids;
}

bool IsReleasePage(int status, const QByteArray &body)
{
    if (status < 200 || status > 299)
        return false;
    // Elements that carry the ids, as the login script finds them; the words in a comment,
    // a script or an attribute's value are not elements.
    const QSet<QByteArray> ids = ElementIds(body);
    for (const char *id :
         {ReleasePageForm::UserId, ReleasePageForm::PasswordId, ReleasePageForm::FormId}) {
        if (!ids.contains(QByteArray(id)))
            return false;
    }
    return true;
}

namespace {

// The request of one check, from its start to its report; deletes itself once it has reported.
class Probe : public QObject
{
public:
    Probe(std::FILE *out, int timeoutMs, std::function<void(int)> finished)
        : m_out(out), m_timeoutMs(timeoutMs), m_finished(std::move(finished))
    {
        connect(&m_client, &HttpClient::Reached, this, [this] {
            if (!m_reached)
                Say(m_out, QStringLiteral("connect: ok"));
            m_reached = true;
        });
        connect(&m_client, &HttpClient::Finished, this, &Probe::Report);
        // One limit for the whole check, whatever the server sends or holds back.
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            m_timedOut = true;
            m_client.Abort();
        });
    }

    HttpClient &Client() { return m_client; }

    void Start(const QUrl &url)
    {
        m_deadline.start(m_timeoutMs);
        m_client.Get(url);
    }

private:
    void Report()
    {
        if (m_reported)
            return;
        m_reported = true;
        m_deadline.stop();
        const int exitCode = Verdict();
        // Finished may come from inside the client's own call: it goes away afterwards.
        deleteLater();
        m_finished(exitCode);
    }

    int Verdict() const
    {
        const QString limit = QString::number(m_timeoutMs / 1000.0);
        if (!m_reached) {
            Say(m_out, QStringLiteral("connect: failed: ") +
                           (m_timedOut ? QStringLiteral("no answer within %1 s").arg(limit)
                                       : m_client.FailureReason()));
            return 1;
        }
        if (m_timedOut) {
            Say(m_out, QStringLiteral("request: failed: no reply within %1 s").arg(limit));
            return 1;
        }
        if (m_client.error() != HttpClient::NoError) {
            Say(m_out, QStringLiteral("request: failed: ") + m_client.FailureReason());
            return 1;
        }
        const int status = m_client.status();
        if (status >= 500) {
            Say(m_out,
                QStringLiteral("request: failed: HTTP %1, the server has a fault").arg(status));
            return 1;
        }
        if (!IsReleasePage(status, m_client.ReplyBody())) {
            Say(m_out,
                QStringLiteral("request: failed: HTTP %1, not a Ferulo release page").arg(status));
            return 1;
        }
        Say(m_out, QStringLiteral("request: HTTP %1").arg(status));
        return 0;
    }

    std::FILE *m_out;
    int m_timeoutMs;
    std::function<void(int)> m_finished;
    HttpClient m_client;
    QTimer m_deadline;
    bool m_reached = false;
    bool m_timedOut = false;
    bool m_reported = false;
};

} // namespace

void Start(std::FILE *out, std::function<void(int exitCode)> finished, int timeoutMs)
{
    Utiles::Create();
    KS_Config &config = *Utiles::Config;
    // The check sends no password: the credential store is not asked (nor waited for).
    config.Load(KS_Config::Folder::Leave, KS_Config::Password::Later);
    if (config.SiteFileState == SettingsFile::State::Unreadable)
        Say(out, QStringLiteral("settings: site file %1 unreadable: %2")
                     .arg(config.SiteFile, config.SiteFileError));
    if (config.Text(SettingsKey::Ip).trimmed().isEmpty()) {
        Say(out, QStringLiteral("settings: failed: no server address (\"ip\") in %1 or %2")
                     .arg(config.ConfigFile.isEmpty() ? QStringLiteral("(no user settings)")
                                                      : config.ConfigFile,
                          config.SiteFile.isEmpty() ? QStringLiteral("(no site settings)")
                                                    : config.SiteFile));
        finished(1);
        return;
    }
    // The address is built from its parts: it holds no user information and names one host.
    const Result<QUrl> address = Utiles::Common->ServerAddressFromSettings();
    if (!address) {
        Say(out, QStringLiteral("settings: failed: ") + address.error().text);
        finished(1);
        return;
    }
    const QUrl &server = *address;
    const QString shown = JobLog::ServerForLog(server.toString());
    Say(out, QStringLiteral("settings: ok, server ") + shown);

    // The client's own transport: its connect, its TLS trust, its proxy settings and its
    // limits on the reply. The site's trust is read before the clock starts.
    const bool https = server.scheme() == QLatin1String("https");
    const Result<QList<QSslCertificate>> ca =
        https ? SiteTrust::SiteCaFile(config) : QList<QSslCertificate>();
    if (!ca) {
        Say(out, QStringLiteral("connect: failed: ") + ca.error().text);
        finished(1);
        return;
    }
    auto *probe = new Probe(out, timeoutMs, std::move(finished));
    if (https)
        SiteTrust::ConfigureClient(probe->Client(), *ca);
    probe->Start(server.resolved(QUrl(kProbePath)));
}

} // namespace ConnectionCheck
