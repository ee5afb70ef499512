#include "HttpClient.h"

#include "SendQueue.h"
#include "SiteTrust.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <cerrno>
#include <sys/socket.h>
#include <utility>

namespace {

// Well under the idle time-out of common HTTP servers (5 s and more), so that a connection
// carried on is almost never one the server is closing.
constexpr qint64 MaxIdleMs = 1000;

// How often the send queue is looked at while a request is out: well inside the shortest
// limit on waiting without progress (1 s), at the cost of one system call.
constexpr int SendWatchMs = 100;

// Over TLS the body goes to the socket in slices, never more than a few of them queued:
// encrypted a slice at a time, the socket's buffers stay small and in the cache, where a
// whole part would be copied (plain, encrypted, queued) through main memory three times.
constexpr qint64 TlsSliceBytes = 64 * 1024;
constexpr qint64 TlsQueuedBytes = 4 * TlsSliceBytes;

// Whether the peer has closed the connection or sent something unasked on it, as the kernel
// knows it now (the socket object learns it only in the event loop).
bool PeerMovedOnIdle(qintptr descriptor)
{
    if (descriptor < 0)
        return true;
    char byte = 0;
    ssize_t got = -1;
    do {
        got = ::recv(static_cast<int>(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Bytes the socket object still holds: for TLS both the plain ones and the encrypted ones.
qint64 HeldBySocket(const QTcpSocket *socket)
{
    const auto *tls = qobject_cast<const QSslSocket *>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

} // namespace

HttpClient::HttpClient(QObject *parent) : QObject(parent)
{
    m_sendWatch.setInterval(SendWatchMs);
    connect(&m_sendWatch, &QTimer::timeout, this, &HttpClient::WatchSendQueue);
    m_attemptDelay.setSingleShot(true);
    m_attemptDelay.setInterval(ConnectionAttemptDelayMs);
    connect(&m_attemptDelay, &QTimer::timeout, this, &HttpClient::StartAttempt);
}

HttpClient::~HttpClient() = default;

namespace {

QByteArray Target(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

QByteArray HostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']'; // an IPv6 address
    if (url.port() >= 0)
        host += ':' + QByteArray::number(url.port());
    return host;
}

} // namespace

QByteArray HttpClient::RequestHead(const QUrl &url, const QByteArray &contentType,
                                   qint64 contentLength)
{
    return "POST " + Target(url) + " HTTP/1.1\r\nHost: " + HostHeader(url) +
           "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
}

QByteArray HttpClient::GetHead(const QUrl &url)
{
    return "GET " + Target(url) + " HTTP/1.1\r\nHost: " + HostHeader(url) + "\r\n\r\n";
}

QList<QHostAddress> HttpClient::AttemptOrder(const QList<QHostAddress> &resolved)
{
    QList<QHostAddress> first;
    QList<QHostAddress> other;
    for (const QHostAddress &address : resolved) {
        if (address.isNull() || first.contains(address) || other.contains(address))
            continue;
        if (first.isEmpty() || address.protocol() == first.first().protocol())
            first << address;
        else
            other << address;
    }
    QList<QHostAddress> order;
    for (qsizetype i = 0; i < qMax(first.size(), other.size()); ++i) {
        if (i < first.size())
            order << first.at(i);
        if (i < other.size())
            order << other.at(i);
    }
    return order;
}

QNetworkProxy HttpClient::ProxyFor(bool encrypted, const QString &host, quint16 port)
{
    // Tagged with the scheme, so that https_proxy counts for https and http_proxy for http.
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(host, port, encrypted ? QStringLiteral("https") : QStringLiteral("http"),
                           QNetworkProxyQuery::TcpSocket));
    // The first one that can carry a TCP connection, as a QTcpSocket would choose.
    for (const QNetworkProxy &proxy : proxies) {
        if (proxy.type() == QNetworkProxy::DefaultProxy)
            continue;
        if (proxy.type() == QNetworkProxy::NoProxy ||
            proxy.capabilities().testFlag(QNetworkProxy::TunnelingCapability))
            return proxy;
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

bool HttpClient::Prepare(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        Finish(ProtocolUnknown);
        return false;
    }
    m_encrypted = scheme == QLatin1String("https");
    if (m_encrypted && !QSslSocket::supportsSsl()) {
        m_errorDetail = QStringLiteral("no TLS support in this Qt");
        Finish(SslHandshakeFailed);
        return false;
    }
    m_host = url.host();
    m_port = static_cast<quint16>(url.port(m_encrypted ? 443 : 80));
    return true;
}

void HttpClient::Post(const QUrl &url, const QByteArray &contentType, QByteArray body,
                      HttpClient *previous)
{
    if (!Prepare(url))
        return;
    m_head = RequestHead(url, contentType, body.size());
    m_body = std::move(body); // shared, not copied; kept until the reply begins
    m_bodySize = m_body.size();
    Start(previous);
}

void HttpClient::Get(const QUrl &url)
{
    if (!Prepare(url))
        return;
    m_head = GetHead(url);
    m_body.clear();
    m_bodySize = 0;
    Start(nullptr);
}

void HttpClient::Start(HttpClient *previous)
{
    if (QTcpSocket *socket =
            previous ? previous->LendConnection(m_encrypted, m_host, m_port) : nullptr) {
        m_reused = true;
        Adopt(socket);
        emit Connected();
        Send();
        return;
    }
    Connect();
}

QTcpSocket *HttpClient::LendConnection(bool encrypted, const QString &host, quint16 port)
{
    if (!m_idle || !m_socket || encrypted != m_encrypted || host != m_host || port != m_port ||
        m_idleSince.elapsed() > MaxIdleMs || m_socket->state() != QAbstractSocket::ConnectedState ||
        m_socket->bytesAvailable() > 0 || HeldBySocket(m_socket) > 0 ||
        PeerMovedOnIdle(m_socket->socketDescriptor()))
        return nullptr;
    QTcpSocket *socket = m_socket;
    socket->disconnect(this);
    m_socket = nullptr;
    m_idle = false;
    return socket;
}

QTcpSocket *HttpClient::NewSocket()
{
    if (!m_encrypted)
        return new QTcpSocket(this);
    auto *socket = new QSslSocket(this);
    if (m_tls)
        socket->setSslConfiguration(*m_tls);
    // The name checked against the certificate (and sent as SNI) is the one of the address,
    // also when the connection was made to one of its resolved addresses.
    socket->setPeerVerifyName(m_host);
    return socket;
}

void HttpClient::Connect()
{
    const QNetworkProxy proxy = ProxyFor(m_encrypted, m_host, m_port);
    if (QHostAddress(m_host).isNull() && proxy.type() == QNetworkProxy::NoProxy) {
        // Names are resolved here and their addresses raced.
        m_lookupId = QHostInfo::lookupHost(m_host, this, &HttpClient::OnResolved);
        return;
    }
    // A literal address, or a proxy that Qt connects through (the proxy resolves the name).
    QTcpSocket *socket = NewSocket();
    socket->setProxy(proxy);
    Adopt(socket);
    connect(socket, &QTcpSocket::connected, this, &HttpClient::OnTcpConnected);
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        connect(tls, &QSslSocket::encrypted, this, &HttpClient::OnEncrypted);
        tls->connectToHostEncrypted(m_host, m_port);
    } else {
        socket->connectToHost(m_host, m_port);
    }
}

void HttpClient::OnTcpConnected()
{
    // Without Nagle: the form's tail, and the handshake's own round trips, go out at once.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    emit Reached();
    if (!m_encrypted) {
        emit Connected();
        Send();
    }
}

void HttpClient::OnEncrypted()
{
    if (m_finished)
        return;
    // Verified, but a certificate that names its host only in the common name is refused too.
    if (!SiteTrust::NamesItsHosts(static_cast<QSslSocket *>(m_socket)->peerCertificate())) {
        m_errorDetail = QStringLiteral("The certificate has no subjectAltName");
        Finish(CertificateError);
        return;
    }
    // Nothing of the request leaves before the server is verified.
    emit Connected();
    Send();
}

void HttpClient::OnResolved(const QHostInfo &info)
{
    m_lookupId = -1;
    if (m_finished)
        return;
    m_candidates = AttemptOrder(info.addresses());
    if (info.error() != QHostInfo::NoError || m_candidates.isEmpty()) {
        Finish(HostNotFound);
        return;
    }
    StartAttempt();
}

void HttpClient::StartAttempt()
{
    if (m_finished || m_candidates.isEmpty())
        return;
    const QHostAddress address = m_candidates.takeFirst();
    QTcpSocket *attempt = NewSocket();
    // The address is the one decided on; no proxy is asked again.
    attempt->setProxy(QNetworkProxy::NoProxy);
    m_attempts << attempt;
    connect(attempt, &QTcpSocket::connected, this,
            [this, attempt] { OnAttemptConnected(attempt); });
    connect(attempt, &QTcpSocket::errorOccurred, this,
            [this, attempt] { OnAttemptFailed(attempt); });
    if (!m_candidates.isEmpty())
        m_attemptDelay.start();
    // Plain TCP first, also for https: the handshake runs on the connection that wins.
    attempt->connectToHost(address, m_port);
}

void HttpClient::OnAttemptConnected(QTcpSocket *winner)
{
    if (m_finished)
        return;
    m_attempts.removeOne(winner);
    winner->disconnect(this);
    DropAttempts();
    Adopt(winner);
    OnTcpConnected();
    if (auto *tls = qobject_cast<QSslSocket *>(winner)) {
        connect(tls, &QSslSocket::encrypted, this, &HttpClient::OnEncrypted);
        tls->startClientEncryption();
    }
}

void HttpClient::OnAttemptFailed(QTcpSocket *attempt)
{
    if (m_finished || !m_attempts.contains(attempt))
        return;
    const QAbstractSocket::SocketError error = attempt->error();
    const QString errorText = attempt->errorString();
    m_attempts.removeOne(attempt);
    Discard(attempt);
    // A failed attempt does not wait for the delay: the next address is tried at once.
    if (!m_candidates.isEmpty()) {
        m_attemptDelay.stop();
        StartAttempt();
        return;
    }
    if (m_attempts.isEmpty())
        FinishOnSocketError(error, errorText);
}

void HttpClient::Discard(QTcpSocket *socket)
{
    // Not deleted at once: the socket may be the one whose signal is being handled.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void HttpClient::DropAttempts()
{
    m_attemptDelay.stop();
    m_candidates.clear();
    for (QTcpSocket *attempt : std::as_const(m_attempts))
        Discard(attempt);
    m_attempts.clear();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
}

void HttpClient::Adopt(QTcpSocket *socket)
{
    m_socket = socket;
    m_socket->setParent(this);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpClient::OnReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpClient::OnDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpClient::OnSocketError);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpClient::SendProgress);
    if (auto *tls = qobject_cast<QSslSocket *>(m_socket)) {
        connect(tls, &QSslSocket::sslErrors, this, &HttpClient::OnSslErrors);
        // bytesWritten tells of bytes encrypted; these have gone on to the kernel.
        connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] {
            FeedBody();
            emit SendProgress();
        });
    }
}

void HttpClient::OnSslErrors(const QList<QSslError> &errors)
{
    if (m_finished)
        return;
    if (m_tlsFallback && !m_requestSent) {
        // Verified against too little (the site's CA alone): once more, from a new
        // connection, against the wider trust.
        m_tls = std::exchange(m_tlsFallback, {})();
        Discard(m_socket);
        m_socket = nullptr;
        Connect();
        return;
    }
    // Never ignored and never asked about: the exchange ends here.
    m_errorDetail = errors.isEmpty() ? QStringLiteral("unknown") : errors.first().errorString();
    Finish(CertificateError);
}

void HttpClient::Send()
{
    m_requestSent = true;
    m_socket->write(m_head);
    if (m_encrypted) {
        m_bodyFed = 0;
        FeedBody();
    } else {
        m_socket->write(m_body); // shared with the socket's buffer, not copied
        m_bodyFed = m_body.size();
    }
    m_unacknowledged = -1;
    m_sendWatch.start();
    // Out now, as far as the kernel takes it: the socket would otherwise wait for its next
    // turn in the event loop, behind whatever else is queued there (the web view starting up).
    m_socket->flush();
}

void HttpClient::FeedBody()
{
    // The handshake writes too: nothing of the body before the head.
    if (m_finished || !m_socket || !m_requestSent || m_replyStarted)
        return;
    while (m_bodyFed < m_body.size() && HeldBySocket(m_socket) < TlsQueuedBytes) {
        const qint64 slice = qMin(TlsSliceBytes, m_body.size() - m_bodyFed);
        m_socket->write(m_body.constData() + m_bodyFed, slice);
        m_bodyFed += slice;
    }
}

void HttpClient::WatchSendQueue()
{
    if (m_finished || m_replyStarted || !m_socket) {
        m_sendWatch.stop();
        return;
    }
    const qint64 queued = UnacknowledgedBytes(m_socket->socketDescriptor());
    if (queued < 0) {
        m_sendWatch.stop(); // the platform cannot tell: written bytes are all there is
        return;
    }
    const bool less = m_unacknowledged >= 0 && queued < m_unacknowledged;
    m_unacknowledged = queued;
    if (less)
        emit SendProgress();
    if (queued == 0 && HeldBySocket(m_socket) == 0 && m_bodyFed == m_body.size())
        m_sendWatch.stop(); // all of it arrived; now only the reply can move
}

QString HttpClient::FailureReason() const
{
    switch (m_error) {
    case NoError:
        return {};
    case ConnectionRefused:
        return QStringLiteral("connection refused");
    case RemoteHostClosed:
        return QStringLiteral("connection closed before the reply was complete");
    case HostNotFound:
        return QStringLiteral("host not found");
    case NetworkUnreachable:
        return QStringLiteral("network unreachable");
    case Aborted:
        return QStringLiteral("aborted");
    case ProtocolUnknown:
        return QStringLiteral("no usable server address");
    case ProtocolFailure:
        return QStringLiteral("reply is not HTTP");
    case ReplyTooLarge:
        return QStringLiteral("reply too large");
    case CertificateError:
        return QStringLiteral("certificate error: ") + m_errorDetail;
    case SslHandshakeFailed:
        return QStringLiteral("TLS handshake failed: ") + m_errorDetail;
    case UnknownNetworkError:
        break;
    }
    return QStringLiteral("network error");
}

void HttpClient::Abort()
{
    Finish(Aborted);
}

QByteArray HttpClient::ReplyBody() const
{
    return m_parser.complete() ? m_parser.body() : QByteArray();
}

void HttpClient::OnReadyRead()
{
    if (m_finished)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (bytes.isEmpty())
        return;
    m_replyStarted = true;
    m_sendWatch.stop();
    m_head.clear();
    m_body.clear();
    m_parser.Feed(bytes);
    emit ReplyProgress();
    if (m_parser.complete())
        Finish(NoError);
    else if (m_parser.failed())
        Finish(m_parser.tooLarge() ? ReplyTooLarge : ProtocolFailure);
}

void HttpClient::OnDisconnected()
{
    if (m_finished)
        return;
    const QByteArray bytes = m_socket->readAll();
    if (!bytes.isEmpty()) {
        m_replyStarted = true;
        m_parser.Feed(bytes);
    }
    if (RetryFresh())
        return;
    if (m_encrypted && !m_requestSent) {
        m_errorDetail = QStringLiteral("the server closed the connection");
        Finish(SslHandshakeFailed);
        return;
    }
    m_parser.Close();
    if (m_parser.tooLarge())
        Finish(ReplyTooLarge);
    else
        Finish(m_parser.complete() ? NoError : RemoteHostClosed);
}

void HttpClient::OnSocketError(QAbstractSocket::SocketError socketError)
{
    if (m_finished)
        return;
    if (socketError == QAbstractSocket::RemoteHostClosedError) {
        OnDisconnected(); // a reply that runs to the end of the connection ends here
        return;
    }
    if (RetryFresh())
        return;
    FinishOnSocketError(socketError, m_socket->errorString());
}

void HttpClient::FinishOnSocketError(QAbstractSocket::SocketError socketError, const QString &text)
{
    switch (socketError) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        m_errorDetail = text;
        Finish(SslHandshakeFailed);
        return;
    case QAbstractSocket::ConnectionRefusedError:
        Finish(ConnectionRefused);
        return;
    case QAbstractSocket::HostNotFoundError:
        Finish(HostNotFound);
        return;
    case QAbstractSocket::NetworkError:
        Finish(NetworkUnreachable);
        return;
    default:
        Finish(UnknownNetworkError);
        return;
    }
}

bool HttpClient::RetryFresh()
{
    // Sent is as good as received: the server may have acted on it before the close.
    if (!m_reused || m_replyStarted || (m_requestSent && !m_resendable))
        return false;
    m_reused = false;
    Discard(m_socket);
    m_socket = nullptr;
    m_requestSent = false;
    Connect();
    return true;
}

void HttpClient::Finish(Error error)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = error;
    m_sendWatch.stop();
    DropAttempts();
    m_head.clear();
    m_body.clear();
    if (m_socket) {
        // A server may answer before it has read the whole body; then the connection still
        // holds part of this request and cannot carry another.
        if (error == NoError && m_parser.keepAlive() && HeldBySocket(m_socket) == 0 &&
            m_bodyFed == m_bodySize) {
            // Left open for the next client; it no longer reports to this one.
            m_socket->disconnect(this);
            m_idle = true;
            m_idleSince.start();
        } else {
            m_socket->disconnect(this);
            m_socket->abort();
        }
    }
    emit Finished();
}
