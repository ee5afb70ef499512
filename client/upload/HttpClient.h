#pragma once

#include "ReplyParser.h"

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>
#include <QUrl>

// The HTTP client of one request: one POST over its own connection, without Nagle's delay
// (the form's last bytes would otherwise wait for the server's delayed acknowledgement),
// closed once the reply is complete. Driven by the event loop; never blocks.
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
        ProtocolUnknown = 301, // not an http:// address with a host
        ProtocolFailure = 399, // the peer's bytes are not an HTTP response
        UnknownNetworkError = 99,
    };

    explicit HttpClient(QObject *parent = nullptr);
    ~HttpClient() override;

    // Starts the POST. Finished follows once, possibly before this returns (a bad address).
    void Post(const QUrl &url, const QByteArray &contentType, QByteArray body);
    // Ends the exchange now: the connection is dropped and Finished follows with Aborted.
    void Abort();

    bool IsFinished() const { return m_finished; }
    Error error() const { return m_error; }
    // The reply's status code (0 when no response arrived) and its body. The body is empty
    // unless the whole response arrived.
    int status() const { return m_parser.status(); }
    QByteArray ReplyBody() const;

    // The request line and headers for a body of the given length (plain bytes, no socket).
    static QByteArray RequestHead(const QUrl &url, const QByteArray &contentType,
                                  qint64 contentLength);

signals:
    void Connected();
    // More bytes of the reply arrived.
    void ReplyProgress();
    void Finished();

private:
    void OnReadyRead();
    void OnDisconnected();
    void OnSocketError(QAbstractSocket::SocketError socketError);
    void Finish(Error error);

    QTcpSocket *m_socket = nullptr;
    ReplyParser m_parser;
    QByteArray m_head;
    QByteArray m_body;
    bool m_finished = false;
    Error m_error = NoError;
};
