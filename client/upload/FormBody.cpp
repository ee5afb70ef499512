/*
 * Writes multipart/form-data bodies byte for byte. FormBodyWriter appends each field to a caller's
 * buffer, and MultipartBody drives it after reserving MultipartBodySize bytes. For a file part,
 * BeginRawField hands out room inside the buffer for the caller to fill, and EndRawField trims it
 * to the bytes written. Finish must come last.
 */
#include "FormBody.h"

#include <QCryptographicHash>
#include <chrono>

namespace {

const QByteArray &Crlf()
{
    static const QByteArray crlf("\r\n");
    return crlf;
}

constexpr QByteArrayView DispositionStart = "Content-Disposition: form-data; name=\"";

} // namespace

QByteArray MakeBoundary(qint64 counter)
{
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::number(counter), QCryptographicHash::Md5).toHex();
    // 32 hex digits cut to 24, between "--" and a 9-byte tail: 35 bytes.
    return QByteArray("--") + digest.right(24) + QByteArray("-bOuNdArY");
}

QByteArray NewBoundary()
{
    using namespace std::chrono;
    // steady_clock counts from boot on Linux and macOS: the "time since start-up" counter.
    const auto micros = duration_cast<microseconds>(steady_clock::now().time_since_epoch());
    return MakeBoundary(static_cast<qint64>(micros.count()));
}

qint64 MultipartBodySize(const FormFields &fields, const QByteArray &boundary)
{
    // Delimiter "--B" CRLF, disposition start + name + quote CRLF, CRLF, value CRLF.
    const qint64 perField = 2 + boundary.size() + 2 + DispositionStart.size() + 1 + 2 + 2 + 2;
    // Example: one field "a" = "bc" with a 35-byte boundary gives 41 + 84 + 1 + 2 = 128 bytes.
    qint64 size = 2 + boundary.size() + 2 + 2; // closing line "--B--" CRLF
    for (const auto &[name, value] : fields)
        size += perField + name.size() + value.size();
    return size;
}

QByteArray MultipartBody(const FormFields &fields, const QByteArray &boundary)
{
    QByteArray body;
    body.reserve(MultipartBodySize(fields, boundary));
    FormBodyWriter writer(body, boundary);
    for (const auto &[name, value] : fields)
        writer.AddField(name, value);
    writer.Finish();
    return body;
}

FormBodyWriter::FormBodyWriter(QByteArray &body, const QByteArray &boundary)
    : m_body(body), m_boundary(boundary)
{
    m_body.resize(0); // unlike clear(), keeps the allocation
}

void FormBodyWriter::AddField(QByteArrayView name, QByteArrayView value)
{
    m_body.append("--").append(m_boundary).append(Crlf());
    m_body.append(DispositionStart).append(name).append('"').append(Crlf());
    m_body.append(Crlf());
    m_body.append(value).append(Crlf());
}

char *FormBodyWriter::BeginRawField(QByteArrayView name, qint64 maxSize)
{
    AddField(name, {});
    // Drops the value's CRLF that AddField wrote, so the raw bytes start right after the blank
    // line.
    m_body.chop(Crlf().size());
    m_rawStart = m_body.size();
    m_rawRoom = qMax<qint64>(0, maxSize);
    // Room for the value, its line end and the closing line, so nothing reallocates later.
    m_body.reserve(m_rawStart + m_rawRoom + 2 + 2 + m_boundary.size() + 4);
    m_body.resize(m_rawStart + m_rawRoom);
    return m_body.data() + m_rawStart;
}

void FormBodyWriter::EndRawField(qint64 size)
{
    // Clamped to the room given: with maxSize 100, a size of 150 keeps 100 bytes and -1 keeps
    // none.
    m_body.resize(m_rawStart + qBound<qint64>(0, size, m_rawRoom));
    m_body.append(Crlf());
}

void FormBodyWriter::Finish()
{
    m_body.append("--").append(m_boundary).append("--").append(Crlf());
}

QByteArray MultipartContentType(const QByteArray &boundary)
{
    return QByteArray("multipart/form-data; boundary=") + boundary;
}
