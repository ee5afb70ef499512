/*
 * A move-only owner of one job file's exclusive flock, built by TryAcquire; closing its descriptor
 * drops the lock.
 */
#include "JobFileLock.h"

#include "JobFiles.h"

#include <fcntl.h>
#include <unistd.h>
#include <utility>

JobFileLock::JobFileLock(JobFileLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_state(std::exchange(other.m_state, State::NoFile))
{}

JobFileLock &JobFileLock::operator=(JobFileLock &&other) noexcept
{
    if (this != &other) {
        // The lock held here is dropped before another is taken over, so it is not left open.
        Release();
        m_fd = std::exchange(other.m_fd, -1);
        m_state = std::exchange(other.m_state, State::NoFile);
    }
    return *this;
}

JobFileLock::~JobFileLock()
{
    Release();
}

JobFileLock JobFileLock::TryAcquire(const QByteArray &path)
{
    JobFileLock lock;
    // Without this check, constData would cut a path at an embedded NUL and lock some other file;
    // such a path gives NoFile.
    if (path.isEmpty() || path.contains('\0'))
        return lock;
    bool busy = false;
    const int fd = kestrova::spool::TryLockJobFileAt(AT_FDCWD, path.constData(), &busy);
    if (fd < 0) {
        // Busy only when the open worked and flock failed; a file that cannot be opened stays
        // NoFile.
        if (busy)
            lock.m_state = State::Busy;
        return lock;
    }
    lock.m_fd = fd;
    lock.m_state = State::Held;
    return lock;
}

void JobFileLock::Release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_state = State::NoFile;
}

bool IsJobFileBusy(const QByteArray &path)
{
    // When the file is free, this check takes the lock itself and drops it at the end of the
    // statement.
    return JobFileLock::TryAcquire(path).GetState() == JobFileLock::State::Busy;
}
