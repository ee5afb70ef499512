#pragma once

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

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
    std::string path;       // the job file, when ok
    std::string error;      // why not, otherwise
    bool noSpace = false;   // the failure was a full disk or quota
    bool cancelled = false; // stopped by a cancel (SIGTERM)
};

// Copies everything readable from inputFd into a new job file for the user uid/gid, named after
// the job's title and content type (see SpoolFileName). The file appears under its name only
// when complete (written under a hidden name, then renamed). Interrupted copies and every
// failure leave no file behind.
SpoolResult SpoolJob(const std::string &spoolDir, uid_t uid, gid_t gid, const std::string &jobId,
                     const std::string &title, const std::string &contentType, int inputFd);

// True when nobody but root (or this process's user) could rename or replace a folder above
// the spool folder: each belongs to root and is writable by nobody else, or is sticky (like
// /Users/Shared); links on the way belong to root and lead to such folders. Else false and why.
bool SpoolParentsSafe(const std::string &spoolDir, std::string &error);

struct ExpiredJob
{
    uid_t uid = 0;
    std::string name;
    int ageDays = 0;
};

// Removes the jobs that have waited longer than `days` in any user's folder (and hidden
// leftovers of interrupted copies older than a day), except those a client holds.
std::vector<ExpiredJob> ExpireJobs(const std::string &spoolDir, int days, std::time_t now);

// The site's "spool_days" from the site settings file; the default when the file, the key or
// its value is unusable.
int ReadExpiryDays(const std::string &siteSettingsFile);
// The same from the file's text.
int ExpiryDaysFromSettings(const std::string &settingsText);

// Called from a signal handler (async-signal-safe): the copy stops, and the input being copied
// is closed so that a read waiting for more of the job returns.
void RequestStop();

} // namespace kestrova::backend
