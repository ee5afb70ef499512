#pragma once

#include "Result.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// The system's store for secrets (macOS: the login Keychain; Linux: the Secret Service, e.g.
// GNOME Keyring), one entry per print server and user. Every answer comes within a few seconds
// or not at all, so a store that waits for a person (an unlock prompt nobody sees) cannot hold
// the caller. A failure means the store is unusable (none on the session bus, locked, refused,
// no answer), with the reason.
namespace CredentialStore {

// The entry's password, or nothing when the store has no entry for this server and user.
using ReadAnswer = Result<std::optional<QString>>;

// Wait for the store's answer in an event loop of their own: for the command-line tool, which
// has no window to keep answering. The client's windows and the job use the Later forms.
ReadAnswer Read(const QString &server, const QString &user);
Done Write(const QString &server, const QString &user, const QString &password);
// Removing an entry that is not there is done.
Done Remove(const QString &server, const QString &user);

// Asks the store and returns at once. done is called exactly once, from the event loop, and
// never once receiver is gone; without an application object (no event loop) it is called at
// once with the failure.
void ReadLater(const QString &server, const QString &user, QObject *receiver,
               std::function<void(ReadAnswer)> done);
// Write and Remove as ReadLater reads: done is called exactly once, from the event loop, never
// once receiver is gone.
void WriteLater(const QString &server, const QString &user, const QString &password,
                QObject *receiver, std::function<void(Done)> done);
void RemoveLater(const QString &server, const QString &user, QObject *receiver,
                 std::function<void(Done)> done);

// The store's name as a person knows it, for messages ("the Secret Service").
QString Name();

} // namespace CredentialStore
