// Text from outside made safe: one table for a line (the service's trace, the job log, the
// backend's messages, the page console) and one for a part of a file name (spool names).
#include "LineText.h"

#include <QtTest>

namespace {

#define BYTES(literal) QByteArray(literal, sizeof(literal) - 1)

std::string_view View(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QByteArray Bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

} // namespace

class TestLineText : public QObject
{
    Q_OBJECT

private slots:
    void oneLine_data();
    void oneLine();
    void quoted_data();
    void quoted();
    void fileNamePart_data();
    void fileNamePart();
};

void TestLineText::oneLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxBytes"); // -1: no limit
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain announcement unchanged")
        << QByteArray("1-**-ana-**-/var/spool/kestrova/1000/Informe-AJ6Vx5sW.pdf") << -1
        << QByteArray("1-**-ana-**-/var/spool/kestrova/1000/Informe-AJ6Vx5sW.pdf");
    QTest::newRow("forged line") << QByteArray("1-**-u-**-/s/a\nok\n") << -1
                                 << QByteArray("1-**-u-**-/s/a\\nok\\n");
    QTest::newRow("line feed cannot start a scheduler's PPD line")
        << QByteArray("x\nPPD: *Foo: bar") << -1 << QByteArray("x\\nPPD: *Foo: bar");
    QTest::newRow("carriage return and tab")
        << QByteArray("a\rb\tc") << -1 << QByteArray("a\\rb\\tc");
    QTest::newRow("terminal escape sequence") << QByteArray("\x1b[31mred\x1b]0;title\x07") << -1
                                              << QByteArray("\\x1b[31mred\\x1b]0;title\\x07");
    QTest::newRow("NUL and DEL") << BYTES("a\0b\x7f") << -1 << QByteArray("a\\x00b\\x7f");
    QTest::newRow("backslash doubled, so escapes cannot be forged")
        << QByteArray("C:\\x1b \\n") << -1 << QByteArray("C:\\\\x1b \\\\n");
    QTest::newRow("double quote kept outside quotes")
        << QByteArray("a\"b") << -1 << QByteArray("a\"b");
    QTest::newRow("UTF-8 kept") << QByteArray("a\xc3\xb1o \xe2\x82\xac \xf0\x9f\x96\xa8") << -1
                                << QByteArray("a\xc3\xb1o \xe2\x82\xac \xf0\x9f\x96\xa8");
    QTest::newRow("C1 control (one-byte CSI) escaped") << QByteArray("a\xc2\x9b"
                                                                     "2J")
                                                       << -1
                                                       << QByteArray("a\\xc2\\x9b"
                                                                     "2J");
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae"
                                                          "FDP-Gkh3ym8S.exe")
                                            << -1 << QByteArray("\\u202eFDP-Gkh3ym8S.exe");
    QTest::newRow("other bidirectional controls")
        << QByteArray("\xe2\x80\xaa\xe2\x81\xa6\xe2\x80\x8f") << -1
        << QByteArray("\\u202a\\u2066\\u200f");
    QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8"
                                                                 "b\xe2\x80\xa9")
                                                   << -1 << QByteArray("a\\u2028b\\u2029");
    QTest::newRow("zero width space, byte order mark, soft hyphen")
        << QByteArray("a\xe2\x80\x8b"
                      "b\xef\xbb\xbf\xc2\xad")
        << -1 << QByteArray("a\\u200bb\\ufeff\\u00ad");
    QTest::newRow("tag character above U+FFFF")
        << QByteArray("\xf3\xa0\x80\x81") << -1 << QByteArray("\\U000e0001");
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("\xff\xfe \xc3 \x80") << -1 << QByteArray("\\xff\\xfe \\xc3 \\x80");
    QTest::newRow("overlong form and surrogate are not UTF-8")
        << QByteArray("\xc0\xaf \xed\xa0\x80") << -1 << QByteArray("\\xc0\\xaf \\xed\\xa0\\x80");
    QTest::newRow("truncated sequence at the end")
        << QByteArray("ab\xe2\x82") << -1 << QByteArray("ab\\xe2\\x82");
    QTest::newRow("long text shortened, size given")
        << QByteArray(5000, 'p') << 2000 << QByteArray(2000, 'p') + "\xe2\x80\xa6 (5000 bytes)";
    QTest::newRow("exactly the limit is not shortened")
        << QByteArray(2000, 'p') << 2000 << QByteArray(2000, 'p');
    QTest::newRow("character across the limit left out whole")
        << QByteArray("abc\xe2\x82\xac") << 4 << QByteArray("abc\xe2\x80\xa6 (6 bytes)");
    QTest::newRow("escapes do not count against the limit")
        << QByteArray("\n\n\n\n") << 3 << QByteArray("\\n\\n\\n\xe2\x80\xa6 (4 bytes)");
    QTest::newRow("empty") << QByteArray() << -1 << QByteArray();
}

