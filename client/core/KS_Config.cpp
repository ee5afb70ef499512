/*
 * Loads the settings and resolves each key, then saves the user's values. Load reads the site
 * file, lays managed preferences over it with their keys locked, then locates and reads the user's
 * file. Get takes a locked key from the site data; otherwise it takes the user's value when Holds
 * accepts it, and the site's value when not. Save and SaveLater pass through Refusal and then
 * WriteFile, and StoredPassword decides what goes into the file. Load must run first, because it
 * sets ConfigFile and ConfigFileState, which Refusal checks.
 */
#include "KS_Config.h"

#include "CallLater.h"
#include "CoreLog.h"
#include "ManagedPreferences.h"
#include "SiteSettingsFolder.h"
#include "StoredPassword.h"

#include <QDir>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcCore, "kestrova.core", QtWarningMsg)

namespace {

// Gives null both for a document that is not an object and for an absent key, so callers treat the
// two alike as no value.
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
    // For example null gives false, "" gives false, "x" gives true, and 0 or false gives true:
    // only null and the empty string step aside.
    return !value.is_null() && !(value.is_string() && value.get_ref<const std::string &>().empty());
}

KS_Config::KS_Config(QObject *parent)
    : QObject(parent), ConfigData(ConfigValue::object()), SiteData(ConfigValue::object())
{
    // With no site folder SiteFile stays empty.
    const QString folder = SiteSettingsFolder();
    if (!folder.isEmpty())
        SiteFile = QDir(folder).filePath(ConfigApp + QStringLiteral(".pref"));
    ManagedFile = ManagedPreferences::File();
}

bool KS_Config::Load(Folder create, Password password)
{
    // Neither file may ever stop the client: every failure is "not loaded".
    Result<std::optional<ConfigValue>> site = SettingsFile::Read(SiteFile);
    SiteFileState = SettingsFile::StateOf(site);
    SiteFileError = site ? QString() : site.error().text;
    if (!site)
        qCDebug(lcCore) << "site settings ignored:" << SiteFile << site.error().text;
    // SiteData is replaced on every Load, so site values from an earlier Load do not linger.
    SiteData = SettingsFile::ObjectOf(std::move(site));
    Result<std::optional<ConfigValue>> managed = ManagedPreferences::Read(ManagedFile);
    ManagedFileState = SettingsFile::StateOf(managed);
    if (!managed)
        qCDebug(lcCore) << "managed preferences ignored:" << ManagedFile << managed.error().text;
    // The overlay runs only when the managed file was read and present; otherwise SiteData is the
    // site file's alone.
    if (managed && managed->has_value())
        ManagedPreferences::Overlay(SiteData, **managed);
    // This is worked out before the user's file is located, so the early return below still
    // reports a site or managed read.
    const bool siteRead =
        SiteFileState == SettingsFile::State::Read || ManagedFileState == SettingsFile::State::Read;

    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        qCDebug(lcCore) << "settings not located: no application-data folder";
        return siteRead;
    }
    const QString folder = QDir(base).filePath(ConfigApp);
    // With Folder::Leave the path is still set even if the folder does not exist.
    if (create == Folder::Create)
        QDir().mkpath(folder);
    ConfigFile = QDir(folder).filePath(ConfigApp + QStringLiteral(".pref"));

    Result<std::optional<ConfigValue>> user = SettingsFile::Read(ConfigFile);
    ConfigFileState = SettingsFile::StateOf(user);
    ConfigFileError = user ? QString() : user.error().text;
    if (!user)
        qCDebug(lcCore) << "settings not loaded:" << ConfigFile << user.error().text;
    // An empty file is read but holds nothing: what is in memory stays.
    if (user && user->has_value() && (*user)->is_object())
        ConfigData = std::move(**user);
    // With Password::Later the record of the earlier store entry is cleared; FetchLater fills it
    // in later.
    if (password == Password::Read)
        StoredPassword::AfterLoad(*this);
    else
        PasswordFromStore = {};
    return siteRead || ConfigFileState == SettingsFile::State::Read;
}

bool KS_Config::Reload(Folder folder)
{
    const bool loaded = Load(folder);
    // Changed is emitted even when Load read nothing.
    emit Changed();
    return loaded;
}

