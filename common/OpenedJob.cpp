/*
 * Opens a job file once and keeps descriptors for its folder and for the file, so later checks,
 * renames and removals act on what was opened rather than on the path. Open walks an absolute path
 * folder by folder with links refused, records each folder's device and inode, then has
 * TryLockJobFileAt open and lock the final name. A path that cannot be walked that way is opened
 * as a plain path and keeps no folder. IsBelow and StillNamed read the recorded identities, and
 * Rename and Remove first require, through NamedNow, that the name still names the opened file.
 */
#include "OpenedJob.h"

#include "JobFiles.h"
#include "KestrovaWire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrova::spool {

namespace {

// Device and inode both matching is what makes two stat results the same file; other fields may
// differ.
bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Returns the descriptor, or -1 with errno set; without followLink a symbolic link at name fails
// to open, which is how the walk stops at links.
int OpenFolder(int dirFd, const char *name, bool followLink)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    return RetryInterrupted([&] { return ::openat(dirFd, name, flags); });
}

// Renames within one folder, failing when `to` exists. Where the kernel or the file system
// cannot rename without replacing, a second link and the removal of the first do the same.
int RenameNoReplace(int folder, const char *from, const char *to)
{
#if defined(RENAME_NOREPLACE)
    // EINVAL or ENOSYS means the kernel or file system lacks the flag, so the link fallback is
    // tried; any other error, such as EEXIST, is final.
    if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    // linkat fails with EEXIST when `to` exists, so the fallback keeps the no-replace rule too.
    if (::linkat(folder, from, folder, to, 0) != 0)
        return -1;
    if (::unlinkat(folder, from, 0) != 0) {
        // The second name is dropped so the file keeps only its first name, and errno is put back
        // so the caller reports the unlink's failure, not the cleanup's.
        const int error = errno;
        ::unlinkat(folder, to, 0);
        errno = error;
        return -1;
    }
    return 0;
}

} // namespace

// The moved-from object is left Missing, so its IsOpen is false.
OpenedJob::OpenedJob(OpenedJob &&other) noexcept
    : m_folder(std::move(other.m_folder)), m_file(std::move(other.m_file)),
      m_name(std::move(other.m_name)), m_state(std::exchange(other.m_state, State::Missing)),
      m_error(std::move(other.m_error)), m_info(other.m_info), m_folders(std::move(other.m_folders))
{}

OpenedJob &OpenedJob::operator=(OpenedJob &&other) noexcept
{
    if (this != &other) {
        m_folder = std::move(other.m_folder);
        m_file = std::move(other.m_file);
        m_name = std::move(other.m_name);
        m_state = std::exchange(other.m_state, State::Missing);
        m_error = std::move(other.m_error);
        m_info = other.m_info;
        m_folders = std::move(other.m_folders);
    }
    return *this;
}

OpenedJob::~OpenedJob() = default;

