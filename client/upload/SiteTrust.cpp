#include "SiteTrust.h"

#include "HttpClient.h"
#include "KS_Config.h"
#include "SmallFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMultiMap>
#include <QUrl>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>

namespace SiteTrust {

namespace {

// A CA file is a few KB; even a bundle of every public root is far below this.
constexpr std::size_t MaxCaFileBytes = 4 * 1024 * 1024;

// Counted before anything is decoded, so that an oversized file costs no decoding at all.
int PemCertificateCount(std::string_view pem, int stopAfter)
{
    constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
    int count = 0;
    for (std::size_t at = pem.find(Begin); at != std::string_view::npos && count <= stopAfter;
         at = pem.find(Begin, at + Begin.size()))
        ++count;
    return count;
}

std::shared_future<QList<QSslCertificate>> &SystemCaLoad()
{
    static std::once_flag started;
    static std::shared_future<QList<QSslCertificate>> load;
    std::call_once(started, [] {
        load = std::async(std::launch::async, [] {
                   return QSslConfiguration::systemCaCertificates();
               }).share();
    });
    return load;
}

// A wildcard name ("*.example.org", "w*.example.org") against a host name in ACE form.
bool WildcardNamesHost(const QString &name, qsizetype star, const QString &aceHost)
{
    const qsizetype firstDot = name.indexOf(u'.');
    const qsizetype secondDot = name.indexOf(u'.', firstDot + 1);
    // At least three labels, the only star ending the first one, never inside an IDN label.
    if (secondDot < 0 || secondDot + 1 >= name.size() || star + 1 != firstDot ||
        name.lastIndexOf(u'*') != star ||
        name.startsWith(QLatin1String("xn--"), Qt::CaseInsensitive))
        return false;
    if (star > 0 && QStringView(aceHost).left(star).compare(QStringView(name).left(star),
                                                            Qt::CaseInsensitive) != 0)
        return false;
    const QStringView hostRest = QStringView(aceHost).mid(aceHost.indexOf(u'.') + 1);
    const QString nameRest = name.mid(firstDot + 1);
    if (hostRest != nameRest && hostRest != QLatin1String(QUrl::toAce(nameRest)))
        return false;
    // An address is never matched through a wildcard.
    return QHostAddress(aceHost).isNull();
}

bool NameMatches(const QString &name, const QString &aceHost)
{
    const qsizetype star = name.indexOf(u'*');
    if (star < 0)
        return QLatin1String(QUrl::toAce(name)) == aceHost;
    return WildcardNamesHost(name, star, aceHost);
}

struct StoreFree
{
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
    void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
    void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Whether OpenSSL verifies chain (leaf first, then what the peer sent) up to one of anchors
// that has not expired, without any error.
bool ChainVerifies(const QList<QSslCertificate> &chain, const QList<QSslCertificate> &anchors)
{
    const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    const std::unique_ptr<STACK_OF(X509), StoreFree> untrusted(sk_X509_new_null());
    const std::unique_ptr<X509_STORE_CTX, StoreFree> context(X509_STORE_CTX_new());
    if (!store || !untrusted || !context)
        return false;
    // An expired anchor is left out rather than found first and failing the chain.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QSslCertificate &anchor : anchors) {
        auto *x509 = static_cast<X509 *>(anchor.handle());
        if (x509 && anchor.expiryDate() >= now)
            X509_STORE_add_cert(store.get(), x509);
    }
    auto *leaf = static_cast<X509 *>(chain.first().handle());
    if (!leaf)
        return false;
    for (qsizetype i = 1; i < chain.size(); ++i) {
        auto *x509 = static_cast<X509 *>(chain.at(i).handle());
        if (!x509 || !sk_X509_push(untrusted.get(), x509))
            return false;
    }
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1)
        return false;
    return X509_verify_cert(context.get()) == 1;
}

} // namespace

Result<QList<QSslCertificate>> ReadCaFile(const QString &path)
{
    using kestrova::files::SmallFile;
    if (path.isEmpty())
        return QList<QSslCertificate>();
    const auto unusable = [&path](const QString &why) {
        return Fail(QStringLiteral("CA file %1 cannot be read: %2").arg(path, why));
    };
    const SmallFile file = kestrova::files::ReadSmallFile(
        QFile::encodeName(path).constData(), MaxCaFileBytes, kestrova::files::FinalLink::Follow);
    switch (file.outcome) {
    case SmallFile::Outcome::Read:
        break;
    case SmallFile::Outcome::Failed:
        return unusable(QString::fromLocal8Bit(std::strerror(file.error)));
    case SmallFile::Outcome::NotRegular:
        return unusable(QStringLiteral("not a regular file"));
    case SmallFile::Outcome::TooLarge:
        return Fail(QStringLiteral("CA file %1 is too large").arg(path));
    }
    if (PemCertificateCount({file.bytes.data(), file.bytes.size()}, MaxCaFileCertificates) >
        MaxCaFileCertificates)
        return Fail(QStringLiteral("CA file %1 holds more than %2 certificates")
                        .arg(path)
                        .arg(MaxCaFileCertificates));
    const QByteArray pem = QByteArray::fromRawData(file.bytes.data(), qsizetype(file.bytes.size()));
    QList<QSslCertificate> certificates;
    for (const QSslCertificate &certificate : QSslCertificate::fromData(pem, QSsl::Pem)) {
        if (!certificate.isNull())
            certificates << certificate;
    }
    if (certificates.isEmpty())
        return Fail(QStringLiteral("CA file %1 holds no PEM certificate").arg(path));
    return certificates;
}