void TestLineText::oneLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, shown);
    const QByteArray line =
        Bytes(maxBytes < 0 ? kestrova::text::OneLine(View(bytes))
                           : kestrova::text::OneLine(View(bytes), std::size_t(maxBytes)));
    QCOMPARE(line, shown);
    // Always one line of printable text, without a hidden character.
    const QString text = QString::fromUtf8(line);
    QCOMPARE(text.toUtf8(), line);
    for (const QChar c : text) {
        QVERIFY(c.unicode() >= 0x20 && c.unicode() != 0x7f);
        QVERIFY(c.category() != QChar::Other_Format && c.category() != QChar::Separator_Line &&
                c.category() != QChar::Separator_Paragraph && c.category() != QChar::Other_Control);
    }
}

void TestLineText::quoted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("quoted");

    QTest::newRow("plain path") << QByteArray("/var/spool/kestrova/1000/job42-x1")
                                << QByteArray("\"/var/spool/kestrova/1000/job42-x1\"");
    QTest::newRow("blanks and accents kept") << QByteArray("/home/ana/a\xc3\xb1o 2026.pdf")
                                             << QByteArray("\"/home/ana/a\xc3\xb1o 2026.pdf\"");
    QTest::newRow("quote and backslash escaped")
        << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
    QTest::newRow("a forged job log line")
        << QByteArray("x\"\nkestrova.job: job \"y\": print ok")
        << QByteArray("\"x\\\"\\nkestrova.job: job \\\"y\\\": print ok\"");
    QTest::newRow("right-to-left override") << QByteArray("/s/\xe2\x80\xae"
                                                          "fdp.exe")
                                            << QByteArray("\"/s/\\u202efdp.exe\"");
    QTest::newRow("empty: no job file") << QByteArray() << QByteArray("\"\"");
}

void TestLineText::quoted()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, quoted);
    QCOMPARE(Bytes(kestrova::text::Quoted(View(bytes))), quoted);
}

void TestLineText::fileNamePart_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("part");

    QTest::newRow("title kept") << QByteArray("Informe trimestral (final) a\xc3\xb1o.pdf")
                                << QByteArray("Informe trimestral (final) a\xc3\xb1o.pdf");
    QTest::newRow("slash") << QByteArray("../../etc/passwd") << QByteArray(".._.._etc_passwd");
    QTest::newRow("control characters") << QByteArray("a\nb\tc\x1b") << QByteArray("a_b_c_");
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b") << QByteArray("a_");
    QTest::newRow("right-to-left override hides the real extension")
        << QByteArray("\xe2\x80\xae"
                      "FDP-Gkh3ym8S.exe")
        << QByteArray("_FDP-Gkh3ym8S.exe");
    QTest::newRow("zero width and separators") << QByteArray("a\xe2\x80\x8b"
                                                             "b\xe2\x80\xa8"
                                                             "c\xef\xbb\xbf")
                                               << QByteArray("a_b_c_");
    QTest::newRow("bytes that are not UTF-8: one each")
        << QByteArray("a\xff\xfe") << QByteArray("a__");
    QTest::newRow("backslash and quotes stay") << QByteArray("a\\b\"c") << QByteArray("a\\b\"c");
}

void TestLineText::fileNamePart()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, part);
    QCOMPARE(Bytes(kestrova::text::FileNamePart(View(bytes))), part);
}

QTEST_GUILESS_MAIN(TestLineText)
#include "tst_linetext.moc"
