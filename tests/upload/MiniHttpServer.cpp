#include "MiniHttpServer.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

namespace {

QByteArray StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray Head(const MiniHttpServer::Answer &answer)
{
    return "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + StatusText(answer.status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(answer.body.size()) +
           (answer.keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}

} // namespace

MiniHttpServer::MiniHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            m_buffers.insert(socket, {});
            m_connectionIds.insert(socket, m_connections++);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this,
                    [this, socket] { m_buffers.remove(socket); });
        }
    });
    ReplyAlways(R"({"error": false})");
}

MiniHttpServer::~MiniHttpServer() = default;

bool MiniHttpServer::Start()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

void MiniHttpServer::ReplyAlways(const QByteArray &body, int status)
{
    m_script = [body, status](const Received &, int) {
        return Answer{Answer::Reply, body, status, 0};
    };
}

void MiniHttpServer::OnReadyRead(QTcpSocket *socket)
{
    auto buffer = m_buffers.find(socket);
    if (buffer == m_buffers.end())
        return;
    buffer->append(socket->readAll());
    while (TakeRequest(socket)) {
    }
}

// Handles one whole request from the socket's buffer; false when none is complete yet.
bool MiniHttpServer::TakeRequest(QTcpSocket *socket)
{
    auto buffer = m_buffers.find(socket);
    if (buffer == m_buffers.end())
        return false;
    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    Received request;
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    const qint64 length = request.headers.value("content-length", "0").toLongLong();
    if (buffer->size() < headEnd + 4 + length)
        return false; // the rest of the body is still on its way
    request.body = buffer->mid(headEnd + 4, length);
    buffer->remove(0, headEnd + 4 + length);
    request.connection = m_connectionIds.value(socket);

    const int index = static_cast<int>(m_requests.size());
    m_requests.append(request);
    const Answer answer = m_script(request, index);
    const bool more = answer.kind == Answer::Reply && answer.keepAlive && !answer.closeAfter;
    if (!more)
        m_buffers.remove(socket); // nothing more is read from this connection
    if (answer.kind == Answer::Hold)
        m_held.insert(index, socket);
    else
        Answer_(socket, answer);
    emit RequestReceived(index);
    return more;
}

void MiniHttpServer::Release(int index, const Answer &answer)
{
    const QPointer<QTcpSocket> socket = m_held.take(index);
    if (socket)
        Answer_(socket, answer);
}

void MiniHttpServer::Answer_(QTcpSocket *socket, const Answer &answer)
{
    switch (answer.kind) {
    case Answer::Reply:
        socket->write(Head(answer) + answer.body);
        if (!answer.keepAlive || answer.closeAfter)
            socket->disconnectFromHost();
        break;
    case Answer::Silent:
    case Answer::Hold:
        break;
    case Answer::Close:
        socket->abort();
        socket->deleteLater();
        break;
    case Answer::HeadStall:
        socket->write(Head(answer) + answer.body.left(1));
        socket->flush();
        break;
    case Answer::Drip: {
        socket->write(Head(answer));
        socket->flush();
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = answer.body] {
            if (*sent < body.size()) {
                socket->write(body.mid((*sent)++, 1));
                socket->flush();
            }
            if (*sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
            }
        });
        timer->start(answer.dripMs);
        break;
    }
    }
}

QList<QPair<QByteArray, QByteArray>> MiniHttpServer::FormFieldsOf(const Received &request)
{
    QList<QPair<QByteArray, QByteArray>> fields;
    const QByteArray type = request.headers.value("content-type");
    const QByteArray marker = "boundary=";
    const qsizetype at = type.indexOf(marker);
    if (at < 0)
        return fields;
    const QByteArray delimiter = "--" + type.mid(at + marker.size());
    const QByteArray &body = request.body;
    qsizetype pos = body.indexOf(delimiter + "\r\n");
    while (pos >= 0) {
        const qsizetype partStart = pos + delimiter.size() + 2;
        const qsizetype next = body.indexOf("\r\n" + delimiter, partStart);
        if (next < 0)
            break;
        const QByteArray part = body.mid(partStart, next - partStart);
        const qsizetype headEnd = part.indexOf("\r\n\r\n");
        const QByteArray head = part.left(headEnd);
        const qsizetype nameAt = head.indexOf("name=\"") + 6;
        fields.append(
            {head.mid(nameAt, head.indexOf('"', nameAt) - nameAt), part.mid(headEnd + 4)});
        pos = body.mid(next + 2, delimiter.size() + 2) == delimiter + "\r\n" ? next + 2 : -1;
    }
    return fields;
}
