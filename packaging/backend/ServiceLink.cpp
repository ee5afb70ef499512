#include "ServiceLink.h"

#include "SocketOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrova::backend {

namespace {

// A service that accepted but stopped reading must not hold the job for ever.
constexpr int TimeoutSeconds = 30;
// How long the kernel may take to list the service's end of a fresh loopback connection.
constexpr int ServiceEndWaitMs = 2000;

// Closes a descriptor when it goes out of scope.
class Socket
{
public:
    explicit Socket(int fd) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A stream socket closed on exec (set apart: macOS has no SOCK_CLOEXEC).
int NewSocket(int family)
{
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

std::string ErrnoText(int err)
{
    return std::strerror(err);
}

void SetTimeouts(int fd)
{
    timeval timeout{};
    timeout.tv_sec = TimeoutSeconds;
    // On Linux the send time-out also bounds connect().
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// One write: the service takes whatever arrives together as one announcement.
bool SendWhole(int fd, std::string_view announcement, std::string &error)
{
    const ssize_t n = ::send(fd, announcement.data(), announcement.size(), 0);
    if (n < 0) {
        error = "cannot send the announcement: " + ErrnoText(errno);
        return false;
    }
    if (static_cast<std::size_t>(n) != announcement.size()) {
        error = "the announcement went out incomplete";
        return false;
    }
    return true;
}

void SleepMs(int ms)
{
    timespec pause{0, long(ms) * 1000 * 1000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

enum class Attempt
{
    Sent,
    NotThere, // nothing of the user's listens here: try the next way
    Failed,   // the user's service was reached but did not take the announcement
};

Attempt ViaLocalSocket(std::string_view announcement, uid_t owner, const std::string &path,
                       std::string &note)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        note = path + ": path too long";
        return Attempt::NotThere;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Only a socket the user made in a folder of the user's is worth a connection from root;
    // the peer credentials below decide.
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat info
    {
    };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner ||
        ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != owner) {
        note = path + ": no socket of this user";
        return Attempt::NotThere;
    }

    Socket socket(NewSocket(AF_UNIX));
    if (socket.get() < 0) {
        note = "cannot create a local socket: " + ErrnoText(errno);
        return Attempt::NotThere;
    }
    SetTimeouts(socket.get());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
        0) {
        note = path + ": " + ErrnoText(errno);
        return Attempt::NotThere;
    }
    const std::optional<uid_t> peer = LocalPeerUid(socket.get());
    if (!peer || *peer != owner) {
        note = path + ": " +
               (peer ? "the listening process runs as uid " + std::to_string(*peer)
                     : std::string("the listening process is unknown"));
        return Attempt::NotThere;
    }
    return SendWhole(socket.get(), announcement, note) ? Attempt::Sent : Attempt::Failed;
}

Attempt ViaLoopback(std::string_view announcement, uid_t owner, std::uint16_t port,
                    std::string &note)
{
    const std::string where = "127.0.0.1:" + std::to_string(port);
    // Nobody else's listener gets so much as a connection.
    const std::vector<uid_t> owners = LoopbackListenerOwners(ReadTcpTables(), port);
    if (owners.empty()) {
        note = where + ": no listener of this user";
        return Attempt::NotThere;
    }
    const auto stranger =
        std::find_if(owners.begin(), owners.end(), [owner](uid_t uid) { return uid != owner; });
    if (stranger != owners.end()) {
        note = where + ": held by uid " + std::to_string(*stranger);
        return Attempt::NotThere;
    }

    Socket socket(NewSocket(AF_INET));
    if (socket.get() < 0) {
        note = "cannot create a socket: " + ErrnoText(errno);
        return Attempt::NotThere;
    }
    SetTimeouts(socket.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) !=
        0) {
        note = where + ": " + ErrnoText(errno);
        return Attempt::NotThere;
    }

    // The listener may have changed hands since we looked: judge the socket that took this
    // very connection before anything is written to it.
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&mine), &size) != 0) {
        note = where + ": cannot read the connection's own port: " + ErrnoText(errno);
        return Attempt::NotThere;
    }
    std::optional<uid_t> serviceEnd;
    for (int waited = 0; !serviceEnd && waited <= ServiceEndWaitMs; waited += 20) {
        serviceEnd = ServiceEndOwner(ReadTcpTables(), port, ntohs(mine.sin_port));
        if (!serviceEnd) {
            SleepMs(20);
        }
    }
    if (!serviceEnd || *serviceEnd != owner) {
        note = where + ": " +
               (serviceEnd ? "taken by uid " + std::to_string(*serviceEnd)
                           : std::string("the accepting socket is unknown"));
        return Attempt::NotThere;
    }
    return SendWhole(socket.get(), announcement, note) ? Attempt::Sent : Attempt::Failed;
}

} // namespace

std::string UserSocketPath(const std::string &runtimeBase, uid_t uid)
{
    return runtimeBase + "/" + std::to_string(uid) + "/" + std::string(wire::SocketFolder) + "/" +
           std::string(wire::SocketName);
}

DeliveryResult DeliverToOwner(std::string_view announcement, uid_t owner,
                              const std::string &runtimeBase, std::uint16_t port)
{
    DeliveryResult result;
    const std::string path = UserSocketPath(runtimeBase, owner);
    std::string localNote;
    switch (ViaLocalSocket(announcement, owner, path, localNote)) {
    case Attempt::Sent:
        result.outcome = DeliveryOutcome::Delivered;
        result.via = path;
        return result;
    case Attempt::Failed:
        result.outcome = DeliveryOutcome::Failed;
        result.reason = localNote;
        return result;
    case Attempt::NotThere:
        break;
    }
    std::string tcpNote;
    switch (ViaLoopback(announcement, owner, port, tcpNote)) {
    case Attempt::Sent:
        result.outcome = DeliveryOutcome::Delivered;
        result.via = "127.0.0.1:" + std::to_string(port);
        return result;
    case Attempt::Failed:
        result.outcome = DeliveryOutcome::Failed;
        result.reason = tcpNote;
        return result;
    case Attempt::NotThere:
        break;
    }
    result.outcome = DeliveryOutcome::NotReachable;
    result.reason = localNote + "; " + tcpNote;
    return result;
}

} // namespace kestrova::backend
