/*
 * Parses the kestrova-settings command line into Options, supplies its usage text and takes the
 * password from raw standard-input bytes.
 */
#include "SettingsTool.h"

namespace SettingsTool {

std::optional<Options> Parse(const QStringList &arguments, QString *error)
{
    Options options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // Set only for options that take a value; after the chain it receives the next argument.
        std::optional<QString> *target = nullptr;
        if (argument == QLatin1String("--ip"))
            target = &options.ip;
        else if (argument == QLatin1String("--puerto"))
            target = &options.puerto;
        else if (argument == QLatin1String("--user"))
            target = &options.user;
        else if (argument == QLatin1String("--password-stdin"))
            options.passwordFromStdin = true;
        else if (argument == QLatin1String("--path"))
            options.showPath = true;
        else if (argument == QLatin1String("--help") || argument == QLatin1String("-h"))
            options.help = true;
        else {
            *error = QStringLiteral("unknown argument: %1").arg(argument);
            return std::nullopt;
        }
        // Takes the next argument verbatim, even one starting with "--": "--ip --user" sets ip to
        // "--user". A repeated option keeps its last value.
        if (target) {
            // A value option as the last argument, as in a lone "--user", fails here.
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("%1 needs a value").arg(argument);
                return std::nullopt;
            }
            *target = arguments.at(++i);
        }
    }
    // An empty list gives default Options with nothing set.
    return options;
}

QString Usage()
{
    return QStringLiteral(
        "Usage: kestrova-settings [--ip HOST] [--puerto PORT] [--user NAME] [--password-stdin]\n"
        "                         [--path]\n"
        "Sets the given values in the Kestrova client's settings file and saves it; values\n"
        "not given keep what the file holds. --password-stdin reads the password (one line)\n"
        "from standard input and stores it encrypted. --path prints the settings file's path.\n"
        "A settings file that exists but cannot be read as settings is left as it is.\n");
}

QString PasswordFromInput(const QByteArray &input)
{
    QByteArray line = input;
    // Only the first line counts: "secret\r\nmore" gives "secret", and input without a newline is
    // taken whole.
    const qsizetype end = line.indexOf('\n');
    if (end >= 0)
        line.truncate(end);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

} // namespace SettingsTool
