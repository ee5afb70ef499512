/*
 * Turns SIGTERM and SIGINT into a Qt signal with a socket pair. The handler writes the signal
 * number as one byte into one end. A QSocketNotifier on the other end reads it in the event loop
 * and emits stopRequested. The pair is process-wide, so a second instance returns early without a
 * notifier. The destructor restores the default handlers before it closes the sockets.
 */
#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pair[2] = {-1, -1};

extern "C" void onStopSignal(int sig)
{
    // write may change errno. Saving and restoring it leaves the interrupted code's errno as it
    // was.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pair[0], &byte, 1);
    errno = savedErrno;
}

} // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    // An open pair means another instance holds the handlers; this one stays inactive.
    if (g_pair[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pair) != 0)
        return;
    // Set apart from socketpair(): macOS has no SOCK_CLOEXEC. Not blocking, so a storm of
    // signals can never block the handler.
    for (int fd : g_pair) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_notifier = std::make_unique<QSocketNotifier>(g_pair[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignals::readSignal);

    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    struct sigaction defaults
    {
    };
    // The defaults go back before the sockets close, so a late signal cannot write to a closed
    // descriptor.
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGTERM, &defaults, nullptr);
    ::sigaction(SIGINT, &defaults, nullptr);
    m_notifier.reset();
    ::close(g_pair[0]);
    ::close(g_pair[1]);
    g_pair[0] = g_pair[1] = -1;
}

void StopSignals::readSignal()
{
    unsigned char byte = 0;
    if (::read(g_pair[1], &byte, 1) == 1)
        emit stopRequested(byte);
}
