#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// kestrova-settings: writes the client's settings file without the Options window (for
// scripted set-ups). The password is read from standard input, never from the command line,
// where other users could see it.
namespace SettingsTool {

struct Options
{
    std::optional<QString> ip;
    std::optional<QString> puerto;
    std::optional<QString> user;
    bool passwordFromStdin = false;
    bool showPath = false;
    bool help = false;
};

// Parses the arguments after the program name. On failure returns nothing and sets *error.
std::optional<Options> Parse(const QStringList &arguments, QString *error);

QString Usage();

// The password line as read from standard input: without its line end.
QString PasswordFromInput(const QByteArray &input);

} // namespace SettingsTool
