/*
 * Reads the kernel's TCP socket tables as text and answers who owns a socket. ParseTcpTable turns
 * each table line into a TcpEntry; LoopbackListenerOwners and ServiceEndOwner then search those
 * entries, the first for listeners a loopback connection could reach, the second for the accepted
 * end of one connection. ReadTcpTables joins the IPv4 and IPv6 tables on Linux and is empty
 * elsewhere. LocalPeerUid asks the kernel directly for the uid behind a connected local socket.
 */
#include "SocketOwner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrova::backend {

namespace {

constexpr int Listening = 0x0A;
constexpr int Established = 0x01;

// 127.0.0.1 and the any-address as the tables write them (IPv4 in host byte order of a
// little-endian machine, IPv6 as four such words).
constexpr std::string_view LoopbackV4 = "0100007F";
constexpr std::string_view AnyV4 = "00000000";
constexpr std::string_view LoopbackMapped = "0000000000000000FFFF00000100007F";
constexpr std::string_view AnyV6 = "00000000000000000000000000000000";

// Runs of spaces and tabs count as one break, and leading or trailing blanks give no empty word: "
// 0: 0100007F:1F90" gives "0:" and "0100007F:1F90".
std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// The whole text must be consumed and fit T: "1F90x" fails, and "10000" in base 16 (65536) fails
// for a uint16_t port.
template <typename T> bool Number(std::string_view text, int base, T &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Only 8 or 32 hex digits before the colon are taken. Letters are uppercased so that the
// comparisons with the constants match, and the port is hex: "1F90" gives 8080.
bool AddressAndPort(std::string_view field, std::string &address, std::uint16_t &port)
{
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || (colon != 8 && colon != 32)) {
        return false;
    }
    address.assign(field.substr(0, colon));
    std::transform(address.begin(), address.end(), address.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
    return Number(field.substr(colon + 1), 16, port);
}

bool ReachedFromLoopback(const std::string &address)
{
    return address == LoopbackV4 || address == AnyV4 || address == LoopbackMapped ||
           address == AnyV6;
}

// The ends of an established connection carry concrete addresses, so the any-address is left out.
bool IsLoopback(const std::string &address)
{
    return address == LoopbackV4 || address == LoopbackMapped;
}

// A file that cannot be opened gives an empty text, which parses to no entries. A read error ends
// the loop and keeps what was read so far.
std::string ReadWhole(const char *path)
{
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

} // namespace

std::vector<TcpEntry> ParseTcpTable(std::string_view table)
{
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
    std::vector<TcpEntry> entries;
    // A last line without a newline is still parsed. The header line is skipped because its first
    // word, "sl", does not end in ':'.
    while (!table.empty()) {
        const auto end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        const auto words = Words(line);
        if (words.size() < 8 || words[0].empty() || words[0].back() != ':') {
            continue;
        }
        TcpEntry entry;
        unsigned long uid = 0;
        if (!AddressAndPort(words[1], entry.localAddress, entry.localPort) ||
            !AddressAndPort(words[2], entry.remoteAddress, entry.remotePort) ||
            !Number(words[3], 16, entry.state) || !Number(words[7], 10, uid)) {
            continue;
        }
        entry.uid = static_cast<uid_t>(uid);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// One uid per matching listener, duplicates kept; empty when nothing listens there.
std::vector<uid_t> LoopbackListenerOwners(const std::vector<TcpEntry> &entries, std::uint16_t port)
{
    std::vector<uid_t> owners;
    for (const TcpEntry &entry : entries) {
        if (entry.state == Listening && entry.localPort == port &&
            ReachedFromLoopback(entry.localAddress)) {
            owners.push_back(entry.uid);
        }
    }
    return owners;
}

// The first entry that matches wins.
std::optional<uid_t> ServiceEndOwner(const std::vector<TcpEntry> &entries, std::uint16_t port,
                                     std::uint16_t clientPort)
{
    for (const TcpEntry &entry : entries) {
        if (entry.state == Established && entry.localPort == port &&
            entry.remotePort == clientPort && IsLoopback(entry.localAddress) &&
            IsLoopback(entry.remoteAddress)) {
            return entry.uid;
        }
    }
    return std::nullopt;
}

#if defined(__linux__)

std::vector<TcpEntry> ReadTcpTables()
{
    // IPv6 entries follow the IPv4 ones.
    std::vector<TcpEntry> entries = ParseTcpTable(ReadWhole("/proc/net/tcp"));
    std::vector<TcpEntry> v6 = ParseTcpTable(ReadWhole("/proc/net/tcp6"));
    entries.insert(entries.end(), v6.begin(), v6.end());
    return entries;
}

std::optional<uid_t> LocalPeerUid(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A short answer counts as unknown rather than a partly filled uid.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

#else

// Elsewhere the owner of a TCP listener is not known, so TCP is never judged to be the user's.
std::vector<TcpEntry> ReadTcpTables()
{
    (void)&ReadWhole;
    return {};
}

std::optional<uid_t> LocalPeerUid(int fd)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) {
        return std::nullopt;
    }
    return uid;
}

#endif

} // namespace kestrova::backend
