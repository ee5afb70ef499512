/*
 * Writes the job's log lines under the "kestrova.job" category, each prefixed with "job", the
 * quoted print file name and a colon. Step logs at info level and Failure at warning.
 */
#include "JobLog.h"

#include "KS_Init.h"
#include "LineText.h"

#include <QUrl>

Q_LOGGING_CATEGORY(lcJob, "kestrova.job", QtInfoMsg)

JobLog::JobLog(const KS_Init &job) : m_job(job) {}

QByteArray JobLog::Line(const QString &text) const
{
    return (QStringLiteral("job ") + Quote(Job()) + QStringLiteral(": ") + text).toUtf8();
}

void JobLog::Step(const QString &text) const
{
    qCInfo(lcJob, "%s", Line(text).constData());
}

void JobLog::Failure(const QString &text) const
{
    qCWarning(lcJob, "%s", Line(text).constData());
}

QString JobLog::Job() const
{
    return m_job.PrintFile;
}

QString JobLog::Quote(const QString &text)
{
    return QString::fromStdString(kestrova::text::Quoted(text.toStdString()));
}

// Drops the user name and password from the address before it reaches the log; an unparsable
// address yields a fixed placeholder instead.
QString JobLog::ServerForLog(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("(not a usable address)");
    return parsed.adjusted(QUrl::RemoveUserInfo).toString();
}
