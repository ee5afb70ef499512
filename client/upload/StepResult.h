#pragma once

#include <QString>

// The outcome of one server step, returned by the step itself: ok, or why it failed (a short
// English reason such as "no progress for 5 s", "HTTP 500" or "server reported an error").
struct StepResult
{
    bool ok = false;
    QString reason; // empty when ok

    static StepResult Ok() { return {true, {}}; }
    // A failure always names its reason; one nobody could name is an unusable reply.
    static StepResult Failed(const QString &why)
    {
        return {false, why.isEmpty() ? QStringLiteral("unusable reply") : why};
    }
    explicit operator bool() const { return ok; }
};
