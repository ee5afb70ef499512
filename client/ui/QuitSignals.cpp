/*
 * Forwards SIGTERM, SIGHUP and SIGINT to the event loop through a socket pair. The handler writes
 * a byte on one end, and a notifier on the other end reads it and calls the callback. The
 * descriptors are static because a signal handler gets no instance.
 */
#include "QuitSignals.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

int QuitSignals::s_fds[2] = {-1, -1};

namespace {
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
}

QuitSignals::QuitSignals(std::function<void()> onQuit, QObject *parent)
    : QObject(parent), m_onQuit(std::move(onQuit))
{
    // On failure no handler is installed, and the signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_fds) != 0)
        return;
    m_notifier = new QSocketNotifier(s_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(s_fds[1], &byte, 1) == 1 && m_onQuit)
            m_onQuit();
    });

    struct sigaction action = {};
    action.sa_handler = &QuitSignals::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    // Restored before the sockets close, so no signal arriving afterwards reaches OnSignal.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    for (int &fd : s_fds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void QuitSignals::OnSignal(int)
{
    // Only async-signal-safe work here: one byte to the event loop.
    const char byte = 1;
    if (s_fds[0] >= 0) {
        [[maybe_unused]] const auto written = ::send(s_fds[0], &byte, 1, MSG_NOSIGNAL);
    }
}
