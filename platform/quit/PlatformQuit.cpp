#include "PlatformQuit.h"

#include <QCoreApplication>

namespace {

// Every running event loop, nested ones included, returns; main() then returns.
class LoopQuit final : public PlatformQuit
{
public:
    void Terminate() override { QCoreApplication::exit(0); }
};

} // namespace

std::unique_ptr<PlatformQuit> PlatformQuit::Create()
{
    return std::make_unique<LoopQuit>();
}
