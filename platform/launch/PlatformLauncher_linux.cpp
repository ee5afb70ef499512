#include "ClientLauncher.h"

#include "DetachedLauncher.h"

// Linux: the service starts the client program itself, detached.
std::unique_ptr<ClientLauncher> MakePlatformLauncher(const QByteArray &clientPath)
{
    return std::make_unique<DetachedLauncher>(clientPath);
}
