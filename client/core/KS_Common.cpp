/*
 * Encrypts a password with an RSA public key and decrypts a stored one with the matching private
 * key, using OAEP and Base64 split into lines. It also hashes text with MD5, forms the server
 * address from the settings and routes messages to a person. Both keys arrive as hex DER strings
 * held in KS_Init, and stored values come from KS_Config. Every OpenSSL failure clears the error
 * queue and returns Fail with fixed text. Msg hands text to one process-wide handler set through
 * SetMessageHandler, or falls back to stderr plus CallLater.
 */
#include "KS_Common.h"

#include "CallLater.h"
#include "CoreLog.h"
#include "KS_Init.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return.
struct PkeyDeleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct Pkcs8Deleter
{
    void operator()(PKCS8_PRIV_KEY_INFO *info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// A 2048-bit key gives 256 cipher bytes, which is 344 Base64 characters. That splits into lines of
// 76, 76, 76, 76 and 40 characters, joined by four newlines.
constexpr int kBase64LineLength = 76;

const char *const kNoPublicKey = "the public key cannot be used";
const char *const kUndecryptable = "the stored password cannot be decrypted";

// The key is expected as SubjectPublicKeyInfo DER. A result of null means the key cannot be used.
PkeyPtr publicKeyFromHex(const QString &hex)
{
    const QByteArray der = QByteArray::fromHex(hex.toLatin1());
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Two steps: unencrypted PKCS#8 DER, then conversion to a key. Either one failing yields null.
PkeyPtr privateKeyFromHex(const QString &hex)
{
    const QByteArray der = QByteArray::fromHex(hex.toLatin1());
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info)
        return nullptr;
    return PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

// OAEP with SHA-1 and MGF1-SHA-1: OpenSSL's defaults for RSA_PKCS1_OAEP_PADDING.
PkeyCtxPtr oaepContext(EVP_PKEY *key, bool encrypt)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return nullptr;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    // Padding can only be set after the encrypt or decrypt init.
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
        return nullptr;
    return ctx;
}

QString base64Lines(const QByteArray &bytes)
{
    const QByteArray flat = bytes.toBase64();
    QByteArray out;
    // The reserve makes room for the Base64 text plus roughly one newline per full line.
    out.reserve(flat.size() + flat.size() / kBase64LineLength);
    for (qsizetype at = 0; at < flat.size(); at += kBase64LineLength) {
        if (at > 0)
            out += '\n';
        out += flat.mid(at, kBase64LineLength);
    }
    return QString::fromLatin1(out);
}

// A function-local static gives one handler for the whole process. It stays empty until
// SetMessageHandler is called.
KS_Common::MessageHandler &messageHandler()
{
    static KS_Common::MessageHandler handler;
    return handler;
}

} // namespace

KS_Common::KS_Common(const KS_Init &init, const KS_Config &config) : m_init(init), m_config(config)
{}

Result<QString> KS_Common::EncryptWithKey(const QString &publicKeyHex, const QString &password)
{
    const PkeyPtr key = publicKeyFromHex(publicKeyHex);
    const PkeyCtxPtr ctx = key ? oaepContext(key.get(), true) : nullptr;
    if (!ctx) {
        ERR_clear_error();
        return Fail(kNoPublicKey);
    }
    const QByteArray clear = password.toUtf8();
    const auto *in = reinterpret_cast<const unsigned char *>(clear.constData());
    size_t outLength = 0;
    // The first call, with no output buffer, only asks for the cipher size, which is the key's
    // byte length.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, in, static_cast<size_t>(clear.size())) <=
        0) {
        ERR_clear_error();
        return Fail(kNoPublicKey);
    }
    // With SHA-1 OAEP the password may take up to the key bytes minus 42: 214 UTF-8 bytes for a
    // 2048-bit key.
    QByteArray cipher(static_cast<qsizetype>(outLength), Qt::Uninitialized);
    // Fails for a password longer than one block allows.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &outLength,
                         in, static_cast<size_t>(clear.size())) <= 0) {
        ERR_clear_error();
        qCDebug(lcCore) << "password does not fit one RSA block";
        return Fail("the password does not fit one RSA block");
    }
    // The second call reports the real length, which may be below the size asked for.
    cipher.truncate(static_cast<qsizetype>(outLength));
    return base64Lines(cipher);
}

