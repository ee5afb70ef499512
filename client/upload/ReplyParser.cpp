/*
 * Parses an HTTP response as its bytes arrive. Feed appends to m_pending and Run consumes it:
 * first it finds the end of the head and parses it with ParseHead, then it moves the body by its
 * framing through RunBody or RunChunks. The state only moves forward from Head to Body to
 * Complete, or to Failed from any state, and a Failed parser ignores all further bytes. Close
 * supplies the end of a body that is framed by the connection.
 */
#include "ReplyParser.h"

#include <QList>

namespace {

bool IsDigits(QByteArrayView text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

} // namespace

void ReplyParser::Feed(QByteArrayView bytes)
{
    // Bytes after a complete response are not parsed, only recorded, and they make keepAlive
    // false.
    if (m_state == State::Complete && !bytes.isEmpty())
        m_trailing = true; // more than the response: the connection cannot carry another
    if (m_state == State::Complete || m_state == State::Failed)
        return;
    m_pending.append(bytes);
    Run();
}

void ReplyParser::Close()
{
    // Only a body framed by the connection ends on close; whatever is still pending becomes its
    // last bytes, within the body limit.
    if (m_state == State::Body && m_framing == Framing::UntilClose) {
        if (!AppendBody(m_pending.constData(), m_pending.size()))
            return;
        m_pending.clear();
        m_state = State::Complete;
        return;
    }
    if (m_state != State::Complete)
        Fail();
}

void ReplyParser::Run()
{
    // This is a loop because a 1xx head leaves the state at Head, and the final head may already
    // be waiting in m_pending.
    while (m_state == State::Head) {
        // Search only the new bytes (and the three before them) for the end of the head.
        const qsizetype end = m_pending.indexOf("\r\n\r\n", qMax<qsizetype>(0, m_scanned - 3));
        if (end < 0) {
            m_scanned = m_pending.size();
            if (m_pending.size() > MaxHeadSize)
                FailTooLarge();
            return;
        }
        if (end > MaxHeadSize) {
            FailTooLarge();
            return;
        }
        const QByteArray head = m_pending.left(end);
        m_pending.remove(0, end + 4);
        m_scanned = 0;
        if (!ParseHead(head)) {
            Fail();
            return;
        }
    }
    if (m_state == State::Body)
        RunBody();
}

bool ReplyParser::ParseHead(QByteArrayView head)
{
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    // "HTTP/1.x SSS reason"
    const QByteArray statusLine = lines.first().trimmed();
    // In "HTTP/1.1 200 OK", index 8 is the space, 9 to 11 hold the code, and index 12 is a space
    // or the end, so "HTTP/1.1 200" alone is accepted.
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        return false;
    const QByteArray code = statusLine.mid(9, 3);
    if (!IsDigits(code) || (statusLine.size() > 12 && statusLine[12] != ' '))
        return false;
    m_status = code.toInt();

    bool chunked = false;
    // HTTP/1.0 closes by default, and a "close" token in any Connection header also turns
    // keep-alive off.
    bool close = !statusLine.startsWith("HTTP/1.1");
    qint64 length = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "transfer-encoding") {
            chunked = value.toLower().endsWith("chunked");
        } else if (name == "connection") {
            for (const QByteArray &token : value.toLower().split(','))
                close = close || token.trimmed() == "close";
        } else if (name == "content-length") {
            // A limit of 18 digits keeps toLongLong within qint64.
            if (!IsDigits(value) || value.size() > 18)
                return false;
            const qint64 parsed = value.toLongLong();
            if (length >= 0 && parsed != length)
                return false; // two different lengths: the framing cannot be trusted
            length = parsed;
        }
    }

    if (m_status >= 100 && m_status < 200) {
        m_status = 0; // interim response: the real one follows
        return true;
    }
    m_body.clear();
    m_persistent = !close;
    // 204 and 304 carry no body, whatever their headers say.
    if (m_status == 204 || m_status == 304) {
        m_framing = Framing::Length;
        m_remaining = 0;
        m_state = State::Complete;
        return true;
    }
    m_state = State::Body;
    if (chunked) {
        m_framing = Framing::Chunked;
        m_chunkStep = ChunkStep::Size;
    } else if (length >= 0) {
        // Failed is set after Body, so both Run's loop and RunBody stop.
        if (length > MaxBodySize) {
            FailTooLarge(); // refused before a byte of it is read
            return true;
        }
        m_framing = Framing::Length;
        m_remaining = length;
        m_body.reserve(length);
    } else {
        m_framing = Framing::UntilClose;
    }
    return true;
}

