#pragma once

#include <cstddef>
#include <string>

// Reading a small file from outside (a settings file, a CA file) that may turn out to be
// anything: a FIFO or a device never blocks the open or the reads, a file larger than the
// caller's limit is not read whole, and only regular files are read. Plain C++ and POSIX, for
// the backend as well as the client.
namespace kestrova::files {

struct SmallFile
{
    enum class Outcome
    {
        Read,       // bytes holds the whole file
        Failed,     // the open, the status or a read failed: error holds errno
        NotRegular, // a folder, a FIFO, a device or a socket
        TooLarge,   // above the caller's limit (checked again while reading, as files grow)
    };
    Outcome outcome = Outcome::Failed;
    std::string bytes;
    int error = 0;
};

enum class FinalLink
{
    Follow,
    Refuse, // a symbolic link at the path fails to open (Failed, with ELOOP)
};

SmallFile ReadSmallFile(const char *path, std::size_t maxBytes, FinalLink link);

// Settings are a few short texts; a settings file larger than this is not read.
inline constexpr std::size_t MaxSettingsBytes = 1024 * 1024;

// A settings file as every reader of one takes it: the site file (read by each user's client,
// by kestrova-settings and by the root backend) and a user's own file.
struct SettingsText
{
    enum class State
    {
        Missing,    // nothing at the path
        Read,       // bytes holds the file
        Unreadable, // something is there that cannot be settings: error says why
    };
    State state = State::Missing;
    std::string bytes;
    std::string error;
};

// The one rule for reading a settings file. A symbolic link at the path is followed: the site
// file and its folder belong to root (administrators link it from where their configuration
// tools keep it), a user's file to that user, and what is read is bounded, never blocks and is
// only a regular file's text, so a link reaches nothing its owner could not name directly.
// Refused as unreadable: anything larger than MaxSettingsBytes, and a NUL byte anywhere (JSON
// text has none, and a parser would stop at it and accept what comes before, as the server
// reply reader refuses it too). The JSON itself is the caller's to parse.
SettingsText ReadSettingsFile(const char *path);

} // namespace kestrova::files
