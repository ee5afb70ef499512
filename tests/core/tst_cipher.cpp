/*
 * Checks KS_Common's password protection and server address logic against the one KS_Common that
 * Utiles::Initialize sets up in initTestCase. Encripta turns a password into base64 text of an RSA
 * OAEP block and Desencripta reverses it. The tests cover round trips, the line layout, tolerance
 * of line breaks, the byte limit, refusal of damaged or foreign values, and interoperation with
 * the openssl command line tool in both directions. EncriptaServerMD5 is compared with fixed
 * base64 digests, and GetUrl with the URL expected from the ip and puerto settings, each row
 * replacing Utiles::Config->ConfigData before the call.
 */
#include "KS_Common.h"
#include "KS_Init.h"
#include "Utiles.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

// A second key pair, as a settings file written by another build would have used.
QString foreignPublicKeyHex()
{
    // A fresh 1024-bit pair, the size the 128-byte ciphertexts below imply for the compiled-in
    // key, so a value made with it has the right length and fails only because the key differs.
    EVP_PKEY *key = EVP_RSA_gen(1024);
    unsigned char *der = nullptr;
    // i2d_PUBKEY writes the public half as DER into a buffer it allocates and returns the length;
    // OPENSSL_free releases that buffer after the bytes are copied into the QByteArray.
    const int length = i2d_PUBKEY(key, &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    // Upper-case hex is the same form KS_Init's KeyPublic is checked to have in tst_jobstate.
    return QString::fromLatin1(bytes.toHex().toUpper());
}

// Runs the program named by OPENSSL_PROGRAM with the input on its standard input and returns its
// standard output. A failure to start, a run of over 30 seconds or a nonzero exit gives an empty
// array, which the callers' comparisons then reject.
QByteArray runOpenssl(const QStringList &arguments, const QByteArray &input)
{
    QProcess openssl;
    openssl.start(QStringLiteral(OPENSSL_PROGRAM), arguments);
    if (!openssl.waitForStarted(30000))
        return {};
    openssl.write(input);
    // Closing the write side tells the program where the input ends; otherwise it would keep
    // waiting for more and the wait below would run out.
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return {};
    return openssl.readAllStandardOutput();
}

} // namespace

class TestCipher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void ciphertextIsThreeLines();
    void lineBreaksDoNotMatter_data();
    void lineBreaksDoNotMatter();
    void undecryptableGivesEmpty_data();
    void undecryptableGivesEmpty();
    void tooLongPasswordIsReported();
    void opensslCanReadAndWriteOurPasswords();
    void digest_data();
    void digest();
    void baseUrl_data();
    void baseUrl();

private:
    // Folder that XDG_DATA_HOME points at for the whole run.
    QTemporaryDir m_home;
    // Borrowed from Utiles::Common; no test here deletes it.
    KS_Common *m_common = nullptr;
};

void TestCipher::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before Utiles::Initialize so whatever it writes under the data folder lands in the
    // temporary one.
    qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
    Utiles::Initialize();
    m_common = Utiles::Common;
}

void TestCipher::roundTrip_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("ascii") << "s3cret!";
    QTest::newRow("non-ascii") << QStringLiteral("contraseña€✓😀");
    QTest::newRow("empty") << "";
    QTest::newRow("quotes and backslashes") << R"(a'b"c\d</script>)";
    // 86 bytes is what OAEP leaves in a 128-byte RSA block when its hash is 20 bytes long: 128 -
    // 2*20 - 2 = 86. tooLongPasswordIsReported checks that 87 is refused.
    QTest::newRow("longest that fits (86 bytes)") << QString(86, QLatin1Char('x'));
    // The limit counts UTF-8 bytes, not characters: this character takes two bytes, so 43 of them
    // make 86.
    QTest::newRow("43 two-byte characters") << QString(43, QChar(0x00F1));
}

