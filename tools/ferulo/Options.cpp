/*
 * Turns the command line into an Options value: arguments are matched in order, values come from
 * the following argument, and --listen, --fault and --password-file get their own parsers. Results
 * build up in a local copy that replaces the caller's Options only when every argument and the
 * final pairing checks pass. Accounts come from --user and --password given in pairs, with one
 * default account when none are given. usageText supplies the help text, whose endpoint and kind
 * lists match knownEndpoints and kindFromName.
 */
#include "Options.h"

#include "TextRules.h"

#include <fstream>

namespace ferulo {

namespace {

// Endpoints a --fault may name; "index" is the release page.
const std::vector<std::string> &knownEndpoints()
{
    static const std::vector<std::string> names = {
        "UploadInitiate", "UploadPartial", "UploadFinish", "UploadFails",
        "UploadPrint",    "UploadDelete",  "index"};
    return names;
}

// Names match exactly, so case matters.
std::optional<FaultKind> kindFromName(const std::string &name)
{
    static const std::pair<const char *, FaultKind> kinds[] = {
        {"error", FaultKind::Error},     {"html", FaultKind::Html},   {"scalar", FaultKind::Scalar},
        {"nofield", FaultKind::NoField}, {"empty", FaultKind::Empty}, {"delay", FaultKind::Delay},
        {"hang", FaultKind::Hang},       {"drop", FaultKind::Drop},
    };
    for (const auto &[text, kind] : kinds) {
        if (name == text)
            return kind;
    }
    return std::nullopt;
}

bool parseListen(const std::string &text, Options &options, std::string &error)
{
    // The last colon splits, so an IPv6 host in brackets keeps its own colons: "[::1]:8080" gives
    // host "::1" and port 8080.
    const auto colon = text.rfind(':');
    // colon == 0 catches ":8080", a port with no host.
    if (colon == std::string::npos || colon == 0) {
        error = "--listen wants HOST:PORT, got \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(0, colon);
    // Brackets are stripped only when both are there; "[]" leaves an empty host, which is refused
    // below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const auto port = parseDecimal(text.substr(colon + 1));
    // Port 0 is accepted; bind then picks a free port.
    if (host.empty() || !port || *port > 65535) {
        error = "--listen wants HOST:PORT with a port from 0 to 65535, got \"" + text + "\"";
        return false;
    }
    options.host = host;
    options.port = static_cast<int>(*port);
    return true;
}

bool readPasswordFile(const std::string &path, std::string &password, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the password file " + path;
        return false;
    }
    // Only the first line counts; a trailing CR from a CRLF file is dropped, while other spaces
    // stay part of the password.
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty()) {
        error = "the password file " + path + " holds no password on its first line";
        return false;
    }
    return true;
}

} // namespace

// Inverse of kindFromName; "?" for an out-of-range value.
const char *faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Error:
        return "error";
    case FaultKind::Html:
        return "html";
    case FaultKind::Scalar:
        return "scalar";
    case FaultKind::NoField:
        return "nofield";
    case FaultKind::Empty:
        return "empty";
    case FaultKind::Delay:
        return "delay";
    case FaultKind::Hang:
        return "hang";
    case FaultKind::Drop:
        return "drop";
    }
    return "?";
}

bool parseFault(const std::string &text, Fault &fault, std::string &error)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Splits at every colon; once no colon is left, substr with npos takes the rest.
    // "UploadPartial:error:2" gives three pieces, "index" only one.
    for (;;) {
        const auto colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    if (pieces.size() < 2 || pieces.size() > 3) {
        error = "--fault wants ENDPOINT:KIND[:ARG], got \"" + text + "\"";
        return false;
    }
    bool known = false;
    for (const auto &name : knownEndpoints())
        known = known || name == pieces[0];
    if (!known) {
        error = "--fault: unknown endpoint \"" + pieces[0] + "\"";
        return false;
    }
    const auto kind = kindFromName(pieces[1]);
    if (!kind) {
        error = "--fault: unknown kind \"" + pieces[1] +
                "\" (error, html, scalar, nofield, empty, delay, hang, drop)";
        return false;
    }
    Fault parsed;
    parsed.endpoint = pieces[0];
    parsed.kind = *kind;
    if (pieces.size() == 3) {
        parsed.arg = parseDecimal(pieces[2]);
        if (!parsed.arg) {
            error = "--fault: the argument of \"" + text + "\" is not a decimal number";
            return false;
        }
    }
    // Delay is the only kind that needs ARG, as milliseconds up to 3600000, on any endpoint; for
    // the other kinds ARG is optional and names a part number, so it is refused outside
    // UploadPartial.
    if (parsed.kind == FaultKind::Delay) {
        if (!parsed.arg || *parsed.arg > 3600000) {
            error = "--fault: delay wants milliseconds from 0 to 3600000, as in "
                    "UploadPartial:delay:500";
            return false;
        }
    } else if (parsed.arg && parsed.endpoint != "UploadPartial") {
        error = "--fault: a part number only applies to UploadPartial";
        return false;
    }
    fault = parsed;
    return true;
}

