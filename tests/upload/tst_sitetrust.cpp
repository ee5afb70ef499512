// The trust an https print server is held to: the site's CA file and the web view's decision
// for a certificate the system store does not trust. Certificates are made at test time.

#include "SiteTrust.h"
#include "TestCertificates.h"
#include "TestFiles.h"

#include <QSslError>
#include <QtTest>

#include <sys/stat.h>

using Kind = TestCertificates::Kind;

// Holds two separate certificate sets: the CA of m_otherCa must not vouch for leaves issued under
// m_certificates.
class TestSiteTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void caFile_data();
    void caFile();
    void pageCertificate_data();
    void pageCertificate();
    void hostNames_data();
    void hostNames();

private:
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<TestCertificates> m_otherCa; // a CA of another site
};

// Both sets are made at test time; the error text explains a failure.
void TestSiteTrust::initTestCase()
{
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorText()));
    m_otherCa = std::make_unique<TestCertificates>();
    QVERIFY2(m_otherCa->isValid(), qPrintable(m_otherCa->errorText()));
}

// "file" selects how caFile builds the path, "certificates" is the expected count, and "error"
// says whether ReadCaFile must fail.
void TestSiteTrust::caFile_data()
{
    QTest::addColumn<QString>("file"); // what the path names, see caFile()
    QTest::addColumn<int>("certificates");
    QTest::addColumn<bool>("error");

    // "none" leaves the path empty. No CA file is no error and gives zero certificates.
    QTest::newRow("no CA file configured") << "none" << 0 << false;
    QTest::newRow("the CA's PEM file") << "ca" << 1 << false;
    // A PEM file with only a key yields no certificate and counts as an error, not as an empty
    // list.
    QTest::newRow("a file holding a key only") << "key" << 0 << true;
    QTest::newRow("a path where no file is") << "missing" << 0 << true;
    // Neither may block: nothing writes into the FIFO, and a folder has no end.
    QTest::newRow("a FIFO") << "fifo" << 0 << true;
    QTest::newRow("a folder") << "folder" << 0 << true;
    // The limit is 4 × 1024 × 1024 = 4,194,304 bytes: that size is read, and one byte more is
    // refused.
    QTest::newRow("above 4 MiB") << "large" << 0 << true;
    QTest::newRow("exactly 4 MiB, the CA at its end") << "4 MiB" << 1 << false;
    // Each certificate costs about half a millisecond to decode: a count cap, not only a size.
    QTest::newRow("1000 certificates") << "1000 copies" << 1000 << false;
    // 1000 copies are accepted and 1001 are refused. The expected error shows the count is checked
    // before any certificate is decoded.
    QTest::newRow("1001 certificates, refused before decoding") << "1001 copies" << 0 << true;
}

void TestSiteTrust::caFile()
{
    QFETCH(QString, file);
    QFETCH(int, certificates);
    QFETCH(bool, error);
    // No branch matches "none", so its path stays empty.
    QString path;
    if (file == QLatin1String("ca"))
        path = m_certificates->caFile();
    else if (file == QLatin1String("key"))
        path = m_certificates->keyFile(Kind::Good);
    else if (file == QLatin1String("missing"))
        path = m_certificates->caFile() + QStringLiteral(".missing");
    // Created for every row and removed when the function returns, taking the FIFO or the written
    // file with it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (file == QLatin1String("fifo")) {
        path = dir.filePath(QStringLiteral("ca.fifo"));
        // A FIFO that no one writes to would block a plain open for reading. This row requires
        // ReadCaFile to return an error instead.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (file == QLatin1String("folder")) {
        path = dir.path();
    } else if (file == QLatin1String("large") || file == QLatin1String("4 MiB")) {
        // Comment lines before the certificate (PEM readers skip them), to the size wanted.
        const QByteArray pem = TestFiles::ReadAll(m_certificates->caFile());
        QVERIFY(!pem.isEmpty());
        // 4,194,304 bytes for "4 MiB", 4,194,305 for "large".
        const qint64 size = 4 * 1024 * 1024 + (file == QLatin1String("large") ? 1 : 0);
        // The padding fills the file to the wanted size. Its last byte becomes a newline, so all
        // the '#' characters form one comment line that ends right before the PEM.
        QByteArray content(size - pem.size(), '#');
        content.back() = '\n';
        content += pem;
        path = dir.filePath(QStringLiteral("ca.pem"));
        QVERIFY(TestFiles::TryWriteFile(path, content));
        // Confirms the file is exactly at the boundary being tested.
        QCOMPARE(QFileInfo(path).size(), size);
    } else if (file.endsWith(QLatin1String(" copies"))) {
        const QByteArray pem = TestFiles::ReadAll(m_certificates->caFile());
        QVERIFY(!pem.isEmpty());
        path = dir.filePath(QStringLiteral("ca.pem"));
        // The first word of the row name gives the count, e.g. "1001 copies" gives 1001. repeated
        // writes that many PEM copies back to back.
        QVERIFY(TestFiles::TryWriteFile(path, pem.repeated(file.section(u' ', 0, 0).toInt())));
    }
    const auto ca = SiteTrust::ReadCaFile(path);
    QCOMPARE(ca ? ca->size() : 0, certificates);
    QCOMPARE(!ca, error);
    // On failure the message must contain the path, so the user can find the file.
    if (error)
        QVERIFY(ca.error().text.contains(path));
}

