/*
 * Decides whether a job path may be taken as a spooled job, returning a verdict with a reason.
 * CheckSpooledJob refuses a link as the job's own name, then compares the resolved job path with
 * the resolved spool folder as a text prefix. CheckOwnJob instead opens the user's own spool
 * folder once, compares the job's parent with it by device and inode, and checks owner and write
 * permissions of that folder and of the job found in it.
 */
#include "SpoolCheck.h"

#include "JobFiles.h"
#include "KestrovaWire.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray errnoText(int error)
{
    return QByteArray(std::strerror(error));
}

// realpath() on raw bytes; empty with errno set when it fails.
QByteArray canonicalPath(const QByteArray &path)
{
    // realpath with a null buffer allocates its result, which the unique_ptr frees with std::free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.constData(), nullptr),
                                                         &std::free);
    if (!resolved)
        return {};
    return QByteArray(resolved.get());
}

// Group or other write permission; either makes a folder or file not the user's alone.
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

} // namespace

SpoolCheck CheckSpooledJob(const QByteArray &jobPath, const QByteArray &spoolDir)
{
    if (jobPath.isEmpty())
        return {SpoolVerdict::Missing, "the job path is empty"};
    if (jobPath.contains('\0'))
        return {SpoolVerdict::Missing, "the job path holds a NUL byte and names no file"};
    if (!jobPath.startsWith('/'))
        return {SpoolVerdict::NotAbsolute, "the job path is not absolute"};

    struct stat info
    {
    };
    // lstat, not stat, so a link as the job's own name is seen before realpath resolves it; this
    // mode is also the one the regular-file test uses.
    if (::lstat(jobPath.constData(), &info) != 0)
        return {SpoolVerdict::Missing, "cannot find the job file: " + errnoText(errno)};
    if (S_ISLNK(info.st_mode))
        return {SpoolVerdict::SymbolicLink, "the job path is a symbolic link"};

    if (spoolDir.isEmpty() || spoolDir.contains('\0'))
        return {SpoolVerdict::SpoolUnreadable, "no spool folder is set"};
    const QByteArray spool = canonicalPath(spoolDir);
    if (spool.isEmpty())
        return {SpoolVerdict::SpoolUnreadable,
                "cannot resolve the spool folder " + spoolDir + ": " + errnoText(errno)};
    const QByteArray job = canonicalPath(jobPath);
    if (job.isEmpty())
        return {SpoolVerdict::Missing, "cannot resolve the job path: " + errnoText(errno)};

    // The trailing slash keeps "/var/spool2/job" from passing for spool "/var/spool", and the
    // length test refuses a path that resolves to the spool folder itself.
    const QByteArray prefix = spool.endsWith('/') ? spool : spool + '/';
    if (!job.startsWith(prefix) || job.size() == prefix.size())
        return {SpoolVerdict::OutsideSpool, "the job file is outside the spool folder " + spool};
    if (!S_ISREG(info.st_mode))
        return {SpoolVerdict::NotRegularFile, "the job path is not a regular file"};
    return {SpoolVerdict::Spooled, {}};
}

SpoolCheck CheckOwnJob(const QByteArray &jobPath, const QByteArray &ownFolder, uid_t owner)
{
    const qsizetype slash = jobPath.lastIndexOf('/');
    // Example: "/a/b/job" gives parent "/a/b" and name "job"; "/job" gives parent "/"; a path with
    // no slash gives parent "/" and the whole path as name.
    const QByteArray parent = slash <= 0 ? QByteArray("/") : jobPath.first(slash);
    const QByteArray name = jobPath.mid(slash + 1);
    if (name.isEmpty() || name == "." || name == "..")
        return {SpoolVerdict::NotOwnJob, "the job path names no file"};
    if (!kestrova::wire::IsWaitingJobName(std::string_view(name.constData(), size_t(name.size()))))
        return {SpoolVerdict::NotOwnJob,
                "a hidden name is no job to start (a copy in progress or a job sent to print)"};

    // O_NOFOLLOW refuses a link in place of the folder; every later check of the folder and the
    // job uses this one descriptor.
    const kestrova::spool::Descriptor folder(
        ::open(ownFolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return {SpoolVerdict::NotOwnJob,
                "cannot open this user's spool folder " + ownFolder + ": " + errnoText(errno)};
    struct stat folderInfo
    {
    };
    if (::fstat(folder.get(), &folderInfo) != 0)
        return {SpoolVerdict::NotOwnJob,
                "cannot read this user's spool folder " + ownFolder + ": " + errnoText(errno)};
    if (folderInfo.st_uid != owner || (folderInfo.st_mode & kWritableByOthers) != 0)
        return {SpoolVerdict::NotOwnJob,
                "this user's spool folder " + ownFolder + " is not this user's alone"};

    // The same folder, however the path spells it; a deeper folder is not the user's queue.
    struct stat parentInfo
    {
    };
    // The parent is resolved by stat, following links, but must be the opened folder's inode on
    // its device, so a subfolder or any other folder is refused however the path spells it.
    if (::stat(parent.constData(), &parentInfo) != 0 || parentInfo.st_dev != folderInfo.st_dev ||
        parentInfo.st_ino != folderInfo.st_ino)
        return {SpoolVerdict::NotOwnJob,
                "the job file is not in this user's spool folder " + ownFolder};

    struct stat info
    {
    };
    // Looked up below the opened folder without following a link, so the checks apply to the entry
    // itself.
    if (::fstatat(folder.get(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {SpoolVerdict::Missing, "cannot find the job file: " + errnoText(errno)};
    if (!S_ISREG(info.st_mode))
        return {SpoolVerdict::NotRegularFile, "the job path is not a regular file"};
    if (info.st_uid != owner)
        return {SpoolVerdict::NotOwnJob, "the job file belongs to uid " +
                                             QByteArray::number(qulonglong(info.st_uid)) +
                                             ", not to this user"};
    if ((info.st_mode & kWritableByOthers) != 0)
        return {SpoolVerdict::NotOwnJob, "the job file is writable by others"};
    return {SpoolVerdict::Spooled, {}};
}
