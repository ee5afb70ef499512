#include "Spool.h"

#include "Announcement.h"
#include "JobFiles.h"
#include "KestrovaWire.h"
#include "SmallFile.h"

#include <ctime>
#include <dirent.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::backend {

namespace {

volatile std::sig_atomic_t g_stopRequested = 0;
// The input being copied, so that a stop request can end a read that is waiting for more.
volatile std::sig_atomic_t g_inputFd = -1;

// The errno of the latest failure described, so that a full disk can be told from the rest.
int g_failedErrno = 0;

std::string ErrnoText(const std::string &what, int err)
{
    g_failedErrno = err;
    return what + ": " + std::strerror(err);
}

using FdGuard = spool::Descriptor;

constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool Check(int rc, const std::string &what, std::string &error)
{
    if (rc != 0) {
        error = ErrnoText(what, errno);
        return false;
    }
    return true;
}

std::string RandomSuffix()
{
    static constexpr char Alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(Alphabet) - 2);
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(Alphabet[pick(device)]);
    }
    return out;
}

// The folders of an absolute path down to its last one, each checked with lstat: who else
// could rename or replace one of them could put a folder of their own where the spool folder
// is. Links are followed by the caller (on the resolved path) once they are known to be ours.
bool PathFoldersSafe(const std::string &path, bool &sawLink, std::string &error)
{
    std::string prefix;
    std::size_t at = 0;
    do {
        const std::size_t next = path.find('/', at + 1);
        prefix = path.substr(0, next);
        at = next;
        if (prefix.empty() || prefix.back() == '/')
            continue;
        struct stat st
        {
        };
        if (::lstat(prefix.c_str(), &st) != 0) {
            error = ErrnoText("cannot inspect " + prefix, errno);
            return false;
        }
        const bool ours = st.st_uid == 0 || st.st_uid == ::geteuid();
        if (S_ISLNK(st.st_mode)) {
            sawLink = true;
        } else if (!S_ISDIR(st.st_mode)) {
            error = prefix + " is not a folder";
            return false;
        }
        // Others may add entries to a sticky folder (/tmp, /Users/Shared) but not move ours.
        const bool othersWrite =
            !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
        if (!ours || othersWrite) {
            error = "the spool folder's parent " + prefix +
                    " must belong to root and be writable by nobody else";
            return false;
        }
    } while (at != std::string::npos);
    return true;
}

} // namespace

bool SpoolParentsSafe(const std::string &spoolDir, std::string &error)
{
    if (spoolDir.empty() || spoolDir.front() != '/') {
        error = "the spool folder " + spoolDir + " is not an absolute path";
        return false;
    }
    std::string parent = spoolDir;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    parent.resize(parent.find_last_of('/'));
    if (parent.empty())
        return true; // directly under "/"
    bool sawLink = false;
    if (!PathFoldersSafe(parent, sawLink, error))
        return false;
    if (!sawLink)
        return true;
    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr) {
        error = ErrnoText("cannot resolve " + parent, errno);
        return false;
    }
    return PathFoldersSafe(resolved, sawLink, error);
}

namespace {

// The spool folder itself: created when missing and asked to (its parent must exist and be
// safe, see SpoolParentsSafe), never followed through a link, and refused when someone other
// than root could write into it.
int OpenSpoolRoot(const std::string &spoolDir, std::string &error, bool create = true)
{
    if (!SpoolParentsSafe(spoolDir, error))
        return -1;
    int fd = ::open(spoolDir.c_str(), FolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdir(spoolDir.c_str(), 0711) != 0 && errno != EEXIST) {
            error = ErrnoText("cannot create the spool folder " + spoolDir, errno);
            return -1;
        }
        fd = ::open(spoolDir.c_str(), FolderFlags);
    }
    if (fd < 0) {
        error = ErrnoText("cannot open the spool folder " + spoolDir, errno);
        return -1;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        error = ErrnoText("cannot inspect the spool folder " + spoolDir, errno);
        ::close(fd);
        return -1;
    }
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        error = "the spool folder " + spoolDir +
                " must belong to root and be writable by nobody else (mode 0711)";
        ::close(fd);
        return -1;
    }
    return fd;
}

