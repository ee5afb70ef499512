#pragma once

#include <string>
#include <string_view>

// "spool_days" of the site settings: how many days a job nobody takes waits in the spool folder.
// Plain C++: the print backend, which links no Qt, and the settings tool read it alike.
namespace kestrova::settings {

struct SpoolDays
{
    int days = 0;          // what applies: the site's value, or the default
    bool fromSite = false; // the site file gave a usable value
    std::string problem;   // why the site's value was refused (empty when none was or it is good)
};

// The value from the site settings file's text. A whole number of days from 1 to 36500, as a
// JSON integer or a text of digits only ("30"); anything else (0, -1, 1.5, "one", "2 ") is
// refused with the reason, and the default applies. A file that is not a JSON object, or has no
// such key, gives the default without a problem: the file's own errors are reported where it is
// read.
SpoolDays SpoolDaysFromSettings(std::string_view settingsText);

} // namespace kestrova::settings
