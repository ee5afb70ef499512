/*
 * Works out the job file's path from the process's arguments or from one command-line text, and
 * loads the built-in key pair in both constructors. OpenJobFile opens the job through OpenedJob
 * and reads its contents through a second descriptor on the same open file.
 */
#include "KS_Init.h"

#include "KeyPair.h"

#include <QCoreApplication>
#include <fcntl.h>
#include <unistd.h>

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
    // Only the first match of the executable path and the first "" pair are removed. Example:
    // "C:\app.exe" job.ps with executable C:\app.exe first leaves "" job.ps, then job.ps with a
    // leading blank, and trimming gives job.ps.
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
    // A single argument is returned untouched, so blanks and quotes in it survive. With no
    // arguments the quoted executable alone reduces to the empty path.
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

void KS_Init::OpenJobFile(const QByteArray &spoolFolder, int lockWaitMs)
{
    if ((PrintJob && PrintJob->IsOpen()) || PrintFile.isEmpty())
        return;
    const QByteArray path = QFile::encodeName(PrintFile);
    PrintJob = std::make_unique<kestrova::spool::OpenedJob>(kestrova::spool::OpenedJob::OpenWaiting(
        {path.constData(), static_cast<std::size_t>(path.size())},
        {spoolFolder.constData(), static_cast<std::size_t>(spoolFolder.size())}, lockWaitMs));
    // A PrintBinary already set is kept.
    if (!PrintJob->IsOpen() || PrintBinary)
        return;
    // The stream reads the opened file itself; it shares the lock's open file.
    const int copy = ::fcntl(PrintJob->FileDescriptor(), F_DUPFD_CLOEXEC, 0);
    auto stream = std::make_unique<QFile>();
    if (copy >= 0 && stream->open(copy, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        PrintBinary = std::move(stream);
    else if (copy >= 0)
        ::close(copy);
}
