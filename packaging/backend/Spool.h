#pragma once

#include <string>
#include <sys/types.h>

// Writing a job into the spool folder.
//
// Layout: <spool>/ is owned by root, mode 0711 (nobody but root lists or writes it);
// <spool>/<uid>/ belongs to the printing user, mode 0700; the job file inside it belongs to the
// user too, mode 0600. So the user's client can read and delete its own jobs, and no other
// user can read them, list them or put files where that client would take them.
namespace kestrova::backend {

struct SpoolResult
{
    bool ok = false;
    std::string path;  // the job file, when ok
    std::string error; // why not, otherwise
};

// Copies everything readable from inputFd into a new job file for the user uid/gid, named after
// the job's title and content type (see SpoolFileName). Interrupted copies and every failure
// leave no file behind.
SpoolResult SpoolJob(const std::string &spoolDir, uid_t uid, gid_t gid, const std::string &jobId,
                     const std::string &title, const std::string &contentType, int inputFd);

// Removes a job file written by SpoolJob (when the service did not take it).
bool RemoveSpooledJob(const std::string &path);

// Called from a signal handler (async-signal-safe): the copy stops, and the input being copied
// is closed so that a read waiting for more of the job returns.
void RequestStop();

} // namespace kestrova::backend
