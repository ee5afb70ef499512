#include "StandardOutput.h"

#include <QByteArray>
#include <cerrno>
#include <unistd.h>

void WriteStandardOutputLine(QByteArrayView line)
{
    QByteArray bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.append('\n');
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // nowhere to write to: the trace is lost, the service goes on
        p += n;
        left -= n;
    }
}
