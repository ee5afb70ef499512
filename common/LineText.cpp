#include "LineText.h"

namespace kestrova::text {

namespace {

constexpr char Hex[] = "0123456789abcdef";

void AppendHex(std::string &out, unsigned value, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(Hex[(value >> shift) & 0x0f]);
}

// Whether a character is invisible or changes how the text around it is shown: Unicode's
// format characters (bidirectional controls such as U+202E, zero-width characters such as
// U+200B, U+FEFF), the other default-ignorable code points (fillers such as U+3164 and U+115F,
// variation selectors, tags; also those not yet assigned) and the line and paragraph
// separators U+2028 and U+2029.
bool IsHiddenCharacter(char32_t c)
{
    // Unicode 15's general category Cf, its property Default_Ignorable_Code_Point, and the two
    // separators of category Zl and Zp.
    return c == 0x00ad || c == 0x034f || (c >= 0x0600 && c <= 0x0605) || c == 0x061c ||
           c == 0x06dd || c == 0x070f || (c >= 0x0890 && c <= 0x0891) || c == 0x08e2 ||
           (c >= 0x115f && c <= 0x1160) || (c >= 0x17b4 && c <= 0x17b5) ||
           (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
           (c >= 0xfe00 && c <= 0xfe0f) || c == 0xfeff || c == 0xffa0 ||
           (c >= 0xfff0 && c <= 0xfffb) || c == 0x110bd || c == 0x110cd ||
           (c >= 0x13430 && c <= 0x1343f) || (c >= 0x1bca0 && c <= 0x1bca3) ||
           (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe0fff);
}

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF) and its code point; length 0 when the bytes there are
// not one.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, char32_t &code)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xbf)
            return 0;
        code = (code << 6) | (at(i + k) & 0x3f);
    }
    return length;
}

bool IsControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

std::string Escaped(std::string_view bytes, std::size_t maxBytes, bool quotes)
{
    std::string out;
    const std::size_t shown = bytes.size() < maxBytes ? bytes.size() : maxBytes;
    out.reserve(shown + 16);
    std::size_t i = 0;
    while (i < shown) {
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(bytes, i, code);
        if (length == 0) {
            out += "\\x";
            AppendHex(out, static_cast<unsigned char>(bytes[i]), 2);
            ++i;
            continue;
        }
        if (i + length > shown)
            break; // a character cut by the limit: left out whole
        if (code == '\\' || (quotes && code == '"')) {
            out.push_back('\\');
            out.push_back(static_cast<char>(code));
        } else if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (IsControl(code)) {
            for (std::size_t k = 0; k < length; ++k) {
                out += "\\x";
                AppendHex(out, static_cast<unsigned char>(bytes[i + k]), 2);
            }
        } else if (IsHiddenCharacter(code)) {
            out += code > 0xffff ? "\\U" : "\\u";
            AppendHex(out, code, code > 0xffff ? 8 : 4);
        } else {
            out.append(bytes.substr(i, length));
        }
        i += length;
    }
    if (bytes.size() > shown) {
        out += "\u2026 (";
        out += std::to_string(bytes.size());
        out += " bytes)";
    }
    return out;
}

} // namespace

std::string OneLine(std::string_view bytes, std::size_t maxBytes)
{
    return Escaped(bytes, maxBytes, false);
}

std::string Quoted(std::string_view bytes)
{
    std::string out(1, '"');
    out += Escaped(bytes, std::string_view::npos, true);
    out.push_back('"');
    return out;
}

std::string FileNamePart(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t code = 0;
        const std::size_t length = Utf8Sequence(bytes, i, code);
        if (length == 0 || code == '/' || IsControl(code) || IsHiddenCharacter(code))
            out.push_back('_');
        else
            out.append(bytes.substr(i, length));
        i += length == 0 ? 1 : length;
    }
    return out;
}

} // namespace kestrova::text