bool NamesItsHosts(const QSslCertificate &certificate)
{
    return !certificate.isNull() && !certificate.subjectAlternativeNames().isEmpty();
}

Result<QList<QSslCertificate>> SiteCaFile(const KS_Config &config)
{
    const QString path = config.Text(SettingsKey::CaFile);
    if (path.isEmpty())
        return QList<QSslCertificate>();
    // Decoding certificates is slow with OpenSSL 3 (milliseconds), and every request asks:
    // the file is read again only when it changed. Used from the main thread only.
    struct Read
    {
        QString path;
        QDateTime modified;
        qint64 size = -1;
        QList<QSslCertificate> certificates;
    };
    static Read last;
    const QFileInfo info(path);
    if (last.path == path && info.exists() && last.modified == info.lastModified() &&
        last.size == info.size())
        return last.certificates;
    Result<QList<QSslCertificate>> ca = ReadCaFile(path);
    if (ca)
        last = {path, info.lastModified(), info.size(), *ca};
    return ca;
}

void StartPreparing(bool withSystemCa)
{
    static std::once_flag started;
    std::call_once(started, [withSystemCa] {
        if (withSystemCa) {
            (void)SystemCaLoad(); // sets up the library on its way
            return;
        }
        static const std::future<void> prepared = std::async(std::launch::async, [] {
            (void)QSslSocket::supportsSsl();
            (void)QSslConfiguration::defaultConfiguration();
        });
    });
}

const QList<QSslCertificate> &SystemCa()
{
    return SystemCaLoad().get();
}

namespace {

QSslConfiguration TrustingOnly(const QList<QSslCertificate> &anchors)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setCaCertificates(anchors);
    return configuration;
}

} // namespace

void ConfigureClient(HttpClient &client, const QList<QSslCertificate> &siteCa)
{
    if (siteCa.isEmpty()) {
        client.SetTlsConfiguration(ClientConfiguration(siteCa));
        return;
    }
    client.SetTlsConfiguration(TrustingOnly(siteCa),
                               [siteCa] { return ClientConfiguration(siteCa); });
}

QSslConfiguration ClientConfiguration(const QList<QSslCertificate> &siteCa)
{
    // Setting a CA list turns off Qt's loading of system roots on demand: the system's
    // store is named explicitly, read once per process. Used from the main thread only.
    static QList<QSslCertificate> lastSiteCa;
    static QSslConfiguration last;
    if (last.isNull() || lastSiteCa != siteCa) {
        last = TrustingOnly(SystemCa() + siteCa);
        lastSiteCa = siteCa;
    }
    return last;
}

bool NamesHost(const QSslCertificate &leaf, const QString &host)
{
    const QMultiMap<QSsl::AlternativeNameEntryType, QString> alternativeNames =
        leaf.subjectAlternativeNames();
    const QHostAddress address(host);
    if (!address.isNull()) {
        for (const QString &entry : alternativeNames.values(QSsl::IpAddressEntry)) {
            if (QHostAddress(entry).isEqual(address, QHostAddress::StrictConversion))
                return true;
        }
    }
    const QString aceHost = QString::fromLatin1(QUrl::toAce(host));
    for (const QString &name : leaf.subjectInfo(QSslCertificate::CommonName)) {
        if (NameMatches(name, aceHost))
            return true;
    }
    for (const QString &name : alternativeNames.values(QSsl::DnsEntry)) {
        if (NameMatches(name, aceHost))
            return true;
    }
    return false;
}

bool AcceptPageCertificate(const QList<QSslCertificate> &chain, const QString &host,
                           const QList<QSslCertificate> &siteCa)
{
    if (chain.isEmpty() || host.isEmpty() || siteCa.isEmpty() || !NamesItsHosts(chain.first()))
        return false;
    // Verified here rather than with QSslCertificate::verify, which decodes the whole system
    // store again at every call (well over 100 ms, between the upload and the page). The
    // anchors are the same: the site CA, and the system's store decoded once per process,
    // needed only when the site CA alone does not vouch for the chain.
    return NamesHost(chain.first(), host) &&
           (ChainVerifies(chain, siteCa) || ChainVerifies(chain, siteCa + SystemCa()));
}

} // namespace SiteTrust
