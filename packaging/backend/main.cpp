// CUPS backend "kestrova": puts each job into its user's queue, the user's own spool folder.
//
// Called by cupsd as every backend: with no arguments it prints its device line; with
// "job-id user title copies options [file]" it copies the job (the file, or standard input)
// into <spool>/<uid>/ under a name made from the title, owned by the printing user, and is done:
// the user's KestrovaService takes every job it finds there, now or whenever it next runs, so no
// process has to be reachable at this moment. Then it removes jobs that nobody took for
// "spool_days" days from the printing user's folder, once the job is in place. With "--expire" it
// does that for every user's folder (the package's daily timer runs it). It runs as root
// (installed with mode 0700) because it hands files to other users. It starts no other program.
#include "Announcement.h"
#include "Spool.h"

#include <cups/backend.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#ifndef KESTROVA_SPOOL_DIR
#error "KESTROVA_SPOOL_DIR must name the spool folder"
#endif
#ifndef KESTROVA_SITE_SETTINGS_FILE
#error "KESTROVA_SITE_SETTINGS_FILE must name the site settings file"
#endif

namespace {

using namespace kestrova::backend;

void OnTerminate(int)
{
    RequestStop();
}

void InstallSignalHandlers()
{
    // Cancelling a job sends SIGTERM: stop copying and leave no half-written file behind.
    struct sigaction action
    {
    };
    action.sa_handler = OnTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read must return
    sigaction(SIGTERM, &action, nullptr);
}

enum class UserLookup
{
    Found,
    Unknown, // no account of that name
    Failed,  // the account database could not be asked (e.g. a directory server is down)
};

// The printing user's account.
UserLookup LookUpUser(const char *name, uid_t &uid, gid_t &gid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    int rc = 0;
    while ((rc = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr) {
        uid = found->pw_uid;
        gid = found->pw_gid;
        return UserLookup::Found;
    }
    // "Not found" may come back as 0 or as one of these, depending on the NSS module.
    return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM
               ? UserLookup::Unknown
               : UserLookup::Failed;
}

// The name cupsd runs the backend by (its URI scheme).
std::string ProgramName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return LogSafe(slash != nullptr ? slash + 1 : path, 64);
}

std::string Usage(const char *path)
{
    const std::string name = ProgramName(path);
    std::string text = "Usage: " + name + "\n";
    text += "       " + name + " job-id user title copies options [file]\n";
    text += "       " + name + " --expire\n";
    text += "       " + name + " --help | --version\n\n";
    text += "The CUPS backend of the Kestrova print-release queue, run by cupsd.\n"
            "Without arguments it prints its device line. With the arguments of a job it\n"
            "copies the job (the file, or standard input) into the printing user's own\n"
            "folder of the spool folder \"" KESTROVA_SPOOL_DIR "\", where that user's\n"
            "KestrovaService finds it, now or when it next runs.\n"
            "Jobs nobody takes are removed after \"spool_days\" days (site settings\n"
            "\"" KESTROVA_SITE_SETTINGS_FILE "\", default 14): from the printing\n"
            "user's folder at each job, from every user's folder with --expire (which\n"
            "the package runs daily).\n";
    return text;
}

// Tells of jobs removed because they waited too long. Quiet unless something was removed.
void ReportExpired(const std::vector<ExpiredJob> &removed, const char *linePrefix)
{
    for (const ExpiredJob &job : removed) {
        const std::string line = "Removed the job " + LogSafe(job.name) + " of uid " +
                                 std::to_string(job.uid) + ": nobody took it for " +
                                 std::to_string(job.ageDays) + " days";
        std::fprintf(stderr, "%s%s\n", linePrefix, line.c_str());
        // Also where administrators look whatever the scheduler's log level is.
        ::syslog(LOG_NOTICE, "%s", line.c_str());
    }
}

// The site's "spool_days"; a value that is not one is said once, in the system log too.
int ExpiryDays(const char *linePrefix)
{
    const kestrova::settings::SpoolDays days = ReadExpiryDays(KESTROVA_SITE_SETTINGS_FILE);
    if (!days.problem.empty()) {
        const std::string line = "Site settings " KESTROVA_SITE_SETTINGS_FILE ": " + days.problem;
        std::fprintf(stderr, "%s%s\n", linePrefix, line.c_str());
        ::syslog(LOG_WARNING, "%s", line.c_str());
    }
    return days.days;
}

// The printing user's expired jobs, told to the scheduler too.
void ExpireUserFolder(uid_t uid)
{
    ReportExpired(
        ExpireUserJobs(KESTROVA_SPOOL_DIR, uid, ExpiryDays("WARNING: "), std::time(nullptr)),
        "NOTICE: ");
}

} // namespace

