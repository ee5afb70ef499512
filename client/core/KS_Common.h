#pragma once

#include "KS_Config.h"
#include "Result.h"
#include "ServerAddress.h"

#include <QString>
#include <QUrl>
#include <functional>

class KS_Init;

// Helpers shared by the client: the credential cipher, the server digest, the server's base
// URL and the message window. Reads only the job state and the settings it is given.
class KS_Common
{
public:
    KS_Common(const KS_Init &init, const KS_Config &config);

    // The password in clear under the job's private key; the empty text when none is stored
    // (null or the empty text). Fails only when a password is stored but cannot be decrypted
    // (foreign key, not Base64, truncated, not a text). Never throws.
    Result<QString> Desencripta(const ConfigValue &value) const;
    // True when the effective "password" of the settings is stored but cannot be decrypted
    // (written under another key, or damaged), as opposed to no password at all.
    bool StoredPasswordUnreadable() const;
    // Base64 (lines of 76, joined by "\n") of the RSA-OAEP ciphertext under the job's public
    // key. Fails for example for a password too long for one RSA block.
    Result<QString> Encripta(const QString &password) const;
    // Base64 of the MD5 digest of the text's UTF-8 bytes: always 24 characters.
    QString EncriptaServerMD5(const QString &text) const;
    // The server's base URL from the settings, evaluated on every call (ServerAddress); the
    // empty text when they give no usable address.
    QString GetUrl() const;
    // The same as a URL, or the reason the settings give no usable address.
    Result<QUrl> ServerAddressFromSettings() const;
    // Hands the text to the message window and returns at once; closed (when set) is called
    // once the person has closed it.
    void Msg(const QString &text, std::function<void()> closed = {}) const;

    // The user-interface layer installs the message window here; core has no widgets. The
    // handler shows text and calls closed (when set) once the window is closed.
    using MessageHandler = std::function<void(const QString &text, std::function<void()> closed)>;
    static void SetMessageHandler(MessageHandler handler);

    // The cipher with explicit keys (hex DER texts as in KS_Init).
    static Result<QString> EncryptWithKey(const QString &publicKeyHex, const QString &password);
    static Result<QString> DecryptWithKey(const QString &privateKeyHex, const ConfigValue &value);

private:
    const KS_Init &m_init;
    const KS_Config &m_config;
};
