#pragma once

#include <memory>

// How the application object ends the process once the closing logic is done: the event loops
// are told to exit, and main() returns (on macOS too: AppKit's terminate request would only be
// handed back to Qt's quit handling).
class PlatformQuit
{
public:
    virtual ~PlatformQuit() = default;
    virtual void Terminate() = 0;

    // The implementation for the platform this client was built for.
    static std::unique_ptr<PlatformQuit> Create();
};
