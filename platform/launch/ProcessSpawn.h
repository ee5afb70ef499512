#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

struct SpawnResult
{
    int ExitCode = 0;  // the program's exit code; 127 not found, 126 could not be run
    QByteArray Output; // collected output (RunAndWait), or why the program could not start
    qint64 Pid = 0;    // the started program (StartDetached)
};

// Both run argv[0] itself with the other entries as its arguments: no shell and no PATH
// search, so the bytes of every argument reach the program unchanged. The program's standard
// input is /dev/null, and it starts with default signal handling. StartDetached hands on our
// standard output and error: under the user unit the client's log lines reach the journal.

// Waits for the program to end and collects what it writes to stdout and stderr (the first
// 64 KiB). A program killed by a signal reports 128 + the signal's number.
SpawnResult RunAndWait(const QList<QByteArray> &argv);

// Starts the program in a session of its own and returns once it runs (ExitCode 0 and its
// Pid) or failed to start. The program is not our child: it never becomes our zombie.
SpawnResult StartDetached(const QList<QByteArray> &argv);
