#include "ProcessSpawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

// Exit codes as a shell reports a program it could not run.
int exitCodeForExecError(int error)
{
    return (error == ENOENT || error == ENOTDIR) ? 127 : 126;
}

QByteArray startError(const QByteArray &program, int error)
{
    return program + ": " + std::strerror(error);
}

// argv for posix_spawn: NUL-terminated copies that live until the call returns.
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

// The spawn attributes and file actions, destroyed on every path.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        m_attrOk = ::posix_spawnattr_init(&m_attr) == 0;
        m_actionsOk = ::posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup()
    {
        if (m_attrOk)
            ::posix_spawnattr_destroy(&m_attr);
        if (m_actionsOk)
            ::posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // A session of its own, default signal handling, nothing blocked, stdin from /dev/null.
    int prepare()
    {
        if (!m_attrOk || !m_actionsOk)
            return ENOMEM;
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
        flags |= POSIX_SPAWN_SETSID;
#else
        // Without the session flag: a process group of its own, so that signals meant for
        // ours (a terminal's Ctrl-C, a group kill) do not reach it.
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int error = ::posix_spawnattr_setpgroup(&m_attr, 0))
            return error;
#endif
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
            sigaddset(&defaults, sig);
        sigset_t none;
        sigemptyset(&none);
        if (int error = ::posix_spawnattr_setflags(&m_attr, flags))
            return error;
        if (int error = ::posix_spawnattr_setsigdefault(&m_attr, &defaults))
            return error;
        if (int error = ::posix_spawnattr_setsigmask(&m_attr, &none))
            return error;
        return ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY,
                                                  0);
    }

    const posix_spawnattr_t *attr() const
    {
        return &m_attr;
    }
    const posix_spawn_file_actions_t *actions() const
    {
        return &m_actions;
    }

private:
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attrOk = false;
    bool m_actionsOk = false;
};

// The programs StartDetached started that have not been collected yet.
std::mutex g_childrenMutex;
std::vector<pid_t> g_children;

} // namespace

SpawnResult StartDetached(const QList<QByteArray> &argv)
{
    if (auto bad = checkArgv(argv))
        return *bad;
    ReapEndedChildren();
    ArgvBuffer args(argv);
    SpawnSetup setup;
    if (const int error = setup.prepare())
        return {126, startError(argv.first(), error), 0};

    // posix_spawn returns only once the program was exec'd or failed to be, with exec's error.
    pid_t pid = 0;
    const int error =
        ::posix_spawn(&pid, args.get()[0], setup.actions(), setup.attr(), args.get(), environ);
    if (error != 0)
        return {exitCodeForExecError(error), startError(argv.first(), error), 0};
    {
        const std::lock_guard lock(g_childrenMutex);
        g_children.push_back(pid);
    }
    return {0, {}, qint64(pid)};
}

int ReapEndedChildren()
{
    const std::lock_guard lock(g_childrenMutex);
    const auto ended = [](pid_t pid) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        // Collected now, or no longer ours to collect (ECHILD).
        return done == pid || done < 0;
    };
    g_children.erase(std::remove_if(g_children.begin(), g_children.end(), ended), g_children.end());
    return int(g_children.size());
}
