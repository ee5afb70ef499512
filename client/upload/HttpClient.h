#pragma once

#include "ReplyParser.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

// The HTTP client of one request: one POST, driven by the event loop, never blocking.
// Nagle's algorithm is off: the form's last bytes would otherwise wait for the server's
// delayed acknowledgement. A connection that the previous client left open and idle for
// less than a second is carried on (same scheme, host and port only), unless the server has
// closed it or sent something on it meanwhile. When a carried-on connection closes before any
// reply byte came, the request is sent again on a new connection once, but only a request
// marked resendable (SetResendable): any other may have reached the server, and ends there.
// An https:// address is spoken over TLS with the configuration given (SetTlsConfiguration):
// the request goes out only once the handshake has verified the server, and any certificate
// error ends the exchange.
// A host name is connected the way browsers do (address racing, "happy eyeballs"): the
// resolver's addresses, the two families taken in turn, are tried one after another, the next
// one started when the previous has not connected within ConnectionAttemptDelayMs or has
// failed; the first that connects carries the request and the others are dropped. A literal
// address is connected directly, and a host that Qt's proxy settings (http_proxy, https_proxy,
// no_proxy) send through a proxy is left to Qt's own connect through that proxy.
class HttpClient : public QObject
{
    Q_OBJECT

public:
    // Why the exchange ended; the values follow QNetworkReply::NetworkError.
    enum Error
    {
        NoError = 0,
        ConnectionRefused = 1,
        RemoteHostClosed = 2, // closed before the reply was complete
        HostNotFound = 3,
        Aborted = 5,
        SslHandshakeFailed = 6, // TLS could not be set up (not a TLS server, no common version)
        ProtocolUnknown = 301,  // not an http:// or https:// address with a host
        ProtocolFailure = 399,  // the peer's bytes are not an HTTP response
        UnknownNetworkError = 99,
        ReplyTooLarge = 1001,      // our own: headers or body above ReplyParser's limits
        CertificateError = 1002,   // our own: the server's certificate did not verify
        NetworkUnreachable = 1003, // our own: no route to the server's address
    };

    // How long an attempt on one address runs alone before the next address is tried too.
    static constexpr int ConnectionAttemptDelayMs = 250;

    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    // The TLS settings of an https:// exchange; set before Post. Without, Qt's default.
    // With a fallback: when the server's certificate does not verify under `configuration`,
    // the exchange connects once more under the fallback's configuration (made only then),
    // before anything of the request is sent; that verdict is final.
    void SetTlsConfiguration(const QSslConfiguration &configuration,
                             std::function<QSslConfiguration()> fallback = {})
    {
        m_tls = configuration;
        m_tlsFallback = std::move(fallback);
    }
    // Whether the request may reach the server twice (set before Post; default no).
    void SetResendable(bool resendable) { m_resendable = resendable; }

    // Starts the POST, on the idle connection of `previous` when it leads to the same server.
    // Finished follows once, possibly before this returns (a bad address).
    void Post(const QUrl &url, const QByteArray &contentType, QByteArray body,
              HttpClient *previous = nullptr);
    // Starts a GET (no body) in the same way.
    void Get(const QUrl &url);
    // Ends the exchange now: the connection is dropped and Finished follows with Aborted.
    void Abort();

    bool IsFinished() const { return m_finished; }
    Error error() const { return m_error; }
    // A short English reason for the error ("connection refused", "certificate error: ...");
    // empty for NoError.
    QString FailureReason() const;
    // For SslHandshakeFailed and CertificateError: Qt's short reason; else empty.
    QString ErrorDetail() const { return m_errorDetail; }
    // The reply's status code (0 when no response arrived) and its body. The body is empty
    // unless the whole response arrived.
    int status() const { return m_parser.status(); }
    QByteArray ReplyBody() const;
    // Whether this exchange ran on a connection carried on from the previous client.
    bool Reused() const { return m_reused; }

    // The request line and headers for a body of the given length (plain bytes, no socket).
    static QByteArray RequestHead(const QUrl &url, const QByteArray &contentType,
                                  qint64 contentLength);
    // The same for a GET: no body, no content headers.
    static QByteArray GetHead(const QUrl &url);
    // The order in which addresses are tried: the resolver's order within each family, the
    // families taken in turn starting with the resolver's first.
    static QList<QHostAddress> AttemptOrder(const QList<QHostAddress> &resolved);
    // The proxy that Qt's proxy settings (on Linux http_proxy, https_proxy, all_proxy and
    // no_proxy) give a connection to host:port; NoProxy for a direct connection.
    static QNetworkProxy ProxyFor(bool encrypted, const QString &host, quint16 port);

signals:
    // The TCP connection to the server (or its proxy) is made; over TLS before the handshake.
    void Reached();
    // The connection can carry the request: made and, over TLS, the server verified.
    void Connected();
    // More of the request left: the kernel took more of it, or the peer acknowledged more.
    void SendProgress();
    // More bytes of the reply arrived.
    void ReplyProgress();
    void Finished();

private:
    // The idle connection, handed over when it can carry a request to host:port.
    QTcpSocket *LendConnection(bool encrypted, const QString &host, quint16 port);
    bool Prepare(const QUrl &url);
    void Start(HttpClient *previous);
    void Connect();
    QTcpSocket *NewSocket();
    // The connection is made: over TLS the handshake begins, else the request goes out.
    void OnTcpConnected();
    // The handshake verified the server: the request goes out.
    void OnEncrypted();
    void OnResolved(const QHostInfo &info);
    void StartAttempt();
    void OnAttemptConnected(QTcpSocket *winner);
    void OnAttemptFailed(QTcpSocket *attempt);
    void Discard(QTcpSocket *socket);
    void DropAttempts();
    void FinishOnSocketError(QAbstractSocket::SocketError socketError, const QString &text);
    void Adopt(QTcpSocket *socket);
    void Send();
    // TLS: hands the socket the next slices of the body while it holds little.
    void FeedBody();
    void OnReadyRead();
    // While the request is out and no reply has begun: whether the peer acknowledged more.
    void WatchSendQueue();
    void OnDisconnected();
    void OnSocketError(QAbstractSocket::SocketError socketError);
    void OnSslErrors(const QList<QSslError> &errors);
    // A carried-on connection that closed before the reply began: start over on a new one,
    // when the request may arrive twice.
    bool RetryFresh();
    void Finish(Error error);

    QTcpSocket *m_socket = nullptr;
    // Address racing: the lookup, the addresses not tried yet, the attempts under way.
    int m_lookupId = -1;
    QList<QHostAddress> m_candidates;
    QList<QTcpSocket *> m_attempts;
    QTimer m_attemptDelay;
    ReplyParser m_parser;
    bool m_encrypted = false; // https://
    // Only for https: a QSslConfiguration made at all loads the TLS library and the system's
    // certificates, which a plain http run never needs.
    std::optional<QSslConfiguration> m_tls;
    std::function<QSslConfiguration()> m_tlsFallback;
    QString m_host;
    quint16 m_port = 0;
    QByteArray m_head;
    QByteArray m_body;
    qint64 m_bodySize = 0;
    qint64 m_bodyFed = 0; // bytes of the body handed to the socket
    bool m_reused = false;
    bool m_resendable = false;
    bool m_requestSent = false; // on this connection
    bool m_replyStarted = false;
    bool m_finished = false;
    bool m_idle = false; // finished, and the connection stays open for the next client
    QElapsedTimer m_idleSince;
    QTimer m_sendWatch;
    qint64 m_unacknowledged = -1;
    Error m_error = NoError;
    QString m_errorDetail;
};
