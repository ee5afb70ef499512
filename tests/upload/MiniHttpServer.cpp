/*
 * A scriptable HTTP/1.1 server on the loopback interface, optionally behind TLS, for driving an
 * uploader through normal and hostile responses. Bytes from each socket collect in a per-socket
 * buffer, and TakeRequest parses requests from it. Once a request's head is complete, m_script
 * chooses its Answer from that head and a request index that counts across all connections. When
 * the body has fully arrived, the request is recorded and Answer_ replies, stalls, drips, chunks,
 * floods, drops or holds the connection until Release. Per-socket maps are keyed by socket pointer
 * and are cleared when the socket is destroyed. Start or StartTls must succeed before clients can
 * connect.
 */
#include "MiniHttpServer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <sys/socket.h>

namespace {

// Codes not listed fall back to the reason phrase "Status", so the status line stays well formed
// for any number.
QByteArray StatusText(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// The status line and headers; `framing` is the line that says where the body ends.
QByteArray Head(const MiniHttpServer::Answer &answer, const QByteArray &framing)
{
    // extraHead is joined straight onto the framing line, so every header in it must end in CRLF;
    // an empty framing leaves the body delimited by the connection closing.
    return "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + StatusText(answer.status) +
           "\r\nContent-Type: " + answer.contentType + "\r\n" + answer.extraHead + framing +
           (answer.keepAlive ? "\r\n" : "Connection: close\r\n\r\n");
}

QByteArray LengthLine(qint64 length)
{
    return "Content-Length: " + QByteArray::number(length) + "\r\n";
}

// The chunk size is written in lowercase hex, so a 10-byte slice becomes "a\r\n", the bytes, then
// "\r\n".
QByteArray Chunk(QByteArrayView data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data.toByteArray() + "\r\n";
}

// Flood writes the body in blocks of this size and keeps at most four of them waiting in the
// socket.
constexpr qint64 FloodBlock = 64 * 1024;

} // namespace

MiniHttpServer::MiniHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several sockets, so the loop drains every pending
        // one.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            // Having a buffer entry is what marks a socket as still read; TakeRequest removes it
            // once the connection takes no more requests.
            m_buffers.insert(socket, {});
            m_connectionIds.insert(socket, m_connections++);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // Held sockets are tracked through QPointer in m_held, so they are not removed here;
            // Release sees a null pointer instead.
            connect(socket, &QObject::destroyed, this, [this, socket] {
                m_buffers.remove(socket);
                m_answers.remove(socket);
                m_indexes.remove(socket);
                m_readRates.remove(socket);
            });
        }
    });
    // Until a test installs another script, every request gets a 200 with this JSON body.
    ReplyAlways(R"({"error": false})");
}

MiniHttpServer::~MiniHttpServer() = default;

void MiniHttpServer::Listener::incomingConnection(qintptr descriptor)
{
    // Without a certificate, the base class accepts plain TCP connections.
    if (certificate.isNull()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    // The handshake starts before the socket is queued, so nextPendingConnection hands out a
    // socket that is already encrypting.
    socket->startServerEncryption();
    addPendingConnection(socket);
}

bool MiniHttpServer::StartTls(const QString &certificateFile, const QString &keyFile,
                              int receiveBufferBytes)
{
    // Only the first certificate in the file is used, and the key is parsed as an EC key; a key of
    // another algorithm comes back null and StartTls returns false.
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificateFile);
    QFile keyPem(keyFile);
    if (certificates.isEmpty() || !keyPem.open(QIODevice::ReadOnly))
        return false;
    m_server.certificate = certificates.first();
    m_server.key = QSslKey(keyPem.readAll(), QSsl::Ec);
    return !m_server.key.isNull() && Start(receiveBufferBytes);
}

bool MiniHttpServer::Start(int receiveBufferBytes)
{
    // Port 0 lets the system pick a free port on localhost.
    if (!m_server.listen(QHostAddress::LocalHost, 0))
        return false;
    // Connections accepted later take the listening socket's buffer size.
    return receiveBufferBytes <= 0 ||
           ::setsockopt(static_cast<int>(m_server.socketDescriptor()), SOL_SOCKET, SO_RCVBUF,
                        &receiveBufferBytes, sizeof(receiveBufferBytes)) == 0;
}

void MiniHttpServer::ReplyAlways(const QByteArray &body, int status)
{
    // This script ignores both the request and its index.
    m_script = [body, status](const Received &, int) {
        return Answer{Answer::Reply, body, status};
    };
}

void MiniHttpServer::OnReadyRead(QTcpSocket *socket)
{
    auto buffer = m_buffers.find(socket);
    // While a socket is read slowly, its own timer pulls the data in and readyRead is ignored.
    if (buffer == m_buffers.end() || m_readRates.contains(socket))
        return; // read by its own pace
    buffer->append(socket->readAll());
    // Pipelined requests are handled one after another until none is complete or the connection
    // stops being read.
    while (TakeRequest(socket)) {
    }
}

