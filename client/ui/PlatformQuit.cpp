#include "PlatformQuit.h"

#include <QCoreApplication>

#if defined(Q_OS_MACOS)
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace {

#if defined(Q_OS_MACOS)
// [NSApp terminate:NSApp]. AppKit runs the application's quit handling once more; the
// closing logic has already run by then and lets it through.
class MacQuit final : public PlatformQuit
{
public:
    void Terminate() override
    {
        using SendId = id (*)(id, SEL);
        using SendIdId = void (*)(id, SEL, id);
        const id app = reinterpret_cast<SendId>(objc_msgSend)(
            reinterpret_cast<id>(objc_getClass("NSApplication")),
            sel_registerName("sharedApplication"));
        reinterpret_cast<SendIdId>(objc_msgSend)(app, sel_registerName("terminate:"), app);
    }
};
using ThisPlatformQuit = MacQuit;
#else
// Every running event loop, nested ones included, returns; main() then returns.
class LoopQuit final : public PlatformQuit
{
public:
    void Terminate() override { QCoreApplication::exit(0); }
};
using ThisPlatformQuit = LoopQuit;
#endif

} // namespace

std::unique_ptr<PlatformQuit> PlatformQuit::Create()
{
    return std::make_unique<ThisPlatformQuit>();
}
