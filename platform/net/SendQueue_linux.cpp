#include "SendQueue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

qint64 UnacknowledgedBytes(qintptr socketDescriptor)
{
    if (socketDescriptor < 0)
        return -1;
    int queued = 0;
    // Not yet sent plus sent and not yet acknowledged.
    if (::ioctl(static_cast<int>(socketDescriptor), SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}