Result<QString> KS_Common::DecryptWithKey(const QString &privateKeyHex, const ConfigValue &value)
{
    // Nothing stored is no password, not a failure.
    const QString text = KS_Config::TextOf(value);
    if (text.isEmpty())
        return QString();
    // Non-empty text that is not a string, such as a number, is rejected rather than decoded.
    if (!value.is_string())
        return Fail(kUndecryptable);
    QByteArray encoded = text.toLatin1();
    // These line breaks are the ones base64Lines inserts. Any other invalid character aborts the
    // decoding.
    encoded.replace('\r', QByteArray()).replace('\n', QByteArray());
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return Fail(kUndecryptable);

    const PkeyPtr key = privateKeyFromHex(privateKeyHex);
    const PkeyCtxPtr ctx = key ? oaepContext(key.get(), false) : nullptr;
    if (!ctx) {
        ERR_clear_error();
        return Fail(kUndecryptable);
    }
    const auto *in = reinterpret_cast<const unsigned char *>(decoded.decoded.constData());
    const auto inLength = static_cast<size_t>(decoded.decoded.size());
    size_t outLength = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, in, inLength) <= 0) {
        ERR_clear_error();
        return Fail(kUndecryptable);
    }
    QByteArray clear(static_cast<qsizetype>(outLength), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(clear.data()), &outLength, in,
                         inLength) <= 0) {
        ERR_clear_error();
        return Fail(kUndecryptable);
    }
    // Only outLength bytes are plaintext. The buffer may be longer, and it is wiped in full
    // afterwards.
    const QString password =
        QString::fromUtf8(clear.constData(), static_cast<qsizetype>(outLength));
    OPENSSL_cleanse(clear.data(), static_cast<size_t>(clear.size()));
    return password;
}

Result<QString> KS_Common::Desencripta(const ConfigValue &value) const
{
    return DecryptWithKey(m_init.KeyPrivate, value);
}

bool KS_Common::StoredPasswordUnreadable() const
{
    // An empty stored password decrypts to an empty string, so it does not count as unreadable.
    return !Desencripta(m_config.Get(SettingsKey::Password));
}

Result<QString> KS_Common::Encripta(const QString &password) const
{
    return EncryptWithKey(m_init.KeyPublic, password);
}

QString KS_Common::EncriptaServerMD5(const QString &text) const
{
    // The 16-byte digest always gives 24 Base64 characters.
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toBase64());
}

QString KS_Common::GetUrl() const
{
    const Result<QUrl> address = ServerAddressFromSettings();
    // The result is empty when the settings do not form an address.
    return address ? address->toString() : QString();
}

Result<QUrl> KS_Common::ServerAddressFromSettings() const
{
    return ServerAddress::FromSettings(m_config.Text(SettingsKey::Ip),
                                       m_config.Text(SettingsKey::Puerto));
}

void KS_Common::Msg(const QString &text, std::function<void()> closed) const
{
    if (const MessageHandler &handler = messageHandler()) {
        // The handler receives closed and must call it once the message has been dismissed.
        handler(text, std::move(closed));
        return;
    }
    // Without a user interface (tools, tests) the message still reaches a person, and the
    // caller goes on as after a window, never inside this call when an event loop can run it.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    // The application object is the context, so the call is queued to the event loop. Without an
    // application object it runs at once, and an empty closed does nothing.
    CallLater(QCoreApplication::instance(), std::move(closed));
}

void KS_Common::SetMessageHandler(MessageHandler handler)
{
    // Passing an empty handler returns Msg to the stderr path.
    messageHandler() = std::move(handler);
}
