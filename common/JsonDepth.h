#pragma once

#include <cstddef>

// JSON from outside (server replies, settings files, the backend's site settings) may nest its
// arrays and objects only this deep. Ours nest two levels at most; a reply nested thousands deep
// would exhaust the stack in code that walks the parsed value (copy, dump, compare).
inline constexpr int MaxJsonDepth = 64;

// Whether the arrays and objects of the JSON text nest no deeper than maxDepth: brackets are
// counted outside strings, without recursion and without parsing. For text that is not JSON the
// answer only bounds what a parser would build before it fails.
bool JsonNestingWithin(const char *begin, const char *end, int maxDepth = MaxJsonDepth);
