#pragma once

#include <cstdio>

// kestrova-settings --check: whether the client, with the settings it would use now, reaches
// its print server. One line per step on out; exit code 0 when every step passed, else 1.
// It only reads: the settings are not changed and the server is sent no upload operation.
namespace ConnectionCheck {

// Each network step gives up after timeoutMs.
int Run(std::FILE *out, int timeoutMs = 10000);

} // namespace ConnectionCheck
