#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// How the print backend hands a job to KestrovaService. Other backends and the macOS side speak
// the same bytes, so these values never change on their own.
namespace kestrova::wire {

// The loopback listener every service keeps open.
inline constexpr std::string_view ServiceHost = "127.0.0.1";
inline constexpr std::uint16_t ServicePort = 8584;

// Between the fields of an announcement: "<job-id>-**-<user>-**-<path>".
inline constexpr std::string_view FieldSeparator = "-**-";

// The per-user intake: a local socket in the user's runtime folder
// ($XDG_RUNTIME_DIR/kestrova/intake), which only that user (and root) can reach.
inline constexpr std::string_view SocketFolder = "kestrova";
inline constexpr std::string_view SocketName = "intake";
// Where the login manager puts each user's runtime folder: <base>/<uid>.
inline constexpr std::string_view UserRuntimeBase = "/run/user";

// The longest announcement a service takes: a path of 64 KiB and room for the two fields before
// it. Anything longer is refused.
inline constexpr std::size_t MaxAnnouncement = 64 * 1024 + 4 * 1024;

} // namespace kestrova::wire
