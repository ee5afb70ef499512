#pragma once

#include <QLoggingCategory>
#include <QString>

// The story of the job, one line per step, for whoever has to find out what happened to it:
// on at info level by default. Each line names the job file. It never carries the password,
// the job's token, the key or file content.
Q_DECLARE_LOGGING_CATEGORY(lcJob)

namespace JobLog {

// A step that went as it should.
void Step(const QString &text);
// A step that failed, with its reason.
void Failure(const QString &text);

// The job file the lines are about (empty before the client has one).
QString CurrentJob();
// The text between double quotes, escaped by the rules every program of ours follows
// (kestrova::text::Quoted), so that any file name stays on one line and reads back
// unambiguously.
QString Quote(const QString &text);
// The server address as it may be shown: without a user name or password.
QString ServerForLog(const QString &url);

} // namespace JobLog
