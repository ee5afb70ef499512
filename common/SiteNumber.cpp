#include "SiteNumber.h"

#include "JsonDepth.h"
#include "LineText.h"

#include <nlohmann/json.hpp>

namespace kestrova::settings {

SiteNumber ReadSiteNumber(std::string_view settingsText, std::string_view key, long long most)
{
    SiteNumber result;
    // nlohmann builds (and frees) nested values recursively: a hostile file nested deep enough
    // would overflow the stack.
    if (!JsonNestingWithin(settingsText.data(), settingsText.data() + settingsText.size())) {
        result.state = SiteNumber::State::Unusable;
        result.unusable = "the site settings nest too deep";
        return result;
    }
    const nlohmann::json settings = nlohmann::json::parse(settingsText, nullptr, false);
    if (!settings.is_object()) {
        result.state = SiteNumber::State::Unusable;
        result.unusable = "the site settings are not a JSON object";
        return result;
    }
    const auto found = settings.find(std::string(key));
    if (found == settings.end())
        return result;
    // Written by hand or by a script: a number, or a text of digits (no sign, no blanks).
    long long number = 0;
    bool whole = false;
    if (found->is_number_integer()) {
        number = found->get<long long>();
        whole = true;
    } else if (found->is_string()) {
        const std::string &text = found->get_ref<const std::string &>();
        whole = !text.empty() && text.size() <= 6 &&
                text.find_first_not_of("0123456789") == std::string::npos;
        if (whole)
            number = std::stoll(text);
    }
    if (whole && number >= 1 && number <= most) {
        result.state = SiteNumber::State::Good;
        result.value = number;
        return result;
    }
    result.state = SiteNumber::State::Refused;
    result.given =
        text::OneLine(found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 64);
    result.givenAsText = found->is_string();
    if (result.givenAsText)
        result.givenText = found->get<std::string>();
    return result;
}

} // namespace kestrova::settings
