#pragma once

#include "KS_Config.h"
#include "ServerAddress.h"

#include <QString>
#include <functional>

// Stateless helpers shared by the client: the credential cipher, the server digest, the
// server's base URL and the message window.
class KS_Common
{
public:
    // The password in clear, or the empty text when there is none or it cannot be
    // decrypted (foreign key, not Base64, truncated, not a text). Never throws. *readable is
    // false only when a password is stored (a value other than null or the empty text) but
    // cannot be decrypted.
    QString Desencripta(const ConfigValue &value, bool *readable = nullptr) const;
    // True when the effective "password" of Utiles.Config is stored but cannot be decrypted
    // (written under another key, or damaged), as opposed to no password at all.
    bool StoredPasswordUnreadable() const;
    // Base64 (lines of 76, joined by "\n") of the RSA-OAEP ciphertext under KeyPublic.
    // On failure (for example a password too long for one RSA block) returns the empty
    // text and sets *ok to false; *ok is true on success.
    QString Encripta(const QString &password, bool *ok = nullptr) const;
    // Base64 of the MD5 digest of the text's UTF-8 bytes: always 24 characters.
    QString EncriptaServerMD5(const QString &text) const;
    // The server's base URL from Utiles.Config, evaluated on every call (ServerAddress).
    QString GetUrl() const;
    // The same with the reason when the settings give no usable address.
    ServerAddress::BaseUrl ServerAddressFromSettings() const;
    // Shows the text in the message window and returns when the user has closed it.
    void Msg(const QString &text) const;

    // The user-interface layer installs the message window here; core has no widgets.
    using MessageHandler = std::function<void(const QString &)>;
    static void SetMessageHandler(MessageHandler handler);

    // The cipher with explicit keys (hex DER texts as in KS_Init).
    static QString EncryptWithKey(const QString &publicKeyHex, const QString &password,
                                  bool *ok = nullptr);
    static QString DecryptWithKey(const QString &privateKeyHex, const ConfigValue &value,
                                  bool *readable = nullptr);
};
