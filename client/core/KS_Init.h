#pragma once

#include "OpenedJob.h"

#include <QByteArray>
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

    // Opens PrintFile once into PrintJob (folder, name, file and lock; see OpenedJob), trying
    // for up to lockWaitMs while another process holds the lock, and PrintBinary on the same
    // open file. Does nothing when PrintJob is open already or PrintFile is empty.
    void OpenJobFile(const QByteArray &spoolFolder, int lockWaitMs = 0);

    bool FirstAccess = true;
    QString KeyPrivate; // hex DER, PKCS#8 PrivateKeyInfo
    QString KeyPublic;  // hex DER, SubjectPublicKeyInfo
    std::unique_ptr<QFile> PrintBinary;
    // The job file as it was opened; everything done to the file later goes through it.
    std::unique_ptr<kestrova::spool::OpenedJob> PrintJob;
    // The server took the job (Upload_Initiate): PrintID and PrintSecure name it there.
    bool PrintAnnounced = false;
    bool PrintConfig = false;
    bool PrintDelete = true;
    QString PrintFile;
    bool PrintFinished = false;
    qint64 PrintID = 0;
    QString PrintSecure;
};
