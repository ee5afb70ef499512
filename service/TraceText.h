#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Bytes from outside (an announcement, a path, a launcher's output) as one safe trace line:
// printable ASCII and well-formed UTF-8 stay as they are; line ends, tabs, other control
// characters (C0, DEL and C1) and bytes that are not UTF-8 are written as escapes ("\n", "\r",
// "\t", "\x1b"), and a backslash as "\\", so that the line cannot be split, forged or turned into
// terminal commands. Input longer than maxBytes is cut (on a character boundary) and ends with
// "… (<size> bytes)".
QByteArray TraceText(QByteArrayView bytes, qsizetype maxBytes = 2000);