void TestSiteTrust::pageCertificate_data()
{
    // Stored as an int and cast back to Kind in pageCertificate.
    QTest::addColumn<int>("kind"); // TestCertificates::Kind of the page's leaf certificate
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("siteCa"); // "site", "other site", "none"
    QTest::addColumn<bool>("accepted");

    const int good = int(Kind::Good);
    QTest::newRow("site CA, right address") << good << "127.0.0.1"
                                            << "site" << true;
    QTest::newRow("site CA, right name") << good << "localhost"
                                         << "site" << true;
    // The row expects the host comparison to ignore case.
    QTest::newRow("site CA, name in capitals") << good << "LOCALHOST"
                                               << "site" << true;
    QTest::newRow("site CA, another host") << good << "print.example.org"
                                           << "site" << false;
    QTest::newRow("certificate for another host name") << int(Kind::OtherHost) << "127.0.0.1"
                                                       << "site" << false;
    QTest::newRow("certificate for that host name") << int(Kind::OtherHost) << "print.example.org"
                                                    << "site" << true;
    QTest::newRow("expired") << int(Kind::Expired) << "127.0.0.1"
                             << "site" << false;
    QTest::newRow("self-signed") << int(Kind::SelfSigned) << "127.0.0.1"
                                 << "site" << false;
    // With an empty CA list even the Good leaf is refused.
    QTest::newRow("no site CA configured") << good << "127.0.0.1"
                                           << "none" << false;
    QTest::newRow("another site's CA") << good << "127.0.0.1"
                                       << "other site" << false;
    // An empty host is refused even with a good leaf and the site CA.
    QTest::newRow("no host") << good << ""
                             << "site" << false;
    // Refused, although hostNames accepts a common name that sits beside a subjectAltName entry.
    QTest::newRow("host only in the common name, no subjectAltName")
        << int(Kind::NoSubjectAltName) << "127.0.0.1"
        << "site" << false;
}

// Loads the leaf, picks the CA list for the row, and checks the decision. It also checks that the
// process-wide CA list is unchanged, so AcceptPageCertificate must not install the site CA for
// everyone.
void TestSiteTrust::pageCertificate()
{
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(QString, siteCa);
    QFETCH(bool, accepted);

    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(m_certificates->certificateFile(Kind(kind)));
    // Each Kind's file holds only the leaf, with no chain.
    QCOMPARE(chain.size(), 1);
    QList<QSslCertificate> ca;
    // ReadCaFile is dereferenced directly, so both CA files must read without error.
    if (siteCa == QLatin1String("site"))
        ca = *SiteTrust::ReadCaFile(m_certificates->caFile());
    else if (siteCa == QLatin1String("other site"))
        ca = *SiteTrust::ReadCaFile(m_otherCa->caFile());
    const QList<QSslCertificate> defaultCa =
        QSslConfiguration::defaultConfiguration().caCertificates();
    QCOMPARE(SiteTrust::AcceptPageCertificate(chain, host, ca), accepted);
    // The process-wide configuration is as it was.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), defaultCa);
}