void TestCipher::roundTrip()
{
    QFETCH(QString, password);
    const Result<QString> stored = m_common->Encripta(password);
    QVERIFY(stored);
    // Even the empty password gives text, because the ciphertext always fills the whole block.
    QVERIFY(!stored->isEmpty());
    // Desencripta takes a ConfigValue, the way the value is read from settings, so the stored text
    // is wrapped as a JSON string.
    const Result<QString> clear = m_common->Desencripta(ConfigValue(stored->toStdString()));
    QVERIFY(clear);
    QCOMPARE(*clear, password);
}

void TestCipher::ciphertextIsThreeLines()
{
    const QString stored = m_common->Encripta(QStringLiteral("demo")).value_or(QString());
    // 128 bytes of ciphertext make 43 groups of four base64 characters, 172 in all, and the two
    // line feeds between three lines add 2.
    QCOMPARE(stored.size(), 172 + 2);
    const QStringList lines = stored.split(QLatin1Char('\n'));
    // Three parts means there is no line feed at the end; a trailing one would give a fourth,
    // empty part.
    QCOMPARE(lines.size(), 3);
    // Lines hold 76 characters, so 172 splits as 76 + 76 + 20.
    QCOMPARE(lines[0].size(), 76);
    QCOMPARE(lines[1].size(), 76);
    QCOMPARE(lines[2].size(), 20);
    // OAEP is randomised: the same password never gives the same text twice.
    QVERIFY(m_common->Encripta(QStringLiteral("demo")).value_or(QString()) != stored);
}

void TestCipher::lineBreaksDoNotMatter_data()
{
    QTest::addColumn<QString>("separator");
    QTest::newRow("one line") << "";
    QTest::newRow("line feeds") << "\n";
    QTest::newRow("carriage returns and line feeds") << "\r\n";
}

void TestCipher::lineBreaksDoNotMatter()
{
    QFETCH(QString, separator);
    const QString stored = m_common->Encripta(QStringLiteral("clave")).value_or(QString());
    // Replacing each line feed with the separator gives the same base64 on one line, with LF or
    // with CRLF; Desencripta must accept all three forms.
    const QString rejoined = stored.split(QLatin1Char('\n')).join(separator);
    QCOMPARE(m_common->Desencripta(ConfigValue(rejoined.toStdString())).value_or(QString()),
             QStringLiteral("clave"));
}

void TestCipher::undecryptableGivesEmpty_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("unreadable"); // a password is stored, but it cannot be decrypted

    // Rows are built from real ciphertext, so each damaged one differs from a working value only
    // by the damage its name gives.
    const QString good = m_common->Encripta(QStringLiteral("clave")).value_or(QString());
    const QString foreign =
        KS_Common::EncryptWithKey(foreignPublicKeyHex(), QStringLiteral("clave"))
            .value_or(QString());
    // EncryptWithKey must succeed with the other key, or that row would test an empty string
    // instead of a foreign value.
    QVERIFY(!foreign.isEmpty());
    auto asJson = [](const QString &text) {
        // Wraps the text as a JSON string, the way a settings file holds it.
        return QByteArray::fromStdString(ConfigValue(text.toStdString()).dump());
    };
    // Absent and empty mean no password is stored: the result is empty but has a value, so it does
    // not count as unreadable.
    QTest::newRow("absent") << QByteArray("null") << false;
    QTest::newRow("empty text") << QByteArray(R"("")") << false;
    QTest::newRow("a number") << QByteArray("12345") << true;
    QTest::newRow("a boolean") << QByteArray("true") << true;
    QTest::newRow("not base64") << QByteArray(R"("this is not base64!!")") << true;
    // 100 characters are still valid base64 but hold only part of the 128-byte block.
    QTest::newRow("truncated") << asJson(good.left(100)) << true;
    QTest::newRow("one character changed")
        << asJson(good.left(10) + (good[10] == QLatin1Char('A') ? "B" : "A") + good.mid(11))
        << true;
    // Well-formed ciphertext of the same length made with the foreign public key, so only the
    // private key fails to match.
    QTest::newRow("another key pair") << asJson(foreign) << true;
    QTest::newRow("an object") << QByteArray(R"({"password": "x"})") << true;
}

