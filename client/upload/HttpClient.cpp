#include "HttpClient.h"

#include "SendQueue.h"

#include <QSslSocket>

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
}

HttpClient::~HttpClient() = default;

QByteArray HttpClient::RequestHead(const QUrl &url, const QByteArray &contentType,
                                   qint64 contentLength)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']'; // an IPv6 address
    if (url.port() >= 0)
        host += ':' + QByteArray::number(url.port());
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
}

void HttpClient::Post(const QUrl &url, const QByteArray &contentType, QByteArray body,
                      HttpClient *previous)
{
    const QString scheme = url.scheme();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        Finish(ProtocolUnknown);
        return;
    }
    m_encrypted = scheme == QLatin1String("https");
    if (m_encrypted && !QSslSocket::supportsSsl()) {
        m_errorDetail = QStringLiteral("no TLS support in this Qt");
        Finish(SslHandshakeFailed);
        return;
    }
    m_host = url.host();
    m_port = static_cast<quint16>(url.port(m_encrypted ? 443 : 80));
    m_head = RequestHead(url, contentType, body.size());
    m_body = std::move(body); // shared, not copied; kept until the reply begins
    m_bodySize = m_body.size();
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
        m_socket->bytesAvailable() > 0 || HeldBySocket(m_socket) > 0)
        return nullptr;
    QTcpSocket *socket = m_socket;
    socket->disconnect(this);
    m_socket = nullptr;
    m_idle = false;
    return socket;
}

void HttpClient::Connect()
{
    if (!m_encrypted) {
        Adopt(new QTcpSocket(this));
        connect(m_socket, &QTcpSocket::connected, this, [this] {
            m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            emit Connected();
            Send();
        });
        m_socket->connectToHost(m_host, m_port);
        return;
    }
    auto *socket = new QSslSocket(this);
    socket->setSslConfiguration(m_tls);
    Adopt(socket);
    // The handshake's own round trips are not held back by Nagle either.
    connect(socket, &QSslSocket::connected, this,
            [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    // Nothing of the request leaves before the server is verified.
    connect(socket, &QSslSocket::encrypted, this, [this] {
        emit Connected();
        Send();
    });
    // The host name checked against the certificate is the one of the address.
    socket->connectToHostEncrypted(m_host, m_port);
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
    switch (socketError) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        m_errorDetail = m_socket->errorString();
        Finish(SslHandshakeFailed);
        return;
    case QAbstractSocket::ConnectionRefusedError:
        Finish(ConnectionRefused);
        return;
    case QAbstractSocket::HostNotFoundError:
        Finish(HostNotFound);
        return;
    default:
        Finish(UnknownNetworkError);
        return;
    }
}

bool HttpClient::RetryFresh()
{
    if (!m_reused || m_replyStarted)
        return false;
    m_reused = false;
    QTcpSocket *stale = m_socket;
    stale->disconnect(this);
    stale->abort();
    stale->deleteLater();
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
