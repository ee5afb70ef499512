#pragma once

#include <string>
#include <string_view>

// A whole-number key of the site settings ("spool_days", "clients_at_once"): one rule for the
// backend, the service and the settings tool. Plain C++, so that the backend links no Qt.
namespace kestrova::settings {

struct SiteNumber
{
    enum class State
    {
        Absent,   // the file holds no such key
        Good,     // value holds it
        Refused,  // the key's value is no whole number from 1 to the most
        Unusable, // the text is no JSON object (unusable says why)
    };
    State state = State::Absent;
    long long value = 0;
    std::string given; // Refused: the value as JSON text, on one line
    bool givenAsText = false;
    std::string givenText; // Refused, when the value was a JSON string: its content
    std::string unusable;
};

// The key's value from the site settings file's text: a JSON integer or a text of digits only
// ("30"), from 1 to `most`; anything else (0, -1, 1.5, "one", "2 ", "+2") is refused.
SiteNumber ReadSiteNumber(std::string_view settingsText, std::string_view key, long long most);

} // namespace kestrova::settings
