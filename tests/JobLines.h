#pragma once

#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

// The job's log lines (category kestrova.job) while an instance lives; every line still
// reaches the test's own output.
class JobLines
{
public:
    JobLines()
    {
        s_lines.clear();
        s_failures.clear();
        s_previous = qInstallMessageHandler(Collect);
    }
    ~JobLines() { qInstallMessageHandler(s_previous); }
    JobLines(const JobLines &) = delete;
    JobLines &operator=(const JobLines &) = delete;

    const QStringList &Lines() const { return s_lines; }
    // The lines of steps that failed (JobLog::Failure).
    const QStringList &Failures() const { return s_failures; }
    QStringList Matching(const QString &pattern) const
    {
        return s_lines.filter(QRegularExpression(pattern));
    }

private:
    static void Collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (context.category && qstrcmp(context.category, "kestrova.job") == 0) {
            s_lines << text;
            if (type != QtInfoMsg && type != QtDebugMsg)
                s_failures << text;
        }
        s_previous(type, context, text);
    }
    static inline QStringList s_lines;
    static inline QStringList s_failures;
    static inline QtMessageHandler s_previous = nullptr;
};
