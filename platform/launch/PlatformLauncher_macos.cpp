#include "ClientLauncher.h"

#include "OpenLauncher.h"

// The application launcher. A test build on another system names a stand-in that records its
// arguments; the product always uses the system's own.
#ifndef KESTROVA_OPEN_PROGRAM
#define KESTROVA_OPEN_PROGRAM "/usr/bin/open"
#endif

// macOS: the client is an application bundle, started through Launch Services with `open`.
std::unique_ptr<ClientLauncher> MakePlatformLauncher(const QByteArray &clientPath)
{
    return std::make_unique<OpenLauncher>(KESTROVA_OPEN_PROGRAM, clientPath);
}
