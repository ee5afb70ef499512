#pragma once

#include "SettingsFile.h"

#include <QString>
#include <functional>
#include <string>

class KS_Config;

// Where the user's password is kept. The system's credential store (Keychain, Secret Service)
// when there is one, keyed by server and user; the settings file's "password" member,
// encrypted with the built-in key, where there is none (no store on the session bus, a locked
// keyring, the site file). In memory the password is always under "password" in its encrypted
// form, so every reader of the settings finds it in one place, wherever it is kept.
namespace StoredPassword {

enum class Place
{
    None,         // no password was saved (none given, or the empty one)
    Keychain,     // in the system's credential store; the file holds none
    SettingsFile, // encrypted in the settings file
};

// The credential store's entry that the last load put into memory, in its encrypted form.
struct FromStore
{
    QString server;
    QString user;
    std::string sealed;
};

// After the user's file is read: when the file holds no password of the user's own, the one
// the credential store keeps for the effective server and user is put into memory. Waits for
// the store (CredentialStore::Read).
void AfterLoad(KS_Config &config);
// The same without waiting: the store is asked through CredentialStore::ReadLater and done is
// called exactly once, from the event loop, also when there is nothing to ask. An answer that
// comes after the settings have moved to another server or user, or to a password of the
// user's own, is not used. config must outlive the answer.
void FetchLater(KS_Config &config, std::function<void()> done);

// Before the user's file is written: what the file is to hold. The user's own password moves
// into the credential store when it takes it, and the file then holds none; otherwise it stays
// in the file (an older file's password thus moves on its next save); the entry the last load
// read is not written again unchanged. config.PasswordPlace says which, and
// config.PasswordWhy why the store did not take it (empty when it did or was not asked).
// Waits for the store (CredentialStore::Write, Remove): for the command-line tool.
ConfigValue ForFile(KS_Config &config);
// The same without waiting: done gets what the file is to hold exactly once, from the event
// loop, never once config is gone. PasswordPlace and PasswordWhy are final when done is called.
void ForFileLater(KS_Config &config, std::function<void(ConfigValue)> done);

// A sentence for the person who saved, in the client's language.
QString Sentence(Place place);
// The store's name ("the Secret Service").
QString StoreName();

} // namespace StoredPassword
