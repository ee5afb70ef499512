/*
 * Reads clients_at_once from the site settings file, or falls back to the wire default.
 * ReadClientsAtOnce loads the file with the shared settings-file reader and hands its text to
 * ClientsAtOnceFromSettings. That function asks ReadSiteNumber for the key, with
 * kMostClientsAtOnce as the upper bound. A missing file or a missing key gives the default with an
 * empty problem. An unreadable file, an unusable value or an out-of-range value gives the default
 * with one problem line built by fallback.
 */
#include "SiteSettings.h"

#include "KestrovaWire.h"
#include "SiteNumber.h"
#include "SmallFile.h"
#include "TraceText.h"

namespace {

// Far more windows than any desk shows; a larger number is a typing error.
constexpr long long kMostClientsAtOnce = 1000;

// Pairs the default with a log line: why "not a whole number from 1 to 1000" gives
// "clients_at_once: not a whole number from 1 to 1000; using " followed by the default.
ClientsAtOnceSetting fallback(const QByteArray &why)
{
    return {kestrova::wire::DefaultClientsAtOnce,
            "clients_at_once: " + why + "; using " +
                QByteArray::number(kestrova::wire::DefaultClientsAtOnce)};
}

} // namespace

ClientsAtOnceSetting ClientsAtOnceFromSettings(const QByteArray &settingsText)
{
    using kestrova::settings::SiteNumber;
    const SiteNumber number = kestrova::settings::ReadSiteNumber(
        std::string_view(settingsText.constData(), size_t(settingsText.size())),
        kestrova::wire::ClientsAtOnceKey, kMostClientsAtOnce);
    switch (number.state) {
    case SiteNumber::State::Absent:
        break;
    case SiteNumber::State::Good:
        return {int(number.value), {}};
    case SiteNumber::State::Unusable:
        return fallback(QByteArray::fromStdString(number.unusable));
    case SiteNumber::State::Refused: {
        const QByteArray range =
            "not a whole number from 1 to " + QByteArray::number(kMostClientsAtOnce);
        // A value given as text is quoted in the problem, cut by TraceText to 40 bytes so a long
        // string stays a short line.
        if (number.givenAsText)
            return fallback("\"" + TraceText(QByteArray::fromStdString(number.givenText), 40) +
                            "\" is " + range);
        return fallback(range);
    }
    }
    // Reached from the Absent case (no key), where the default is used with no problem.
    return {kestrova::wire::DefaultClientsAtOnce, {}};
}

ClientsAtOnceSetting ReadClientsAtOnce(const QByteArray &siteSettingsFile)
{
    // The clients' and the backend's rule for the site file, so that all take the same file.
    using kestrova::files::SettingsText;
    const SettingsText file = kestrova::files::ReadSettingsFile(siteSettingsFile.constData());
    if (file.state == SettingsText::State::Missing)
        return {kestrova::wire::DefaultClientsAtOnce, {}};
    if (file.state == SettingsText::State::Unreadable)
        return fallback("site file " + TraceText(siteSettingsFile) +
                        " unreadable: " + QByteArray::fromStdString(file.error));
    return ClientsAtOnceFromSettings(QByteArray::fromStdString(file.bytes));
}
