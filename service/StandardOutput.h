#pragma once

#include <QByteArrayView>

// Writes bytes and a line end to the process's standard output at once, unbuffered: stdout is
// often a pipe or a journal, and a trace line must not wait in a buffer.
void WriteStandardOutputLine(QByteArrayView line);
