#include "SpoolCheck.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace {

QByteArray errnoText(int error)
{
    return QByteArray(std::strerror(error));
}

// realpath() on raw bytes; empty with errno set when it fails.
QByteArray canonicalPath(const QByteArray &path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.constData(), nullptr),
                                                         &std::free);
    if (!resolved)
        return {};
    return QByteArray(resolved.get());
}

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

    const QByteArray prefix = spool.endsWith('/') ? spool : spool + '/';
    if (!job.startsWith(prefix) || job.size() == prefix.size())
        return {SpoolVerdict::OutsideSpool, "the job file is outside the spool folder " + spool};
    if (!S_ISREG(info.st_mode))
        return {SpoolVerdict::NotRegularFile, "the job path is not a regular file"};
    return {SpoolVerdict::Spooled, {}};
}
