#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

struct SpawnResult
{
    int ExitCode = 0;  // 0 once the program runs; 127 not found, 126 could not be run
    QByteArray Output; // why the program could not start
    qint64 Pid = 0;    // the started program
};

// Runs argv[0] itself with the other entries as its arguments: no shell and no PATH search, so
// the bytes of every argument reach the program unchanged. The program starts in a session of
// its own, with standard input from /dev/null, default signal handling and nothing blocked; it
// shares our standard output and error (under the user unit the client's log lines reach the
// journal, under launchd the service's log file). Returns once the program runs (ExitCode 0 and
// its Pid) or could not be run. The program is our child: ReapEndedChildren collects it.
SpawnResult StartDetached(const QList<QByteArray> &argv);

// Collects every program StartDetached started that has ended since, so that none stays a
// zombie; other children of the process are left alone. Returns how many still run.
int ReapEndedChildren();
