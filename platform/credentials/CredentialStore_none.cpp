#include "CredentialStore.h"

// A build without QtKeychain: there is no store, and the settings file keeps the password.
namespace CredentialStore {

namespace {
const QString kWhy = QStringLiteral("this build has no credential store (QtKeychain)");
}

ReadResult Read(const QString &, const QString &)
{
    return {Status::Unavailable, {}, kWhy};
}

Status Write(const QString &, const QString &, const QString &, QString *error)
{
    if (error)
        *error = kWhy;
    return Status::Unavailable;
}

Status Remove(const QString &, const QString &, QString *error)
{
    if (error)
        *error = kWhy;
    return Status::Unavailable;
}

} // namespace CredentialStore
