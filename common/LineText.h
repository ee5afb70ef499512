#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from outside (a job path, a title, an announcement, a server's or a page's words) made
// safe for one line of a log, a trace or a scheduler message, and for a file name. Plain C++:
// the print backend, which links no Qt, uses the same rules as the service and the client.
namespace kestrova::text {

// The bytes as one line: printable ASCII and well-formed UTF-8 stay as they are; a backslash is
// written "\\"; line feed, carriage return and tab "\n", "\r", "\t"; other control characters
// (C0, DEL, C1) and bytes that are not UTF-8 "\x1b" (one escape per byte); hidden characters
// (format characters, every default-ignorable code point such as the filler U+3164, the line
// and paragraph separators) "\u202e" (or "\U000e0001" above U+FFFF). So a line cannot be split,
// forged, reordered on screen or turned into terminal commands, and reads back unambiguously. Input
// longer than maxBytes is cut (on a character boundary) and ends with "… (<size> bytes)".
std::string OneLine(std::string_view bytes, std::size_t maxBytes = std::string_view::npos);

// The same between double quotes, with a double quote written "\"".
std::string Quoted(std::string_view bytes);

// The bytes as part of a file name: "/", control characters, hidden characters and bytes that
// are not UTF-8 each become "_"; everything else stays.
std::string FileNamePart(std::string_view bytes);

} // namespace kestrova::text
