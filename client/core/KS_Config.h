#pragma once

#include <QString>
#include <nlohmann/json.hpp>

// Settings values are JSON values; member order is kept so that a save changes nothing
// the user did not change.
using ConfigValue = nlohmann::ordered_json;

// The client's settings: a string-keyed store of JSON values kept in
// <application-data folder>/KestrovaOptions/KestrovaOptions.pref.
class KS_Config
{
public:
    // Assignment form of the lookup: config["ip"] = "10.0.0.5" stores, reading converts.
    class Slot
    {
    public:
        Slot(KS_Config &config, QString key) : m_config(config), m_key(std::move(key)) {}
        Slot &operator=(ConfigValue value)
        {
            m_config.Set(m_key, std::move(value));
            return *this;
        }
        operator ConfigValue() const { return m_config.Get(m_key); }

    private:
        KS_Config &m_config;
        QString m_key;
    };

    KS_Config();

    // True when the file existed and was read (an empty file counts as read). Never throws.
    bool Load();
    // True when the whole file was written; a failed save leaves the old file as it was.
    bool Save();
    // The value under key, or null when the key is absent.
    ConfigValue Get(const QString &key) const;
    void Set(const QString &key, ConfigValue value);
    void Remove(const QString &key);

    ConfigValue operator[](const QString &key) const { return Get(key); }
    Slot operator[](const QString &key) { return Slot(*this, key); }

    // The value's text form: a string as it is, null as the empty text, numbers and
    // booleans as their JSON text.
    QString Text(const QString &key) const { return TextOf(Get(key)); }
    static QString TextOf(const ConfigValue &value);

    QString ConfigApp = QStringLiteral("KestrovaOptions");
    ConfigValue ConfigData;
    // Full path of the settings file; empty until Load has located it.
    QString ConfigFile;
};
