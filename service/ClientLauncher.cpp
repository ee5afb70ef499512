/*
 * Builds the platform's client launcher: on macOS an OpenLauncher using /usr/bin/open, elsewhere a
 * DetachedLauncher; both get clientPath.
 */
#include "ClientLauncher.h"

#include "DetachedLauncher.h"
#include "OpenLauncher.h"

std::unique_ptr<ClientLauncher> MakePlatformLauncher(const QByteArray &clientPath)
{
#if defined(Q_OS_MACOS)
    return std::make_unique<OpenLauncher>("/usr/bin/open", clientPath);
#else
    return std::make_unique<DetachedLauncher>(clientPath);
#endif
}
