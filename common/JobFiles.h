#pragma once

#include <cerrno>
#include <functional>
#include <sys/stat.h>

// The job files of the spool folder as the backend, the service and the client see them. Plain
// C++ and POSIX: the backend, which runs as root and links no Qt, uses the same code.
namespace kestrova::spool {

// The result of a system call, called again for as long as a signal interrupts it (EINTR).
template <typename Call> auto RetryInterrupted(Call call)
{
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// A descriptor that is closed when its owner goes.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    Descriptor(Descriptor &&other) noexcept : m_fd(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~Descriptor();
    int get() const { return m_fd; }
    // Closes the one held and holds fd instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Opens the job file `name` (relative to dirFd; AT_FDCWD for a path) read-only, without
// following a final symbolic link (unless followLink) and without blocking on a pipe, and takes
// its exclusive lock (flock) without waiting. Returns the descriptor that holds the lock, or -1:
// then *busy says whether another process holds the lock (false when the file could not be
// opened, errno telling why).
int TryLockJobFileAt(int dirFd, const char *name, bool *busy, bool followLink = false);

// One entry of a user's folder: the folder's descriptor (for the *at calls), the entry's name,
// its status, and whether the backend is still writing it (a hidden incoming name).
using JobEntryHandler =
    std::function<void(int folderFd, const char *name, const struct stat &info, bool incoming)>;

// Calls onEntry for each job file in a user's folder: the complete jobs (IsWaitingJobName) and
// the incoming ones. Regular files only, looked at without following links. folderFd is taken
// over and closed before returning, whatever happens; false when it could not be read.
bool ForEachJobEntry(int folderFd, const JobEntryHandler &onEntry);

} // namespace kestrova::spool
