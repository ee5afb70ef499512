/*
 * Builds a throw-away certificate authority and five server certificates in the constructor, by
 * running the openssl command in a temporary folder that is removed with the object. The steps run
 * in a fixed order: the CA database files and config, then the CA certificate, then four
 * certificates issued by it through Issue, then a self-signed one; the first failure stops the
 * chain and leaves isValid false. Every file is named after the BaseName of its Kind, and the path
 * accessors only compute names, so they answer even after a failure. Write and Run keep the
 * message of the failing step for errorText.
 */
#pragma once

// Test fixture: a throw-away CA and server certificates made with the openssl command line in
// a temporary folder, for https tests on loopback.
//
//   TestCertificates certificates;
//   QVERIFY2(certificates.isValid(), qPrintable(certificates.errorText()));
//   DevServer server(certificates.serverArguments(TestCertificates::Kind::Good));
//   ... settings "ca_file" = certificates.caFile() ...
//
// Kinds of server certificate (each with its own key):
//   Good        signed by the CA, for 127.0.0.1 and localhost, valid now
//   Expired     signed by the CA, for 127.0.0.1 and localhost, expired a month ago
//   OtherHost   signed by the CA, valid now, for print.example.org only
//   SelfSigned  signed by itself, for 127.0.0.1 and localhost, valid now
//   NoSubjectAltName  signed by the CA, valid now, names 127.0.0.1 only as its common name

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

class TestCertificates
{
public:
    enum class Kind
    {
        Good,
        Expired,
        OtherHost,
        SelfSigned,
        NoSubjectAltName,
    };

