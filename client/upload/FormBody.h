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

// The Content-Type header value: "multipart/form-data; boundary=" + B, unquoted.
QByteArray MultipartContentType(const QByteArray &boundary);
