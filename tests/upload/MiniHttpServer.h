#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <functional>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 (free port) for exact-bytes and timing cases. It runs
// in the test's thread: the client's waiting event loop serves it.
class MiniHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Received
    {
        QByteArray method;
        QByteArray path;
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        int connection = 0; // which connection, counted from 0, carried the request
    };

    // What the server does once a whole request has arrived.
    struct Answer
    {
        enum Kind
        {
            Reply,     // status line, headers and body at once, then close
            Silent,    // read the request and never answer
            Hold,      // answer later through Release()
            Drip,      // headers at once, then the body one byte per dripMs, then close
            HeadStall, // headers and the first body byte, then silence
            Close,     // close the connection without a byte
        };
        Kind kind = Reply;
        QByteArray body;
        int status = 200;
        int dripMs = 0;
        // Reply: keep the connection for further requests instead of closing it; and with
        // closeAfter, close it anyway right after the reply (as a server's idle time-out would).
        bool keepAlive = false;
        bool closeAfter = false;
    };

    using Script = std::function<Answer(const Received &request, int index)>;

    explicit MiniHttpServer(QObject *parent = nullptr);
    ~MiniHttpServer() override;

    bool Start(); // listens on 127.0.0.1, port 0
    quint16 Port() const { return m_server.serverPort(); }
    void SetScript(Script script) { m_script = std::move(script); }
    // Every answer the same reply.
    void ReplyAlways(const QByteArray &body, int status = 200);
    // Answers a request that was held.
    void Release(int index, const Answer &answer);

    const QList<Received> &Requests() const { return m_requests; }

    // The fields of a multipart/form-data body, in order, given its Content-Type.
    static QList<QPair<QByteArray, QByteArray>> FormFieldsOf(const Received &request);

signals:
    void RequestReceived(int index);

private:
    void OnReadyRead(QTcpSocket *socket);
    bool TakeRequest(QTcpSocket *socket);
    void Answer_(QTcpSocket *socket, const Answer &answer);

    QTcpServer m_server;
    Script m_script;
    QList<Received> m_requests;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QMap<QTcpSocket *, int> m_connectionIds;
    int m_connections = 0;
    QMap<int, QPointer<QTcpSocket>> m_held;
};
