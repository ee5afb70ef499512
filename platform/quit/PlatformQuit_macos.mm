#include "PlatformQuit.h"

#import <AppKit/AppKit.h>

namespace {

// [NSApp terminate:NSApp]. AppKit runs the application's quit handling once more; the closing
// logic has already run by then and lets it through.
class AppKitQuit final : public PlatformQuit
{
public:
    void Terminate() override
    {
        NSApplication *application = [NSApplication sharedApplication];
        [application terminate:application];
    }
};

} // namespace

std::unique_ptr<PlatformQuit> PlatformQuit::Create()
{
    return std::make_unique<AppKitQuit>();
}
