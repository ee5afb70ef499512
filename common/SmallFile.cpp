/*
 * Reads a file only when it is regular and no larger than the caller's limit, through one
 * descriptor whose flags keep the open from blocking or adopting a terminal. ReadSettingsFile maps
 * those outcomes onto the settings rules, refusing NUL bytes and telling a missing file from a
 * dangling link.
 */
#include "SmallFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrova::files {

namespace {

// Builds a result with no bytes, for each path that ends before a full read.
SmallFile Ended(SmallFile::Outcome outcome, int error = 0)
{
    SmallFile file;
    file.outcome = outcome;
    file.error = error;
    return file;
}

SmallFile ReadOpened(int fd, std::size_t maxBytes)
{
    // The type of the file opened, not of whatever the path names a moment later.
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0)
        return Ended(SmallFile::Outcome::Failed, errno);
    if (!S_ISREG(status.st_mode))
        return Ended(SmallFile::Outcome::NotRegular);
    // A negative size counts as too large; example: maxBytes 1048576 and a 2 MB file end here with
    // nothing read.
    if (status.st_size < 0 || std::size_t(status.st_size) > maxBytes)
        return Ended(SmallFile::Outcome::TooLarge);
    // Bounded even if the file grows after the size check.
    SmallFile file;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Ended(SmallFile::Outcome::Failed, errno);
        if (got == 0)
            break;
        file.bytes.append(buffer, std::size_t(got));
        // Checked after each 64 KiB chunk, so at most one chunk beyond maxBytes is held before
        // giving up.
        if (file.bytes.size() > maxBytes)
            return Ended(SmallFile::Outcome::TooLarge);
    }
    file.outcome = SmallFile::Outcome::Read;
    return file;
}

} // namespace

SmallFile ReadSmallFile(const char *path, std::size_t maxBytes, FinalLink link)
{
    // O_NONBLOCK keeps a FIFO with no writer from blocking the open, O_NOCTTY keeps a terminal
    // from becoming the controlling terminal; the type check then refuses both.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (link == FinalLink::Refuse)
        flags |= O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Ended(SmallFile::Outcome::Failed, errno);
    SmallFile file = ReadOpened(fd, maxBytes);
    ::close(fd);
    return file;
}

SettingsText ReadSettingsFile(const char *path)
{
    SettingsText text;
    SmallFile file = ReadSmallFile(path, MaxSettingsBytes, FinalLink::Follow);
    switch (file.outcome) {
    case SmallFile::Outcome::Read:
        if (file.bytes.find('\0') != std::string::npos) {
            text.state = SettingsText::State::Unreadable;
            text.error = "holds a NUL byte";
            return text;
        }
        text.state = SettingsText::State::Read;
        text.bytes = std::move(file.bytes);
        return text;
    case SmallFile::Outcome::Failed:
        // open gives ENOENT both when nothing is there and for a link whose target is missing;
        // lstat tells them apart, and only the first is Missing.
        if (file.error == ENOENT) {
            struct stat status
            {
            };
            if (::lstat(path, &status) != 0)
                return text; // Missing
            text.error = "a symbolic link to a file that does not exist";
            break;
        }
        text.error = std::strerror(file.error);
        break;
    case SmallFile::Outcome::NotRegular:
        text.error = "not a regular file";
        break;
    case SmallFile::Outcome::TooLarge:
        // Appended, not concatenated: GCC 12 at -O3 warns falsely on "text" + std::string.
        text.error = "larger than ";
        text.error += std::to_string(MaxSettingsBytes);
        text.error += " bytes";
        break;
    }
    text.state = SettingsText::State::Unreadable;
    return text;
}

} // namespace kestrova::files
