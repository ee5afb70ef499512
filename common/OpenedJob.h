#pragma once

#include "JobFiles.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestrova::spool {

// A job file opened once: the descriptor of its folder, its name in that folder and the file
// itself, locked (flock) for as long as this object lives. Everything done to the job later
// (reading, renaming, removing) goes through these descriptors, never through the path again:
// whoever can change the folders on the way cannot redirect it elsewhere.
//
// The path is walked from "/" (or from the spool folder, when it begins with it) one folder at
// a time, none of them followed when it is a symbolic link. A path that cannot be walked so (a
// link on the way, a relative path, "." or "..") is opened as a plain path instead: such a file
// is read, but it is never below the spool folder, so it is never renamed or removed.
class OpenedJob
{
public:
    enum class State
    {
        Opened,
        Busy,       // another process holds the job's lock
        Missing,    // nothing to open (also an empty path or one holding a NUL byte)
        NotRegular, // a folder, a device, a pipe...
        Unreadable, // there, but the system refused to open it (permissions, ...)
    };

    OpenedJob() = default;
    OpenedJob(const OpenedJob &) = delete;
    OpenedJob &operator=(const OpenedJob &) = delete;
    OpenedJob(OpenedJob &&other) noexcept;
    OpenedJob &operator=(OpenedJob &&other) noexcept;
    ~OpenedJob();

    // Opens and locks the job without waiting. spoolDir may be empty.
    static OpenedJob Open(std::string_view path, std::string_view spoolDir);
    // The same, trying again for up to waitMs while another process holds the lock: the
    // service looks at a job's lock for an instant before it starts a client.
    static OpenedJob OpenWaiting(std::string_view path, std::string_view spoolDir, int waitMs);

    State GetState() const { return m_state; }
    bool IsOpen() const { return m_state == State::Opened; }
    // Why it is not open, in a few English words; empty when open.
    const std::string &Error() const { return m_error; }
    // The job file's descriptor (read-only, holding the lock); -1 when not open.
    int FileDescriptor() const { return m_file.get(); }
    // The file's current name in its folder; empty when it was opened as a plain path.
    const std::string &Name() const { return m_name; }

    // Whether the job was reached, without any link, through the spool folder spoolDir
    // (resolved now, as the administrator set it).
    bool IsBelow(std::string_view spoolDir) const;
    // Whether the name in the folder still names the opened file (same device and inode).
    bool StillNamed() const;
    // Renames the job to `prefix + name` in its folder, never replacing anything there, and
    // syncs the folder so that the new name survives a power cut. False with the reason when
    // the name no longer names the opened file or the rename fails; nothing changed then.
    bool Rename(std::string_view prefix, std::string &error);
    // Removes the job's name from its folder, if it still names the opened file.
    bool Remove(std::string &error);

private:
    // StillNamed, with the reason when not.
    bool NamedNow(std::string &error) const;

    Descriptor m_folder;
    Descriptor m_file; // holds the lock
    std::string m_name;
    State m_state = State::Missing;
    std::string m_error;
    struct stat m_info
    {
    };
    // Device and inode of each folder walked to the job, from the top down.
    std::vector<std::pair<dev_t, ino_t>> m_folders;
};

} // namespace kestrova::spool
