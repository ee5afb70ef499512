/*
 * Synchronous HTTP helpers for the server tests. clientFormBody builds a multipart body with a
 * fresh random boundary, and sizeDigest gives the check value for a size text. HttpClient sends
 * every request through one QNetworkAccessManager whose cookie jar carries cookies from call to
 * call, and each call blocks in wait, which copies the reply into an HttpAnswer value. announce,
 * sendPart and jobRequest wrap the upload endpoints; announce returns the id and secure token the
 * other two send, so it must run first. awkwardBytes makes reproducible payloads that stress the
 * multipart framing.
 */
#pragma once

// Small synchronous HTTP helpers for the server tests: the client's own multipart form (no
// Content-Type, no filename, boundary "--<24 hex>-bOuNdArY"), page loads with a cookie jar.

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QUrl>
#include <QUrlQuery>

#include <utility>
#include <vector>

using Fields = std::vector<std::pair<QByteArray, QByteArray>>;

// Plain copy of a reply, so tests can inspect it after wait has released the reply object.
struct HttpAnswer
{
    // HTTP status, or 0 when no response status arrived, for example on a network error or a
    // timeout.
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QList<QNetworkReply::RawHeaderPair> headers;
    // False when wait gave up after its timeout and aborted the reply.
    bool finished = false;

    // A body that is not a JSON object yields an empty object, so lookups give undefined values
    // instead of failing.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    bool isJsonObject() const { return QJsonDocument::fromJson(body).isObject(); }
    // The reply is a JSON object whose "error" is the boolean `value`.
    bool errorIs(bool value) const
    {
        const auto e = json().value(QStringLiteral("error"));
        // errorIs(false) is not the opposite of errorIs(true): a body without a boolean "error",
        // or not JSON at all, fails both.
        return isJsonObject() && e.isBool() && e.toBool() == value;
    }
    // Names compare case-insensitively; the first matching header wins, and a missing one gives an
    // empty array.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
};

// The body exactly as the print client builds it.
inline QByteArray clientFormBody(const Fields &fields, QByteArray &contentType)
{
    // 64 random bits as decimal text, hashed to 32 hex characters; the last 24 go into the
    // boundary, so it changes on every call.
    const QByteArray seed = QByteArray::number(QRandomGenerator::global()->generate64());
    const QByteArray hash = QCryptographicHash::hash(seed, QCryptographicHash::Md5).toHex();
    const QByteArray boundary = "--" + hash.right(24) + "-bOuNdArY";
    QByteArray body;
    for (const auto &[name, value] : fields) {
        // Each delimiter adds another "--", so delimiter lines start with four dashes while the
        // boundary in Content-Type carries two. With fields {{"a","1"}} the body is
        // ----H-bOuNdArY, the disposition line for name "a", a blank line, 1, then
        // ----H-bOuNdArY-- (H being the 24 hex characters), each line ending in CRLF.
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n";
        body += "\r\n";
        // Values go in raw, with no length or encoding; a reader finds their end only at the next
        // delimiter.
        body += value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    // Returned through the out parameter because the header's boundary must match the one in the
    // body.
    contentType = "multipart/form-data; boundary=" + boundary;
    return body;
}

// "file_to_secure" for a "file_size" text.
inline QByteArray sizeDigest(const QByteArray &sizeText)
{
    // An MD5 digest is 16 bytes, so the Base64 text is always 24 characters; the input is the
    // decimal text, so "3" and "03" give different digests.
    return QCryptographicHash::hash(sizeText, QCryptographicHash::Md5).toBase64();
}

class HttpClient
{
public:
    // The jar is parented to the manager and lives as long as the client; cookies set by one
    // request go out with later ones, which login relies on.
    HttpClient() { m_manager.setCookieJar(new QNetworkCookieJar(&m_manager)); }

    // Unlike postRaw and get, this keeps the manager's default redirect handling.
    HttpAnswer postForm(const QUrl &url, const Fields &fields, int timeoutMs = 30000)
    {
        QByteArray contentType;
        const QByteArray body = clientFormBody(fields, contentType);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        return wait(m_manager.post(request, body), timeoutMs);
    }
    HttpAnswer postRaw(const QUrl &url, const QByteArray &contentType, const QByteArray &body,
                       const QList<std::pair<QByteArray, QByteArray>> &headers = {},
                       int timeoutMs = 30000)
    {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        // With manual redirects a 3xx answer comes back as it is, its Location header readable.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        for (const auto &[name, value] : headers)
            request.setRawHeader(name, value);
        return wait(m_manager.post(request, body), timeoutMs);
    }
    HttpAnswer get(const QUrl &url, int timeoutMs = 30000)
    {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        return wait(m_manager.get(request), timeoutMs);
    }
    // Logs in on a job's release page like a browser: the form post, then the redirect.
    HttpAnswer login(const QUrl &pageUrl, const QByteArray &user, const QByteArray &password)
    {
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("user"), QString::fromUtf8(user));
        form.addQueryItem(QStringLiteral("password"), QString::fromUtf8(password));
        HttpAnswer posted = postRaw(pageUrl, "application/x-www-form-urlencoded",
                                    form.toString(QUrl::FullyEncoded).toUtf8());
        // Anything but 303, such as the form shown again after a wrong password, is returned as
        // the post's own answer.
        if (posted.status != 303)
            return posted;
        // Location may be relative, so it is resolved against the page URL before the follow-up
        // GET.
        return get(pageUrl.resolved(QUrl(QString::fromUtf8(posted.header("Location")))));
    }
    QNetworkAccessManager &manager() { return m_manager; }

    static HttpAnswer wait(QNetworkReply *reply, int timeoutMs)
    {
        HttpAnswer answer;
        // The spy is connected before the isFinished check, so a finish between the two is not
        // missed; a reply that is already finished skips the wait.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(timeoutMs);
        answer.finished = reply->isFinished();
        // After the abort, status, body and error are still read, so the caller sees whatever had
        // arrived.
        if (!answer.finished)
            reply->abort();
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        answer.error = reply->error();
        answer.headers = reply->rawHeaderPairs();
        // deleteLater frees the reply only once the event loop runs again, after all the reads
        // above.
        reply->deleteLater();
        return answer;
    }

private:
    QNetworkAccessManager m_manager;
};

