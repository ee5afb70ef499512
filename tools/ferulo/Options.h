#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferulo {

// What a fault does to the answer of one endpoint.
enum class FaultKind
{
    Error,   // answer {"error": true} and change nothing
    Html,    // answer an HTML page
    Scalar,  // answer a bare JSON value
    NoField, // answer a JSON object without "error"
    Empty,   // answer an empty body
    Delay,   // wait before handling the request as usual
    Hang,    // never answer (until the peer goes away or the server stops)
    Drop,    // close the connection without an answer
};

struct Fault
{
    std::string endpoint; // "UploadInitiate", ..., or "index" for the release page
    FaultKind kind = FaultKind::Error;
    // For Delay: milliseconds. For the other kinds on "UploadPartial": the part number it
    // applies to (absent: every part).
    std::optional<std::uint64_t> arg;
};

struct Account
{
    std::string user;
    std::string password;
};

struct Options
{
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string store; // empty: a new temporary folder
    std::string out;   // empty: <store>/printed
    std::string printer;
    std::vector<Account> accounts; // empty after parsing means the default account
    bool autoRelease = false;
    std::vector<Fault> faults;
    // Both set: serve https with this certificate (chain) and private key, PEM files.
    std::string tlsCert;
    std::string tlsKey;
    bool help = false;
    bool version = false;
};

// The default account when none is given on the command line.
inline constexpr const char *defaultUser = "demo";
inline constexpr const char *defaultPassword = "demo";

// Parses the arguments after the program name. Returns false with a reason in `error` when
// they are unusable. Fills in the default account when none was given.
bool parseOptions(const std::vector<std::string> &args, Options &options, std::string &error);

// Parses one "ENDPOINT:KIND[:ARG]" fault description.
bool parseFault(const std::string &text, Fault &fault, std::string &error);

const char *faultKindName(FaultKind kind);

// The text of --help.
std::string usageText();

} // namespace ferulo
