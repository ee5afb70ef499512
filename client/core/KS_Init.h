#pragma once

#include <QFile>
#include <QString>
#include <QStringList>
#include <memory>

// The state of the one job this run of the client handles.
class KS_Init
{
public:
    // Reads the job path from the running process's command line.
    KS_Init();
    // The same from a given one-text command line and executable path (used by tests).
    KS_Init(const QString &commandLine, const QString &executablePath);

    // Whatever follows the quoted executable path, trimmed: the job file's path.
    static QString JobPathFromCommandLine(const QString &commandLine,
                                          const QString &executablePath);
    // The job path from the arguments after the executable: exactly one argument is the path
    // as it is (any byte of a file name may be in it); other shapes go through the one-text
    // command line.
    static QString JobPathFromArguments(const QString &executablePath,
                                        const QStringList &arguments);
    // The one-text command line "<"exe">" + " " + arguments joined by blanks.
    static QString CommandLineFromArguments(const QString &executablePath,
                                            const QStringList &arguments);

    bool FirstAccess = true;
    QString KeyPrivate; // hex DER, PKCS#8 PrivateKeyInfo
    QString KeyPublic;  // hex DER, SubjectPublicKeyInfo
    std::unique_ptr<QFile> PrintBinary;
    bool PrintConfig = false;
    bool PrintDelete = true;
    QString PrintFile;
    bool PrintFinished = false;
    qint64 PrintID = 0;
    QString PrintSecure;
};
