/*
 * Turns the site settings text into how long jobs wait, in days: the default applies unless
 * ReadSiteNumber judges the site's value good, and a refused value also fills problem with the
 * given text and the allowed range.
 */
#include "SpoolDays.h"

#include "KestrovaWire.h"
#include "SiteNumber.h"

namespace kestrova::settings {

namespace {

// The upper bound handed to ReadSiteNumber and quoted in the refusal text, so the two always
// agree.
constexpr long long MaxDays = 36500;

} // namespace

SpoolDays SpoolDaysFromSettings(std::string_view settingsText)
{
    SpoolDays result;
    result.days = wire::DefaultExpiryDays;
    const SiteNumber number = ReadSiteNumber(settingsText, wire::ExpiryDaysKey, MaxDays);
    if (number.state == SiteNumber::State::Good) {
        result.days = int(number.value);
        result.fromSite = true;
    } else if (number.state == SiteNumber::State::Refused) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely about "text" + std::string&&.
        std::string &problem = result.problem;
        problem = '"';
        problem += wire::ExpiryDaysKey;
        problem += "\" is ";
        problem += number.given;
        problem += ", not a whole number of days from 1 to ";
        problem += std::to_string(MaxDays);
        problem += "; ";
        problem += std::to_string(wire::DefaultExpiryDays);
        problem += " days apply";
    }
    return result;
}

} // namespace kestrova::settings
