#pragma once

#include <QString>

// The system's store for secrets (macOS: the login Keychain; Linux: the Secret Service, e.g.
// GNOME Keyring), one entry per print server and user. Every call waits for the store's answer
// while the event loop keeps running, and gives up after a few seconds, so a store that waits
// for a person (an unlock prompt nobody sees) cannot hold the caller.
namespace CredentialStore {

enum class Status
{
    Ok,          // done; for Read: found
    NotFound,    // Read: the store has no entry for this server and user
    Unavailable, // no usable store: none on the session bus, locked, refused, no answer
};

struct ReadResult
{
    Status status = Status::Unavailable;
    QString password;
    QString error; // why, for Unavailable
};

ReadResult Read(const QString &server, const QString &user);
Status Write(const QString &server, const QString &user, const QString &password,
             QString *error = nullptr);
// Removing an entry that is not there is Ok.
Status Remove(const QString &server, const QString &user, QString *error = nullptr);

// The store's name as a person knows it, for messages ("the Secret Service").
QString Name();

} // namespace CredentialStore
