// ferulo-dev-server: a local stand-in for the Ferulo print server.
#include "FeruloServer.h"
#include "JobStore.h"
#include "Options.h"
#include "Printer.h"
#include "Sessions.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

bool isLoopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string newTemporaryStore()
{
    const char *tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferulo-dev-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700; on
    // failure the empty result tells main to exit with status 1.
    if (!::mkdtemp(pattern.data()))
        return {};
    return pattern;
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering makes each stdout line appear at once, even when piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Ignoring SIGPIPE turns a write to a closed client socket into an error return instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    ferulo::Options options;
    std::string error;
    if (!ferulo::parseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::cerr << "ferulo-dev-server: " << error << "\n";
        // Status 2 marks bad options; later failures use 1.
        return 2;
    }
    if (options.help) {
        std::cout << ferulo::usageText();
        return 0;
    }
    if (options.version) {
        std::cout << "ferulo-dev-server " KESTROVA_VERSION "\n";
        return 0;
    }
    if (options.store.empty()) {
        options.store = newTemporaryStore();
        if (options.store.empty()) {
            std::cerr << "ferulo-dev-server: cannot create a temporary store folder\n";
            return 1;
        }
    }
    std::error_code ec;
    const auto store =
        std::filesystem::weakly_canonical(std::filesystem::absolute(options.store, ec), ec);
    const auto out =
        options.out.empty() ? store / "printed" : std::filesystem::absolute(options.out, ec);

    ferulo::JobStore jobs(store);
    ferulo::Printer printer(out, options.printer);
    // Short-circuit: prepare() runs only if open() succeeded, so error holds the first failure's
    // message.
    if (!jobs.open(error) || !printer.prepare(error)) {
        std::cerr << "ferulo-dev-server: " << error << "\n";
        return 1;
    }
    ferulo::Sessions sessions(options.accounts);
    ferulo::RequestLog log;

    // SIGINT and SIGTERM are taken by one thread of ours, which stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocking happens before the server and signal thread exist, so every later thread inherits
    // the mask and only sigwait receives these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    ferulo::FeruloServer server(options, jobs, printer, sessions, log);
    const int port = server.bind(error);
    if (port < 0) {
        std::cerr << "ferulo-dev-server: " << error << "\n";
        return 1;
    }
    const bool v6 = options.host.find(':') != std::string::npos;
    const std::string scheme = options.tlsCert.empty() ? "http" : "https";
    log.write("ferulo-dev-server listening on " + scheme + "://" +
              (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(port) + "/");
    log.write("ferulo-dev-server store " + store.string());
    log.write("ferulo-dev-server " + printer.describe());

    const auto &first = options.accounts.front();
    // The warning fires only when the sole account is the built-in default.
    if (options.accounts.size() == 1 && first.user == ferulo::defaultUser &&
        first.password == ferulo::defaultPassword)
        std::cerr << "ferulo-dev-server: warning: the release page accepts the default account "
                     "\"demo\"; set your own with --user and --password-file\n";
    if (!isLoopback(options.host))
        std::cerr << "ferulo-dev-server: warning: listening on " << options.host
                  << ", which is reachable from other machines"
                  << (options.tlsCert.empty() ? " over plain HTTP\n" : "\n");

    std::thread signalThread([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server.stop();
    });
    // Blocks until stop() is called or the listener fails.
    const bool ok = server.run();
    // run() can also end without a signal (listener failure): wake the signal thread ourselves.
    if (signalThread.joinable()) {
        // SIGTERM is blocked in that thread, so sigwait takes it and calls stop() rather than
        // terminating the process.
        pthread_kill(signalThread.native_handle(), SIGTERM);
        signalThread.join();
    }
    return ok ? 0 : 1;
}
