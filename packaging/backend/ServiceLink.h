#pragma once

#include "KestrovaWire.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

// The connection to the KestrovaService of the job's own user.
namespace kestrova::backend {

using kestrova::wire::ServicePort;

enum class DeliveryOutcome
{
    Delivered,    // the whole announcement went out, in one write, to a process of the user
    NotReachable, // no service of that user listens (or none we can tell is the user's)
    Failed,       // the user's service was reached, but the announcement did not go out whole
};

struct DeliveryResult
{
    DeliveryOutcome outcome = DeliveryOutcome::Failed;
    std::string via;    // where it went, when delivered
    std::string reason; // why not, otherwise (every place tried)
};

// Hands the announcement to a service that runs as `owner`, and to nobody else:
// 1. the user's local socket <runtimeBase>/<uid>/kestrova/intake, when the process listening on
//    it runs as that user (the socket's peer credentials);
// 2. otherwise 127.0.0.1:<port>, when every listener there belongs to that user, and the socket
//    that took our very connection does too (the kernel's socket table).
// It writes nothing anywhere else. The service answers nothing, so a complete write is all the
// backend can learn.
DeliveryResult DeliverToOwner(std::string_view announcement, uid_t owner,
                              const std::string &runtimeBase, std::uint16_t port = ServicePort);

// The local socket of a user: <runtimeBase>/<uid>/kestrova/intake.
std::string UserSocketPath(const std::string &runtimeBase, uid_t uid);

} // namespace kestrova::backend
