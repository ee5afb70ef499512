#pragma once

#include <QByteArray>

// A job file is handled by at most one client at a time: the client holds an exclusive lock on
// the file from start to end, and the service starts only jobs nobody holds. The lock is the
// kernel's (flock), so it goes away with the process however that ends (crash, SIGKILL), and a
// job whose client died is free again.
class JobFileLock
{
public:
    enum class State
    {
        Held,   // this object holds the lock
        Busy,   // another process holds it
        NoFile, // the path names nothing that can be opened
    };

    JobFileLock() = default;
    JobFileLock(const JobFileLock &) = delete;
    JobFileLock &operator=(const JobFileLock &) = delete;
    JobFileLock(JobFileLock &&other) noexcept;
    JobFileLock &operator=(JobFileLock &&other) noexcept;
    ~JobFileLock();

    // Takes the lock without waiting. The file is opened read-only, without following a final
    // symbolic link and without blocking on a pipe.
    static JobFileLock TryAcquire(const QByteArray &path);

    State GetState() const { return m_state; }
    bool IsHeld() const { return m_state == State::Held; }
    void Release();

private:
    int m_fd = -1;
    State m_state = State::NoFile;
};

// Whether some process holds the job's lock now (a client is handling it). A file that cannot be
// opened counts as not busy: the caller's own checks say what is wrong with it.
bool IsJobFileBusy(const QByteArray &path);
