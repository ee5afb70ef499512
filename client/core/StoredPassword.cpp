#include "StoredPassword.h"

#include "CallLater.h"
#include "CoreLog.h"
#include "CredentialStore.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KeyPair.h"

#include <QCoreApplication>
#include <memory>
#include <optional>

namespace StoredPassword {

namespace {

const QString kPassword = SettingsKeys::Name(SettingsKey::Password);

// The print server the settings name, as the entry's key: address and port as typed.
QString Server(const KS_Config &config)
{
    const QString ip = config.Text(SettingsKey::Ip).trimmed();
    const QString puerto = config.Text(SettingsKey::Puerto).trimmed();
    return puerto.isEmpty() ? ip : ip + QLatin1Char(':') + puerto;
}

// The entry the settings ask the store for: none when the user's file holds a password of its
// own (it is only there when the store did not take it at the last save, so it is newer) or
// names no server.
std::optional<FromStore> EntryToAsk(const KS_Config &config)
{
    if (config.HoldsOwn(kPassword))
        return std::nullopt;
    const QString server = Server(config);
    if (server.isEmpty())
        return std::nullopt;
    return FromStore{server, config.Text(SettingsKey::User), {}};
}

// Puts the store's answer for entry into memory, in the encrypted form every reader expects.
void Take(KS_Config &config, const FromStore &entry, const CredentialStore::ReadAnswer &read)
{
    if (!read) {
        qCDebug(lcCore) << "credential store not used:" << read.error().text;
        return;
    }
    if (!*read)
        return;
    const Result<QString> inMemory =
        KS_Common::EncryptWithKey(QString::fromLatin1(KeyPair::PublicHex), **read);
    if (!inMemory) {
        qCWarning(lcCore) << "the stored password does not fit the built-in key; not used";
        return;
    }
    config.Set(kPassword, inMemory->toStdString());
    config.PasswordFromStore = {entry.server, entry.user, inMemory->toStdString()};
}

} // namespace

void AfterLoad(KS_Config &config)
{
    config.PasswordFromStore = {};
    if (const std::optional<FromStore> entry = EntryToAsk(config))
        Take(config, *entry, CredentialStore::Read(entry->server, entry->user));
}

void FetchLater(KS_Config &config, std::function<void()> done)
{
    config.PasswordFromStore = {};
    const std::optional<FromStore> entry = EntryToAsk(config);
    if (!entry) {
        CallLater(&config, std::move(done));
        return;
    }
    CredentialStore::ReadLater(
        entry->server, entry->user, &config,
        [&config, entry = *entry, done = std::move(done)](CredentialStore::ReadAnswer read) {
            // The settings may have changed while the store was thinking.
            const std::optional<FromStore> now = EntryToAsk(config);
            if (now && now->server == entry.server && now->user == entry.user)
                Take(config, entry, read);
            done();
        });
}

namespace {

// What a save asks of the store, and what the file then holds.
struct ToStore
{
    enum class Ask
    {
        Nothing,
        Write,
        Remove,
    };
    ConfigValue data;
    Ask ask = Ask::Nothing;
    // The store holds (or, once written, will hold) the password: the file then holds none.
    bool inStore = false;
    QString server;
    QString user;
    QString password;
};

// Everything a save decides before the store answers; PasswordPlace and PasswordWhy are set as
// if the store did not take the password.
ToStore Plan(KS_Config &config)
{
    config.PasswordPlace = Place::None;
    config.PasswordWhy.clear();
    ToStore plan;
    plan.data = config.ConfigData;
    if (!config.HoldsOwn(kPassword))
        return plan;
    const Result<QString> password =
        KS_Common::DecryptWithKey(QString::fromLatin1(KeyPair::PrivateHex), config.Get(kPassword));
    plan.server = Server(config);
    plan.user = config.Text(SettingsKey::User);
    if (!password || password->isEmpty()) {
        // The empty password (or one sealed with another key, which nothing can read): the file
        // keeps it as it is, and the store forgets the old one so that it does not come back.
        if (password && !plan.server.isEmpty())
            plan.ask = ToStore::Ask::Remove;
        config.PasswordPlace = password ? Place::None : Place::SettingsFile;
        if (!password)
            config.PasswordWhy =
                QStringLiteral("the stored password cannot be decrypted with this build's key");
        return plan;
    }
    config.PasswordPlace = Place::SettingsFile;
    if (plan.server.isEmpty()) {
        config.PasswordWhy = QStringLiteral("no server address");
        return plan;
    }
    // Every save would otherwise write the store again, and a locked keyring may take its time.
    const FromStore &loaded = config.PasswordFromStore;
    const bool stored =
        loaded.server == plan.server && loaded.user == plan.user && !loaded.sealed.empty() &&
        KS_Common::DecryptWithKey(QString::fromLatin1(KeyPair::PrivateHex), loaded.sealed)
                .value_or(QString()) == *password;
    plan.ask = stored ? ToStore::Ask::Nothing : ToStore::Ask::Write;
    plan.inStore = true;
    plan.password = *password;
    return plan;
}

// The file's data once the store has answered what plan asked (a removal's answer changes
// nothing).
ConfigValue Finish(KS_Config &config, ToStore plan, const Done &answer)
{
    if (!plan.inStore)
        return std::move(plan.data);
    if (plan.ask == ToStore::Ask::Write && !answer) {
        config.PasswordWhy = answer.error().text;
        return std::move(plan.data);
    }
    config.PasswordPlace = Place::Keychain;
    plan.data.erase(kPassword.toStdString());
    return std::move(plan.data);
}

} // namespace

ConfigValue ForFile(KS_Config &config)
{
    ToStore plan = Plan(config);
    Done answer;
    if (plan.ask == ToStore::Ask::Write)
        answer = CredentialStore::Write(plan.server, plan.user, plan.password);
    else if (plan.ask == ToStore::Ask::Remove)
        answer = CredentialStore::Remove(plan.server, plan.user);
    return Finish(config, std::move(plan), answer);
}

void ForFileLater(KS_Config &config, std::function<void(ConfigValue)> done)
{
    auto plan = std::make_shared<ToStore>(Plan(config));
    auto finish = [&config, plan, done = std::move(done)](Done answer) {
        done(Finish(config, std::move(*plan), answer));
    };
    switch (plan->ask) {
    case ToStore::Ask::Write:
        CredentialStore::WriteLater(plan->server, plan->user, plan->password, &config,
                                    std::move(finish));
        return;
    case ToStore::Ask::Remove:
        CredentialStore::RemoveLater(plan->server, plan->user, &config, std::move(finish));
        return;
    case ToStore::Ask::Nothing:
        break;
    }
    CallLater(&config, [finish = std::move(finish)] { finish({}); });
}

QString Sentence(Place place)
{
    switch (place) {
    // Shown in the client's windows, in their language.
    case Place::Keychain:
        return QCoreApplication::translate(
            "StoredPassword", "La contraseña se ha guardado en el llavero del sistema.");
    case Place::SettingsFile:
        return QCoreApplication::translate(
            "StoredPassword",
            "La contraseña se ha guardado cifrada en el archivo de configuración.");
    case Place::None:
        break;
    }
    return {};
}

QString StoreName()
{
    return CredentialStore::Name();
}

} // namespace StoredPassword
