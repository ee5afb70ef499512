/*
 * Opens and locks single job files and lists a user's folder, skipping every name that is neither
 * waiting nor incoming.
 */
#include "JobFiles.h"

#include "KestrovaWire.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace kestrova::spool {

Descriptor::~Descriptor()
{
    reset();
}

void Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

int TryLockJobFileAt(int dirFd, const char *name, bool *busy, bool followLink)
{
    *busy = false;
    // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands in the job's place,
    // and O_NOFOLLOW refuses a final link.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
    const int fd = RetryInterrupted([&] { return ::openat(dirFd, name, flags); });
    if (fd < 0)
        return -1;
    // Every flock failure left after the EINTR retries, not only a lock held elsewhere, is
    // reported as busy.
    if (RetryInterrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        ::close(fd);
        *busy = true;
        return -1;
    }
    return fd;
}

bool ForEachJobEntry(int folderFd, const JobEntryHandler &onEntry)
{
    // A negative descriptor has nothing to close, so false comes back at once.
    if (folderFd < 0)
        return false;
    // The listing owns the descriptor from here on: one descriptor, closed with the listing.
    DIR *folder = ::fdopendir(folderFd);
    // fdopendir failed, so the descriptor is still ours and is closed here to keep the rule that
    // it is always closed.
    if (folder == nullptr) {
        ::close(folderFd);
        return false;
    }
    const int fd = ::dirfd(folder);
    while (const dirent *entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        const bool incoming = name.substr(0, wire::IncomingPrefix.size()) == wire::IncomingPrefix;
        if (!incoming && !wire::IsWaitingJobName(name))
            continue;
        struct stat info
        {
        };
        // With AT_SYMLINK_NOFOLLOW a link is judged as a link and skipped, as are folders and
        // FIFOs.
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        // The handler gets the listing's own descriptor, which closedir closes, so the handler
        // must not close it.
        onEntry(fd, entry->d_name, info, incoming);
    }
    ::closedir(folder);
    return true;
}

} // namespace kestrova::spool