OpenedJob OpenedJob::Open(std::string_view path, std::string_view spoolDir)
{
    OpenedJob job;
    // Leaves the default state Missing with this error.
    if (path.empty() || path.find('\0') != std::string_view::npos) {
        job.m_error = "no usable job path";
        return job;
    }
    const std::string text(path);

    // The walk, one folder at a time, links not followed. It starts at the spool folder when
    // the path begins with it (that path is the administrator's, links and all), else at "/".
    Descriptor folder;
    bool walked = false;
    std::string name;
    std::vector<std::pair<dev_t, ino_t>> folders;
    std::string_view rest;
    // Example: spool "/var/spool/k" and path "/var/spool/k/u/job" match, since the path is longer
    // than the spool plus a slash and has a slash right after it; the spool is opened following
    // links and the walk goes on from "/u/job". A spool of "/" is never the start.
    const std::string_view spool = wire::SpoolFolderPath(spoolDir);
    if (text.front() == '/' && spool.size() > 1 && spool.front() == '/' &&
        path.size() > spool.size() + 1 && path.substr(0, spool.size()) == spool &&
        path[spool.size()] == '/') {
        folder.reset(OpenFolder(AT_FDCWD, std::string(spool).c_str(), /*followLink=*/true));
        rest = path.substr(spool.size());
    }
    // Reached when the path is outside the spool or the spool folder failed to open; a relative
    // path opens no folder and is never walked.
    if (folder.get() < 0 && text.front() == '/') {
        folder.reset(OpenFolder(AT_FDCWD, "/", /*followLink=*/true));
        rest = path;
    }
    if (folder.get() >= 0) {
        struct stat info
        {
        };
        // The starting folder is the first entry of folders, so IsBelow matches a walk that began
        // at the spool folder itself.
        walked = ::fstat(folder.get(), &info) == 0;
        folders.emplace_back(info.st_dev, info.st_ino);
        while (walked) {
            while (!rest.empty() && rest.front() == '/')
                rest.remove_prefix(1);
            // Trace of "/home/u/job": "home" and "u" are opened below the previous folder and
            // recorded, then "job" has no slash after it and becomes name, with walked still true.
            const std::size_t end = rest.find('/');
            const std::string component(rest.substr(0, end));
            if (component.empty() || component == "." || component == "..") {
                walked = false; // no name at the end, or a step that is no folder of its own
                break;
            }
            if (end == std::string_view::npos) {
                name = component;
                break;
            }
            rest.remove_prefix(end);
            // Nothing but the trailing slashes left: the last component was a folder.
            if (rest.find_first_not_of('/') == std::string_view::npos) {
                walked = false;
                break;
            }
            // Opened relative to the current folder without following links: a link, a missing
            // entry or a non-folder gives -1, ends the walk and sends the path to the plain open
            // below.
            Descriptor next(OpenFolder(folder.get(), component.c_str(), /*followLink=*/false));
            walked = next.get() >= 0 && ::fstat(next.get(), &info) == 0;
            folder = std::move(next);
            if (walked)
                folders.emplace_back(info.st_dev, info.st_ino);
        }
    }

    bool busy = false;
    if (walked) {
        job.m_file.reset(TryLockJobFileAt(folder.get(), name.c_str(), &busy));
        // The name itself is a link: opened as a plain path below, never below the spool.
        if (job.m_file.get() < 0 && !busy && errno == ELOOP)
            walked = false;
    }
    // Only a fully walked name keeps its folder, name and folder identities; otherwise the whole
    // path is opened following links and m_folder stays closed, so IsBelow, StillNamed, Rename and
    // Remove all refuse this job.
    if (walked) {
        job.m_folder = std::move(folder);
        job.m_name = name;
        job.m_folders = std::move(folders);
    } else {
        folder.reset();
        job.m_file.reset(TryLockJobFileAt(AT_FDCWD, text.c_str(), &busy, /*followLink=*/true));
    }

    if (job.m_file.get() < 0) {
        // Saved first because the later calls may change errno; ENOENT or ENOTDIR count as
        // Missing, any other refusal as Unreadable.
        const int error = errno;
        if (busy)
            job.m_state = State::Busy;
        else if (error == ENOENT || error == ENOTDIR)
            job.m_state = State::Missing;
        else
            job.m_state = State::Unreadable;
        job.m_error = busy ? "another process holds the job file's lock" : std::strerror(error);
        job.m_file.reset();
        job.m_folder.reset();
        return job;
    }
    // The type comes from the opened descriptor, so a name swapped after the open cannot change
    // it.
    if (::fstat(job.m_file.get(), &job.m_info) != 0 || !S_ISREG(job.m_info.st_mode)) {
        job.m_state = State::NotRegular;
        job.m_error = "not a regular file";
        job.m_file.reset();
        job.m_folder.reset();
        return job;
    }
    job.m_state = State::Opened;
    return job;
}

OpenedJob OpenedJob::OpenWaiting(std::string_view path, std::string_view spoolDir, int waitMs)
{
    constexpr int StepMs = 20;
    OpenedJob job = Open(path, spoolDir);
    // Example: waitMs 100 gives up to five 20 ms sleeps and six opens; waitMs 0, or a first result
    // other than Busy, gives one open.
    for (int waited = 0; job.GetState() == State::Busy && waited < waitMs; waited += StepMs) {
        ::usleep(StepMs * 1000);
        job = Open(path, spoolDir);
    }
    return job;
}

bool OpenedJob::IsBelow(std::string_view spoolDir) const
{
    if (!IsOpen() || m_folder.get() < 0)
        return false;
    // Resolved now with stat, following links, and compared by identity with each folder walked; a
    // match means the job was reached from the spool folder through folders that were no links.
    const std::string spool(wire::SpoolFolderPath(spoolDir));
    struct stat info
    {
    };
    if (spool.empty() || spool.find('\0') != std::string::npos ||
        ::stat(spool.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    for (const auto &[device, inode] : m_folders) {
        if (device == info.st_dev && inode == info.st_ino)
            return true;
    }
    return false;
}

bool OpenedJob::StillNamed() const
{
    if (!IsOpen() || m_folder.get() < 0)
        return false;
    struct stat info
    {
    };
    // AT_SYMLINK_NOFOLLOW makes a link put at the name count as another file; a removed or
    // replaced name also gives false.
    return ::fstatat(m_folder.get(), m_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           SameFile(info, m_info);
}

bool OpenedJob::NamedNow(std::string &error) const
{
    if (!IsOpen() || m_folder.get() < 0)
        error = "the job file was not opened in its folder";
    else if (!StillNamed())
        error = "its name no longer names the opened file";
    else
        return true;
    return false;
}

bool OpenedJob::Rename(std::string_view prefix, std::string &error)
{
    if (!NamedNow(error))
        return false;
    const std::string target = std::string(prefix) + m_name;
    // m_name is relative to m_folder, so the rename happens in the folder opened by Open, whatever
    // has become of the path since.
    if (RenameNoReplace(m_folder.get(), m_name.c_str(), target.c_str()) != 0) {
        error = std::string("cannot rename it: ") + std::strerror(errno);
        return false;
    }
    // Updated before the sync, so the object names the file correctly even when the sync then
    // fails.
    m_name = target;
    if (RetryInterrupted([&] { return ::fsync(m_folder.get()); }) != 0) {
        error = std::string("cannot sync its folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool OpenedJob::Remove(std::string &error)
{
    if (!NamedNow(error))
        return false;
    // Only the name goes; the file's descriptor stays open for as long as this object lives.
    if (::unlinkat(m_folder.get(), m_name.c_str(), 0) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace kestrova::spool
