#include "JobFileLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

JobFileLock::JobFileLock(JobFileLock &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_state(std::exchange(other.m_state, State::NoFile))
{}

JobFileLock &JobFileLock::operator=(JobFileLock &&other) noexcept
{
    if (this != &other) {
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
    if (path.isEmpty() || path.contains('\0'))
        return lock;
    int fd = -1;
    do {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return lock;
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        lock.m_state = State::Busy;
        return lock;
    }
    lock.m_fd = fd;
    lock.m_state = State::Held;
    return lock;
}

JobFileLock JobFileLock::Acquire(const QByteArray &path, int waitMs)
{
    constexpr int StepMs = 20;
    JobFileLock lock = TryAcquire(path);
    for (int waited = 0; lock.GetState() == State::Busy && waited < waitMs; waited += StepMs) {
        ::usleep(StepMs * 1000);
        lock = TryAcquire(path);
    }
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
    return JobFileLock::TryAcquire(path).GetState() == JobFileLock::State::Busy;
}
