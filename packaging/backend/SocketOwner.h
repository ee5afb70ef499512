#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Who is behind a socket: the backend hands a job only to a process of the job's own user.
namespace kestrova::backend {

// One line of the kernel's TCP socket table (/proc/net/tcp or /proc/net/tcp6).
struct TcpEntry
{
    std::string localAddress; // as the table writes it: 8 hex digits (IPv4) or 32 (IPv6)
    std::uint16_t localPort = 0;
    std::string remoteAddress;
    std::uint16_t remotePort = 0;
    int state = 0; // 0x0A: listening, 0x01: established
    uid_t uid = 0; // the socket's owner
};

// The entries of a table in the format of /proc/net/tcp; lines that do not parse are skipped.
std::vector<TcpEntry> ParseTcpTable(std::string_view table);

// The owners of the sockets listening where a connection to 127.0.0.1:port may land (bound to
// 127.0.0.1 or to any address, IPv4 or IPv6).
std::vector<uid_t> LoopbackListenerOwners(const std::vector<TcpEntry> &entries, std::uint16_t port);

// The owner of the service's end of the connection from 127.0.0.1:clientPort to
// 127.0.0.1:port: the socket the listener accepted (or will accept) for that connection.
std::optional<uid_t> ServiceEndOwner(const std::vector<TcpEntry> &entries, std::uint16_t port,
                                     std::uint16_t clientPort);

// The kernel's TCP tables of this machine (IPv4 and IPv6), empty when they cannot be read.
std::vector<TcpEntry> ReadTcpTables();

// The user the process listening behind a connected local socket runs as.
std::optional<uid_t> LocalPeerUid(int fd);

} // namespace kestrova::backend
