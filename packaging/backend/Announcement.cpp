#include "Announcement.h"

#include "LineText.h"

namespace kestrova::backend {

namespace {

bool IsAsciiAlnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeChar(char c)
{
    return IsAsciiAlnum(c) || c == '-' || c == '+' || c == '.';
}

} // namespace

std::string SafeField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (char c : field) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
    }
    // Shortening "-**-" to "-*-" can form a new separator with the characters around it
    // ("-**-**-"), so repeat until none is left; every pass makes the text shorter.
    for (auto pos = out.find(FieldSeparator); pos != std::string::npos;
         pos = out.find(FieldSeparator)) {
        out.replace(pos, FieldSeparator.size(), "-*-");
    }
    // A field that ends in "-**" would form a separator with the first '-' of the next one.
    if (out.ends_with("-**")) {
        out.pop_back();
    }
    return out;
}

std::string LogSafe(std::string_view text, std::size_t maxLength)
{
    return kestrova::text::OneLine(text, maxLength);
}

std::string DeviceLine(std::string_view programPath)
{
    std::string_view name = programPath;
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    bool usable = !name.empty() && name.size() <= 64 && IsAsciiAlnum(name.front());
    for (char c : name) {
        usable = usable && IsSchemeChar(c);
    }
    const std::string scheme = usable ? std::string(name) : std::string("kestrova");
    return "network " + scheme + "://localhost \"Kestrova\" \"Kestrova print release\"";
}

std::string JobNamePart(std::string_view jobId)
{
    std::string out;
    for (char c : jobId) {
        if (IsAsciiAlnum(c) && out.size() < 16) {
            out.push_back(c);
        }
    }
    return out.empty() ? std::string("x") : out;
}

} // namespace kestrova::backend

namespace kestrova::backend {

namespace {

char AsciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool EndsWithNoCase(std::string_view text, std::string_view end)
{
    if (end.size() > text.size()) {
        return false;
    }
    const std::string_view tail = text.substr(text.size() - end.size());
    for (std::size_t i = 0; i < end.size(); ++i) {
        if (AsciiLower(tail[i]) != AsciiLower(end[i])) {
            return false;
        }
    }
    return true;
}

// At most maxBytes bytes of text, never cutting a character in two.
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::string_view Trimmed(std::string_view text, bool leadingDots)
{
    while (!text.empty() && (text.front() == ' ' || (leadingDots && text.front() == '.'))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// The title's own extension: a dot (not the first character) and 1 to 8 letters or digits.
std::size_t OwnExtensionStart(std::string_view title)
{
    const auto dot = title.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || title.size() - dot - 1 < 1 ||
        title.size() - dot - 1 > 8) {
        return std::string_view::npos;
    }
    for (char c : title.substr(dot + 1)) {
        if (!IsAsciiAlnum(c)) {
            return std::string_view::npos;
        }
    }
    return dot;
}

} // namespace

std::string_view ExtensionForContentType(std::string_view contentType)
{
    // "application/pdf; charset=..." names the same type.
    contentType = contentType.substr(0, contentType.find(';'));
    static constexpr std::pair<std::string_view, std::string_view> Known[] = {
        {"application/pdf", ".pdf"},
        {"application/vnd.cups-pdf", ".pdf"},
        {"application/postscript", ".ps"},
        {"application/vnd.cups-postscript", ".ps"},
        {"text/plain", ".txt"},
        {"image/jpeg", ".jpg"},
        {"image/png", ".png"},
        {"image/tiff", ".tif"},
        {"image/pwg-raster", ".pwg"},
        {"image/urf", ".urf"},
    };
    for (const auto &[type, extension] : Known) {
        if (EndsWithNoCase(contentType, type) && contentType.size() == type.size()) {
            return extension;
        }
    }
    return {};
}

std::string SpoolFileName(std::string_view title, std::string_view jobId,
                          std::string_view contentType, std::string_view randomPart)
{
    const std::string clean = kestrova::text::FileNamePart(title);
    std::string_view stem = Trimmed(clean, true);
    std::string extension(ExtensionForContentType(contentType));
    if (!extension.empty()) {
        if (EndsWithNoCase(stem, extension)) {
            stem.remove_suffix(extension.size());
        }
    } else if (const auto dot = OwnExtensionStart(stem); dot != std::string_view::npos) {
        extension = std::string(stem.substr(dot));
        stem = stem.substr(0, dot);
    }

    // Appended rather than "-" + std::string(...): GCC 12 at -O3 warns falsely (-Wrestrict) on
    // the latter.
    std::string suffix = "-";
    suffix.append(randomPart).append(extension);
    const std::size_t room =
        MaxSpoolNameBytes > suffix.size() ? MaxSpoolNameBytes - suffix.size() : 0;
    // Cutting may leave "-**" at the end, which would meet the "-" of the suffix: SafeField
    // comes last and takes care of that and of any separator inside.
    std::string safeStem = SafeField(Trimmed(CutUtf8(stem, room), true));
    if (safeStem.empty()) {
        safeStem = "job" + JobNamePart(jobId);
    }
    return safeStem + suffix;
}

} // namespace kestrova::backend
