#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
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
        QByteArray body{};
        int connection = 0; // which connection, counted from 0, carried the request
    };

    // What the server does with a request. The script is asked as soon as the request's head
    // has arrived (its body may still be on the way); the answer goes out once the whole
    // request is in.
    struct Answer
    {
        enum Kind
        {
            Reply,      // status line, headers and body at once, then close
            Silent,     // read the request and never answer
            Hold,       // answer later through Release()
            Drip,       // headers at once, then the body one byte per dripMs, then close
            HeadStall,  // headers and the first body byte, then silence
            Close,      // close the connection without a byte
            SlowReader, // take the request's body at readBytesPerSecond, then answer as Reply
                        // (with a small receive buffer, see Start())
            Chunked,    // the body in chunks of chunkSize (chunked transfer coding), then close
            Flood,      // headers, then floodBytes of body as fast as the client takes them
        };
        // How a Flood frames its body.
        enum Framing
        {
            ByLength,
            ByChunks,
            UntilClose,
        };
        Kind kind = Reply;
        QByteArray body{};
        int status = 200;
        int dripMs = 0;
        // Reply: keep the connection for further requests instead of closing it; and with
        // closeAfter, close it anyway right after the reply (as a server's idle time-out would).
        bool keepAlive = false;
        bool closeAfter = false;
        QByteArray contentType = "application/json";
        QByteArray extraHead{}; // more header lines, each ending in CRLF
        qint64 readBytesPerSecond = 0;
        int chunkSize = 7;
        qint64 floodBytes = 0;
        Framing framing = ByLength;
    };

    using Script = std::function<Answer(const Received &request, int index)>;

    explicit MiniHttpServer(QObject *parent = nullptr);
    ~MiniHttpServer() override;

    // Listens on 127.0.0.1, port 0. A small receive buffer (bytes) lets a client feel how
    // fast the server reads (SlowReader), instead of the kernel taking the whole request.
    bool Start(int receiveBufferBytes = 0);
    // The same, speaking TLS with the certificate and key in these PEM files.
    bool StartTls(const QString &certificateFile, const QString &keyFile,
                  int receiveBufferBytes = 0);
    quint16 Port() const { return m_server.serverPort(); }
    void SetScript(Script script) { m_script = std::move(script); }
    // Every answer the same reply.
    void ReplyAlways(const QByteArray &body, int status = 200);
    // Answers a request that was held.
    void Release(int index, const Answer &answer);

    const QList<Received> &Requests() const { return m_requests; }
    // Body bytes of a Flood that its connection took before the client let it go, and
    // whether the Flood has ended (the client dropped the connection or all was sent).
    qint64 FloodSent() const { return m_floodSent; }
    bool FloodEnded() const { return m_floodEnded; }

    // The fields of a multipart/form-data body, in order, given its Content-Type.
    static QList<QPair<QByteArray, QByteArray>> FormFieldsOf(const Received &request);

signals:
    void RequestReceived(int index);

private:
    void OnReadyRead(QTcpSocket *socket);
    bool TakeRequest(QTcpSocket *socket);
    void Answer_(QTcpSocket *socket, const Answer &answer);
    void ReadSlowly(QTcpSocket *socket, qint64 bytesPerSecond);
    void Flood(QTcpSocket *socket, const Answer &answer);

    // Accepts connections as QSslSocket that begin the server side of TLS when it has a
    // certificate, else as plain QTcpSocket.
    class Listener : public QTcpServer
    {
    public:
        QSslCertificate certificate;
        QSslKey key;

    protected:
        void incomingConnection(qintptr descriptor) override;
    };

    Listener m_server;
    Script m_script;
    QList<Received> m_requests;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QMap<QTcpSocket *, int> m_connectionIds;
    int m_connections = 0;
    QMap<int, QPointer<QTcpSocket>> m_held;
    // The answer to the request whose head arrived and whose body is still coming.
    QMap<QTcpSocket *, Answer> m_answers;
    QMap<QTcpSocket *, int> m_indexes;
    int m_nextIndex = 0;
    QMap<QTcpSocket *, qint64> m_readRates; // sockets read slowly
    qint64 m_floodSent = 0;
    bool m_floodEnded = false;
};
