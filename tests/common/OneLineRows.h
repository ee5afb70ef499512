#pragma once

// One table for text from outside made one line (kestrova::text::OneLine), for each place that
// shows it: the rule itself and the service's trace.

#include <QByteArray>
#include <QtTest>

namespace OneLineRows {

// The columns bytes, maxBytes and shown, and the rows. `unlimited` is the limit of the rows
// that are not about the limit: -1 (none) or one far above their size.
inline void Add(int unlimited)
{
    // QFETCH in the test functions must use these names and types.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain announcement unchanged")
        << QByteArray("1-**-ana-**-/var/spool/kestrova/1000/Informe-AJ6Vx5sW.pdf") << unlimited
        << QByteArray("1-**-ana-**-/var/spool/kestrova/1000/Informe-AJ6Vx5sW.pdf");
    // Left as it is, a line feed in an announcement would start a new trace line. Each one is
    // expected as a backslash and n.
    QTest::newRow("forged line") << QByteArray("1-**-u-**-/s/a\nok\n") << unlimited
                                 << QByteArray("1-**-u-**-/s/a\\nok\\n");
    QTest::newRow("line feed cannot start a scheduler's PPD line")
        << QByteArray("x\nPPD: *Foo: bar") << unlimited << QByteArray("x\\nPPD: *Foo: bar");
    QTest::newRow("carriage return and tab")
        << QByteArray("a\rb\tc") << unlimited << QByteArray("a\\rb\\tc");
    QTest::newRow("terminal escape sequence")
        << QByteArray("\x1b[31mred\x1b]0;title\x07") << unlimited
        << QByteArray("\\x1b[31mred\\x1b]0;title\\x07");
    QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << unlimited
                                 << QByteArray("a\\x00b\\x7f");
    // The input's literal backslashes come out doubled. Its text \x1b then cannot pass for an
    // escape the rule produced.
    QTest::newRow("backslash doubled, so escapes cannot be forged")
        << QByteArray("C:\\x1b \\n") << unlimited << QByteArray("C:\\\\x1b \\\\n");
    // Only the backslash is doubled; a double quote passes through unchanged.
    QTest::newRow("double quote kept outside quotes")
        << QByteArray("a\"b") << unlimited << QByteArray("a\"b");
    QTest::newRow("UTF-8 kept") << QByteArray("a\xc3\xb1o \xe2\x82\xac \xf0\x9f\x96\xa8")
                                << unlimited
                                << QByteArray("a\xc3\xb1o \xe2\x82\xac \xf0\x9f\x96\xa8");
    QTest::newRow("C1 control (one-byte CSI) escaped") << QByteArray("a\xc2\x9b"
                                                                     "2J")
                                                       << unlimited
                                                       << QByteArray("a\\xc2\\x9b"
                                                                     "2J");
    QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae"
                                                          "FDP-Gkh3ym8S.exe")
                                            << unlimited << QByteArray("\\u202eFDP-Gkh3ym8S.exe");
    QTest::newRow("other bidirectional controls")
        << QByteArray("\xe2\x80\xaa\xe2\x81\xa6\xe2\x80\x8f") << unlimited
        << QByteArray("\\u202a\\u2066\\u200f");
    QTest::newRow("line and paragraph separators") << QByteArray("a\xe2\x80\xa8"
                                                                 "b\xe2\x80\xa9")
                                                   << unlimited << QByteArray("a\\u2028b\\u2029");
    QTest::newRow("zero width space, byte order mark, soft hyphen")
        << QByteArray("a\xe2\x80\x8b"
                      "b\xef\xbb\xbf\xc2\xad")
        << unlimited << QByteArray("a\\u200bb\\ufeff\\u00ad");
    // Code points above U+FFFF use \U with eight hex digits.
    QTest::newRow("tag character above U+FFFF")
        << QByteArray("\xf3\xa0\x80\x81") << unlimited << QByteArray("\\U000e0001");
    QTest::newRow("Hangul fillers look like blanks or nothing")
        << QByteArray("a\xe3\x85\xa4"
                      "b\xe1\x85\x9f\xe1\x85\xa0\xef\xbe\xa0")
        << unlimited << QByteArray("a\\u3164b\\u115f\\u1160\\uffa0");
    QTest::newRow("grapheme joiner, Khmer inherent vowels, Mongolian selectors")
        << QByteArray("\xcd\x8f\xe1\x9e\xb4\xe1\x9e\xb5\xe1\xa0\x8b\xe1\xa0\x8f") << unlimited
        << QByteArray("\\u034f\\u17b4\\u17b5\\u180b\\u180f");
    QTest::newRow("variation selectors, also above U+FFFF")
        << QByteArray("x\xef\xb8\x80\xef\xb8\x8f\xf3\xa0\x84\x80\xf3\xa0\x87\xaf") << unlimited
        << QByteArray("x\\ufe00\\ufe0f\\U000e0100\\U000e01ef");
    QTest::newRow("default-ignorable code points not yet assigned")
        << QByteArray("\xe2\x81\xa5\xef\xbf\xb0\xf3\xa0\x80\x80\xf3\xa0\xbf\xbf") << unlimited
        << QByteArray("\\u2065\\ufff0\\U000e0000\\U000e0fff");
    // These rows guard against escaping too much: characters next to the hidden ones in the same
    // blocks pass through unchanged.
    QTest::newRow("neighbours of hidden characters stay")
        << QByteArray("\xe3\x85\xa3\xe3\x85\xa5\xe1\x85\x9e\xe1\x85\xa1\xef\xbe\xa1") << unlimited
        << QByteArray("\xe3\x85\xa3\xe3\x85\xa5\xe1\x85\x9e\xe1\x85\xa1\xef\xbe\xa1");
    // Each invalid byte is escaped on its own as \x plus two hex digits, and the valid spaces
    // between them stay.
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("\xff\xfe \xc3 \x80") << unlimited << QByteArray("\\xff\\xfe \\xc3 \\x80");
    QTest::newRow("overlong form and surrogate are not UTF-8")
        << QByteArray("\xc0\xaf \xed\xa0\x80") << unlimited
        << QByteArray("\\xc0\\xaf \\xed\\xa0\\x80");
    QTest::newRow("truncated sequence at the end")
        << QByteArray("ab\xe2\x82") << unlimited << QByteArray("ab\\xe2\\x82");
    // 5000 bytes with a limit of 2000: the first 2000 are kept, then the marker from TraceText.h
    // with the full input size, 5000.
    QTest::newRow("long text shortened, size given")
        << QByteArray(5000, 'p') << 2000 << QByteArray(2000, 'p') + "\xe2\x80\xa6 (5000 bytes)";
    // Exactly 2000 bytes with a limit of 2000 get no marker; only a longer input is cut.
    QTest::newRow("exactly the limit is not shortened")
        << QByteArray(2000, 'p') << 2000 << QByteArray(2000, 'p');
    // Limit 4 on six bytes, where a three-byte character starts at the fourth byte. It would end
    // at byte 6, past the limit, so only "abc" is kept and no part of the character is written.
    QTest::newRow("character across the limit left out whole")
        << QByteArray("abc\xe2\x82\xac") << 4 << QByteArray("abc\xe2\x80\xa6 (6 bytes)");
    // Four line feeds with a limit of 3: three input bytes are kept, each shown as two characters,
    // so six characters come before the marker. The limit counts input bytes, not output.
    QTest::newRow("escapes do not count against the limit")
        << QByteArray("\n\n\n\n") << 3 << QByteArray("\\n\\n\\n\xe2\x80\xa6 (4 bytes)");
    // Empty input gives empty output and no marker.
    QTest::newRow("empty") << QByteArray() << unlimited << QByteArray();
}

} // namespace OneLineRows
