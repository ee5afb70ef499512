/*
 * Gives the macOS store's name as people know it, for messages.
 */
#include "CredentialStore.h"

QString CredentialStore::Name()
{
    return QStringLiteral("the login Keychain");
}
