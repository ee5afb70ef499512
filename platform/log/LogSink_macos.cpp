#include "LogSink.h"

#include <unistd.h>

// macOS has no journal. Qt's default message handler already writes to the unified log
// (Console.app, `log show --predicate 'process == "KestrovaPrint"'`) and to standard error when
// that is a terminal or QT_FORCE_STDERR_LOGGING is set, so nothing is installed: replacing it
// with a handler of our own would lose the unified log under launchd.
namespace LogSink {

Surroundings Current()
{
    Surroundings s;
    s.forceStandardError = StandardErrorForced();
    s.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    return s;
}

// The unified log has no fields of ours: the line itself names the job.
void SetJobField(JobField) {}

Target Install(const char *, JobField)
{
    const Surroundings s = Current();
    return s.forceStandardError || s.stderrIsTerminal ? Target::StandardError : Target::UnifiedLog;
}

} // namespace LogSink