bool parseOptions(const std::vector<std::string> &args, Options &options, std::string &error)
{
    Options parsed;
    std::optional<std::string> pendingUser;
    std::optional<std::string> pendingPassword;
    // Pairs a user with a password whichever comes first, so "--password a --user b" and "--user b
    // --password a" give the same account.
    auto pairUp = [&] {
        if (pendingUser && pendingPassword) {
            parsed.accounts.push_back({*pendingUser, *pendingPassword});
            pendingUser.reset();
            pendingPassword.reset();
        }
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Consumes the next argument by advancing the loop index, so a value is never read as an
        // option.
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        // --help and --version only set flags; parsing goes on, and a later bad argument still
        // fails the whole parse.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
        } else if (arg == "--version" || arg == "-v") {
            parsed.version = true;
        } else if (arg == "--auto-release") {
            parsed.autoRelease = true;
        } else if (arg == "--listen") {
            // A repeated --listen overrides the earlier one.
            if (!value(v) || !parseListen(v, parsed, error))
                return false;
        } else if (arg == "--store") {
            if (!value(parsed.store))
                return false;
        } else if (arg == "--out") {
            if (!value(parsed.out))
                return false;
        } else if (arg == "--printer") {
            if (!value(parsed.printer))
                return false;
            // Catches "--printer --user x", where the option after --printer would otherwise
            // become the queue name.
            if (parsed.printer.empty() || parsed.printer.front() == '-') {
                error = "--printer wants a queue name";
                return false;
            }
        } else if (arg == "--user") {
            if (!value(v))
                return false;
            // A second --user before its password is refused rather than silently dropping the
            // first.
            if (v.empty() || pendingUser) {
                error = pendingUser ? "each --user needs its own --password"
                                    : "--user wants a non-empty name";
                return false;
            }
            pendingUser = v;
            pairUp();
        } else if (arg == "--password" || arg == "--password-file") {
            if (!value(v))
                return false;
            // Checked before any password file is read.
            if (pendingPassword) {
                error = "each --password needs its own --user";
                return false;
            }
            if (arg == "--password-file") {
                std::string password;
                if (!readPasswordFile(v, password, error))
                    return false;
                v = password;
            }
            if (v.empty()) {
                error = "--password wants a non-empty password";
                return false;
            }
            pendingPassword = v;
            pairUp();
        } else if (arg == "--tls-cert") {
            if (!value(parsed.tlsCert))
                return false;
        } else if (arg == "--tls-key") {
            if (!value(parsed.tlsKey))
                return false;
        } else if (arg == "--fault") {
            Fault fault;
            if (!value(v) || !parseFault(v, fault, error))
                return false;
            // Each --fault adds one entry; repeats are all kept.
            parsed.faults.push_back(fault);
        } else {
            error = "unknown argument \"" + arg + "\" (see --help)";
            return false;
        }
    }
    // A user or password left without a partner at the end fails the whole parse.
    if (pendingUser) {
        error = "--user " + *pendingUser + " needs a --password";
        return false;
    }
    if (pendingPassword) {
        error = "--password needs a --user";
        return false;
    }
    // Both empty or both set.
    if (parsed.tlsCert.empty() != parsed.tlsKey.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    // The default account is added only when no pair was given at all.
    if (parsed.accounts.empty())
        parsed.accounts.push_back({defaultUser, defaultPassword});
    // Only now does the caller's Options change.
    options = parsed;
    return true;
}

// The endpoint names and kinds listed here must match knownEndpoints and kindFromName, which
// parseFault checks against.
std::string usageText()
{
    return R"(Usage: ferulo-dev-server [options]

A local stand-in for the Ferulo print server, for trying Kestrova on one machine.

  --listen HOST:PORT      address to listen on (default 127.0.0.1:8080; port 0 picks a free one)
  --store DIR             where jobs are kept (default: a new temporary folder)
  --out DIR               where printed jobs are copied (default: <store>/printed)
  --printer QUEUE         print through CUPS (lp -d QUEUE) instead of copying to --out
  --user NAME             an account of the release page; give each one a password with
  --password PW           --password or --password-file (default account: demo / demo)
  --password-file FILE    read the password of the account from the first line of FILE
  --auto-release          release a job as soon as a user logs in on its page
  --tls-cert FILE         serve https with the certificate (chain) in this PEM file
  --tls-key FILE          ... and the private key in this PEM file (both or neither)
  --fault ENDPOINT:KIND[:ARG]
                          make ENDPOINT misbehave; may be repeated. ENDPOINT is UploadInitiate,
                          UploadPartial, UploadFinish, UploadFails, UploadPrint, UploadDelete or
                          index (the release page). KIND is
                            error    answer {"error": true} and change nothing
                            html     answer an HTML page
                            scalar   answer a bare JSON value
                            nofield  answer a JSON object without "error"
                            empty    answer an empty body
                            delay    wait ARG milliseconds, then answer as usual
                            hang     never answer (until the client gives up)
                            drop     close the connection without an answer
                          For UploadPartial, ARG of the other kinds is the one part number
                          that misbehaves (e.g. UploadPartial:error:2).
  --help                  this text
  --version               print the version
)";
}

} // namespace ferulo