int main(int argc, char *argv[])
{
    // cupsd passes the device URI as argv[0]; the system log's tag is the backend's own name.
    ::openlog("kestrova", LOG_PID, LOG_LPR);
    // Not part of CUPS's calling convention, which never passes a single argument.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", ProgramName(argv[0]).c_str(), KESTROVA_VERSION);
        return CUPS_BACKEND_OK;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s", Usage(argv[0]).c_str());
        return CUPS_BACKEND_OK;
    }
    if (argc == 2 && std::strcmp(argv[1], "--expire") == 0) {
        ReportExpired(ExpireJobs(KESTROVA_SPOOL_DIR, ExpiryDays(""), std::time(nullptr)), "");
        return 0;
    }
    if (argc == 1) {
        std::printf("%s\n", DeviceLine(argv[0]).c_str());
        return CUPS_BACKEND_OK;
    }
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n",
                     LogSafe(argv[0]).c_str());
        return CUPS_BACKEND_FAILED;
    }
    InstallSignalHandlers();

    const std::string jobId = argv[1];
    const char *user = argv[2];

    // Only a local account can receive the job: nobody else's client could read it, and a
    // retry would not change that, so the job is cancelled rather than the queue stopped.
    uid_t uid = 0;
    gid_t gid = 0;
    switch (LookUpUser(user, uid, gid)) {
    case UserLookup::Found:
        break;
    case UserLookup::Unknown:
        std::fprintf(stderr, "ERROR: No local account \"%s\" to hand the job to\n",
                     LogSafe(user).c_str());
        return CUPS_BACKEND_CANCEL;
    case UserLookup::Failed:
        std::fprintf(stderr, "ERROR: Cannot look up the account \"%s\"; will retry\n",
                     LogSafe(user).c_str());
        return CUPS_BACKEND_RETRY;
    }

    int input = STDIN_FILENO;
    if (argc == 7) {
        input = ::open(argv[6], O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            std::fprintf(stderr, "ERROR: Cannot open the job file \"%s\": %s\n",
                         LogSafe(argv[6]).c_str(), std::strerror(errno));
            return CUPS_BACKEND_FAILED;
        }
    }

    // The type of what reaches the backend (after CUPS's filters, if any).
    const char *contentType = std::getenv("FINAL_CONTENT_TYPE");
    if (contentType == nullptr || *contentType == '\0') {
        contentType = std::getenv("CONTENT_TYPE");
    }
    const SpoolResult spooled = SpoolJob(KESTROVA_SPOOL_DIR, uid, gid, jobId, argv[3],
                                         contentType ? contentType : "", input);
    if (input != STDIN_FILENO) {
        ::close(input);
    }
    if (!spooled.ok && spooled.cancelled) {
        std::fprintf(stderr, "ERROR: Job cancelled while it was copied; nothing kept\n");
        return CUPS_BACKEND_FAILED;
    }
    if (!spooled.ok) {
        // Room for the next try: this user's expired jobs may be what fills the disk.
        ExpireUserFolder(uid);
        // Never "failed": under the default error policy that would stop the whole queue for
        // a full disk that the next try may find emptied. CUPS keeps the job and tries again.
        std::fprintf(stderr,
                     "ERROR: Cannot put the job into the spool folder%s: %s; CUPS will "
                     "try again\n",
                     spooled.noSpace ? " (it is full)" : "", LogSafe(spooled.error).c_str());
        return CUPS_BACKEND_RETRY;
    }
    // The file name is what the client's log lines carry: these lines link the CUPS job to
    // them. cupsd clears a job's state message when the job completes and logs backend lines at
    // its debug level, so the system log gets the line too.
    std::fprintf(stderr, "INFO: Job waits for user %s as %s\n", LogSafe(user).c_str(),
                 LogSafe(spooled.path, 1024).c_str());
    ::syslog(LOG_INFO, "CUPS job %s of user %s waits as %s", LogSafe(jobId, 32).c_str(),
             LogSafe(user).c_str(), LogSafe(spooled.path, 1024).c_str());
    std::fflush(stderr);
    // Off the job's path: the job is in place and its user's service may already have it. Only
    // this user's folder; the daily expiry (--expire) does every user's.
    ExpireUserFolder(uid);
    return CUPS_BACKEND_OK;
}
