#include "Announcement.h"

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

std::string BuildAnnouncement(std::string_view jobId, std::string_view user, std::string_view path)
{
    std::string out = SafeField(jobId);
    out += FieldSeparator;
    out += SafeField(user);
    out += FieldSeparator;
    out += path;
    return out;
}

std::string LogSafe(std::string_view text, std::size_t maxLength)
{
    std::string out;
    for (char c : text.substr(0, maxLength)) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u >= 0x7f ? '?' : c);
    }
    if (text.size() > maxLength) {
        out += "...";
    }
    return out;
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