void TestCipher::undecryptableGivesEmpty()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, unreadable);
    const ConfigValue stored = ConfigValue::parse(json.toStdString());
    const Result<QString> clear = m_common->Desencripta(stored);
    // Every row, readable or not, yields an empty password; has_value alone tells the two kinds
    // apart.
    QCOMPARE(clear.value_or(QString()), QString());
    QCOMPARE(clear.has_value(), !unreadable);

    // The same through the effective settings, as the job flow asks before logging in.
    Utiles::Config->ConfigData = ConfigValue::object();
    // The value goes first into ConfigData and then into SiteData alone, the other being reset
    // each time, so StoredPasswordUnreadable is checked against each source on its own.
    Utiles::Config->ConfigData["password"] = stored;
    QCOMPARE(m_common->StoredPasswordUnreadable(), unreadable);
    Utiles::Config->ConfigData = ConfigValue::object();
    Utiles::Config->SiteData = ConfigValue::object();
    Utiles::Config->SiteData["password"] = stored;
    QCOMPARE(m_common->StoredPasswordUnreadable(), unreadable);
    // Both sources are left empty again so no stored value carries over into the next row.
    Utiles::Config->SiteData = ConfigValue::object();
}

void TestCipher::tooLongPasswordIsReported()
{
    // 87 single-byte characters are one byte over the 86 that OAEP allows, and Encripta returns a
    // Result without a value.
    QVERIFY(!m_common->Encripta(QString(87, QLatin1Char('x'))));
    QVERIFY(!m_common->Encripta(QString(44, QChar(0x00F1)))); // 88 bytes
}

void TestCipher::opensslCanReadAndWriteOurPasswords()
{
    // The compiled-in key is the one of the key file the build was configured with.
    const QByteArray password = "clave con ñ";
    // The openssl tool encrypts with the public key file in OAEP mode, as a separate program
    // would; its output is the raw block.
    const QByteArray cipher =
        runOpenssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", KESTROVA_KEY_PUBLIC_PEM, "-pkeyopt",
                    "rsa_padding_mode:oaep"},
                   password);
    // A 1024-bit key gives a 128-byte block.
    QCOMPARE(cipher.size(), 128);
    QString base64;
    const QByteArray flat = cipher.toBase64();
    // The base64 is wrapped at 76 characters with a line feed after every line, the last included,
    // unlike Encripta's own output, so a trailing line feed must be accepted too.
    for (qsizetype at = 0; at < flat.size(); at += 76)
        base64 += QString::fromLatin1(flat.mid(at, 76)) + QLatin1Char('\n');
    QCOMPARE(m_common->Desencripta(ConfigValue(base64.toStdString())).value_or(QString()),
             QString::fromUtf8(password));

    const QString ours = m_common->Encripta(QString::fromUtf8(password)).value_or(QString());
    // QByteArray::fromBase64 in its default mode skips the line feeds, leaving the raw block that
    // the tool decrypts with the private key file.
    const QByteArray raw = QByteArray::fromBase64(ours.toLatin1());
    const QByteArray clear = runOpenssl(
        {"pkeyutl", "-decrypt", "-inkey", KESTROVA_KEY_PEM, "-pkeyopt", "rsa_padding_mode:oaep"},
        raw);
    QCOMPARE(clear, password);
}

