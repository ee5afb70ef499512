#pragma once

#include <QLoggingCategory>
#include <QString>

class KS_Init;

// The story of the job, one line per step, for whoever has to find out what happened to it:
// on at info level by default. Each line names the job file. It never carries the password,
// the job's token, the key or file content.
Q_DECLARE_LOGGING_CATEGORY(lcJob)

class JobLog
{
public:
    // The lines name the job file of `job` as it is when each line is written.
    explicit JobLog(const KS_Init &job);

    // A step that went as it should.
    void Step(const QString &text) const;
    // A step that failed, with its reason.
    void Failure(const QString &text) const;

    // The job file the lines are about (empty before the client has one).
    QString Job() const;

    // The text between double quotes, escaped by the rules every program of ours follows
    // (kestrova::text::Quoted), so that any file name stays on one line and reads back
    // unambiguously.
    static QString Quote(const QString &text);
    // The server address as it may be shown: without a user name or password.
    static QString ServerForLog(const QString &url);

private:
    QByteArray Line(const QString &text) const;

    const KS_Init &m_job;
};
