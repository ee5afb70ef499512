#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

// Where the client's log lines go: the system journal where there is one, else standard
// error. Decided once, at start-up, from what the process finds around it.
namespace LogSink {

enum class Target
{
    StandardError,
    Journal,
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

// The journal when it runs (its socket exists) and standard error is its stream or no
// terminal; standard error when asked for, when a person watches it (a terminal), or when no
// journal runs.
Target Choose(const Surroundings &surroundings);

// The surroundings of this process now.
Surroundings Current();

// Installs the message handler for the whole process. identifier names the program in the
// journal and at the start of each line on standard error. Returns the target chosen.
Target Install(const char *identifier);

const char *TargetName(Target target);

} // namespace LogSink
