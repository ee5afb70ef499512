// CUPS backend "kestrova": spools each job for its user and announces it to KestrovaService.
//
// Called by cupsd as every backend: with no arguments it prints its device line; with
// "job-id user title copies options [file]" it copies the job (the file, or standard input)
// into the spool folder under a name made from the title, hands the copy to the printing user
// and announces "<job-id>-**-<user>-**-<path>" to that user's own KestrovaService (see
// ServiceLink.h), never to anybody else's. When the user's service is not running the job waits
// in CUPS (retry) and arrives once it runs. It runs as root (installed with mode 0700) because
// it hands files to other users. It starts no other program.
#include "Announcement.h"
#include "ServiceLink.h"
#include "Spool.h"

#include <cups/backend.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef KESTROVA_SPOOL_DIR
#error "KESTROVA_SPOOL_DIR must name the spool folder"
#endif
// Where the users' runtime folders are; tests build a backend with a folder of their own.
#ifndef KESTROVA_RUNTIME_BASE
#define KESTROVA_RUNTIME_BASE std::string(kestrova::wire::UserRuntimeBase)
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
    text += "       " + name + " --help | --version\n\n";
    text += "The CUPS backend of the Kestrova print-release queue, run by cupsd.\n"
            "Without arguments it prints its device line. With the arguments of a job it\n"
            "copies the job (the file, or standard input) into the spool folder\n"
            "\"" KESTROVA_SPOOL_DIR "\", hands it to the printing user and announces it\n"
            "to that user's own KestrovaService (its local socket, or 127.0.0.1:8584\n"
            "when the listener there runs as that user).\n";
    return text;
}

std::string SpooledFileName(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int main(int argc, char *argv[])
{
    // Not part of CUPS's calling convention, which never passes a single argument.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s %s\n", ProgramName(argv[0]).c_str(), KESTROVA_VERSION);
        return CUPS_BACKEND_OK;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("%s", Usage(argv[0]).c_str());
        return CUPS_BACKEND_OK;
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
    if (!spooled.ok) {
        std::fprintf(stderr, "ERROR: Cannot spool the job: %s\n", LogSafe(spooled.error).c_str());
        return CUPS_BACKEND_FAILED;
    }
    std::fprintf(stderr, "DEBUG: Job spooled as %s\n", LogSafe(spooled.path, 1024).c_str());

    const DeliveryResult delivery =
        DeliverToOwner(BuildAnnouncement(jobId, user, spooled.path), uid, KESTROVA_RUNTIME_BASE);
    switch (delivery.outcome) {
    case DeliveryOutcome::Delivered:
        std::fprintf(stderr, "DEBUG: Announced on %s\n", LogSafe(delivery.via, 1024).c_str());
        // The file name is what the client's log lines carry: it matches this job to them.
        std::fprintf(stderr, "INFO: Job handed to the Kestrova service of user %s as %s\n",
                     LogSafe(user).c_str(), LogSafe(SpooledFileName(spooled.path)).c_str());
        return CUPS_BACKEND_OK;
    case DeliveryOutcome::NotReachable:
        // CUPS keeps its own copy and runs the backend again later; ours would be an orphan.
        RemoveSpooledJob(spooled.path);
        std::fprintf(stderr, "DEBUG: No service of uid %u: %s\n", unsigned(uid),
                     LogSafe(delivery.reason, 1024).c_str());
        std::fprintf(stderr, "WARNING: Kestrova service of user %s is not running; the job waits\n",
                     LogSafe(user).c_str());
        return CUPS_BACKEND_RETRY;
    case DeliveryOutcome::Failed:
        break;
    }
    RemoveSpooledJob(spooled.path);
    std::fprintf(stderr,
                 "ERROR: The Kestrova service of user %s did not take the job (%s); it will be "
                 "retried\n",
                 LogSafe(user).c_str(), LogSafe(delivery.reason).c_str());
    return CUPS_BACKEND_RETRY;
}