void MiniHttpServer::ReadSlowly(QTcpSocket *socket, qint64 bytesPerSecond)
{
    constexpr int TickMs = 50;
    // At 1000 bytes/s each 50 ms tick reads 50 bytes; at 10 bytes/s the product is 0 and is
    // clamped to 1.
    const qint64 perTick = qMax<qint64>(1, bytesPerSecond * TickMs / 1000);
    m_readRates.insert(socket, bytesPerSecond);
    // A small read buffer stops Qt from draining the kernel buffer, so TCP flow control slows the
    // sender down.
    socket->setReadBufferSize(perTick);
    auto *timer = new QTimer(socket);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, perTick] {
        auto buffer = m_buffers.find(socket);
        if (buffer == m_buffers.end() || !m_readRates.contains(socket)) {
            timer->stop();
            return;
        }
        buffer->append(socket->read(perTick));
        // The answer leaves m_answers once the body is in, even when TakeRequest returns false
        // because the connection closes after replying; either case ends throttling.
        if (TakeRequest(socket) || !m_answers.contains(socket)) {
            // The request is in: the connection is read as usual again.
            timer->stop();
            m_readRates.remove(socket);
            // A size of 0 makes the read buffer unlimited again, and OnReadyRead takes whatever is
            // left.
            socket->setReadBufferSize(0);
            OnReadyRead(socket);
        }
    });
    timer->start(TickMs);
}

// Handles one whole request from the socket's buffer; false when none is complete yet.
bool MiniHttpServer::TakeRequest(QTcpSocket *socket)
{
    auto buffer = m_buffers.find(socket);
    if (buffer == m_buffers.end())
        return false;
    // The head ends at the first blank line; until it has arrived, nothing is parsed.
    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    Received request;
    // Lines are split on LF and trimmed, which also removes the CR of each CRLF; header names are
    // lowercased for lookup.
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // A line with no colon, or with one in the first column, is skipped.
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
    }
    request.connection = m_connectionIds.value(socket);
    // The script runs once per request, as soon as its head is in and before its body, so a
    // SlowReader can throttle that body.
    if (!m_answers.contains(socket)) {
        // A new request: its answer is known from its head.
        const int index = m_nextIndex++;
        const Answer answer = m_script(request, index);
        m_answers.insert(socket, answer);
        m_indexes.insert(socket, index);
        if (answer.kind == Answer::SlowReader && answer.readBytesPerSecond > 0)
            ReadSlowly(socket, answer.readBytesPerSecond);
    }
    // A missing or non-numeric Content-Length gives an empty body; chunked request bodies are not
    // decoded.
    const qint64 length = request.headers.value("content-length", "0").toLongLong();
    // With the head ending at offset 100 and a length of 50, the buffer needs 154 bytes before the
    // request is taken.
    if (buffer->size() < headEnd + 4 + length)
        return false; // the rest of the body is still on its way
    request.body = buffer->mid(headEnd + 4, length);
    buffer->remove(0, headEnd + 4 + length);

    const Answer answer = m_answers.take(socket);
    const int index = m_indexes.take(socket);
    m_requests.append(request);
    const bool replies = answer.kind == Answer::Reply || answer.kind == Answer::SlowReader;
    // Only replies that keep the connection alive go on reading, so bytes that arrive after any
    // other answer are ignored.
    const bool more = replies && answer.keepAlive && !answer.closeAfter;
    if (!more)
        m_buffers.remove(socket); // nothing more is read from this connection
    // A held socket waits under its request index until Release answers it.
    if (answer.kind == Answer::Hold)
        m_held.insert(index, socket);
    else
        Answer_(socket, answer);
    // The signal is emitted after the request is appended to m_requests and the answer is written.
    emit RequestReceived(index);
    return more;
}

void MiniHttpServer::Release(int index, const Answer &answer)
{
    // take removes the entry, so a second Release for the same index, an unknown index or a
    // destroyed socket does nothing.
    const QPointer<QTcpSocket> socket = m_held.take(index);
    if (socket)
        Answer_(socket, answer);
}

