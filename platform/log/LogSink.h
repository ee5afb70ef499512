#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

// Where the client's log lines go, decided once at start-up. Linux: the system journal where
// there is one, else standard error. macOS: Qt's own handler stays, which writes to the unified
// log (standard error when run from a terminal or with QT_FORCE_STDERR_LOGGING).
namespace LogSink {

enum class Target
{
    StandardError,
    Journal,
    UnifiedLog,
};

// What the choice looks at.
struct Surroundings
{
    bool journalBuiltIn = false;        // this build can write to the journal
    bool forceStandardError = false;    // QT_FORCE_STDERR_LOGGING is set (not 0)
    QByteArray journalStream;           // $JOURNAL_STREAM: "device:inode" of the journal's stream
    std::optional<QByteArray> stderrId; // "device:inode" of standard error; none when closed
    bool stderrIsTerminal = false;
    bool journalSocket = false; // the journal's socket exists
};

// Linux: the journal when it runs (its socket exists) and standard error is its stream or no
// terminal; standard error when asked for, when a person watches it (a terminal), or when no
// journal runs.
Target Choose(const Surroundings &surroundings);

// The surroundings of this process now.
Surroundings Current();
// Whether QT_FORCE_STDERR_LOGGING asks for standard error (set, and not 0).
bool StandardErrorForced();

// Lines of one logging category that carry the job they are about as a journal field of their
// own (KESTROVA_JOB), so that one job's lines can be picked out.
struct JobField
{
    const char *category = nullptr;
    std::function<QString()> current;
};

// Installs the message handler for the whole process (Linux) or keeps Qt's (macOS).
// identifier names the program in the journal and at the start of each line on standard
// error. Returns the target chosen.
Target Install(const char *identifier, JobField jobField = {});

// The job field from now on (the job is known only once the application has read its
// arguments).
void SetJobField(JobField jobField);

const char *TargetName(Target target);

} // namespace LogSink
