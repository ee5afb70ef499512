#pragma once

#include "Result.h"
#include "SettingsFile.h"
#include "SettingsKeys.h"
#include "StoredPassword.h"

#include <QObject>
#include <QString>
#include <functional>

// The client's settings: a string-keyed store of JSON values kept in
// <application-data folder>/KestrovaOptions/KestrovaOptions.pref (the user's file), over the
// defaults of the site file <site folder>/KestrovaOptions.pref that root writes for every user.
// Reading gives the effective value (the user's, else the site's); writing and saving touch
// the user's file only. An empty text in the user's file does not hide the site's value, and
// a key the site file lists under "locked" is the site's alone.
class KS_Config : public QObject
{
    Q_OBJECT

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

    // Save's failure code (Reason::code).
    enum class SaveError
    {
        None,
        NoLocation,     // no Load has located the user's file yet
        FileUnreadable, // a file is there that the last Load could not read: it is kept
        Link,           // the path (or someone else's settings folder) is a symbolic link
        WriteFailed,    // the folder or the file could not be written
    };

    // The site file lies in SiteSettingsFolder(); nothing is read yet.
    explicit KS_Config(QObject *parent = nullptr);

    // Reads the site file and the user's file. True when either was read (an empty file
    // counts as read). A site file that cannot be read gives no values, and SiteFileError says
    // why (for the job log and --show); a user's file that cannot be read leaves the user's
    // values in memory as they were. Never throws.
    // Folder::Leave reads without creating the user's settings folder (for tools that only
    // look). Password::Read puts the credential store's password into memory before returning
    // (StoredPassword::AfterLoad, which waits for the store); with Password::Later the store is
    // not asked, and the caller asks it with StoredPassword::FetchLater. Emits nothing.
    enum class Folder
    {
        Create,
        Leave,
    };
    enum class Password
    {
        Read,
        Later,
    };
    bool Load(Folder folder = Folder::Create, Password password = Password::Read);
    // Load, then Changed: for whoever changed the files and wants every reader to know. Waits
    // for the credential store (tools, tests).
    bool Reload(Folder folder = Folder::Create);
    // The same without waiting for the credential store: returns Load's result at once and
    // emits Changed from the event loop once the store's password is in memory
    // (StoredPassword::FetchLater), never before.
    bool ReloadLater(Folder folder = Folder::Create);
    // Writes the user's values to the user's file. Done when the whole file was written; a
    // failed save leaves the old file as it was. Refuses (NoLocation, FileUnreadable, Link)
    // without touching any file. The failure's code is the SaveError, its text a short reason.
    // Waits for the credential store (for the command-line tool).
    Done Save();
    // The same without waiting: done gets Save's result exactly once, from the event loop,
    // never once this is gone; within the store's time limit.
    void SaveLater(std::function<void(Done)> done);
    // The effective value under key: the site's for a locked key; otherwise the user's unless
    // it is absent, null or the empty text, else the site's, else null.
    ConfigValue Get(const QString &key) const;
    ConfigValue Get(SettingsKey key) const { return Get(SettingsKeys::Name(key)); }
    // The user's value; saved by the next Save.
    void Set(const QString &key, ConfigValue value);
    void Remove(const QString &key);

    ConfigValue operator[](const QString &key) const { return Get(key); }
    Slot operator[](const QString &key) { return Slot(*this, key); }

    // The value's text form: a string as it is, null as the empty text, numbers and
    // booleans as their JSON text.
    QString Text(const QString &key) const { return TextOf(Get(key)); }
    QString Text(SettingsKey key) const { return Text(SettingsKeys::Name(key)); }
    static QString TextOf(const ConfigValue &value);
    // Whether a value stands for itself: an empty text (as older tools wrote for a field left
    // blank) says nothing and lets the site's value show.
    static bool Holds(const ConfigValue &value);

    // True when the user's settings hold a value (not null, not the empty text) under key.
    bool HoldsOwn(const QString &key) const;
    // The site's value under key, or null.
    ConfigValue SiteValue(const QString &key) const;
    // True when the site file lists key under "locked" and the key may be locked: the
    // user's value is then ignored.
    bool IsLocked(const QString &key) const;
    bool IsLocked(SettingsKey key) const { return IsLocked(SettingsKeys::Name(key)); }

    // Which file gives the effective value.
    enum class Origin
    {
        User,
        Site,
        Default, // neither: the key's default
    };
    Origin OriginOf(const QString &key) const;

    QString ConfigApp = QStringLiteral("KestrovaOptions");
    // The user's settings.
    ConfigValue ConfigData;
    // Full path of the user's settings file; empty until Load has located it.
    QString ConfigFile;
    // What the last Load found at ConfigFile.
    SettingsFile::State ConfigFileState = SettingsFile::State::Missing;

    // The site's settings: the defaults under the user's. Empty when the site file is
    // missing or unusable.
    ConfigValue SiteData;
    // Full path of the site file; empty when the build has no site folder.
    QString SiteFile;
    SettingsFile::State SiteFileState = SettingsFile::State::Missing;
    // Why the last Load could not read the site file; empty when it was read or is missing.
    QString SiteFileError;
    // Why the last Load could not read the user's file.
    QString ConfigFileError;
    // Managed preferences (macOS configuration profiles), laid over the site file with their
    // keys locked; empty where the system has none.
    QString ManagedFile;
    SettingsFile::State ManagedFileState = SettingsFile::State::Missing;

    // The credential store's entry that the last Load (or StoredPassword::FetchLater) put
    // under "password", if any.
    StoredPassword::FromStore PasswordFromStore;
    // Where the last Save put the user's password, and why not into the credential store.
    StoredPassword::Place PasswordPlace = StoredPassword::Place::None;
    QString PasswordWhy;

private:
    // Why Save may not write at all; done when it may.
    Done Refusal() const;
    Done WriteFile(const ConfigValue &forFile);

signals:
    // The settings were read again (Reload): the effective values may differ.
    void Changed();
};
