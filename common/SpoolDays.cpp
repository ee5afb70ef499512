#include "SpoolDays.h"

#include "JsonDepth.h"
#include "KestrovaWire.h"
#include "LineText.h"

#include <nlohmann/json.hpp>

namespace kestrova::settings {

namespace {

constexpr long long MaxDays = 36500;

SpoolDays Refused(const nlohmann::json &value)
{
    SpoolDays result;
    result.days = wire::DefaultExpiryDays;
    // Appended piece by piece: GCC 12 at -O3 warns falsely about "text" + std::string&&.
    std::string &problem = result.problem;
    problem = '"';
    problem += wire::ExpiryDaysKey;
    problem += "\" is ";
    problem +=
        text::OneLine(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 64);
    problem += ", not a whole number of days from 1 to ";
    problem += std::to_string(MaxDays);
    problem += "; ";
    problem += std::to_string(wire::DefaultExpiryDays);
    problem += " days apply";
    return result;
}

} // namespace

SpoolDays SpoolDaysFromSettings(std::string_view settingsText)
{
    SpoolDays result;
    result.days = wire::DefaultExpiryDays;
    // nlohmann builds (and frees) nested values recursively: a hostile file nested deep enough
    // would overflow the stack.
    if (!JsonNestingWithin(settingsText.data(), settingsText.data() + settingsText.size()))
        return result;
    const nlohmann::json settings = nlohmann::json::parse(settingsText, nullptr, false);
    if (!settings.is_object())
        return result;
    const auto found = settings.find(std::string(wire::ExpiryDaysKey));
    if (found == settings.end())
        return result;
    // Written by hand or by a script: a number, or a text of digits (no sign, no blanks).
    long long days = 0;
    if (found->is_number_integer()) {
        days = found->get<long long>();
    } else if (found->is_string()) {
        const std::string &text = found->get_ref<const std::string &>();
        if (text.empty() || text.size() > 6 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return Refused(*found);
        days = std::stoll(text);
    } else {
        return Refused(*found);
    }
    if (days < 1 || days > MaxDays)
        return Refused(*found);
    result.days = int(days);
    result.fromSite = true;
    return result;
}

} // namespace kestrova::settings
