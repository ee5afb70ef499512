/*
 * Small text and crypto helpers: strict decimal parsing, an MD5-based digest, random hex tokens,
 * secret comparison, HTML escaping, reduction of client file names to safe ones, and printable log
 * text. The OpenSSL-based helpers return an empty string on failure rather than throwing, so
 * callers must treat empty as failure.
 */
#include "TextRules.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace ferulo {

// Accepts only 1 to 20 ASCII digits, with no sign or spaces. Leading zeros are allowed.
std::optional<std::uint64_t> parseDecimal(std::string_view text)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects overflow before it happens. With value 1844674407370955161, digit 5 gives
        // exactly UINT64_MAX and passes, while digit 6 is rejected.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Returns the base64 of the MD5 of text. The 16-byte digest gives 24 characters, padding included.
std::string sizeDigest(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    // Room for the base64 of the largest digest plus the terminating NUL that EVP_EncodeBlock
    // writes.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char *>(encoded), static_cast<std::size_t>(written));
}

std::string randomHex(std::size_t bytes)
{
    // Each byte gives two hex digits, so 16 bytes give 32 characters.
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (unsigned char b : buffer) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

bool secretsEqual(std::string_view a, std::string_view b)
{
    // Comparing fixed-size digests hides the lengths as well as the first differing byte.
    unsigned char da[SHA256_DIGEST_LENGTH];
    unsigned char db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char *>(b.data()), b.size(), db);
    // CRYPTO_memcmp takes the same time whichever bytes differ.
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// Escapes the five characters that matter in element text and in quoted attribute values.
std::string htmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

std::string safeFileName(std::string_view clientPath)
{
    // Keeps only the part after the last slash or backslash, so both Unix-style and Windows-style
    // client paths lose their folders.
    const auto slash = clientPath.find_last_of("/\\");
    if (slash != std::string_view::npos)
        clientPath.remove_prefix(slash + 1);
    std::string name;
    for (char c : clientPath) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        // Each non-plain byte becomes '_', so a multi-byte UTF-8 letter becomes several
        // underscores. The name stops at 100 characters.
        name.push_back(plain ? c : '_');
        if (name.size() == 100)
            break;
    }
    // No hidden files and no "." or "..".
    const auto firstVisible = name.find_first_not_of('.');
    // For example, "../.hidden" gives "hidden", while ".." becomes empty and then "job".
    name = firstVisible == std::string::npos ? std::string() : name.substr(firstVisible);
    return name.empty() ? std::string("job") : name;
}

std::string logText(std::string_view text, std::size_t limit)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Backslash is escaped too, so every \x in the output stands for an escaped byte.
        if (c < 32 || c > 126 || c == '\\') {
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        } else {
            out.push_back(ch);
        }
        // The limit is checked after each append, so the output may pass it by up to three
        // characters before "..." is added.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
    }
    return out;
}

} // namespace ferulo