void ReplyParser::RunBody()
{
    switch (m_framing) {
    case Framing::UntilClose:
        if (AppendBody(m_pending.constData(), m_pending.size()))
            m_pending.clear();
        return;
    case Framing::Length: {
        // A length body needs no AppendBody, because ParseHead already checked the length against
        // MaxBodySize. Bytes past the length stay in m_pending, which makes keepAlive false.
        const qint64 take = qMin<qint64>(m_remaining, m_pending.size());
        m_body.append(m_pending.constData(), take);
        m_pending.remove(0, take);
        m_remaining -= take;
        if (m_remaining == 0)
            m_state = State::Complete;
        return;
    }
    case Framing::Chunked:
        RunChunks();
        return;
    }
}

void ReplyParser::RunChunks()
{
    for (;;) {
        switch (m_chunkStep) {
        case ChunkStep::Size: {
            const qsizetype end = m_pending.indexOf("\r\n");
            if (end < 0) {
                // A size line longer than 1024 bytes without a CRLF cannot be a chunk size.
                if (m_pending.size() > 1024)
                    Fail();
                return;
            }
            QByteArray size = m_pending.left(end);
            m_pending.remove(0, end + 2);
            const qsizetype extension = size.indexOf(';');
            if (extension >= 0)
                size.truncate(extension);
            size = size.trimmed();
            bool ok = false;
            // The size is hexadecimal, so "1a;name=value" gives 26 once the extension is cut. More
            // than 15 digits is refused, which keeps the value within qint64.
            const qint64 value = size.toLongLong(&ok, 16);
            if (!ok || value < 0 || size.size() > 15) {
                Fail();
                return;
            }
            m_remaining = value;
            m_chunkStep = value == 0 ? ChunkStep::Trailer : ChunkStep::Data;
            break;
        }
        case ChunkStep::Data: {
            const qint64 take = qMin<qint64>(m_remaining, m_pending.size());
            if (!AppendBody(m_pending.constData(), take))
                return;
            m_pending.remove(0, take);
            m_remaining -= take;
            if (m_remaining > 0)
                return;
            m_chunkStep = ChunkStep::DataEnd;
            break;
        }
        case ChunkStep::DataEnd:
            if (m_pending.size() < 2)
                return;
            // The data of each chunk must be followed by CRLF before the next size line.
            if (!m_pending.startsWith("\r\n")) {
                Fail();
                return;
            }
            m_pending.remove(0, 2);
            m_chunkStep = ChunkStep::Size;
            break;
        case ChunkStep::Trailer: {
            const qsizetype end = m_pending.indexOf("\r\n");
            if (end < 0) {
                if (m_pending.size() > MaxHeadSize)
                    FailTooLarge();
                return;
            }
            m_pending.remove(0, end + 2);
            // An empty line ends the trailer, and with it the response.
            if (end == 0) {
                m_state = State::Complete;
                return;
            }
            break; // a trailer field: ignored
        }
        }
    }
}

bool ReplyParser::AppendBody(const char *data, qint64 size)
{
    if (m_body.size() + size > MaxBodySize) {
        // The pending bytes are dropped, since a failed parser never reads them.
        m_pending.clear();
        FailTooLarge();
        return false;
    }
    m_body.append(data, size);
    return true;
}