void TestCipher::digest_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("base64");
    // Digests are compared as base64 text: each 16-byte digest makes 24 characters, the last two
    // being padding.
    QTest::newRow("empty") << ""
                           << "1B2M2Y8AsgTpgAmY7PhCfg==";
    QTest::newRow("a") << "a"
                       << "DMF1ucDxtqgxw5niaXcmYQ==";
    QTest::newRow("abc") << "abc"
                         << "kAFQmDzST7DWlj99KOF/cg==";
    QTest::newRow("message digest") << "message digest"
                                    << "+WtpfXy3k41SWi8xqvFh0A==";
    QTest::newRow("alphabet") << "abcdefghijklmnopqrstuvwxyz"
                              << "w/zT12GS5AB9+0lsymfhOw==";
    QTest::newRow("eighty digits")
        << "12345678901234567890123456789012345678901234567890123456789012345678901234567890"
        << "V+30oivjyVWsSdouIQe2eg==";
    QTest::newRow("file size 1234") << "1234"
                                    << "gdyb21LQTcIANtvYMT7QVQ==";
    // The text is hashed as UTF-8, so the accented letter counts as two bytes.
    QTest::newRow("utf-8 bytes") << QStringLiteral("contraseña") << "TIgtyyS8sbwiU5GmAv7KfA==";
}

void TestCipher::digest()
{
    QFETCH(QString, text);
    QFETCH(QString, base64);
    QCOMPARE(m_common->EncriptaServerMD5(text), base64);
}

