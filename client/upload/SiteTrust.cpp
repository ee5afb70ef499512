#include "SiteTrust.h"

#include "KS_Config.h"
#include "SmallFile.h"
#include "Utiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSslError>

#include <cstring>

namespace SiteTrust {

namespace {

// A CA file is a few KB; even a bundle of every public root is far below this.
constexpr std::size_t MaxCaFileBytes = 4 * 1024 * 1024;

} // namespace

CaFile ReadCaFile(const QString &path)
{
    using kestrova::files::SmallFile;
    CaFile ca;
    if (path.isEmpty())
        return ca;
    const auto unusable = [&ca, &path](const QString &why) {
        ca.error = QStringLiteral("CA file %1 cannot be read: %2").arg(path, why);
        return ca;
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
        ca.error = QStringLiteral("CA file %1 is too large").arg(path);
        return ca;
    }
    const QByteArray pem = QByteArray::fromRawData(file.bytes.data(), qsizetype(file.bytes.size()));
    for (const QSslCertificate &certificate : QSslCertificate::fromData(pem, QSsl::Pem)) {
        if (!certificate.isNull())
            ca.certificates << certificate;
    }
    if (ca.certificates.isEmpty())
        ca.error = QStringLiteral("CA file %1 holds no PEM certificate").arg(path);
    return ca;
}

bool NamesItsHosts(const QSslCertificate &certificate)
{
    return !certificate.isNull() && !certificate.subjectAlternativeNames().isEmpty();
}

CaFile SiteCaFile()
{
    if (!Utiles::Config)
        return {};
    const QString path = Utiles::Config->Text(SettingsKey::CaFile);
    if (path.isEmpty())
        return {};
    // Decoding certificates is slow with OpenSSL 3 (milliseconds), and every request asks:
    // the file is read again only when it changed. Used from the main thread only.
    struct Read
    {
        QString path;
        QDateTime modified;
        qint64 size = -1;
        CaFile ca;
    };
    static Read last;
    const QFileInfo info(path);
    if (last.path == path && info.exists() && last.modified == info.lastModified() &&
        last.size == info.size())
        return last.ca;
    CaFile ca = ReadCaFile(path);
    if (ca.error.isEmpty())
        last = {path, info.lastModified(), info.size(), ca};
    return ca;
}

QSslConfiguration ClientConfiguration(const QList<QSslCertificate> &siteCa)
{
    // Setting a CA list turns off Qt's loading of system roots on demand: the system's
    // store is named explicitly, read once per process. Used from the main thread only.
    static const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    static QList<QSslCertificate> lastSiteCa;
    static QSslConfiguration last;
    if (last.isNull() || lastSiteCa != siteCa) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        configuration.setCaCertificates(system + siteCa);
        last = configuration;
        lastSiteCa = siteCa;
    }
    return last;
}

bool AcceptPageCertificate(const QList<QSslCertificate> &chain, const QString &host,
                           const QList<QSslCertificate> &siteCa)
{
    if (chain.isEmpty() || host.isEmpty() || siteCa.isEmpty() || !NamesItsHosts(chain.first()))
        return false;
    // QSslCertificate::verify checks against the default configuration's CA list: for this
    // one call that list is the site CA alone (what the system trusts never comes here).
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration withSiteCa = saved;
    withSiteCa.setCaCertificates(siteCa);
    QSslConfiguration::setDefaultConfiguration(withSiteCa);
    const QList<QSslError> errors = QSslCertificate::verify(chain, host);
    QSslConfiguration::setDefaultConfiguration(saved);
    return errors.isEmpty();
}

} // namespace SiteTrust
