/*
 * Delivers a released job in one of two ways: it copies the data file into the out folder, or it
 * hands the file to a CUPS queue through the lp command. The way is fixed by whether a queue name
 * was given. prepare must run before print when copies go to the folder, since only prepare
 * creates that folder. Both paths report failure as a refused Outcome with a readable reason and
 * fill detail only on success. lp's output, passed through logText, becomes part of either
 * message.
 */
#include "Printer.h"

#include "TextRules.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed unchanged to lp, so the child runs with this process's environment.
extern char **environ;

namespace ferulo {

namespace {
// lp only hands the file to the scheduler; a minute is plenty, and well under the client's 180 s.
constexpr auto lpTimeout = std::chrono::seconds(60);
} // namespace

Printer::Printer(std::filesystem::path outDir, std::string queue)
    : m_outDir(std::move(outDir)), m_queue(std::move(queue))
{}

bool Printer::prepare(std::string &error)
{
    // With a queue nothing is written locally, so no folder is needed.
    if (!m_queue.empty())
        return true;
    std::error_code ec;
    // create_directories also succeeds when the folder already exists, so starting again on the
    // same store does not fail.
    std::filesystem::create_directories(m_outDir, ec);
    if (ec) {
        error = "cannot create " + m_outDir.string() + ": " + ec.message();
        return false;
    }
    return true;
}

std::string Printer::describe() const
{
    if (!m_queue.empty())
        return "printing to CUPS queue " + m_queue;
    return "printing to " + m_outDir.string();
}

// Example: job 7 with name "C:\docs\a b.pdf" gives "7-a_b.pdf". The id prefix keeps apart two jobs
// that have the same file name.
std::string Printer::copyName(const JobSnapshot &job)
{
    return std::to_string(job.id) + "-" + safeFileName(job.name);
}

Outcome Printer::print(const JobSnapshot &job, const std::filesystem::path &data,
                       std::string &detail)
{
    return m_queue.empty() ? copyToOut(job, data, detail) : sendToQueue(job, data, detail);
}

Outcome Printer::copyToOut(const JobSnapshot &job, const std::filesystem::path &data,
                           std::string &detail)
{
    const auto target = m_outDir / copyName(job);
    std::string partialName = ".";
    partialName += copyName(job);
    partialName += ".partial";
    // The copy goes to a hidden ".<name>.partial" file beside the target and is renamed only once
    // complete, so anything watching the folder never sees a half-written file. An existing file
    // with the target name is replaced.
    const auto partial = m_outDir / partialName;
    std::error_code ec;
    std::filesystem::copy_file(data, partial, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (!ec)
        std::filesystem::rename(partial, target, ec);
    // On either failure the partial file is removed so no hidden leftovers pile up. Its own
    // removal error is ignored because the copy error is the one reported.
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return Outcome::refused("cannot copy to " + target.string() + ": " + ec.message());
    }
    detail = "copied to " + target.string();
    return Outcome::success();
}

Outcome Printer::sendToQueue(const JobSnapshot &job, const std::filesystem::path &data,
                             std::string &detail)
{
    // No shell: the queue comes from our own command line, the title from the client, and
    // each is one argument. "--" ends the options before the file.
    const std::string title = safeFileName(job.name);
    std::vector<std::string> args = {"lp", "-d", m_queue, "-t", title, "--", data.string()};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The argument vector must end with a null pointer. The pointers stay valid only while args
    // lives.
    argv.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of lp itself. The dup2 copies onto descriptors 1 and 2 do
    // not carry the flag, so lp writes its output and its errors into the pipe.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return Outcome::refused(std::string("cannot start lp: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null so lp never waits for input from this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "lp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return Outcome::refused(std::string("cannot start lp: ") + std::strerror(spawned));
    }

    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + lpTimeout;
    bool timedOut = false;
    // Reads until lp closes the pipe or the deadline passes. Each poll waits only for the time
    // left, so the whole wait stays near lpTimeout.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll error other than EINTR ends the loop without counting as a timeout.
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Reading goes on past the 16384-byte mark so the pipe keeps draining and lp is not stuck
        // writing to a full pipe. Only the kept text stops growing, and it may pass the mark by up
        // to one buffer.
        if (output.size() < 16384)
            output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    // Killing first makes the wait below return. waitpid runs in every case, so lp never stays
    // behind as a zombie.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Trailing line breaks are cut so lp's message fits on one log line.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    if (timedOut)
        return Outcome::refused("lp did not finish in time");
    // Death by signal and a nonzero exit both count as failure, with lp's output given as the
    // reason.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Outcome::refused("lp failed: " + logText(output));
    detail = "sent to " + m_queue + ": " + logText(output);
    return Outcome::success();
}

} // namespace ferulo