    TestCertificates()
    {
        // Without a folder nothing can be written; m_valid stays false.
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no temporary folder");
            return;
        }
        const QString dir = m_dir.path();
        // openssl ca needs its database (an empty index.txt), a serial file holding the next
        // serial number in hex, and the "issued" folder that ca.cnf names as new_certs_dir, all
        // before anything is issued.
        if (!QDir(dir).mkpath(QStringLiteral("issued")) ||
            !Write(QStringLiteral("index.txt"), {}) || !Write(QStringLiteral("serial"), "1000\n") ||
            !Write(QStringLiteral("ca.cnf"), CaConfig(dir)))
            return;
        // EC keys on P-256; -nodes writes them unencrypted, so they can be read without a
        // passphrase.
        const QStringList key = {
            QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        const QString loopbackNames = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
        // The CA signs itself and is marked as a CA allowed to sign certificates, so clients given
        // ca.pem accept what it issues.
        if (!Run(QStringList{"req", "-x509"} + key +
                 QStringList{"-keyout", Path("ca.key"), "-out", Path("ca.pem"), "-days", "30",
                             "-subj", "/CN=Kestrova Test CA", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"}))
            return;
        // Each validity is set explicitly: Good starts a day back so it is valid at once, Expired
        // ran from 60 days ago to 30 days ago.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!Issue(Kind::Good, QStringLiteral("127.0.0.1"), loopbackNames, now.addDays(-1),
                   now.addDays(30)) ||
            !Issue(Kind::Expired, QStringLiteral("127.0.0.1"), loopbackNames, now.addDays(-60),
                   now.addDays(-30)) ||
            !Issue(Kind::OtherHost, QStringLiteral("print.example.org"),
                   QStringLiteral("subjectAltName=DNS:print.example.org"), now.addDays(-1),
                   now.addDays(30)) ||
            !Issue(Kind::NoSubjectAltName, QStringLiteral("127.0.0.1"), QString(), now.addDays(-1),
                   now.addDays(30)))
            return;
        const QString name = BaseName(Kind::SelfSigned);
        // Made with req -x509 directly instead of through the CA, so it is its own issuer and gets
        // a plain 30-day validity starting now.
        if (!Run(QStringList{"req", "-x509"} + key +
                 QStringList{"-keyout", Path(name + ".key"), "-out", Path(name + ".pem"), "-days",
                             "30", "-subj", "/CN=127.0.0.1", "-addext", loopbackNames}))
            return;
        m_valid = true;
    }

    bool isValid() const { return m_valid; }
    QString errorText() const { return m_error; }

    QString caFile() const { return Path(QStringLiteral("ca.pem")); }
    QString certificateFile(Kind kind) const { return Path(BaseName(kind) + ".pem"); }
    QString keyFile(Kind kind) const { return Path(BaseName(kind) + ".key"); }
    // The arguments that make ferulo-dev-server serve https with this certificate.
    QStringList serverArguments(Kind kind) const
    {
        return {QStringLiteral("--tls-cert"), certificateFile(kind), QStringLiteral("--tls-key"),
                keyFile(kind)};
    }

private:
    // One fixed base name per kind; the .pem, .key, .csr and .ext files of a kind all share it.
    static QString BaseName(Kind kind)
    {
        switch (kind) {
        case Kind::Good:
            return QStringLiteral("good");
        case Kind::Expired:
            return QStringLiteral("expired");
        case Kind::OtherHost:
            return QStringLiteral("other-host");
        case Kind::SelfSigned:
            return QStringLiteral("self-signed");
        case Kind::NoSubjectAltName:
            return QStringLiteral("no-subject-alt-name");
        }
        return {};
    }

    static QByteArray CaConfig(const QString &dir)
    {
        return QStringLiteral("[ca]\n"
                              "default_ca = test_ca\n"
                              "[test_ca]\n"
                              "database = %1/index.txt\n"
                              "new_certs_dir = %1/issued\n"
                              "serial = %1/serial\n"
                              "default_md = sha256\n"
                              "policy = any_name\n"
                              "unique_subject = no\n"
                              "[any_name]\n"
                              "commonName = supplied\n")
            .arg(dir)
            .toUtf8();
    }

    // openssl ca takes any start and end date, also ones in the past.
    bool Issue(Kind kind, const QString &commonName, const QString &names, const QDateTime &from,
               const QDateTime &until)
    {
        const QString name = BaseName(kind);
        // Dates go to openssl as UTC time in 14 digits followed by Z, the form that -startdate and
        // -enddate accept.
        const QString format = QStringLiteral("yyyyMMddHHmmss'Z'");
        // The extension file holds the given subjectAltName line, possibly empty, then the
        // constraints of a TLS server leaf certificate.
        return Write(name + ".ext", (names + "\nbasicConstraints=CA:FALSE\n"
                                             "extendedKeyUsage=serverAuth\n"
                                             "keyUsage=critical,digitalSignature\n")
                                        .toUtf8()) &&
               Run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", Path(name + ".key"), "-out", Path(name + ".csr"), "-subj",
                    "/CN=" + commonName}) &&
               Run({"ca", "-batch", "-notext", "-config", Path("ca.cnf"), "-cert", Path("ca.pem"),
                    "-keyfile", Path("ca.key"), "-in", Path(name + ".csr"), "-out",
                    Path(name + ".pem"), "-startdate", from.toString(format), "-enddate",
                    until.toString(format), "-extfile", Path(name + ".ext")});
    }

    QString Path(const QString &name) const { return m_dir.filePath(name); }

    bool Write(const QString &name, const QByteArray &content)
    {
        QFile file(Path(name));
        // A short write counts as a failure too.
        if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size())
            return true;
        m_error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }

    bool Run(const QStringList &arguments)
    {
        QProcess openssl;
        // Merged channels put openssl's error output into readAll, for the message below.
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), arguments);
        // A missing openssl binary fails here as well: waitForFinished returns false and
        // errorString tells why.
        if (openssl.waitForFinished(60000) && openssl.exitStatus() == QProcess::NormalExit &&
            openssl.exitCode() == 0)
            return true;
        m_error = QStringLiteral("openssl %1 failed: %2 %3")
                      .arg(arguments.join(QLatin1Char(' ')), openssl.errorString(),
                           QString::fromLocal8Bit(openssl.readAll()));
        return false;
    }

    QTemporaryDir m_dir;
    bool m_valid = false;
    QString m_error;
};
