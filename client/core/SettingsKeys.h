#pragma once

#include <QString>
#include <array>
#include <optional>

// The settings the client knows: the one place that names their keys.
enum class SettingsKey
{
    Ip,
    Puerto,
    User,
    Password,
    CaFile,
    Language,
};

struct SettingsKeyInfo
{
    SettingsKey key;
    const char *name;        // the member in the settings file
    const char *defaultText; // the value when neither the user's nor the site file holds one
    bool lockable;           // the site file may name it under "locked"
    bool secret;             // stored encrypted; shown only as set or not set
};

namespace SettingsKeys {

// The server and the trust in it are the site's to enforce; the credentials are each
// person's own, so a site cannot lock them. The language of the windows: "es" (the texts as
// they are written), "en", or "system" for the desk's own.
inline constexpr std::array<SettingsKeyInfo, 6> kTable{{
    {SettingsKey::Ip, "ip", "", true, false},
    {SettingsKey::Puerto, "puerto", "", true, false},
    {SettingsKey::User, "user", "", false, false},
    {SettingsKey::Password, "password", "", false, true},
    {SettingsKey::CaFile, "ca_file", "", true, false},
    {SettingsKey::Language, "language", "es", true, false},
}};

// The site file's member that lists the keys users cannot override.
inline constexpr char kLocked[] = "locked";

const SettingsKeyInfo &Info(SettingsKey key);
QString Name(SettingsKey key);
// The key of that name, or nothing for a name the client does not know.
std::optional<SettingsKey> Find(const QString &name);

} // namespace SettingsKeys
