#include "ClientLauncher.h"

#include "DetachedLauncher.h"

// macOS: the service starts the program inside the client's bundle itself, as on Linux, not
// through `open -a`. Launch Services starts an application only when it is not running yet (a
// second job would reach nobody while the client shows the first one), and a client started by
// Launch Services is not ours, so its standard error would miss the service's log.
std::unique_ptr<ClientLauncher> MakePlatformLauncher(const QByteArray &clientPath)
{
    return std::make_unique<DetachedLauncher>(BundleProgram(clientPath));
}