void TestCipher::baseUrl_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("url");
    // With no scheme in ip, http is assumed, and a non-empty puerto follows a colon.
    QTest::newRow("address and port")
        << QByteArray(R"({"ip": "10.0.0.5", "puerto": "8080"})") << "http://10.0.0.5:8080/";
    QTest::newRow("empty port") << QByteArray(R"({"ip": "10.0.0.5", "puerto": ""})")
                                << "http://10.0.0.5/";
    QTest::newRow("absent port") << QByteArray(R"({"ip": "10.0.0.5"})") << "http://10.0.0.5/";
    // Port 80 is written even though it is http's default: the URL carries whatever port was
    // configured.
    QTest::newRow("port 80 is written")
        << QByteArray(R"({"ip": "h", "puerto": "80"})") << "http://h:80/";
    // puerto may be a JSON number as well as text.
    QTest::newRow("numeric port") << QByteArray(R"({"ip": "h", "puerto": 9000})")
                                  << "http://h:9000/";
    // No usable address gives no URL at all: nothing can be sent anywhere.
    QTest::newRow("no address") << QByteArray("{}") << "";
    // With https and no port the URL names none, so the scheme's default 443 applies.
    QTest::newRow("https, no port: 443")
        << QByteArray(R"({"ip": "https://print.example.org"})") << "https://print.example.org/";
    QTest::newRow("https, empty port")
        << QByteArray(R"({"ip": "https://h", "puerto": ""})") << "https://h/";
    QTest::newRow("https with port")
        << QByteArray(R"({"ip": "https://h", "puerto": "8443"})") << "https://h:8443/";
    // The scheme is matched without regard to case and written in lower case.
    QTest::newRow("scheme in capitals") << QByteArray(R"({"ip": "HTTPS://h"})") << "https://h/";
    QTest::newRow("http scheme written out")
        << QByteArray(R"({"ip": "http://h", "puerto": "8080"})") << "http://h:8080/";
    QTest::newRow("trailing slash dropped")
        << QByteArray(R"({"ip": "https://h/"})") << "https://h/";
    // Anything after the host, path or query, is dropped: the base URL always ends in a single
    // slash after host and port.
    QTest::newRow("path dropped") << QByteArray(
                                         R"({"ip": "https://h/ferulo/x?y", "puerto": "9443"})")
                                  << "https://h:9443/";
    // A port may come inside ip instead of puerto; the last row shows that both at once is
    // refused.
    QTest::newRow("port inside the address")
        << QByteArray(R"({"ip": "https://h:8443"})") << "https://h:8443/";
    QTest::newRow("another scheme is refused") << QByteArray(R"({"ip": "ftp://h"})") << "";
    QTest::newRow("bare host: path dropped")
        << QByteArray(R"({"ip": "10.0.0.5/x", "puerto": "81"})") << "http://10.0.0.5:81/";
    QTest::newRow("highest port") << QByteArray(R"({"ip": "h", "puerto": "65535"})")
                                  << "http://h:65535/";
    QTest::newRow("port inside a bare address")
        << QByteArray(R"({"ip": "10.0.0.5:8080"})") << "http://10.0.0.5:8080/";
    // The brackets of an IPv6 address are kept, so the port after them is not read as part of the
    // address.
    QTest::newRow("IPv6 address with a port")
        << QByteArray(R"({"ip": "[::1]", "puerto": "8080"})") << "http://[::1]:8080/";
    // Blanks around ip are trimmed, while a blank inside a port is refused.
    QTest::newRow("blanks around the address")
        << QByteArray(R"({"ip": " h ", "puerto": "8080"})") << "http://h:8080/";
    // A port is a number and nothing else: no text typed as a port may name a host, user
    // information, a path or a second port.
    const char *hostilePorts[] = {"18080@127.0.0.2:18080",
                                  "80@evil",
                                  "80/evil",
                                  "80#x",
                                  "80?x",
                                  "80:81",
                                  " 80",
                                  "80 ",
                                  "8 0",
                                  "0",
                                  "65536",
                                  "99999999999",
                                  "+80",
                                  "-80",
                                  "080",
                                  "0x50",
                                  "80.0",
                                  "\u0661\u0662",
                                  "\uff18\uff10"};
    // Each port is put into the JSON text as it is, and every one must give an empty URL: only
    // plain decimal digits from 1 to 65535, without sign, blank or leading zero, are a port.
    for (const char *port : hostilePorts) {
        QTest::newRow(qPrintable(QStringLiteral("hostile port %1").arg(QLatin1String(port))))
            << QByteArray(R"({"ip": "127.0.0.1", "puerto": ")") + port + "\"}"
            << "";
    }
    // The same range holds for numeric ports: 70000 is over 65535 and 80.5 is no whole number.
    QTest::newRow("hostile numeric port") << QByteArray(R"({"ip": "h", "puerto": 70000})") << "";
    QTest::newRow("fractional numeric port") << QByteArray(R"({"ip": "h", "puerto": 80.5})") << "";
    // Each ip here must give no URL: an empty or non-numeric port, a second port, an escaped
    // character or backslashes, an unclosed bracket, a scheme with no host, or user information
    // with no host after it.
    const char *hostileHosts[] = {"a b",       "h:",   "h:0",    "h:x",      "h:80:81", "h%2F",
                                  "h\\\\evil", "[::1", "[::1]x", "https://", "ana@",    "h:80@"};
    for (const char *host : hostileHosts) {
        QTest::newRow(qPrintable(QStringLiteral("unusable address %1").arg(QLatin1String(host))))
            << QByteArray(R"({"ip": ")") + host + "\"}"
            << "";
    }
    // The host is the one after the user information, never a part of it.
    QTest::newRow("user information dropped")
        << QByteArray(R"({"ip": "ana:s3cr3t@h", "puerto": "81"})") << "http://h:81/";
    // Here h:80 is user information, so the host is other and, with https, no port is written.
    QTest::newRow("user information with a port-like part")
        << QByteArray(R"({"ip": "https://h:80@other"})") << "https://other/";
    // A port both in ip and in puerto is refused rather than one of them being picked.
    QTest::newRow("port in the address and in puerto")
        << QByteArray(R"({"ip": "https://h:8443", "puerto": "9443"})") << "";
}

void TestCipher::baseUrl()
{
    QFETCH(QByteArray, settings);
    QFETCH(QString, url);
    // The whole settings object is replaced, so no key from an earlier row leaks into this one.
    Utiles::Config->ConfigData = ConfigValue::parse(settings.toStdString());
    QCOMPARE(m_common->GetUrl(), url);
}

QTEST_GUILESS_MAIN(TestCipher)
#include "tst_cipher.moc"
