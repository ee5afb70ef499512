#include "HttpClient.h"

#include <QHostAddress>

HttpClient::HttpClient(QObject *parent) : QObject(parent) {}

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
           "\r\nContent-Length: " + QByteArray::number(contentLength) +
           "\r\nConnection: close\r\n\r\n";
}

void HttpClient::Post(const QUrl &url, const QByteArray &contentType, QByteArray body)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        Finish(ProtocolUnknown);
        return;
    }
    m_head = RequestHead(url, contentType, body.size());
    m_body = std::move(body);
    m_socket = new QTcpSocket(this);
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit Connected();
        m_socket->write(m_head);
        m_socket->write(m_body); // shared with the socket's buffer, not copied
        m_head.clear();
        m_body.clear();
    });
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpClient::OnReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpClient::OnDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpClient::OnSocketError);
    m_socket->connectToHost(url.host(), static_cast<quint16>(url.port(80)));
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
    m_parser.Feed(m_socket->readAll());
    emit ReplyProgress();
    if (m_parser.complete())
        Finish(NoError);
    else if (m_parser.failed())
        Finish(ProtocolFailure);
}

void HttpClient::OnDisconnected()
{
    if (m_finished)
        return;
    m_parser.Feed(m_socket->readAll());
    m_parser.Close();
    Finish(m_parser.complete() ? NoError : RemoteHostClosed);
}

void HttpClient::OnSocketError(QAbstractSocket::SocketError socketError)
{
    if (m_finished)
        return;
    switch (socketError) {
    case QAbstractSocket::RemoteHostClosedError:
        OnDisconnected(); // a reply that runs to the end of the connection ends here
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

void HttpClient::Finish(Error error)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = error;
    m_head.clear();
    m_body.clear();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    emit Finished();
}
