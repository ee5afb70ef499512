#pragma once

#include "Result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <optional>

// kestrova-settings: writes the client's settings file without the Options window (for
// scripted set-ups), or with --site the site file whose values are every user's defaults.
// The password is read from standard input, never from the command line, where other users
// could see it.
namespace SettingsTool {

struct Options
{
    std::optional<QString> ip;
    std::optional<QString> puerto;
    std::optional<QString> user;
    std::optional<QString> caFile;
    QStringList unset;  // keys to remove from the file
    QStringList lock;   // with site: keys to add to the site file's "locked"
    QStringList unlock; // with site: keys to take out of it
    bool passwordFromStdin = false;
    bool show = false;
    bool showPath = false;
    bool site = false;
    bool check = false;
    bool help = false;
    bool version = false;
    // Nothing to do was asked: the usage is printed and the tool exits with kUsageExit.
    bool nothing = false;
};

constexpr int kUsageExit = 2;

// Parses the whole command line (the program name first), or says what is wrong with it.
Result<Options> Parse(const QStringList &arguments);

QString HelpText();
QString VersionText();

// The password line as read from standard input: without its line end.
QString PasswordFromInput(const QByteArray &input);

// Applies the options to the user's file, or to the site file with site; --path prints the
// file's path to out, --show the effective values and where each comes from; failures go to
// err. readInput gives standard input (only read for
// --password-stdin). finished gets the exit code exactly once: before Run returns, except for
// --check, whose answer comes from the event loop.
void Run(const Options &options, const std::function<QByteArray()> &readInput, std::FILE *out,
         std::FILE *err, const std::function<void(int exitCode)> &finished);

} // namespace SettingsTool
