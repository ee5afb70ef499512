#include "CredentialStore.h"

#include <QCoreApplication>
#include <QTimer>

// A build without QtKeychain: there is no store, and the settings file keeps the password.
namespace CredentialStore {

namespace {
const QString kWhy = QStringLiteral("this build has no credential store (QtKeychain)");

// The failure, from the event loop as a real store's answer comes.
template <typename Answer> void FailLater(QObject *receiver, std::function<void(Answer)> done)
{
    if (!QCoreApplication::instance()) {
        done(Fail(kWhy));
        return;
    }
    QTimer::singleShot(0, receiver, [done = std::move(done)] { done(Fail(kWhy)); });
}
} // namespace

ReadAnswer Read(const QString &, const QString &)
{
    return Fail(kWhy);
}

void ReadLater(const QString &, const QString &, QObject *receiver,
               std::function<void(ReadAnswer)> done)
{
    FailLater(receiver, std::move(done));
}

void WriteLater(const QString &, const QString &, const QString &, QObject *receiver,
                std::function<void(Done)> done)
{
    FailLater(receiver, std::move(done));
}

void RemoveLater(const QString &, const QString &, QObject *receiver,
                 std::function<void(Done)> done)
{
    FailLater(receiver, std::move(done));
}

Done Write(const QString &, const QString &, const QString &)
{
    return Fail(kWhy);
}

Done Remove(const QString &, const QString &)
{
    return Fail(kWhy);
}

} // namespace CredentialStore
