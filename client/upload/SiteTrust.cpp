#include "SiteTrust.h"

#include "KS_Config.h"
#include "Utiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSslError>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SiteTrust {

namespace {

// A CA file is a few KB; even a bundle of every public root is far below this.
constexpr qint64 MaxCaFileBytes = 4 * 1024 * 1024;

// Closes the descriptor it holds.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

CaFile ReadCaFile(const QString &path)
{
    CaFile ca;
    if (path.isEmpty())
        return ca;
    const auto unusable = [&ca, &path](const QString &why) {
        ca.error = QStringLiteral("CA file %1 cannot be read: %2").arg(path, why);
        return ca;
    };
    // Opened without waiting (a FIFO or a device would block the open or the reads for ever)
    // and read only when it turns out to be a regular file.
    const Descriptor file(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return unusable(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0)
        return unusable(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(status.st_mode))
        return unusable(QStringLiteral("not a regular file"));
    if (status.st_size > MaxCaFileBytes) {
        ca.error = QStringLiteral("CA file %1 is too large").arg(path);
        return ca;
    }
    // Bounded even if the file grows after the size check.
    QByteArray pem;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return unusable(QString::fromLocal8Bit(std::strerror(errno)));
        if (got == 0)
            break;
        pem.append(buffer, got);
        if (pem.size() > MaxCaFileBytes) {
            ca.error = QStringLiteral("CA file %1 is too large").arg(path);
            return ca;
        }
    }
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
