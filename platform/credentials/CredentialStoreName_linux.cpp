/*
 * Gives the Linux store's name as people know it, for messages.
 */
#include "CredentialStore.h"

QString CredentialStore::Name()
{
    return QStringLiteral("the Secret Service");
}
