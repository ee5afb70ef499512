#pragma once

#include <memory>

// How the application object ends the process once the closing logic is done. macOS asks
// AppKit to terminate; elsewhere the event loops are told to exit.
class PlatformQuit
{
public:
    virtual ~PlatformQuit() = default;
    virtual void Terminate() = 0;

    // The implementation for the platform this client was built for.
    static std::unique_ptr<PlatformQuit> Create();
};