void MiniHttpServer::Answer_(QTcpSocket *socket, const Answer &answer)
{
    switch (answer.kind) {
    case Answer::Reply:
    case Answer::SlowReader:
        socket->write(Head(answer, LengthLine(answer.body.size())) + answer.body);
        if (!answer.keepAlive || answer.closeAfter)
            socket->disconnectFromHost();
        break;
    case Answer::Silent:
    case Answer::Hold:
        break;
    case Answer::Close:
        // The connection is dropped without any response.
        socket->abort();
        socket->deleteLater();
        break;
    case Answer::HeadStall:
        // The head announces the whole length but only the first body byte is sent, leaving the
        // client waiting for the rest.
        socket->write(Head(answer, LengthLine(answer.body.size())) + answer.body.left(1));
        socket->flush();
        break;
    case Answer::Drip: {
        socket->write(Head(answer, LengthLine(answer.body.size())));
        socket->flush();
        auto *timer = new QTimer(socket);
        // The counter is shared because each timer callback works on a copy of the lambda; one
        // byte goes out every dripMs, and an empty body closes on the first tick.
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
    case Answer::Chunked: {
        QByteArray bytes = Head(answer, "Transfer-Encoding: chunked\r\n");
        // A chunk size of zero or less is clamped to 1; a 10-byte body with size 4 gives chunks of
        // 4, 4 and 2, then the closing zero chunk.
        const int size = qMax(1, answer.chunkSize);
        for (qsizetype at = 0; at < answer.body.size(); at += size)
            bytes += Chunk(QByteArrayView(answer.body)
                               .sliced(at, qMin<qsizetype>(size, answer.body.size() - at)));
        bytes += "0\r\n\r\n";
        socket->write(bytes);
        if (!answer.keepAlive || answer.closeAfter)
            socket->disconnectFromHost();
        break;
    }
    case Answer::Flood:
        Flood(socket, answer);
        break;
    }
}

void MiniHttpServer::Flood(QTcpSocket *socket, const Answer &answer)
{
    // The flood counters are members, so a new flood resets them and only the latest flood is
    // counted.
    m_floodSent = 0;
    m_floodEnded = false;
    const QByteArray framing = answer.framing == Answer::ByLength ? LengthLine(answer.floodBytes)
                               : answer.framing == Answer::ByChunks
                                   ? "Transfer-Encoding: chunked\r\n"
                                   : QByteArray();
    Answer head = answer;
    // With UntilClose framing the head says "Connection: close", because the body ends only when
    // the connection closes.
    head.keepAlive = answer.framing != Answer::UntilClose;
    const QByteArray block(FloodBlock, 'x');
    auto queued = std::make_shared<qint64>(0); // body bytes handed to the socket
    // Head bytes are subtracted from written counts so that m_floodSent counts body bytes only.
    auto headLeft = std::make_shared<qint64>(0);
    const QByteArray headBytes = Head(head, framing);
    *headLeft = headBytes.size();
    const auto fill = [this, socket, queued, block, answer] {
        if (m_floodEnded)
            return;
        // Writing stops while four blocks (256 KiB) are pending, so a slow reader holds the flood
        // back.
        while (socket->bytesToWrite() < 4 * FloodBlock && *queued < answer.floodBytes) {
            const qint64 size = qMin(FloodBlock, answer.floodBytes - *queued);
            const QByteArrayView data = QByteArrayView(block).first(size);
            socket->write(answer.framing == Answer::ByChunks ? Chunk(data) : data.toByteArray());
            *queued += size;
        }
        // The flood ends only once every body byte has been queued and written; the closing chunk
        // is then queued before disconnecting.
        if (*queued >= answer.floodBytes && socket->bytesToWrite() == 0) {
            if (answer.framing == Answer::ByChunks)
                socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
            m_floodEnded = true;
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, this, [this, headLeft, fill](qint64 written) {
        // With a 120-byte head, a first report of 65536 written bytes counts 120 as head and 65416
        // as body.
        const qint64 head = qMin(*headLeft, written);
        *headLeft -= head;
        if (!m_floodEnded)
            m_floodSent += written - head;
        fill();
    });
    // A disconnect or a socket error stops further counting and refilling.
    const auto ended = [this] { m_floodEnded = true; };
    connect(socket, &QTcpSocket::disconnected, this, ended);
    connect(socket, &QTcpSocket::errorOccurred, this, ended);
    socket->write(headBytes);
    fill();
}

QList<QPair<QByteArray, QByteArray>> MiniHttpServer::FormFieldsOf(const Received &request)
{
    QList<QPair<QByteArray, QByteArray>> fields;
    const QByteArray type = request.headers.value("content-type");
    const QByteArray marker = "boundary=";
    // The boundary is everything after "boundary=", taken as it stands.
    const qsizetype at = type.indexOf(marker);
    if (at < 0)
        return fields;
    const QByteArray delimiter = "--" + type.mid(at + marker.size());
    const QByteArray &body = request.body;
    qsizetype pos = body.indexOf(delimiter + "\r\n");
    while (pos >= 0) {
        const qsizetype partStart = pos + delimiter.size() + 2;
        // A part ends at the CRLF before the next delimiter; without another delimiter, parsing
        // stops.
        const qsizetype next = body.indexOf("\r\n" + delimiter, partStart);
        if (next < 0)
            break;
        const QByteArray part = body.mid(partStart, next - partStart);
        const qsizetype headEnd = part.indexOf("\r\n\r\n");
        const QByteArray head = part.left(headEnd);
        // The field name is the text between name=" and the next quote, and its value is
        // everything after the part's blank line.
        const qsizetype nameAt = head.indexOf("name=\"") + 6;
        fields.append(
            {head.mid(nameAt, head.indexOf('"', nameAt) - nameAt), part.mid(headEnd + 4)});
        // Parsing goes on only when the delimiter is followed by CRLF; the closing delimiter,
        // which ends in "--", stops the loop.
        pos = body.mid(next + 2, delimiter.size() + 2) == delimiter + "\r\n" ? next + 2 : -1;
    }
    return fields;
}
