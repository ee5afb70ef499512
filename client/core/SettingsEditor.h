#pragma once

#include "KS_Config.h"
#include "SettingsKeys.h"

#include <QString>

// Changes one settings file's values by the rules that Options and kestrova-settings share:
// - an empty text is not written: the key is removed, so the value below it shows;
// - a value the file does not hold yet and that equals the one below it is not copied, so a
//   later change of the site file still reaches this user;
// - a key the site locks is not changed;
// - the password is given in clear and stored encrypted.
// Only memory changes; the caller saves.
class SettingsEditor
{
public:
    enum class Outcome
    {
        Stored,
        Removed,         // the file no longer holds the key
        Unchanged,       // the value below is the same: nothing copied
        Locked,          // the site locks the key: nothing changed
        PasswordTooLong, // the cipher cannot take it: nothing changed
    };

    // Edits the user's values of config, over its site values and locks.
    static SettingsEditor ForUser(KS_Config &config, QString publicKeyHex, QString privateKeyHex);
    // Edits the site file's values in site (an object); nothing lies below them.
    static SettingsEditor ForSite(ConfigValue &site, QString publicKeyHex);

    Outcome SetText(SettingsKey key, const QString &text);
    Outcome Unset(SettingsKey key);
    bool IsLocked(SettingsKey key) const;

private:
    SettingsEditor(ConfigValue &own, const KS_Config *below, QString publicKeyHex,
                   QString privateKeyHex);

    bool Holds(const std::string &name) const;

    ConfigValue &m_own;
    const KS_Config *m_below; // the user's config (for its site values and locks), or none
    QString m_publicKeyHex;
    QString m_privateKeyHex;
};
