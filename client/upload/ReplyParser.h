#pragma once

#include <QByteArray>

// Reads one HTTP/1.1 response from bytes as they arrive: status line, headers, then a body
// framed by Content-Length, by chunked transfer coding, or by the end of the connection.
// Interim 1xx responses are skipped. Plain bytes in, no socket.
// A print server's reply is small: headers above MaxHeadSize or a body above MaxBodySize
// fail the response as soon as the limit is passed, so that nothing grows without bound.
class ReplyParser
{
public:
    static constexpr qsizetype MaxHeadSize = 64 * 1024;
    static constexpr qsizetype MaxBodySize = 1024 * 1024;

    enum class State
    {
        Head,     // status line and headers still coming
        Body,     // body still coming
        Complete, // the whole response is here
        Failed,   // not an HTTP response, or broken framing
    };

    // Feeds more bytes from the connection.
    void Feed(QByteArrayView bytes);
    // The peer closed the connection: completes a body that runs to the end, else the
    // response is incomplete and the state becomes Failed unless it already was Complete.
    void Close();

    State state() const { return m_state; }
    bool complete() const { return m_state == State::Complete; }
    bool failed() const { return m_state == State::Failed; }
    // Failed because the headers or the body passed their limit.
    bool tooLarge() const { return m_tooLarge; }
    int status() const { return m_status; }
    // The body received so far (decoded from chunks).
    const QByteArray &body() const { return m_body; }
    // The complete response leaves the connection usable for another request: HTTP/1.1,
    // no "Connection: close", framed by length or chunks, and nothing after it.
    bool keepAlive() const
    {
        return complete() && m_persistent && m_framing != Framing::UntilClose &&
               m_pending.isEmpty() && !m_trailing;
    }

private:
    enum class Framing
    {
        Length,
        Chunked,
        UntilClose,
    };
    enum class ChunkStep
    {
        Size,
        Data,
        DataEnd,
        Trailer,
    };

    void Run();
    bool ParseHead(QByteArrayView head);
    void RunBody();
    void RunChunks();
    void Fail() { m_state = State::Failed; }
    void FailTooLarge()
    {
        m_tooLarge = true;
        Fail();
    }
    // Appends body bytes, or fails when the body would pass its limit.
    bool AppendBody(const char *data, qint64 size);

    State m_state = State::Head;
    Framing m_framing = Framing::UntilClose;
    ChunkStep m_chunkStep = ChunkStep::Size;
    int m_status = 0;
    bool m_persistent = false;
    bool m_trailing = false; // bytes arrived after the complete response
    bool m_tooLarge = false;
    qsizetype m_scanned = 0; // bytes of m_pending already searched for the end of the head
    qint64 m_remaining = 0;  // of the body (Length) or of the current chunk (Chunked)
    QByteArray m_pending;    // bytes not yet consumed
    QByteArray m_body;
};
