#include "JobFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrova::spool {

int TryLockJobFileAt(int dirFd, const char *name, bool *busy)
{
    *busy = false;
    int fd = -1;
    do {
        fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        *busy = true;
        return -1;
    }
    return fd;
}

} // namespace kestrova::spool