bool KS_Config::ReloadLater(Folder folder)
{
    const bool loaded = Load(folder, Password::Later);
    // Whoever follows Changed reads the password from memory: it must be there first.
    StoredPassword::FetchLater(*this, [this] { emit Changed(); });
    return loaded;
}

Done KS_Config::Refusal() const
{
    // The SaveError goes into the Reason's code, so callers can tell the refusals apart.
    const auto fail = [](SaveError why, QString text) {
        return Fail(Reason(std::move(text), int(why)));
    };
    if (ConfigFile.isEmpty())
        return fail(SaveError::NoLocation, QStringLiteral("the settings file is not located"));
    if (SettingsFile::IsLink(ConfigFile))
        return fail(SaveError::Link, QStringLiteral("%1 is a symbolic link").arg(ConfigFile));
    // Saving over a file we could not read would lose whatever it holds.
    if (ConfigFileState != SettingsFile::State::Read && SettingsFile::Exists(ConfigFile))
        return fail(SaveError::FileUnreadable,
                    QStringLiteral("%1 could not be read and is kept").arg(ConfigFile));
    return {};
}

Done KS_Config::WriteFile(const ConfigValue &forFile)
{
    // The owner alone may read the file: it may hold the password (encrypted).
    const Done written =
        SettingsFile::Write(ConfigFile, forFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!written) {
        // A link error stays Link; every other write error becomes WriteFailed.
        const auto kind = SettingsFile::WriteError(written.error().code);
        return Fail(Reason(written.error().text,
                           int(kind == SettingsFile::WriteError::Link ? SaveError::Link
                                                                      : SaveError::WriteFailed)));
    }
    // What is on disk now is what we hold.
    ConfigFileState = SettingsFile::State::Read;
    return {};
}

Done KS_Config::Save()
{
    if (Done refused = Refusal(); !refused)
        return refused;
    // The password goes into the credential store where there is one; otherwise the file holds
    // it.
    return WriteFile(StoredPassword::ForFile(*this));
}

void KS_Config::SaveLater(std::function<void(Done)> done)
{
    // A refusal is also delivered through CallLater, so done runs from the event loop on both
    // paths.
    if (Done refused = Refusal(); !refused) {
        CallLater(this, [done = std::move(done), refused] { done(refused); });
        return;
    }
    StoredPassword::ForFileLater(
        *this, [this, done = std::move(done)](ConfigValue forFile) { done(WriteFile(forFile)); });
}

ConfigValue KS_Config::Get(const QString &key) const
{
    // For a locked key the user's value is ignored even when present, and the result may be null.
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
    // Only keys known to SettingsKeys and marked lockable can be locked; any other name gives
    // false.
    const std::optional<SettingsKey> known = SettingsKeys::Find(key);
    if (!known || !SettingsKeys::Info(*known).lockable)
        return false;
    const ConfigValue locked = ValueIn(SiteData, QLatin1String(SettingsKeys::kLocked));
    if (!locked.is_array())
        return false;
    const std::string name = key.toStdString();
    // Entries in the site's "locked" array that are not strings are skipped.
    for (const ConfigValue &entry : locked) {
        if (entry.is_string() && entry.get_ref<const std::string &>() == name)
            return true;
    }
    return false;
}

KS_Config::Origin KS_Config::OriginOf(const QString &key) const
{
    // A locked key reports Site or Default even when the user's file holds a value for it.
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
    // A ConfigData that is not an object is replaced by an empty one, and what it held is dropped.
    if (!ConfigData.is_object())
        ConfigData = ConfigValue::object();
    ConfigData[key.toStdString()] = std::move(value);
}

void KS_Config::Remove(const QString &key)
{
    if (!ConfigData.is_object())
        return;
    const auto it = ConfigData.find(key.toStdString());
    // Only a non-null entry is erased; a key holding null stays in ConfigData.
    if (it != ConfigData.end() && !it->is_null())
        ConfigData.erase(it);
}

QString KS_Config::TextOf(const ConfigValue &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    // The dump is compact and replaces invalid UTF-8 instead of throwing; for example 5 gives "5",
    // true gives "true", and [1,2] gives "[1,2]".
    return QString::fromStdString(
        value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}
