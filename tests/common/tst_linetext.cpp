// Text from outside made safe: one table for a line (the service's trace, the job log, the
// backend's messages, the page console) and one for a part of a file name (spool names).
#include "LineText.h"
#include "common/OneLineRows.h"

#include <QtTest>

namespace {

// Gives the library a view over the array's bytes with the size passed explicitly, so an embedded
// NUL byte stays part of the input instead of ending it; the view lives only as long as the array.
std::string_view View(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Turns the library's result back into a QByteArray of all its bytes, so QCOMPARE sees exactly
// what was returned.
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
    // The columns fetched in oneLine (bytes, maxBytes, shown) must be the ones this call adds.
    OneLineRows::Add(-1); // -1: no limit
}

void TestLineText::oneLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, maxBytes);
    QFETCH(QByteArray, shown);
    // A negative maxBytes picks the overload without a limit; any other value is converted to
    // size_t and passed as the byte limit.
    const QByteArray line =
        Bytes(maxBytes < 0 ? kestrova::text::OneLine(View(bytes))
                           : kestrova::text::OneLine(View(bytes), std::size_t(maxBytes)));
    QCOMPARE(line, shown);
    // Always one line of printable text, without a hidden character.
    const QString text = QString::fromUtf8(line);
    // Decoding replaces invalid UTF-8, so the bytes survive this round trip only if the line is
    // valid UTF-8.
    QCOMPARE(text.toUtf8(), line);
    // The loop walks UTF-16 units: a character above U+FFFF shows up as two surrogates, which are
    // above 0x20 and of category Other_Surrogate, so they pass.
    for (const QChar c : text) {
        QVERIFY(c.unicode() >= 0x20 && c.unicode() != 0x7f);
        // Format characters, line and paragraph separators and controls are refused as well, since
        // they can hide or reorder text, or break a line, even above 0x20.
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
    // The line feed is written as the two characters \n, so the value cannot start a second log
    // line that looks like one of the job's own.
    QTest::newRow("a forged job log line")
        << QByteArray("x\"\nkestrova.job: job \"y\": print ok")
        << QByteArray("\"x\\\"\\nkestrova.job: job \\\"y\\\": print ok\"");
    // The literal is split because a hex escape takes every hex digit that follows it: without the
    // break, the f and d would join the last escape. The same holds in the rows below.
    QTest::newRow("right-to-left override") << QByteArray("/s/\xe2\x80\xae"
                                                          "fdp.exe")
                                            << QByteArray("\"/s/\\u202efdp.exe\"");
    // An empty input still gives two quotes, so an absent value is visible in the line.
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
    // Each slash becomes an underscore while dots stay, so the result is one name component that
    // cannot climb out of its folder.
    QTest::newRow("slash") << QByteArray("../../etc/passwd") << QByteArray(".._.._etc_passwd");
    // Each control byte is replaced by one underscore, line feed and escape included.
    QTest::newRow("control characters") << QByteArray("a\nb\tc\x1b") << QByteArray("a_b_c_");
    // This control takes two bytes in UTF-8 yet gives one underscore: replacement goes character
    // by character, not byte by byte.
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b") << QByteArray("a_");
    QTest::newRow("right-to-left override hides the real extension")
        << QByteArray("\xe2\x80\xae"
                      "FDP-Gkh3ym8S.exe")
        << QByteArray("_FDP-Gkh3ym8S.exe");
    QTest::newRow("zero width and separators") << QByteArray("a\xe2\x80\x8b"
                                                             "b\xe2\x80\xa8"
                                                             "c\xef\xbb\xbf")
                                               << QByteArray("a_b_c_");
    QTest::newRow("Hangul filler and choseong filler") << QByteArray("a\xe3\x85\xa4"
                                                                     "b\xe1\x85\x9f.pdf")
                                                       << QByteArray("a_b_.pdf");
    QTest::newRow("variation selector and tag above U+FFFF") << QByteArray("a\xef\xb8\x8f"
                                                                           "b\xf3\xa0\x84\x80")
                                                             << QByteArray("a_b_");
    // Bytes that are not UTF-8 get one underscore each, so two bad bytes give two.
    QTest::newRow("bytes that are not UTF-8: one each")
        << QByteArray("a\xff\xfe") << QByteArray("a__");
    // Unlike Quoted, a name part needs no escaping, so backslash and quotes pass unchanged.
    QTest::newRow("backslash and quotes stay") << QByteArray("a\\b\"c") << QByteArray("a\\b\"c");
}

void TestLineText::fileNamePart()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, part);
    QCOMPARE(Bytes(kestrova::text::FileNamePart(View(bytes))), part);
}

// Builds main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestLineText)
#include "tst_linetext.moc"
