#pragma once

#include "SettingsFile.h"

#include <QString>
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
// the credential store keeps for the effective server and user is put into memory.
void AfterLoad(KS_Config &config);

// Before the user's file is written: what the file is to hold. The user's own password moves
// into the credential store when it takes it, and the file then holds none; otherwise it stays
// in the file (an older file's password thus moves on its next save); the entry the last load
// read is not written again unchanged. *place says which.
// *why says why the store did not take it.
ConfigValue ForFile(const KS_Config &config, Place *place, QString *why);

// A sentence for the person who saved, in the client's language.
QString Sentence(Place place);
// The store's name ("the Secret Service").
QString StoreName();

} // namespace StoredPassword
