/*
 * Installs a process-wide Qt message handler that sends each formatted line either to the systemd
 * journal, as structured fields, or to standard error with identifier and pid in front. Install
 * stores the identifier and job field in file-level state, then lets Choose decide on what Current
 * gathers. SetJobField may replace the job field later; the journal handler reads it on every
 * message. A line the journal refuses goes to standard error instead.
 */
#include "LogSink.h"

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#if KESTROVA_HAVE_JOURNAL
#include <syslog.h>
#include <systemd/sd-journal.h>
#endif

namespace LogSink {

namespace {

// Holds the caller's pointer, not a copy, so the identifier passed to Install must outlive all
// logging.
const char *s_identifier = "kestrova";
LogSink::JobField s_jobField;

void ToStandardError(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Formatted with Qt's message pattern, then flushed at once so no line waits in the stdio
    // buffer.
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    std::fprintf(stderr, "%s[%lld]: %s\n", s_identifier,
                 static_cast<long long>(QCoreApplication::applicationPid()), line.constData());
    std::fflush(stderr);
}

#if KESTROVA_HAVE_JOURNAL
int Priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return LOG_DEBUG;
    case QtInfoMsg:
        return LOG_INFO;
    case QtWarningMsg:
        return LOG_WARNING;
    case QtCriticalMsg:
        return LOG_CRIT;
    case QtFatalMsg:
        return LOG_ALERT;
    }
    return LOG_INFO;
}

int SendToJournal(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray line = qFormatLogMessage(type, context, message).toUtf8();
    // A message without a category is filed as "default"; the job field is added only when the
    // category name matches JobField's exactly and the current job is non-empty.
    const char *category = context.category ? context.category : "default";
    // The job's own lines carry its file as a field too: journalctl KESTROVA_JOB=<path>.
    const QByteArray job =
        s_jobField.category && s_jobField.current && std::strcmp(category, s_jobField.category) == 0
            ? s_jobField.current().toUtf8()
            : QByteArray();
    if (!job.isEmpty())
        return sd_journal_send("MESSAGE=%s", line.constData(), "PRIORITY=%d", Priority(type),
                               "SYSLOG_IDENTIFIER=%s", s_identifier, "QT_CATEGORY=%s", category,
                               "KESTROVA_JOB=%s", job.constData(), nullptr);
    return sd_journal_send("MESSAGE=%s", line.constData(), "PRIORITY=%d", Priority(type),
                           "SYSLOG_IDENTIFIER=%s", s_identifier, "QT_CATEGORY=%s", category,
                           nullptr);
}

void ToJournal(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // A journal that stopped taking lines: they go to standard error rather than nowhere.
    if (SendToJournal(type, context, message) < 0)
        ToStandardError(type, context, message);
}
#endif

// Gives standard error's identity as decimal "device:inode", the form $JOURNAL_STREAM uses, so
// Choose can compare them; a closed descriptor gives none.
std::optional<QByteArray> StandardErrorId()
{
    struct stat info
    {
    };
    if (::fstat(STDERR_FILENO, &info) != 0)
        return std::nullopt;
    return QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
           QByteArray::number(static_cast<qulonglong>(info.st_ino));
}

} // namespace

Surroundings Current()
{
    Surroundings s;
    s.journalBuiltIn = KESTROVA_HAVE_JOURNAL != 0;
    s.forceStandardError = StandardErrorForced();
    s.journalStream = qgetenv("JOURNAL_STREAM");
    s.stderrId = StandardErrorId();
    s.stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    struct stat info
    {
    };
    s.journalSocket = ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
    return s;
}

void SetJobField(JobField jobField)
{
    s_jobField = std::move(jobField);
}

Target Install(const char *identifier, JobField jobField)
{
    s_identifier = identifier;
    s_jobField = std::move(jobField);
    const Target target = Choose(Current());
#if KESTROVA_HAVE_JOURNAL
    if (target == Target::Journal) {
        qInstallMessageHandler(ToJournal);
        return target;
    }
#endif
    qInstallMessageHandler(ToStandardError);
    return target;
}

} // namespace LogSink
