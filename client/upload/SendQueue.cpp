/*
 * Asks the kernel how many bytes written to a socket still wait in its send queue: SIOCOUTQ on
 * Linux, SO_NWRITE on macOS.
 */
#include "SendQueue.h"

#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#elif defined(Q_OS_MACOS)
#include <sys/socket.h>
#endif

qint64 UnacknowledgedBytes(qintptr socketDescriptor)
{
    // A negative descriptor, a failed query and a platform without a query all give the same -1.
    if (socketDescriptor < 0)
        return -1;
    int queued = 0;
#if defined(Q_OS_LINUX)
    if (::ioctl(static_cast<int>(socketDescriptor), SIOCOUTQ, &queued) != 0)
        return -1;
#elif defined(Q_OS_MACOS)
    socklen_t size = sizeof(queued);
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_NWRITE, &queued, &size) !=
        0)
        return -1;
#else
    return -1;
#endif
    return queued;
}
