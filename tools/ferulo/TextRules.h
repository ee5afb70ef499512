#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferulo {

// A plain decimal number: one or more ASCII digits, no sign, no blanks, within 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view text);

// Base64 of the 16 raw bytes of the MD5 digest of `text` (24 characters): what the client
// sends as "file_to_secure" for its "file_size" text.
std::string sizeDigest(std::string_view text);

// `bytes` random bytes from the system's CSPRNG, as lower-case hex. Empty when the generator
// fails, which callers treat as an error.
std::string randomHex(std::size_t bytes);

// Compares two secrets without leaking through timing where they differ, nor their lengths.
bool secretsEqual(std::string_view a, std::string_view b);

// Text for HTML element content and attribute values.
std::string htmlEscape(std::string_view text);

// The last component of a client-given path, reduced to characters that are safe in a file
// name of our own ("job" when nothing is left).
std::string safeFileName(std::string_view clientPath);

// Outside text made fit for one log line: control characters and bytes above 126 become \xNN,
// and it is cut to `limit` bytes.
std::string logText(std::string_view text, std::size_t limit = 120);

} // namespace ferulo
