#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The connection to KestrovaService on the loopback address.
namespace kestrova::backend {

inline constexpr std::uint16_t ServicePort = 8584;

enum class SendOutcome
{
    Sent,         // the whole announcement went out in one write
    NotListening, // nothing accepts connections on the port
    Failed,       // connected, but the announcement did not go out whole
};

struct SendResult
{
    SendOutcome outcome = SendOutcome::Failed;
    std::string error;
};

// Connects to 127.0.0.1:port, writes the announcement in one write and closes. The service
// answers nothing, so a complete write is all the backend can learn.
SendResult SendAnnouncement(std::string_view announcement, std::uint16_t port = ServicePort);

} // namespace kestrova::backend
