/*
 * Picks the log target from the surroundings, reads QT_FORCE_STDERR_LOGGING, and names each target
 * for messages.
 */
#include "LogSink.h"

namespace LogSink {

Target Choose(const Surroundings &s)
{
    // Without its socket libsystemd drops every line without a word: no journal runs.
    if (!s.journalBuiltIn || s.forceStandardError || !s.journalSocket)
        return Target::StandardError;
    // When standard error's device:inode matches $JOURNAL_STREAM, it already feeds the journal, so
    // a terminal test no longer matters.
    if (!s.journalStream.isEmpty() && s.stderrId && *s.stderrId == s.journalStream)
        return Target::Journal;
    if (s.stderrIsTerminal)
        return Target::StandardError;
    return Target::Journal;
}

bool StandardErrorForced()
{
    const QByteArray value = qgetenv("QT_FORCE_STDERR_LOGGING");
    // Unset or "0" is not forced; any other value, "false" included, forces standard error.
    return !value.isEmpty() && value != "0";
}

const char *TargetName(Target target)
{
    switch (target) {
    case Target::Journal:
        return "journal";
    case Target::UnifiedLog:
        return "unified log";
    case Target::StandardError:
        break;
    }
    return "standard error";
}

} // namespace LogSink
