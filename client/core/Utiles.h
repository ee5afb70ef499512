#pragma once

#include <functional>

class KS_Common;
class KS_Config;
class KS_Init;
class KS_Upload; // lives in the upload layer, above this library

// The client's four shared objects, created once by Initialize and kept until the
// process ends.
namespace Utiles {

extern KS_Upload *Upload;
extern KS_Common *Common;
extern KS_Config *Config;
extern KS_Init *Init;

// Creates Init, Config, Common (on Init and Config) in that order, then Upload through
// createUpload (this layer cannot construct it), which may read the other three; nothing is
// read yet. True when this call created them; calling it again does nothing.
bool Create(const std::function<KS_Upload *()> &createUpload = {});
// Create, then stores the result of Config->Load() in Init->PrintConfig when the objects are
// new. Calling it again does nothing.
void Initialize(const std::function<KS_Upload *()> &createUpload = {});

} // namespace Utiles
