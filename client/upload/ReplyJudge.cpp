/*
 * Turns the bytes of a server reply into a JSON value and judges it without anything throwing.
 * ParseReply screens the trimmed text for being empty, holding a NUL or nesting too deep, then
 * parses it with exceptions off. JudgeReply wraps that as a Result. ReplySucceeded and
 * ReplySaysError read only a boolean "error", and JobIdentityFromReply builds the job's id and
 * secure text from a successful reply.
 */
#include "ReplyJudge.h"

#include "JsonDepth.h"

#include <limits>

std::optional<ConfigValue> ParseReply(const QByteArray &reply)
{
    const QByteArray text = reply.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    // The parser would stop at a NUL and accept what comes before it; JSON text has none.
    if (text.contains('\0'))
        return std::nullopt;
    // Nested deeper than any reply of ours: not parsed at all.
    if (!JsonNestingWithin(text.cbegin(), text.cend()))
        return std::nullopt;
    ConfigValue value = ConfigValue::parse(text.cbegin(), text.cend(), nullptr,
                                           /*allow_exceptions=*/false);
    // With exceptions off, a failed parse gives a discarded value, which is neither an object nor
    // an array, so this one test also rejects broken text.
    if (!value.is_object() && !value.is_array())
        return std::nullopt; // parse failure (discarded) or a bare value
    return value;
}

Result<ConfigValue> JudgeReply(bool timedOut, const QByteArray &reply)
{
    if (timedOut)
        return Fail(QStringLiteral("no reply"));
    std::optional<ConfigValue> value = ParseReply(reply);
    if (!value)
        return Fail(QStringLiteral("unusable reply"));
    return std::move(*value);
}

bool ReplySucceeded(const ConfigValue &reply)
{
    if (!reply.is_object())
        return false;
    const auto error = reply.find("error");
    // An "error" that is missing, or that is 0 or "false", counts neither as success here nor as a
    // refusal in ReplySaysError.
    return error != reply.end() && error->is_boolean() && !error->get<bool>();
}

bool ReplySaysError(const ConfigValue &reply)
{
    if (!reply.is_object())
        return false;
    const auto error = reply.find("error");
    return error != reply.end() && error->is_boolean() && error->get<bool>();
}

namespace {

std::optional<qint64> IdFrom(const ConfigValue &id)
{
    // The integer test also holds for unsigned values, so they are sent to the next branch, which
    // rejects any above the signed maximum.
    if (id.is_number_integer() && !id.is_number_unsigned()) {
        const auto value = id.get<qint64>();
        if (value < 0)
            return std::nullopt;
        return value;
    }
    if (id.is_number_unsigned()) {
        const auto value = id.get<quint64>();
        if (value > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(value);
    }
    if (id.is_string()) {
        const auto &text = id.get_ref<const std::string &>();
        if (text.empty())
            return std::nullopt;
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        qint64 value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            const int digit = c - '0';
            // The overflow is checked before multiplying. For "9223372036854775808", value is
            // 922337203685477580 at the last digit and (max - 8) / 10 is 922337203685477579, so
            // the text is refused, while "...807" passes. Leading zeros are accepted.
            if (value > (max - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        return value;
    }
    return std::nullopt; // fractions, booleans, null, containers
}

} // namespace

std::optional<JobIdentity> JobIdentityFromReply(const ConfigValue &reply)
{
    if (!ReplySucceeded(reply))
        return std::nullopt;
    const auto id = reply.find("id");
    const auto secure = reply.find("secure");
    if (id == reply.end() || secure == reply.end() || !secure->is_string())
        return std::nullopt;
    const std::optional<qint64> number = IdFrom(*id);
    if (!number)
        return std::nullopt;
    return JobIdentity{*number, QString::fromStdString(secure->get<std::string>())};
}
