/*
 * Runs the settings tool from the command line. It hands SettingsTool::Run a reader for standard
 * input and a callback that records the exit code and asks the event loop to end. If the callback
 * fired before Run returned, that code is returned directly; otherwise, as for --check, the event
 * loop runs until the callback ends it.
 */
#include "SettingsTool.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <optional>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova-settings"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));

    const Result<SettingsTool::Options> options =
        SettingsTool::Parse(QCoreApplication::arguments());
    if (!options) {
        std::fprintf(stderr, "kestrova-settings: %s\nSee kestrova-settings --help.\n",
                     qPrintable(options.error().text));
        // A command line that cannot be parsed exits with 1, not with kUsageExit.
        return 1;
    }
    const auto readInput = [] {
        QFile input;
        // Standard input that cannot be opened reads as empty.
        return input.open(stdin, QIODevice::ReadOnly) ? input.readAll() : QByteArray();
    };
    // Most runs end inside Run; --check ends from the event loop, which runs here at top level.
    std::optional<int> exitCode;
    SettingsTool::Run(*options, readInput, stdout, stderr, [&exitCode](int code) {
        exitCode = code;
        QCoreApplication::exit(code);
    });
    return exitCode ? *exitCode : QCoreApplication::exec();
}
