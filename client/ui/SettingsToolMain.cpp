/*
 * Command-line program that loads the client's settings, overwrites only the values given as
 * options and saves them. Usage errors and --help exit before any settings are loaded. Each check
 * that fails before Save prints one prefixed message and exits with 1 without writing, so the file
 * stays as it was.
 */
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "SettingsTool.h"
#include "Utiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

namespace {
int Fail(const QString &message)
{
    std::fprintf(stderr, "kestrova-settings: %s\n", qPrintable(message));
    return 1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const std::optional<SettingsTool::Options> options =
        SettingsTool::Parse(app.arguments().mid(1), &error);
    // Usage goes to stderr ahead of the error itself.
    if (!options) {
        std::fputs(qPrintable(SettingsTool::Usage()), stderr);
        return Fail(error);
    }
    // Help wins over every other option; nothing is loaded or saved.
    if (options->help) {
        std::fputs(qPrintable(SettingsTool::Usage()), stdout);
        return 0;
    }

    Utiles::Initialize();
    KS_Config &config = *Utiles::Config;
    // Locates the file; keeps what it holds when it exists.
    const bool loaded = config.Load();
    if (config.ConfigFile.isEmpty())
        return Fail(QStringLiteral("no application-data folder for the settings"));
    // Printed before the readability check, so the path shows even when the run then fails.
    if (options->showPath)
        std::printf("%s\n", qPrintable(config.ConfigFile));
    // Saving over a file we could not read would drop every value not given here.
    if (!loaded && QFileInfo::exists(config.ConfigFile))
        return Fail(QStringLiteral("cannot read %1 (not JSON settings, or not readable); nothing "
                                   "saved")
                        .arg(config.ConfigFile));

    // Handled before the other values, so an unreadable or too long password exits before Save.
    if (options->passwordFromStdin) {
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return Fail(QStringLiteral("cannot read the password from standard input"));
        bool encrypted = false;
        const QString password =
            Utiles::Common->Encripta(SettingsTool::PasswordFromInput(input.readAll()), &encrypted);
        if (!encrypted)
            return Fail(QStringLiteral("the password is too long to encrypt; nothing saved"));
        // Only the encrypted form goes into the settings.
        config[QStringLiteral("password")] = password.toStdString();
    }
    if (options->ip)
        config[QStringLiteral("ip")] = options->ip->toStdString();
    if (options->puerto)
        config[QStringLiteral("puerto")] = options->puerto->toStdString();
    if (options->user)
        config[QStringLiteral("user")] = options->user->toStdString();

    if (!config.Save())
        return Fail(QStringLiteral("cannot write %1").arg(config.ConfigFile));
    return 0;
}
