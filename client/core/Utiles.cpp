#include "Utiles.h"

#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"

namespace Utiles {

// Created once and kept for the life of the process, like the application itself.
KS_Upload *Upload = nullptr;
KS_Common *Common = nullptr;
KS_Config *Config = nullptr;
KS_Init *Init = nullptr;

bool Create(const std::function<KS_Upload *()> &createUpload)
{
    if (Init)
        return false;
    Init = new KS_Init;
    Config = new KS_Config;
    Common = new KS_Common(*Init, *Config);
    // Last: the protocol is made with the others.
    Upload = createUpload ? createUpload() : nullptr;
    return true;
}

void Initialize(const std::function<KS_Upload *()> &createUpload)
{
    if (Create(createUpload))
        Init->PrintConfig = Config->Load();
}

} // namespace Utiles
