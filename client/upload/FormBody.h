#pragma once

#include "KS_Upload.h"

#include <QByteArray>

// The multipart form of a request, built as plain bytes so that its exact layout can be
// checked without a socket.

// "--" + the last 24 hex digits of MD5(decimal text of counter) + "-bOuNdArY": 35 bytes.
QByteArray MakeBoundary(qint64 counter);

// A fresh boundary from the monotonic microsecond counter.
QByteArray NewBoundary();

// Exact size of MultipartBody(fields, boundary) for a 35-byte boundary:
// 41 + the sum of 84 + name + value over the fields.
qint64 MultipartBodySize(const FormFields &fields, const QByteArray &boundary);

// Each field as "--B" CRLF, the Content-Disposition line, an empty line and the raw value
// followed by CRLF; then the closing line "--B--" CRLF. Values are copied once, unchanged.
QByteArray MultipartBody(const FormFields &fields, const QByteArray &boundary);

// Builds a form body in place, into a buffer whose allocation is reused from body to body,
// so that a file part can be read straight into it.
class FormBodyWriter
{
public:
    // Empties body (keeping its allocation) and writes into it.
    FormBodyWriter(QByteArray &body, const QByteArray &boundary);

    void AddField(QByteArrayView name, QByteArrayView value);
    // Starts a field whose value the caller writes: returns room for up to maxSize bytes.
    char *BeginRawField(QByteArrayView name, qint64 maxSize);
    // Ends that field after `size` bytes of the room were written.
    void EndRawField(qint64 size);
    // Writes the closing line; the body is complete.
    void Finish();

private:
    QByteArray &m_body;
    const QByteArray &m_boundary;
    qsizetype m_rawStart = 0;
    qint64 m_rawRoom = 0;
};

// The Content-Type header value: "multipart/form-data; boundary=" + B, unquoted.
QByteArray MultipartContentType(const QByteArray &boundary);
