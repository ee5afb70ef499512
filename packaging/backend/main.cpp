// CUPS backend "kestrova": spools each job for its user and announces it to KestrovaService.
//
// Called by cupsd as every backend: with no arguments it prints its device line; with
// "job-id user title copies options [file]" it copies the job (the file, or standard input)
// into the spool folder, hands the copy to the printing user and announces
// "<job-id>-**-<user>-**-<path>" on 127.0.0.1:8584. It runs as root (installed with mode 0700)
// because it hands files to other users. It starts no other program.
#include "Announcement.h"
#include "ServiceLink.h"
#include "Spool.h"

#include <cups/backend.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef KESTROVA_SPOOL_DIR
#error "KESTROVA_SPOOL_DIR must name the spool folder"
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
    // A service that drops the connection must not kill the backend in the middle.
    std::signal(SIGPIPE, SIG_IGN);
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

} // namespace

int main(int argc, char *argv[])
{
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

    const SpoolResult spooled = SpoolJob(KESTROVA_SPOOL_DIR, uid, gid, jobId, input);
    if (input != STDIN_FILENO) {
        ::close(input);
    }
    if (!spooled.ok) {
        std::fprintf(stderr, "ERROR: Cannot spool the job: %s\n", LogSafe(spooled.error).c_str());
        return CUPS_BACKEND_FAILED;
    }
    std::fprintf(stderr, "DEBUG: Job spooled as %s\n", LogSafe(spooled.path, 1024).c_str());

    const SendResult sent = SendAnnouncement(BuildAnnouncement(jobId, user, spooled.path));
    if (sent.outcome != SendOutcome::Sent) {
        // CUPS keeps its own copy and runs the backend again later; ours would be an orphan.
        RemoveSpooledJob(spooled.path);
        std::fprintf(stderr,
                     "ERROR: KestrovaService did not take the job (%s); it will be retried\n",
                     LogSafe(sent.error).c_str());
        return CUPS_BACKEND_RETRY;
    }
    // The file name is what the client's log lines carry: it matches this job to them.
    const std::string::size_type slash = spooled.path.rfind('/');
    const std::string fileName =
        slash == std::string::npos ? spooled.path : spooled.path.substr(slash + 1);
    std::fprintf(stderr, "INFO: Job handed to KestrovaService as %s\n", LogSafe(fileName).c_str());
    return CUPS_BACKEND_OK;
}
