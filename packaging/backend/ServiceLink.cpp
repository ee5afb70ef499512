#include "ServiceLink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrova::backend {

SendResult SendAnnouncement(std::string_view announcement, std::uint16_t port)
{
    SendResult result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        result.error = std::string("cannot create a socket: ") + std::strerror(errno);
        return result;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A service that accepted but stopped reading must not hold the job for ever.
    timeval timeout{};
    timeout.tv_sec = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        result.outcome = err == ECONNREFUSED ? SendOutcome::NotListening : SendOutcome::Failed;
        result.error = std::string("cannot connect to 127.0.0.1:") + std::to_string(port) + ": " +
                       std::strerror(err);
        return result;
    }

    // One write: the service takes whatever arrives together as one announcement.
    const ssize_t n = ::send(fd, announcement.data(), announcement.size(), 0);
    const int err = errno;
    ::close(fd);
    if (n < 0 || static_cast<std::size_t>(n) != announcement.size()) {
        result.error = n < 0 ? std::string("cannot send the announcement: ") + std::strerror(err)
                             : std::string("the announcement went out incomplete");
        return result;
    }
    result.outcome = SendOutcome::Sent;
    return result;
}

} // namespace kestrova::backend
