// The server's text rules and command line, as plain functions.
#include "Options.h"
#include "TextRules.h"

#include <QCryptographicHash>
#include <QtTest>

using namespace ferulo;

class TestFeruloRules : public QObject
{
    Q_OBJECT

private slots:
    void decimal_data();
    void decimal();
    void sizeDigestIsBase64OfMd5_data();
    void sizeDigestIsBase64OfMd5();
    void safeFileName_data();
    void safeFileName();
    void logTextKeepsOneLine();
    void htmlEscapeCoversMarkup();
    void faults_data();
    void faults();
    void accountsPairUp();
};

// Only plain decimal digits pass; signs, blanks, a newline and a fraction are refused. The two
// 64-bit rows pin the overflow edge: 18446744073709551615 is accepted, one more is not. The value
// column matters only for valid rows.
void TestFeruloRules::decimal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("value");
    QTest::newRow("zero") << "0" << true << quint64(0);
    QTest::newRow("leading zeros") << "007" << true << quint64(7);
    QTest::newRow("largest 64-bit") << "18446744073709551615" << true << quint64(UINT64_MAX);
    QTest::newRow("one past 64 bits") << "18446744073709551616" << false << quint64(0);
    QTest::newRow("empty") << "" << false << quint64(0);
    QTest::newRow("minus sign") << "-1" << false << quint64(0);
    QTest::newRow("plus sign") << "+1" << false << quint64(0);
    QTest::newRow("blank inside") << "1 2" << false << quint64(0);
    QTest::newRow("trailing newline") << "12\n" << false << quint64(0);
    QTest::newRow("fraction") << "1.5" << false << quint64(0);
}

void TestFeruloRules::decimal()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(quint64, value);
    // toStdString hands the text over as UTF-8.
    const auto parsed = parseDecimal(text.toStdString());
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, value);
}

void TestFeruloRules::sizeDigestIsBase64OfMd5_data()
{
    QTest::addColumn<QByteArray>("size");
    QTest::newRow("empty file") << QByteArray("0");
    QTest::newRow("1234 bytes") << QByteArray("1234");
    QTest::newRow("several GB") << QByteArray("5368709120");
    // The empty text still has a digest, the MD5 of zero bytes.
    QTest::newRow("empty text") << QByteArray();
}

void TestFeruloRules::sizeDigestIsBase64OfMd5()
{
    QFETCH(QByteArray, size);
    // This sizeDigest takes a std::string, so it is the server's function from the included
    // headers, not the QByteArray helper the client tests use.
    const std::string digest = sizeDigest(size.toStdString());
    QCOMPARE(QByteArray::fromStdString(digest),
             QCryptographicHash::hash(size, QCryptographicHash::Md5).toBase64());
    // MD5 gives 16 bytes, and Base64 of 16 bytes is 24 characters with padding, whatever the
    // input.
    QCOMPARE(digest.size(), std::size_t(24));
}

void TestFeruloRules::safeFileName_data()
{
    QTest::addColumn<QString>("clientPath");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain path") << "/tmp/spool/informe.pdf"
                                << "informe.pdf";
    QTest::newRow("blanks and symbols") << "/a/Mi informe (v2)!.pdf"
                                        << "Mi_informe__v2__.pdf";
    QTest::newRow("parent folder") << "../../etc/passwd"
                                   << "passwd";
    QTest::newRow("only dots") << "/tmp/.."
                               << "job";
    QTest::newRow("hidden file") << "/tmp/.bashrc"
                                 << "bashrc";
    QTest::newRow("trailing slash") << "/tmp/dir/"
                                    << "job";
    QTest::newRow("windows separators") << "C:\\Users\\ana\\doc.ps"
                                        << "doc.ps";
    QTest::newRow("non-ASCII") << "/tmp/año.pdf"
                               << "a__o.pdf";
}

void TestFeruloRules::safeFileName()
{
    QFETCH(QString, clientPath);
    QFETCH(QString, name);
    // Qualified because inside this member the slot's own name safeFileName hides the namespace
    // function.
    QCOMPARE(QString::fromStdString(ferulo::safeFileName(clientPath.toStdString())), name);
}

void TestFeruloRules::logTextKeepsOneLine()
{
    // Control characters and the backslash become \x and two lowercase hex digits, so the result
    // stays on one line and an escaped backslash (\x5c) cannot be mistaken for an escape.
    QCOMPARE(QString::fromStdString(logText("a\nb\rc\\d\x01")),
             QStringLiteral("a\\x0ab\\x0dc\\x5cd\\x01"));
    // With a limit of 10, 500 characters come out 13 long: the limit plus three more characters.
    QCOMPARE(logText(std::string(500, 'x'), 10).size(), std::size_t(13));
}

void TestFeruloRules::htmlEscapeCoversMarkup()
{
    // All five markup characters are replaced: <, >, & and both kinds of quote.
    QCOMPARE(QString::fromStdString(htmlEscape("<a href=\"x\" title='y'>&</a>")),
             QStringLiteral("&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"));
}

