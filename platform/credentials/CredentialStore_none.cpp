#include "CredentialStore.h"

#include <QCoreApplication>
#include <QTimer>

// A build without QtKeychain: there is no store, and the settings file keeps the password.
namespace CredentialStore {

namespace {
const QString kWhy = QStringLiteral("this build has no credential store (QtKeychain)");
}

ReadAnswer Read(const QString &, const QString &)
{
    return Fail(kWhy);
}

void ReadLater(const QString &, const QString &, QObject *receiver,
               std::function<void(ReadAnswer)> done)
{
    if (!QCoreApplication::instance()) {
        done(Fail(kWhy));
        return;
    }
    QTimer::singleShot(0, receiver, [done = std::move(done)] { done(Fail(kWhy)); });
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
