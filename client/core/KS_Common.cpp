#include "KS_Common.h"

#include "CoreLog.h"
#include "KS_Init.h"
#include "Utiles.h"

#include <QCryptographicHash>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

namespace {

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

constexpr int kBase64LineLength = 76;

PkeyPtr publicKeyFromHex(const QString &hex)
{
    const QByteArray der = QByteArray::fromHex(hex.toLatin1());
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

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
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
        return nullptr;
    return ctx;
}

QString base64Lines(const QByteArray &bytes)
{
    const QByteArray flat = bytes.toBase64();
    QByteArray out;
    out.reserve(flat.size() + flat.size() / kBase64LineLength);
    for (qsizetype at = 0; at < flat.size(); at += kBase64LineLength) {
        if (at > 0)
            out += '\n';
        out += flat.mid(at, kBase64LineLength);
    }
    return QString::fromLatin1(out);
}

KS_Common::MessageHandler &messageHandler()
{
    static KS_Common::MessageHandler handler;
    return handler;
}

} // namespace

QString KS_Common::EncryptWithKey(const QString &publicKeyHex, const QString &password, bool *ok)
{
    if (ok)
        *ok = false;
    const PkeyPtr key = publicKeyFromHex(publicKeyHex);
    const PkeyCtxPtr ctx = key ? oaepContext(key.get(), true) : nullptr;
    if (!ctx) {
        ERR_clear_error();
        return {};
    }
    const QByteArray clear = password.toUtf8();
    const auto *in = reinterpret_cast<const unsigned char *>(clear.constData());
    size_t outLength = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, in, static_cast<size_t>(clear.size())) <=
        0) {
        ERR_clear_error();
        return {};
    }
    QByteArray cipher(static_cast<qsizetype>(outLength), Qt::Uninitialized);
    // Fails for a password longer than one block allows.
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &outLength,
                         in, static_cast<size_t>(clear.size())) <= 0) {
        ERR_clear_error();
        qCDebug(lcCore) << "password does not fit one RSA block";
        return {};
    }
    cipher.truncate(static_cast<qsizetype>(outLength));
    if (ok)
        *ok = true;
    return base64Lines(cipher);
}

QString KS_Common::DecryptWithKey(const QString &privateKeyHex, const ConfigValue &value,
                                  bool *readable)
{
    // Unreadable until decrypted, unless nothing is stored at all.
    if (readable)
        *readable = false;
    const QString text = KS_Config::TextOf(value);
    if (text.isEmpty()) {
        if (readable)
            *readable = true;
        return {};
    }
    if (!value.is_string())
        return {};
    QByteArray encoded = text.toLatin1();
    encoded.replace('\r', QByteArray()).replace('\n', QByteArray());
    const auto decoded =
        QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};

    const PkeyPtr key = privateKeyFromHex(privateKeyHex);
    const PkeyCtxPtr ctx = key ? oaepContext(key.get(), false) : nullptr;
    if (!ctx) {
        ERR_clear_error();
        return {};
    }
    const auto *in = reinterpret_cast<const unsigned char *>(decoded.decoded.constData());
    const auto inLength = static_cast<size_t>(decoded.decoded.size());
    size_t outLength = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, in, inLength) <= 0) {
        ERR_clear_error();
        return {};
    }
    QByteArray clear(static_cast<qsizetype>(outLength), Qt::Uninitialized);
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char *>(clear.data()), &outLength, in,
                         inLength) <= 0) {
        ERR_clear_error();
        return {};
    }
    const QString password =
        QString::fromUtf8(clear.constData(), static_cast<qsizetype>(outLength));
    OPENSSL_cleanse(clear.data(), static_cast<size_t>(clear.size()));
    if (readable)
        *readable = true;
    return password;
}

QString KS_Common::Desencripta(const ConfigValue &value, bool *readable) const
{
    if (!Utiles::Init) {
        if (readable)
            *readable = KS_Config::TextOf(value).isEmpty();
        return {};
    }
    return DecryptWithKey(Utiles::Init->KeyPrivate, value, readable);
}

bool KS_Common::StoredPasswordUnreadable() const
{
    if (!Utiles::Config)
        return false;
    bool readable = true;
    Desencripta(Utiles::Config->Get(SettingsKey::Password), &readable);
    return !readable;
}

QString KS_Common::Encripta(const QString &password, bool *ok) const
{
    if (!Utiles::Init) {
        if (ok)
            *ok = false;
        return {};
    }
    return EncryptWithKey(Utiles::Init->KeyPublic, password, ok);
}

QString KS_Common::EncriptaServerMD5(const QString &text) const
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toBase64());
}

QString KS_Common::GetUrl() const
{
    return ServerAddressFromSettings().url.toString();
}

ServerAddress::BaseUrl KS_Common::ServerAddressFromSettings() const
{
    if (!Utiles::Config)
        return ServerAddress::FromSettings({}, {});
    return ServerAddress::FromSettings(Utiles::Config->Text(SettingsKey::Ip),
                                       Utiles::Config->Text(SettingsKey::Puerto));
}

void KS_Common::Msg(const QString &text) const
{
    if (const MessageHandler &handler = messageHandler()) {
        handler(text);
        return;
    }
    // Without a user interface (tools, tests) the message still reaches a person.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

void KS_Common::SetMessageHandler(MessageHandler handler)
{
    messageHandler() = std::move(handler);
}
