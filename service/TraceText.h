#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Bytes from outside (an announcement, a path, a launcher's output) as one safe trace line, by
// the rules every program of ours follows (kestrova::text::OneLine): escapes for line ends,
// control characters, bytes that are not UTF-8 and hidden Unicode characters. Input longer than
// maxBytes is cut and ends with "… (<size> bytes)".
QByteArray TraceText(QByteArrayView bytes, qsizetype maxBytes = 2000);