// A job announced to the server.
struct AnnouncedJob
{
    // Decimal text of the numeric "id" in the reply; a missing id gives "0".
    QByteArray id;
    QByteArray secure;
    bool ok = false;
};

// The endpoint path is relative, so base must end in a slash or URL resolution replaces its last
// segment.
inline AnnouncedJob announce(HttpClient &client, const QUrl &base, qint64 size,
                             const QByteArray &name = "/tmp/kestrova/job.pdf")
{
    const QByteArray sizeText = QByteArray::number(size);
    const HttpAnswer answer =
        client.postForm(base.resolved(QUrl(QStringLiteral("ferulo/index/UploadInitiate"))),
                        {{"file_to_print", name},
                         {"file_size", sizeText},
                         {"file_to_secure", sizeDigest(sizeText)}});
    AnnouncedJob job;
    // ok only when the reply is a JSON object with error false; id and secure are filled in either
    // way.
    job.ok = answer.errorIs(false);
    job.id = QByteArray::number(answer.json().value(QStringLiteral("id")).toInteger());
    job.secure = answer.json().value(QStringLiteral("secure")).toString().toUtf8();
    return job;
}

// part goes out as decimal text; the tests number parts from 1.
inline HttpAnswer sendPart(HttpClient &client, const QUrl &base, const AnnouncedJob &job, int part,
                           const QByteArray &bytes)
{
    return client.postForm(base.resolved(QUrl(QStringLiteral("ferulo/index/UploadPartial"))),
                           {{"file_id", job.id},
                            {"file_secure", job.secure},
                            {"file_part", QByteArray::number(part)},
                            {"file_content", bytes}});
}

// endpoint is appended to the index path, for example "UploadFinish" or "UploadPrint", and only id
// and secure are sent.
inline HttpAnswer jobRequest(HttpClient &client, const QUrl &base, const QString &endpoint,
                             const AnnouncedJob &job)
{
    return client.postForm(base.resolved(QUrl(QStringLiteral("ferulo/index/") + endpoint)),
                           {{"file_id", job.id}, {"file_secure", job.secure}});
}

// Bytes of every value, with CR, LF, NUL and text that looks like a form boundary.
inline QByteArray awkwardBytes(qsizetype size, quint32 seed)
{
    // The same size and seed give the same bytes, so a failing payload can be made again.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random.generate() & 0xff);
    static const QByteArray tricky[] = {"\r\n",
                                        "\r\n--",
                                        "\r\n----0123456789abcdef01234567-bOuNdArY",
                                        "--\r\n",
                                        QByteArray("\0\0\r", 3),
                                        "\n\n\r\r"};
    // Pieces overwrite in place every 99991 bytes from offset 0, cycling through the list;
    // at+64<size keeps even the longest piece (39 bytes) inside the buffer, so the size never
    // changes. For size 200000 pieces land at 0 and 99991, while 199982+64 is past the end; a size
    // of 64 or less gets none.
    for (qsizetype at = 0, k = 0; at + 64 < size; at += 99991, ++k) {
        const QByteArray &piece = tricky[k % std::size(tricky)];
        bytes.replace(at, piece.size(), piece);
    }
    return bytes;
}