// The page's host against its leaf certificate, with Qt's own verification as the judge of
// what a match is: the client's check must decide every name as that did.
void TestSiteTrust::hostNames_data()
{
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("names"); // the subjectAltName value
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("named");

    // The common name "x" matches none of the hosts, so in these rows only the subjectAltName
    // decides.
    QTest::newRow("DNS entry") << "x"
                               << "DNS:print.example.org"
                               << "print.example.org" << true;
    QTest::newRow("DNS entry in capitals") << "x"
                                           << "DNS:PRINT.Example.org"
                                           << "print.example.org" << true;
    QTest::newRow("host in capitals") << "x"
                                      << "DNS:print.example.org"
                                      << "Print.EXAMPLE.org" << true;
    QTest::newRow("another name") << "x"
                                  << "DNS:print.example.org"
                                  << "mail.example.org" << false;
    // Sharing a prefix is not enough; the whole name must match.
    QTest::newRow("a longer name") << "x"
                                   << "DNS:print.example.org"
                                   << "print.example.org.evil" << false;
    QTest::newRow("wildcard") << "x"
                              << "DNS:*.example.org"
                              << "print.example.org" << true;
    // A wildcard stands for exactly one label: neither two labels nor zero labels match.
    QTest::newRow("wildcard, two labels down") << "x"
                                               << "DNS:*.example.org"
                                               << "a.print.example.org" << false;
    QTest::newRow("wildcard, the bare domain") << "x"
                                               << "DNS:*.example.org"
                                               << "example.org" << false;
    // A prefix before the "*" may match, but text after it within the label may not, as Qt judges
    // these names.
    QTest::newRow("wildcard after a prefix") << "x"
                                             << "DNS:pr*.example.org"
                                             << "print.example.org" << true;
    QTest::newRow("wildcard after another prefix") << "x"
                                                   << "DNS:ma*.example.org"
                                                   << "print.example.org" << false;
    QTest::newRow("wildcard before a suffix") << "x"
                                              << "DNS:*nt.example.org"
                                              << "print.example.org" << false;
    QTest::newRow("wildcard in the middle label") << "x"
                                                  << "DNS:print.*.org"
                                                  << "print.example.org" << false;
    QTest::newRow("wildcard over a top-level domain") << "x"
                                                      << "DNS:*.org"
                                                      << "example.org" << false;
    QTest::newRow("two wildcards") << "x"
                                   << "DNS:*.*.org"
                                   << "print.example.org" << false;
    // No wildcard inside an ACE-encoded label, even when the rest of the label matches.
    QTest::newRow("wildcard in an IDN label") << "x"
                                              << "DNS:xn--*.example.org"
                                              << "xn--bcher-kva.example.org" << false;
    QTest::newRow("wildcard for an address") << "x"
                                             << "DNS:*.0.0.1"
                                             << "127.0.0.1" << false;
    // The Unicode host matches the xn-- form of the entry.
    QTest::newRow("international name, entry in ACE form") << "x"
                                                           << "DNS:xn--bcher-kva.example.org"
                                                           << "bücher.example.org" << true;
    QTest::newRow("address entry") << "x"
                                   << "IP:127.0.0.1"
                                   << "127.0.0.1" << true;
    QTest::newRow("another address") << "x"
                                     << "IP:127.0.0.1"
                                     << "127.0.0.2" << false;
    QTest::newRow("address entry, host is a name") << "x"
                                                   << "IP:127.0.0.1"
                                                   << "localhost" << false;
    // An address written as a DNS entry matches the same address as host.
    QTest::newRow("address written in a DNS entry") << "x"
                                                    << "DNS:127.0.0.1"
                                                    << "127.0.0.1" << true;
    QTest::newRow("IPv6 address entry") << "x"
                                        << "IP:::1"
                                        << "::1" << true;
    // IPv6 addresses are compared as addresses, not as text: "0:0:0:0:0:0:0:1" equals "::1".
    QTest::newRow("IPv6 address written out") << "x"
                                              << "IP:::1"
                                              << "0:0:0:0:0:0:0:1" << true;
    // Here the common name counts although a subjectAltName exists and does not name the host, as
    // Qt's verification decides it.
    QTest::newRow("common name beside another DNS entry") << "print.example.org"
                                                          << "DNS:other.example.org"
                                                          << "print.example.org" << true;
    QTest::newRow("wildcard common name") << "*.example.org"
                                          << "DNS:other.example.net"
                                          << "print.example.org" << true;
}

// Makes a fresh self-signed EC leaf for each row and requires both NamesHost and Qt's verify to
// agree with "named". Only HostNameMismatch is taken from Qt's errors; errors such as the missing
// trust in a self-signed leaf are expected and ignored.
void TestSiteTrust::hostNames()
{
    QFETCH(QString, commonName);
    QFETCH(QString, names);
    QFETCH(QString, host);
    QFETCH(bool, named);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    // -nodes leaves the key unencrypted, and -days 2 keeps the leaf valid at test time. openssl
    // must be on PATH.
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", dir.filePath("leaf.key"), "-out", dir.filePath("leaf.pem"),
                   "-days", "2", "-subj", "/CN=" + commonName, "-addext",
                   "subjectAltName=" + names});
    QVERIFY(openssl.waitForFinished(60000));
    // On failure the message is openssl's merged output.
    QVERIFY2(openssl.exitCode() == 0, openssl.readAll().constData());
    const QList<QSslCertificate> leaf = QSslCertificate::fromPath(dir.filePath("leaf.pem"));
    QCOMPARE(leaf.size(), 1);

    QCOMPARE(SiteTrust::NamesHost(leaf.first(), host), named);
    // Starts true; any HostNameMismatch among Qt's errors clears it.
    bool qtNamed = true;
    for (const QSslError &error : QSslCertificate::verify(leaf, host)) {
        if (error.error() == QSslError::HostNameMismatch)
            qtNamed = false;
    }
    QCOMPARE(qtNamed, named);
}

// Runs with a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSiteTrust)
#include "tst_sitetrust.moc"