// <spool>/<uid>: made on first use, and put back to the user's own 0700 folder if it is not.
int OpenUserFolder(int rootFd, uid_t uid, gid_t gid, std::string &name, std::string &error)
{
    name = wire::UserFolderName(uid);
    int fd = ::openat(rootFd, name.c_str(), FolderFlags);
    if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(rootFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            error = ErrnoText("cannot create the user's spool folder " + name, errno);
            return -1;
        }
        fd = ::openat(rootFd, name.c_str(), FolderFlags);
    }
    if (fd < 0) {
        error = ErrnoText("cannot open the user's spool folder " + name, errno);
        return -1;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        error = ErrnoText("cannot inspect the user's spool folder " + name, errno);
        ::close(fd);
        return -1;
    }
    if (st.st_uid != uid || st.st_gid != gid) {
        if (::fchown(fd, uid, gid) != 0) {
            error = ErrnoText("cannot hand the spool folder " + name + " to its user", errno);
            ::close(fd);
            return -1;
        }
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        error = ErrnoText("cannot restrict the spool folder " + name, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char *data, std::size_t size, std::string &error)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR && !g_stopRequested) {
                continue;
            }
            error = g_stopRequested ? std::string("job cancelled while spooling")
                                    : ErrnoText("cannot write the job file", errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CopyAll(int inputFd, int outputFd, std::string &error)
{
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        if (g_stopRequested) {
            error = "job cancelled while spooling";
            return false;
        }
        const ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = ErrnoText("cannot read the job", errno);
            return false;
        }
        if (!WriteAll(outputFd, buffer.data(), static_cast<std::size_t>(n), error)) {
            return false;
        }
    }
}

} // namespace

void RequestStop()
{
    g_stopRequested = 1;
    // A signal that lands just before read() would not interrupt it; a closed input ends it.
    if (g_inputFd >= 0) {
        ::close(g_inputFd);
    }
}

namespace {

SpoolResult SpoolInto(const std::string &spoolDirIn, uid_t uid, gid_t gid, const std::string &jobId,
                      const std::string &title, const std::string &contentType, int inputFd)
{
    SpoolResult result;
    const std::string spoolDir(wire::SpoolFolderPath(spoolDirIn));
    const std::string folderPath = wire::UserFolderPath(spoolDir, uid);

    FdGuard root(OpenSpoolRoot(spoolDir, result.error));
    if (root.get() < 0) {
        return result;
    }
    std::string userFolder;
    FdGuard folder(OpenUserFolder(root.get(), uid, gid, userFolder, result.error));
    if (folder.get() < 0) {
        return result;
    }

    // Written under a hidden name and renamed when complete: the user's service takes every
    // job it sees in the folder, so it must never see half of one. mkstemp-style, relative to
    // the folder we hold open: the user owns that folder and could swap names in it, so nothing
    // below goes through a path again.
    std::string incoming;
    FdGuard file;
    for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
        incoming = std::string(wire::IncomingPrefix) + RandomSuffix();
        file.reset(::openat(folder.get(), incoming.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno != EEXIST) {
            result.error = ErrnoText("cannot create a job file in " + folderPath, errno);
            return result;
        }
    }
    if (file.get() < 0) {
        result.error = "no free job file name in " + folderPath;
        return result;
    }

    g_inputFd = inputFd;
    const bool copied = CopyAll(inputFd, file.get(), result.error);
    g_inputFd = -1;
    const bool written =
        copied &&
        Check(::fchmod(file.get(), 0600), "cannot set the job file's mode", result.error) &&
        Check(::fchown(file.get(), uid, gid), "cannot hand the job file to its user",
              result.error) &&
        Check(::fsync(file.get()), "cannot flush the job file", result.error) &&
        Check(::close(file.release()), "cannot close the job file", result.error);
    if (!written) {
        ::unlinkat(folder.get(), incoming.c_str(), 0);
        return result;
    }

    // A hard link fails when the name exists, so a job never replaces another one.
    std::string name;
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
        name = SpoolFileName(title, jobId, contentType, RandomSuffix());
        linked = ::linkat(folder.get(), incoming.c_str(), folder.get(), name.c_str(), 0) == 0;
        if (!linked && errno != EEXIST) {
            result.error = ErrnoText("cannot name the job file in " + folderPath, errno);
            ::unlinkat(folder.get(), incoming.c_str(), 0);
            return result;
        }
    }
    ::unlinkat(folder.get(), incoming.c_str(), 0);
    if (!linked) {
        result.error = "no free job file name in " + folderPath;
        return result;
    }
    // The name itself must survive a power cut as well as the bytes.
    ::fsync(folder.get());
    result.ok = true;
    result.path = folderPath + "/" + name;
    return result;
}

} // namespace

