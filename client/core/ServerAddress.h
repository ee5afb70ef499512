#pragma once

#include "Result.h"

#include <QString>
#include <QUrl>
#include <optional>

// The print server's address from the settings "ip" and "puerto". Every reader of a port (the
// settings tool, Options, the client) goes through PortFromText, and the base URL is built from
// its parts, so that no text typed as a port can name another host.
namespace ServerAddress {

// The port a settings text stands for: 0 for the empty text (the scheme's default), else 1 to
// 65535 written in plain decimal digits (no sign, blanks or leading zero: "80" is the only way
// to write 80, so that the address keys one credential entry). Nothing for any other text.
std::optional<int> PortFromText(const QString &text);

// Why text is not a port, for a message; empty when it is one.
QString PortProblem(const QString &text);

// The server's base URL (scheme, host, port and the path "/"), or why the settings give no
// usable address. "ip" is a host name or address, optionally after "http://" or
// "https://" (any letter case) and optionally followed by ":port"; user information before
// the host ("name@") and a path, query or fragment after it are dropped, since the client
// sends no credentials in the address and every endpoint is relative to the server's root.
// "puerto" is a port as PortFromText reads it; a port in both is refused.
Result<QUrl> FromSettings(const QString &ip, const QString &puerto);

} // namespace ServerAddress
