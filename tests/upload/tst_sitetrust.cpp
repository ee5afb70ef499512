// The trust an https print server is held to: the site's CA file and the web view's decision
// for a certificate the system store does not trust. Certificates are made at test time.

#include "SiteTrust.h"
#include "TestCertificates.h"
#include "TestFiles.h"

#include <QtTest>

#include <sys/stat.h>

using Kind = TestCertificates::Kind;

class TestSiteTrust : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void caFile_data();
    void caFile();
    void pageCertificate_data();
    void pageCertificate();

private:
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<TestCertificates> m_otherCa; // a CA of another site
};

void TestSiteTrust::initTestCase()
{
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorText()));
    m_otherCa = std::make_unique<TestCertificates>();
    QVERIFY2(m_otherCa->isValid(), qPrintable(m_otherCa->errorText()));
}

void TestSiteTrust::caFile_data()
{
    QTest::addColumn<QString>("file"); // what the path names, see caFile()
    QTest::addColumn<int>("certificates");
    QTest::addColumn<bool>("error");

    QTest::newRow("no CA file configured") << "none" << 0 << false;
    QTest::newRow("the CA's PEM file") << "ca" << 1 << false;
    QTest::newRow("a file holding a key only") << "key" << 0 << true;
    QTest::newRow("a path where no file is") << "missing" << 0 << true;
    // Neither may block: nothing writes into the FIFO, and a folder has no end.
    QTest::newRow("a FIFO") << "fifo" << 0 << true;
    QTest::newRow("a folder") << "folder" << 0 << true;
    QTest::newRow("above 4 MiB") << "large" << 0 << true;
    QTest::newRow("exactly 4 MiB, the CA at its end") << "4 MiB" << 1 << false;
}

void TestSiteTrust::caFile()
{
    QFETCH(QString, file);
    QFETCH(int, certificates);
    QFETCH(bool, error);
    QString path;
    if (file == QLatin1String("ca"))
        path = m_certificates->caFile();
    else if (file == QLatin1String("key"))
        path = m_certificates->keyFile(Kind::Good);
    else if (file == QLatin1String("missing"))
        path = m_certificates->caFile() + QStringLiteral(".missing");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (file == QLatin1String("fifo")) {
        path = dir.filePath(QStringLiteral("ca.fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (file == QLatin1String("folder")) {
        path = dir.path();
    } else if (file == QLatin1String("large") || file == QLatin1String("4 MiB")) {
        // Comment lines before the certificate (PEM readers skip them), to the size wanted.
        const QByteArray pem = TestFiles::ReadAll(m_certificates->caFile());
        QVERIFY(!pem.isEmpty());
        const qint64 size = 4 * 1024 * 1024 + (file == QLatin1String("large") ? 1 : 0);
        QByteArray content(size - pem.size(), '#');
        content.back() = '\n';
        content += pem;
        path = dir.filePath(QStringLiteral("ca.pem"));
        QVERIFY(TestFiles::TryWriteFile(path, content));
        QCOMPARE(QFileInfo(path).size(), size);
    }
    const SiteTrust::CaFile ca = SiteTrust::ReadCaFile(path);
    QCOMPARE(ca.certificates.size(), certificates);
    QCOMPARE(!ca.error.isEmpty(), error);
    if (error)
        QVERIFY(ca.error.contains(path));
}

void TestSiteTrust::pageCertificate_data()
{
    QTest::addColumn<int>("kind"); // TestCertificates::Kind of the page's leaf certificate
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("siteCa"); // "site", "other site", "none"
    QTest::addColumn<bool>("accepted");

    const int good = int(Kind::Good);
    QTest::newRow("site CA, right address") << good << "127.0.0.1"
                                            << "site" << true;
    QTest::newRow("site CA, right name") << good << "localhost"
                                         << "site" << true;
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
    QTest::newRow("no site CA configured") << good << "127.0.0.1"
                                           << "none" << false;
    QTest::newRow("another site's CA") << good << "127.0.0.1"
                                       << "other site" << false;
    QTest::newRow("no host") << good << ""
                             << "site" << false;
    QTest::newRow("host only in the common name, no subjectAltName")
        << int(Kind::NoSubjectAltName) << "127.0.0.1"
        << "site" << false;
}

void TestSiteTrust::pageCertificate()
{
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(QString, siteCa);
    QFETCH(bool, accepted);

    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(m_certificates->certificateFile(Kind(kind)));
    QCOMPARE(chain.size(), 1);
    QList<QSslCertificate> ca;
    if (siteCa == QLatin1String("site"))
        ca = SiteTrust::ReadCaFile(m_certificates->caFile()).certificates;
    else if (siteCa == QLatin1String("other site"))
        ca = SiteTrust::ReadCaFile(m_otherCa->caFile()).certificates;
    const QList<QSslCertificate> defaultCa =
        QSslConfiguration::defaultConfiguration().caCertificates();
    QCOMPARE(SiteTrust::AcceptPageCertificate(chain, host, ca), accepted);
    // The process-wide configuration is as it was.
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), defaultCa);
}

QTEST_GUILESS_MAIN(TestSiteTrust)
#include "tst_sitetrust.moc"
