#include "KS_Init.h"

#include "KeyPair.h"

#include <QCoreApplication>

KS_Init::KS_Init()
    : PrintFile(JobPathFromArguments(QCoreApplication::applicationFilePath(),
                                     QCoreApplication::arguments().mid(1)))
{
    KeyPublic = QString::fromLatin1(KeyPair::PublicHex);
    KeyPrivate = QString::fromLatin1(KeyPair::PrivateHex);
}

KS_Init::KS_Init(const QString &commandLine, const QString &executablePath)
    : PrintFile(JobPathFromCommandLine(commandLine, executablePath))
{
    KeyPublic = QString::fromLatin1(KeyPair::PublicHex);
    KeyPrivate = QString::fromLatin1(KeyPair::PrivateHex);
}

QString KS_Init::JobPathFromCommandLine(const QString &commandLine, const QString &executablePath)
{
    QString rest = commandLine;
    if (!executablePath.isEmpty()) {
        const qsizetype at = rest.indexOf(executablePath);
        if (at >= 0)
            rest.remove(at, executablePath.size());
    }
    const qsizetype quotes = rest.indexOf(QLatin1String("\"\""));
    if (quotes >= 0)
        rest.remove(quotes, 2);
    return rest.trimmed();
}

QString KS_Init::JobPathFromArguments(const QString &executablePath, const QStringList &arguments)
{
    if (arguments.size() == 1)
        return arguments.first();
    return JobPathFromCommandLine(CommandLineFromArguments(executablePath, arguments),
                                  executablePath);
}

QString KS_Init::CommandLineFromArguments(const QString &executablePath,
                                          const QStringList &arguments)
{
    QString line = QLatin1Char('"') + executablePath + QLatin1Char('"');
    if (!arguments.isEmpty())
        line += QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    return line;
}
