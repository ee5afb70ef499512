#pragma once

#include <QString>
#include <QUrl>

// The scripts that log the user in on the release page. Values go into the page as
// JavaScript string literals, so any character in them arrives as typed and none of them
// can end the literal.
namespace LoginScript {

// A double-quoted JavaScript string literal holding text exactly (JSON string syntax, with
// everything outside printable ASCII escaped, and "<", ">", "&" escaped as well).
QString StringLiteral(const QString &text);

QString FillUser(const QString &user);
QString FillPassword(const QString &password);
QString Submit();

// Whether the credentials may go into the page at pageUrl: only a page served by the
// configured print server (same scheme, host and port as serverBaseUrl; no port means 80
// for http and 443 for https). A page reached over http never matches an https server.
bool IsServerPage(const QUrl &pageUrl, const QUrl &serverBaseUrl);

} // namespace LoginScript
