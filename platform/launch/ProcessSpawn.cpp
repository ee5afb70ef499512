#include "ProcessSpawn.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qsizetype kMaxOutput = 64 * 1024;

// Exit codes as a shell reports a program it could not run.
int exitCodeForExecError(int error)
{
    return (error == ENOENT || error == ENOTDIR) ? 127 : 126;
}

QByteArray startError(const QByteArray &program, int error)
{
    return program + ": " + std::strerror(error);
}

// argv for execv, built before fork: the child may only make async-signal-safe calls.
class ArgvBuffer
{
public:
    explicit ArgvBuffer(const QList<QByteArray> &argv) : m_bytes(argv)
    {
        for (QByteArray &arg : m_bytes)
            m_pointers.push_back(arg.data());
        m_pointers.push_back(nullptr);
    }
    char *const *get() { return m_pointers.data(); }

private:
    QList<QByteArray> m_bytes;
    std::vector<char *> m_pointers;
};

// Reports an empty result when argv can be run as given, else why not.
std::optional<SpawnResult> checkArgv(const QList<QByteArray> &argv)
{
    if (argv.isEmpty() || argv.first().isEmpty())
        return SpawnResult{127, "no program to run", 0};
    for (const QByteArray &arg : argv) {
        if (arg.contains('\0'))
            return SpawnResult{126, argv.first() + ": an argument holds a NUL byte", 0};
    }
    return std::nullopt;
}

// In the child, before exec: default signal handling, nothing blocked, stdin from /dev/null.
void prepareChild()
{
    struct sigaction defaults
    {
    };
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
        ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null > 0) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
}

void writeAll(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= size_t(n);
    }
}

ssize_t readSome(int fd, void *data, size_t size)
{
    ssize_t n;
    do {
        n = ::read(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

int waitFor(pid_t pid, int options = 0)
{
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, options);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return -1; // still running (WNOHANG)
    if (done < 0)
        return -2;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

struct Pipe
{
    std::array<int, 2> fds{-1, -1};
    // pipe2() is missing on macOS; nothing else forks between these calls.
    bool open()
    {
        if (::pipe(fds.data()) != 0)
            return false;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        return true;
    }
    void closeRead() { closeEnd(0); }
    void closeWrite() { closeEnd(1); }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }

private:
    void closeEnd(int i)
    {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
};

// Messages from the children of StartDetached; each is one atomic pipe write.
enum : int
{
    kStarted = 1,
    kForkFailed = 2,
    kExecFailed = 3
};

} // namespace

SpawnResult RunAndWait(const QList<QByteArray> &argv)
{
    if (auto bad = checkArgv(argv))
        return *bad;
    ArgvBuffer args(argv);
    Pipe output;
    Pipe execError;
    if (!output.open() || !execError.open())
        return {126, startError(argv.first(), errno), 0};

    const pid_t pid = ::fork();
    if (pid < 0)
        return {126, startError(argv.first(), errno), 0};
    if (pid == 0) {
        prepareChild();
        ::dup2(output.fds[1], STDOUT_FILENO);
        ::dup2(output.fds[1], STDERR_FILENO);
        ::execv(args.get()[0], args.get());
        const int error = errno;
        writeAll(execError.fds[1], &error, sizeof error);
        ::_exit(127);
    }
    output.closeWrite();
    execError.closeWrite();

    // Read to the end of the output. A program may leave a descendant holding the pipe open,
    // so once the program itself has ended, stop waiting for that end.
    QByteArray collected;
    int exitCode = -1;
    char buffer[4096];
    for (;;) {
        pollfd pfd{output.fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            const ssize_t n = readSome(output.fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            if (collected.size() < kMaxOutput)
                collected.append(buffer, qMin<qsizetype>(n, kMaxOutput - collected.size()));
            continue;
        }
        if (ready == 0 && (exitCode = waitFor(pid, WNOHANG)) != -1)
            break;
    }
    if (exitCode == -1)
        exitCode = waitFor(pid);

    int error = 0;
    if (readSome(execError.fds[0], &error, sizeof error) == ssize_t(sizeof error))
        return {exitCodeForExecError(error), startError(argv.first(), error), 0};
    return {exitCode, collected, 0};
}

SpawnResult StartDetached(const QList<QByteArray> &argv)
{
    if (auto bad = checkArgv(argv))
        return *bad;
    ArgvBuffer args(argv);
    Pipe report;
    if (!report.open())
        return {126, startError(argv.first(), errno), 0};

    const pid_t middle = ::fork();
    if (middle < 0)
        return {126, startError(argv.first(), errno), 0};
    if (middle == 0) {
        // The middle process only forks the program and ends, so that the program is
        // handed to init (or the nearest subreaper) instead of staying our child.
        prepareChild();
        const pid_t program = ::fork();
        if (program != 0) {
            const int message[2] = {program > 0 ? kStarted : kForkFailed,
                                    program > 0 ? int(program) : errno};
            writeAll(report.fds[1], message, sizeof message);
            ::_exit(program > 0 ? 0 : 1);
        }
        ::setsid();
        ::execv(args.get()[0], args.get());
        const int message[2] = {kExecFailed, errno};
        writeAll(report.fds[1], message, sizeof message);
        ::_exit(127);
    }
    report.closeWrite();

    // The pipe ends once the middle process has ended and the program has exec'd (close on
    // exec) or failed to.
    SpawnResult result{126, "the launcher ended without a report", 0};
    int message[2];
    while (readSome(report.fds[0], message, sizeof message) == ssize_t(sizeof message)) {
        if (message[0] == kStarted) {
            result = {0, {}, message[1]};
        } else if (message[0] == kForkFailed) {
            result = {126, startError(argv.first(), message[1]), 0};
        } else if (message[0] == kExecFailed) {
            result = {exitCodeForExecError(message[1]), startError(argv.first(), message[1]), 0};
        }
    }
    waitFor(middle);
    return result;
}
