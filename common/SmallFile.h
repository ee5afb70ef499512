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

} // namespace kestrova::files
