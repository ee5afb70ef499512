#include "SendQueue.h"

#include <sys/socket.h>

qint64 UnacknowledgedBytes(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return -1;
    int queued = 0;
    socklen_t size = sizeof(queued);
    // SO_NWRITE: bytes written to the socket and not yet acknowledged by the peer.
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_NWRITE, &queued, &size) !=
        0)
        return -1;
    return queued;
}
