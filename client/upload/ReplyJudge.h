#pragma once

#include "KS_Config.h"
#include "Result.h"

#include <QByteArray>
#include <QString>
#include <optional>

// How the client reads the server's replies. Nothing a server sends may raise: anything
// unusable becomes a failed step.

// The reply's JSON when it is an object or an array (after white space); none when it is
// empty, a bare value, broken or trailing text, or invalid UTF-8.
std::optional<ConfigValue> ParseReply(const QByteArray &reply);

// The reply of one request: none ("no reply") when the wait timed out, none ("unusable
// reply") when the reply is empty or only white space, or when it is not a JSON object or
// array (an HTML page, a bare value, broken or trailing text, invalid UTF-8); otherwise the
// parsed value.
Result<ConfigValue> JudgeReply(bool timedOut, const QByteArray &reply);

// True only for an object whose "error" is the boolean false.
bool ReplySucceeded(const ConfigValue &reply);

// True only for an object whose "error" is the boolean true: the server refused the step.
bool ReplySaysError(const ConfigValue &reply);

// The job's identity on the server, from a successful "UploadInitiate" reply.
struct JobIdentity
{
    qint64 id = 0;
    QString secure;
};

// The identity when the reply succeeded and carries a usable "id" (a JSON integer from 0 that
// fits 64 signed bits, or a text of decimal digits only that does) and a text "secure"; else
// none. A negative id names no job: it would be sent back as "-5" and end up in the page's
// address.
std::optional<JobIdentity> JobIdentityFromReply(const ConfigValue &reply);