// Fault text is endpoint:kind with an optional :argument; -1 in the arg column means fault.arg is
// empty. The refused rows show the limits: delay needs a number, 3600001 is too big, drop:1 is
// refused on UploadFinish, the argument must be decimal, four pieces are too many, a kind is
// required and the endpoint's letter case must match.
void TestFeruloRules::faults_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qlonglong>("arg");
    QTest::newRow("error on every part") << "UploadPartial:error" << true << "UploadPartial"
                                         << "error" << -1LL;
    QTest::newRow("error on part 2") << "UploadPartial:error:2" << true << "UploadPartial"
                                     << "error" << 2LL;
    QTest::newRow("delay in ms") << "UploadPrint:delay:1500" << true << "UploadPrint"
                                 << "delay" << 1500LL;
    QTest::newRow("release page") << "index:hang" << true << "index"
                                  << "hang" << -1LL;
    QTest::newRow("every kind name: nofield") << "UploadFinish:nofield" << true << "UploadFinish"
                                              << "nofield" << -1LL;
    QTest::newRow("delay needs ms") << "UploadPrint:delay" << false << ""
                                    << "" << -1LL;
    QTest::newRow("delay over an hour") << "UploadPrint:delay:3600001" << false << ""
                                        << "" << -1LL;
    QTest::newRow("part on another endpoint") << "UploadFinish:drop:1" << false << ""
                                              << "" << -1LL;
    QTest::newRow("argument not a number") << "UploadPartial:error:two" << false << ""
                                           << "" << -1LL;
    QTest::newRow("too many pieces") << "UploadPartial:error:1:2" << false << ""
                                     << "" << -1LL;
    QTest::newRow("endpoint letter case") << "uploadpartial:error" << false << ""
                                          << "" << -1LL;
    QTest::newRow("no kind") << "UploadPartial" << false << ""
                             << "" << -1LL;
}

void TestFeruloRules::faults()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, endpoint);
    QFETCH(QString, kind);
    QFETCH(qlonglong, arg);
    Fault fault;
    std::string error;
    // A refused text must leave a non-empty message in error; fault is not looked at then.
    QCOMPARE(parseFault(text.toStdString(), fault, error), valid);
    if (!valid) {
        QVERIFY(!error.empty());
        return;
    }
    QCOMPARE(QString::fromStdString(fault.endpoint), endpoint);
    QCOMPARE(QString::fromLatin1(faultKindName(fault.kind)), kind);
    // fault.arg is optional; empty is compared as -1 to match the table.
    QCOMPARE(fault.arg ? qlonglong(*fault.arg) : -1LL, arg);
}

void TestFeruloRules::accountsPairUp()
{
    Options options;
    std::string error;
    QVERIFY(parseOptions({}, options, error));
    QCOMPARE(options.accounts.size(), std::size_t(1));
    QCOMPARE(options.accounts[0].user, std::string("demo"));
    QCOMPARE(options.host, std::string("127.0.0.1"));
    QCOMPARE(options.port, 8080);

    // Users and passwords pair by order of appearance, not by adjacency: the first user gets the
    // first password and the second user the second, although the second user comes after both
    // passwords.
    QVERIFY(parseOptions({"--user", "ana", "--password", "uno", "--password", "dos", "--user",
                          "luis", "--listen", "[::1]:0"},
                         options, error));
    QCOMPARE(options.accounts.size(), std::size_t(2));
    QCOMPARE(options.accounts[0].user + "/" + options.accounts[0].password, std::string("ana/uno"));
    QCOMPARE(options.accounts[1].user + "/" + options.accounts[1].password,
             std::string("luis/dos"));
    // The brackets of an IPv6 listen address are removed, and port 0 is accepted.
    QCOMPARE(options.host, std::string("::1"));
    QCOMPARE(options.port, 0);

    QTemporaryFile passwordFile;
    QVERIFY(passwordFile.open());
    passwordFile.write("s3creto\r\nsecond line\n");
    // Flushed so the file on disk holds the text when parseOptions opens it by name.
    passwordFile.flush();
    QVERIFY(
        parseOptions({"--user", "ana", "--password-file", passwordFile.fileName().toStdString()},
                     options, error));
    // Only the first line is used, its CR dropped; the same Options object is reused, and the
    // account list is rebuilt on each call.
    QCOMPARE(options.accounts[0].password, std::string("s3creto"));

    // Two users with one password are refused, and so is an empty password.
    QVERIFY(!parseOptions({"--user", "ana", "--user", "luis", "--password", "x"}, options, error));
    QVERIFY(!parseOptions({"--user", "ana", "--password", ""}, options, error));
}

// The test needs no GUI application object.
QTEST_GUILESS_MAIN(TestFeruloRules)
#include "tst_ferulo_rules.moc"
