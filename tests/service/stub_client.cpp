// kestrova_stub_client: stands in for the desktop client in tests and benchmarks. It records how
// it was started and ends at once.
//
// Contract (other tests read these files):
// - KESTROVA_STUB_DIR (inherited from whoever started the stub, e.g. through the service) names
//   an existing folder. Each run writes one record there: the file "<pid>.tmp" is written and
//   closed, then renamed to "<pid>.args", so a reader that sees an ".args" file sees it whole.
// - A record holds every argument after the program name, each followed by one NUL byte, byte
//   for byte as received (a run without arguments leaves an empty record).
// - Exit code 0 once the record is in place; 2 (and a line on stderr) when KESTROVA_STUB_DIR is
//   unset or the record cannot be written.
// - KESTROVA_STUB_FAIL=<n> makes the run fail on purpose instead: no record, the line
//   "kestrova_stub_client: failing on purpose" on stderr and exit code n (1 when n is not a
//   number from 1 to 255). This is how a launcher that fails is imitated where the stub plays
//   the launcher itself (macOS `open`); a client started detached is not waited for, so its exit
//   code never reaches the service.
// - KESTROVA_STUB_HOLD=1 makes it stand in for a client that stays: it takes the lock on its job
//   file (its one argument) as the real client does, before writing its record, and then waits
//   (up to 10 minutes) for a word from the test, a file in KESTROVA_STUB_DIR:
//   "<pid>.finish": remove the job file and end (a job done); "<pid>.die": end and leave the job
//   file (a client that died); "<pid>.print": rename the job file to ".print-sent-<name>" as the
//   client does before it asks to print, remove that word, and wait on. A job file it cannot
//   lock ends the run with exit code 3.
// - KESTROVA_STUB_HOLD=finish: the same lock, then the record, then it removes its job file and
//   ends at once (a client that is done at once, for benchmarks).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

int fail(const std::string &what)
{
    std::fprintf(stderr, "kestrova_stub_client: %s: %s\n", what.c_str(), std::strerror(errno));
    return 2;
}

bool exists(const std::string &path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

// Waits for the test's word (see above); the lock goes with the process.
int hold(std::string job, const std::string &base)
{
    for (int waited = 0; waited < 600 * 50; ++waited) {
        if (exists(base + ".finish")) {
            ::unlink(job.c_str());
            return 0;
        }
        if (exists(base + ".die"))
            return 0;
        if (exists(base + ".print")) {
            const std::string::size_type slash = job.rfind('/');
            const std::string sent =
                job.substr(0, slash + 1) + ".print-sent-" + job.substr(slash + 1);
            if (::rename(job.c_str(), sent.c_str()) == 0)
                job = sent;
            ::unlink((base + ".print").c_str());
        }
        ::usleep(20000);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *failCode = std::getenv("KESTROVA_STUB_FAIL")) {
        char *end = nullptr;
        const long code = std::strtol(failCode, &end, 10);
        std::fprintf(stderr, "kestrova_stub_client: failing on purpose\n");
        return (end != failCode && *end == '\0' && code >= 1 && code <= 255) ? int(code) : 1;
    }

    const char *dir = std::getenv("KESTROVA_STUB_DIR");
    if (!dir || !*dir) {
        std::fprintf(stderr, "kestrova_stub_client: KESTROVA_STUB_DIR is not set\n");
        return 2;
    }

    std::string record;
    for (int i = 1; i < argc; ++i) {
        record.append(argv[i]);
        record.push_back('\0');
    }

    const char *holdWord = std::getenv("KESTROVA_STUB_HOLD");
    const bool finishes = holdWord && std::strcmp(holdWord, "finish") == 0 && argc == 2;
    const bool holds = (finishes || (holdWord && std::strcmp(holdWord, "1") == 0)) && argc == 2;
    int lockFd = -1;
    if (holds) {
        lockFd = ::open(argv[1], O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "kestrova_stub_client: cannot lock %s\n", argv[1]);
            return 3;
        }
    }

    const std::string base = std::string(dir) + "/" + std::to_string(::getpid());
    const std::string temporary = base + ".tmp";
    const std::string final = base + ".args";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot create " + temporary);
    if (!writeAll(fd, record.data(), record.size())) {
        ::close(fd);
        return fail("cannot write " + temporary);
    }
    if (::close(fd) != 0)
        return fail("cannot close " + temporary);
    if (::rename(temporary.c_str(), final.c_str()) != 0)
        return fail("cannot rename " + temporary);
    if (finishes) {
        ::unlink(argv[1]);
        return 0;
    }
    return holds ? hold(argv[1], base) : 0;
}