SpoolResult SpoolJob(const std::string &spoolDir, uid_t uid, gid_t gid, const std::string &jobId,
                     const std::string &title, const std::string &contentType, int inputFd)
{
    g_failedErrno = 0;
    SpoolResult result = SpoolInto(spoolDir, uid, gid, jobId, title, contentType, inputFd);
    if (!result.ok) {
        result.cancelled = g_stopRequested != 0;
        result.noSpace = g_failedErrno == ENOSPC || g_failedErrno == EDQUOT;
    }
    return result;
}

namespace {

// The expired jobs of one user's folder (folderFd is taken over and closed).
void ExpireFolder(int folderFd, uid_t uid, int days, std::time_t now,
                  std::vector<ExpiredJob> &removed)
{
    // A half-written job of a backend that died is never renamed; a day is plenty for any copy.
    constexpr std::time_t IncomingLimit = 24 * 3600;
    const std::time_t jobLimit = std::time_t(days) * 24 * 3600;
    spool::ForEachJobEntry(
        folderFd, [&](int fd, const char *name, const struct stat &st, bool incoming) {
            if (now - st.st_mtime <= (incoming ? IncomingLimit : jobLimit)) {
                return;
            }
            // A client that took the job at the last minute keeps it.
            bool busy = false;
            const FdGuard lock(spool::TryLockJobFileAt(fd, name, &busy));
            if (lock.get() < 0) {
                return;
            }
            if (::unlinkat(fd, name, 0) == 0) {
                removed.push_back({uid, name, int((now - st.st_mtime) / (24 * 3600))});
            }
        });
}

} // namespace

std::vector<ExpiredJob> ExpireJobs(const std::string &spoolDir, int days, std::time_t now)
{
    std::vector<ExpiredJob> removed;
    // Only a spool folder the backend would spool into: root removes files here.
    std::string refused;
    const int rootFd = OpenSpoolRoot(std::string(wire::SpoolFolderPath(spoolDir)), refused, false);
    if (rootFd < 0) {
        return removed;
    }
    // The listing owns the spool folder's one descriptor.
    DIR *users = ::fdopendir(rootFd);
    if (users == nullptr) {
        ::close(rootFd);
        return removed;
    }
    while (const dirent *user = ::readdir(users)) {
        const std::string uidText = user->d_name;
        if (uidText.empty() || uidText.size() > 10 ||
            uidText.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        ExpireFolder(::openat(::dirfd(users), uidText.c_str(), FolderFlags),
                     static_cast<uid_t>(std::stoul(uidText)), days, now, removed);
    }
    ::closedir(users);
    return removed;
}

std::vector<ExpiredJob> ExpireUserJobs(const std::string &spoolDir, uid_t uid, int days,
                                       std::time_t now)
{
    std::vector<ExpiredJob> removed;
    std::string refused;
    const FdGuard root(OpenSpoolRoot(std::string(wire::SpoolFolderPath(spoolDir)), refused, false));
    if (root.get() >= 0) {
        ExpireFolder(::openat(root.get(), wire::UserFolderName(uid).c_str(), FolderFlags), uid,
                     days, now, removed);
    }
    return removed;
}

settings::SpoolDays ReadExpiryDays(const std::string &siteSettingsFile)
{
    // The clients' rule for the site file, so that both take the same file or neither does.
    const files::SettingsText file = files::ReadSettingsFile(siteSettingsFile.c_str());
    if (file.state == files::SettingsText::State::Read) {
        return settings::SpoolDaysFromSettings(file.bytes);
    }
    settings::SpoolDays none;
    none.days = wire::DefaultExpiryDays;
    return none;
}

} // namespace kestrova::backend
