#include "KS_Config.h"

#include "CoreLog.h"
#include "ManagedPreferences.h"
#include "SiteSettingsFolder.h"
#include "StoredPassword.h"

#include <QDir>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcCore, "kestrova.core", QtWarningMsg)

namespace {

ConfigValue ValueIn(const ConfigValue &data, const QString &key)
{
    if (!data.is_object())
        return nullptr;
    const auto it = data.find(key.toStdString());
    return it == data.end() ? ConfigValue() : *it;
}

} // namespace

bool KS_Config::Holds(const ConfigValue &value)
{
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string &>().empty());
}

KS_Config::KS_Config() : ConfigData(ConfigValue::object()), SiteData(ConfigValue::object())
{
    const QString folder = SiteSettingsFolder();
    if (!folder.isEmpty())
        SiteFile = QDir(folder).filePath(ConfigApp + QStringLiteral(".pref"));
    ManagedFile = ManagedPreferences::File();
}

bool KS_Config::Load(Folder create)
{
    // Neither file may ever stop the client: every failure is "not loaded".
    SettingsFile::ReadResult site = SettingsFile::Read(SiteFile);
    SiteFileState = site.state;
    SiteFileError = site.error;
    SiteData = site.data.is_object() ? std::move(site.data) : ConfigValue::object();
    if (site.state == SettingsFile::State::Unreadable)
        qCDebug(lcCore) << "site settings ignored:" << SiteFile << site.error;
    SettingsFile::ReadResult managed = ManagedPreferences::Read(ManagedFile);
    ManagedFileState = managed.state;
    if (managed.state == SettingsFile::State::Unreadable)
        qCDebug(lcCore) << "managed preferences ignored:" << ManagedFile << managed.error;
    ManagedPreferences::Overlay(SiteData, managed.data);
    const bool siteRead =
        site.state == SettingsFile::State::Read || managed.state == SettingsFile::State::Read;

    try {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (base.isEmpty())
            return siteRead;
        const QString folder = QDir(base).filePath(ConfigApp);
        if (create == Folder::Create)
            QDir().mkpath(folder);
        ConfigFile = QDir(folder).filePath(ConfigApp + QStringLiteral(".pref"));
    } catch (const std::exception &e) {
        qCDebug(lcCore) << "settings not located:" << e.what();
        return siteRead;
    }

    SettingsFile::ReadResult user = SettingsFile::Read(ConfigFile);
    ConfigFileState = user.state;
    ConfigFileError = user.error;
    if (user.state == SettingsFile::State::Unreadable)
        qCDebug(lcCore) << "settings not loaded:" << ConfigFile << user.error;
    // An empty file is read but holds nothing: what is in memory stays.
    if (user.data.is_object())
        ConfigData = std::move(user.data);
    StoredPassword::AfterLoad(*this);
    return siteRead || user.state == SettingsFile::State::Read;
}

bool KS_Config::Save(SaveError *error)
{
    const auto fail = [error](SaveError why) {
        if (error)
            *error = why;
        return false;
    };
    if (ConfigFile.isEmpty())
        return fail(SaveError::NoLocation);
    if (SettingsFile::IsLink(ConfigFile))
        return fail(SaveError::Link);
    // Saving over a file we could not read would lose whatever it holds.
    if (ConfigFileState != SettingsFile::State::Read && SettingsFile::Exists(ConfigFile))
        return fail(SaveError::FileUnreadable);

    // The password goes into the credential store where there is one; otherwise the file holds
    // it (encrypted), and the owner alone may read the file.
    PasswordWhy.clear();
    const ConfigValue forFile = StoredPassword::ForFile(*this, &PasswordPlace, &PasswordWhy);
    switch (SettingsFile::Write(ConfigFile, forFile,
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    case SettingsFile::WriteError::None:
        // What is on disk now is what we hold.
        ConfigFileState = SettingsFile::State::Read;
        if (error)
            *error = SaveError::None;
        return true;
    case SettingsFile::WriteError::Link:
        return fail(SaveError::Link);
    case SettingsFile::WriteError::Failed:
        break;
    }
    return fail(SaveError::WriteFailed);
}

ConfigValue KS_Config::Get(const QString &key) const
{
    if (IsLocked(key))
        return ValueIn(SiteData, key);
    ConfigValue own = ValueIn(ConfigData, key);
    return Holds(own) ? own : ValueIn(SiteData, key);
}

bool KS_Config::HoldsOwn(const QString &key) const
{
    return Holds(ValueIn(ConfigData, key));
}

bool KS_Config::IsLocked(const QString &key) const
{
    const std::optional<SettingsKey> known = SettingsKeys::Find(key);
    if (!known || !SettingsKeys::Info(*known).lockable)
        return false;
    const ConfigValue locked = ValueIn(SiteData, QLatin1String(SettingsKeys::kLocked));
    if (!locked.is_array())
        return false;
    const std::string name = key.toStdString();
    for (const ConfigValue &entry : locked) {
        if (entry.is_string() && entry.get_ref<const std::string &>() == name)
            return true;
    }
    return false;
}

KS_Config::Origin KS_Config::OriginOf(const QString &key) const
{
    if (!IsLocked(key) && HoldsOwn(key))
        return Origin::User;
    return Holds(ValueIn(SiteData, key)) ? Origin::Site : Origin::Default;
}

ConfigValue KS_Config::SiteValue(const QString &key) const
{
    return ValueIn(SiteData, key);
}

void KS_Config::Set(const QString &key, ConfigValue value)
{
    if (!ConfigData.is_object())
        ConfigData = ConfigValue::object();
    ConfigData[key.toStdString()] = std::move(value);
}

void KS_Config::Remove(const QString &key)
{
    if (!ConfigData.is_object())
        return;
    const auto it = ConfigData.find(key.toStdString());
    if (it != ConfigData.end() && !it->is_null())
        ConfigData.erase(it);
}

QString KS_Config::TextOf(const ConfigValue &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    return QString::fromStdString(
        value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}
