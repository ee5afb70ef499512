#pragma once

#include <QByteArray>
#include <QSet>
#include <cstdio>
#include <functional>

// kestrova-settings --check: whether the client, with the settings it would use now, reaches
// its print server. One line per step on out; exit code 0 when every step passed, else 1.
// It only reads: the settings are not changed and the server is sent no upload operation.
namespace ConnectionCheck {

// Starts the check and returns; finished gets the exit code exactly once: before Start returns
// when the check ends before connecting (settings, site CA file), else from the event loop. The
// connection and the request together end within timeoutMs.
void Start(std::FILE *out, std::function<void(int exitCode)> finished, int timeoutMs = 10000);

// Whether a reply is the print server's release page: a 2xx page with elements whose ids are
// "user", "password" and "formulario".
bool IsReleasePage(int status, const QByteArray &body);

// The id attributes of the elements of an HTML page, read as a browser reads the tags: not
// inside comments, declarations, end tags or the text of script, style and the like, and not
// from other attributes' values.
QSet<QByteArray> ElementIds(const QByteArray &html);

} // namespace ConnectionCheck
