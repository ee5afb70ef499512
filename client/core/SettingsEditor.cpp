/*
 * Edits one ConfigValue in place: either the user's own data, with its KS_Config below for site
 * values and locks, or the site object, with nothing below it. SetText refuses locked keys and
 * sends empty text to Unset. It skips copying a value equal to the one below, and encrypts secret
 * keys. Nothing is saved here.
 */
#include "SettingsEditor.h"

#include "KS_Common.h"

SettingsEditor SettingsEditor::ForUser(KS_Config &config, QString publicKeyHex,
                                       QString privateKeyHex)
{
    return SettingsEditor(config.ConfigData, &config, std::move(publicKeyHex),
                          std::move(privateKeyHex));
}

SettingsEditor SettingsEditor::ForSite(ConfigValue &site, QString publicKeyHex)
{
    return SettingsEditor(site, nullptr, std::move(publicKeyHex), {});
}

SettingsEditor::SettingsEditor(ConfigValue &own, const KS_Config *below, QString publicKeyHex,
                               QString privateKeyHex)
    : m_own(own), m_below(below), m_publicKeyHex(std::move(publicKeyHex)),
      m_privateKeyHex(std::move(privateKeyHex))
{
    // A non-object, such as the null read from an empty file, becomes an empty object so that keys
    // can be found and stored by name.
    if (!m_own.is_object())
        m_own = ConfigValue::object();
}

bool SettingsEditor::IsLocked(SettingsKey key) const
{
    // Only the user's editor has a config below, so the site's editor sees no locks.
    return m_below && m_below->IsLocked(key);
}

bool SettingsEditor::Holds(const std::string &name) const
{
    const auto it = m_own.find(name);
    return it != m_own.end() && KS_Config::Holds(*it);
}

SettingsEditor::Outcome SettingsEditor::SetText(SettingsKey key, const QString &text)
{
    if (IsLocked(key))
        return Outcome::Locked;
    if (text.isEmpty())
        return Unset(key);

    const SettingsKeyInfo &info = SettingsKeys::Info(key);
    const std::string name = info.name;
    // The comparison is made only while the file lacks the key; once the file holds the key, an
    // equal text is written again and reported as Stored.
    if (m_below && !Holds(name)) {
        const ConfigValue below = m_below->SiteValue(SettingsKeys::Name(key));
        if (!below.is_null()) {
            // A stored password is compared in clear (every encryption differs); one that
            // cannot be decrypted is replaced.
            const Result<QString> shown = info.secret
                                              ? KS_Common::DecryptWithKey(m_privateKeyHex, below)
                                              : Result<QString>(KS_Config::TextOf(below));
            if (shown && *shown == text)
                return Outcome::Unchanged;
        }
    }

    if (info.secret) {
        const Result<QString> cipher = KS_Common::EncryptWithKey(m_publicKeyHex, text);
        // Any failure of EncryptWithKey is reported as PasswordTooLong, and m_own is left as it
        // was.
        if (!cipher)
            return Outcome::PasswordTooLong;
        m_own[name] = cipher->toStdString();
    } else {
        m_own[name] = text.toStdString();
    }
    return Outcome::Stored;
}

SettingsEditor::Outcome SettingsEditor::Unset(SettingsKey key)
{
    const auto it = m_own.find(SettingsKeys::Info(key).name);
    if (it == m_own.end())
        return Outcome::Unchanged;
    m_own.erase(it);
    return Outcome::Removed;
}
