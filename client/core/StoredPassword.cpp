#include "StoredPassword.h"

#include "CoreLog.h"
#include "CredentialStore.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KeyPair.h"

#include <QCoreApplication>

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

} // namespace

void AfterLoad(KS_Config &config)
{
    config.PasswordFromStore = {};
    // A password in the user's file is newer than the store's: it is only there when the
    // store did not take it at the last save.
    if (config.HoldsOwn(kPassword))
        return;
    const QString server = Server(config);
    if (server.isEmpty())
        return;
    const CredentialStore::ReadResult read =
        CredentialStore::Read(server, config.Text(SettingsKey::User));
    if (read.status != CredentialStore::Status::Ok) {
        if (read.status == CredentialStore::Status::Unavailable)
            qCDebug(lcCore) << "credential store not used:" << read.error;
        return;
    }
    bool encrypted = false;
    const QString inMemory = KS_Common::EncryptWithKey(QString::fromLatin1(KeyPair::PublicHex),
                                                       read.password, &encrypted);
    if (encrypted) {
        config.Set(kPassword, inMemory.toStdString());
        config.PasswordFromStore = {server, config.Text(SettingsKey::User), inMemory.toStdString()};
    } else
        qCWarning(lcCore) << "the stored password does not fit the built-in key; not used";
}

ConfigValue ForFile(const KS_Config &config, Place *place, QString *why)
{
    *place = Place::None;
    ConfigValue data = config.ConfigData;
    if (!config.HoldsOwn(kPassword))
        return data;
    bool readable = false;
    const QString password = KS_Common::DecryptWithKey(QString::fromLatin1(KeyPair::PrivateHex),
                                                       config.Get(kPassword), &readable);
    const QString server = Server(config);
    const QString user = config.Text(SettingsKey::User);
    if (password.isEmpty()) {
        // The empty password (or one sealed with another key, which nothing can read): the file
        // keeps it as it is, and the store forgets the old one so that it does not come back.
        if (readable && !server.isEmpty())
            CredentialStore::Remove(server, user);
        *place = readable ? Place::None : Place::SettingsFile;
        if (!readable)
            *why = QStringLiteral("the stored password cannot be decrypted with this build's key");
        return data;
    }
    *place = Place::SettingsFile;
    if (server.isEmpty()) {
        *why = QStringLiteral("no server address");
        return data;
    }
    // Every save would otherwise write the store again, and a locked keyring may take its time.
    const FromStore &loaded = config.PasswordFromStore;
    const bool stored = loaded.server == server && loaded.user == user && !loaded.sealed.empty() &&
                        KS_Common::DecryptWithKey(QString::fromLatin1(KeyPair::PrivateHex),
                                                  loaded.sealed) == password;
    if (!stored &&
        CredentialStore::Write(server, user, password, why) != CredentialStore::Status::Ok)
        return data;
    *place = Place::Keychain;
    data.erase(kPassword.toStdString());
    return data;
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
