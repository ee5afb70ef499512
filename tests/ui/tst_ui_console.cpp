// The release page's console, with the real web engine: a page's words reach the log escaped
// to one line, and console.log stays off by default.
#include "ReleaseWebPage.h"

#include <QWebEngineProfile>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Each test clears this list first; it holds only the text of messages logged under the "js"
// category.
QStringList g_lines;
// The handler that was installed before Capture, restored when the test case ends.
QtMessageHandler g_previous = nullptr;

// Keeps "js" messages for the tests and passes every other message to the earlier handler, or
// drops it when there was none.
void Capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && QByteArray(context.category) == "js")
        g_lines << message;
    else if (g_previous)
        g_previous(type, context, message);
}

} // namespace

class TestUiConsole : public QObject
{
    Q_OBJECT

private slots:
    // The message handler is process-wide, so it is installed once for the whole test case and the
    // earlier one is put back afterwards.
    void initTestCase() { g_previous = qInstallMessageHandler(Capture); }
    void cleanupTestCase() { qInstallMessageHandler(g_previous); }
    void consoleLineIsEscaped_data();
    void consoleLineIsEscaped();
    void consoleLinesAreLimited_data();
    void consoleLinesAreLimited();
};

void TestUiConsole::consoleLineIsEscaped_data()
{
    QTest::addColumn<QString>("call");     // the page's console call
    QTest::addColumn<QString>("expected"); // the logged line after "<source>:<line>: "; empty: none

    // The page tries to start a fake job log line with a newline; the expected text shows that
    // newline as a backslash and an "n" on the same line.
    QTest::newRow("a forged job log line")
        << "console.warn('x\\nkestrova.job: job \"/s/j\": print ok')"
        << "x\\nkestrova.job: job \"/s/j\": print ok";
    // Control characters such as ESC and BEL must appear in the log as \x1b and \x07 escapes, not
    // as the raw bytes.
    QTest::newRow("terminal escape sequence") << "console.error('\\u001b[2J\\u001b]0;t\\u0007')"
                                              << "\\x1b[2J\\x1b]0;t\\x07";
    QTest::newRow("right-to-left override") << "console.warn('a\\u202eb')"
                                            << "a\\u202eb";
    // An empty expected text means the call must log no line at all.
    QTest::newRow("console.log is off by default") << "console.log('info line')" << QString();
}

void TestUiConsole::consoleLineIsEscaped()
{
    QFETCH(QString, call);
    QFETCH(QString, expected);
    g_lines.clear();
    QWebEngineProfile profile;
    ReleaseWebPage page(&profile);
    QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
    // The marker comes last: once it is logged, the call before it has been too.
    page.setHtml(
        QStringLiteral("<html><body><script>%1; console.warn('done');</script></body></html>")
            .arg(call));
    // Waits for the marker: once "done" is the last captured line, the call written before it has
    // been logged too.
    QTRY_VERIFY_WITH_TIMEOUT(!g_lines.isEmpty() && g_lines.last().endsWith(QLatin1String(": done")),
                             30000);
    // Leaves out the marker line, so only the lines from the call remain.
    const QStringList lines = g_lines.mid(0, g_lines.size() - 1);
    if (expected.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('|'))));
        return;
    }
    QCOMPARE(lines.size(), 1);
    // The script sits on the page's first line, so the page's source location ends in ":1: " just
    // before the escaped text.
    QVERIFY2(lines.first().endsWith(QStringLiteral(":1: ") + expected), qPrintable(lines.first()));
    // No character may be below 0x20, be DEL or be a Unicode format character such as U+202E.
    for (const QChar c : lines.first())
        QVERIFY(c.unicode() >= 0x20 && c.unicode() != 0x7f && c.category() != QChar::Other_Format);
}

void TestUiConsole::consoleLinesAreLimited_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("logged");     // page lines logged
    QTest::addColumn<qint64>("dropped"); // lines dropped, said in the log

    // In the first row 5000 errors are written: the page logs max lines and drops 5000 - max.
    const int max = ReleaseWebPage::MaxConsoleLines;
    QTest::newRow("a page looping on console.error")
        << "for (let i = 0; i < 5000; ++i) console.error('flood ' + i);" << max
        << qint64(5000 - max);
    // max - 5 warnings leave room for 5 of the 10 errors, so 5 are dropped.
    QTest::newRow("warnings and errors share the limit")
        << QStringLiteral("for (let i = 0; i < %1; ++i) console.warn('w'); "
                          "for (let i = 0; i < 10; ++i) console.error('e');")
               .arg(max - 5)
        << max << qint64(5);
    QTest::newRow("exactly the limit: nothing dropped")
        << QStringLiteral("for (let i = 0; i < %1; ++i) console.warn('w');").arg(max) << max
        << qint64(0);
    // console.log is not written by default, so it uses none of the page's lines.
    QTest::newRow("lines that are not written do not count")
        << QStringLiteral("for (let i = 0; i < 5000; ++i) console.log('quiet'); "
                          "for (let i = 0; i < %1; ++i) console.warn('w');")
               .arg(max)
        << max << qint64(0);
}

void TestUiConsole::consoleLinesAreLimited()
{
    QFETCH(QString, script);
    QFETCH(int, logged);
    QFETCH(qint64, dropped);
    g_lines.clear();
    QWebEngineProfile profile;
    auto page = std::make_unique<ReleaseWebPage>(&profile);
    QSignalSpy loaded(page.get(), &QWebEnginePage::loadFinished);
    page->setHtml(QStringLiteral("<html><body><script>%1</script></body></html>").arg(script));
    QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
    // The script ran before the load finished; its messages may still be on their way.
    QTRY_VERIFY_WITH_TIMEOUT(g_lines.size() >= logged && page->DroppedLines() == dropped, 30000);
    // Only the page's own lines carry the ":1: " location, so the dropped-lines notes are not
    // counted here.
    const auto isPageLine = [](const QString &line) {
        return line.contains(QLatin1String(":1: "));
    };
    QCOMPARE(std::count_if(g_lines.cbegin(), g_lines.cend(), isPageLine), logged);
    const QStringList notes = g_lines.filter(QStringLiteral("further lines are dropped"));
    // Passing the limit gives one note in total, not one note per dropped line.
    QCOMPARE(notes.size(), dropped > 0 ? 1 : 0);

    // Destroying the page makes it log the summary of dropped lines checked below.
    page.reset();
    const QStringList summary =
        g_lines.filter(QStringLiteral("lines of the release page's console dropped"));
    if (dropped == 0) {
        QVERIFY(summary.isEmpty());
        return;
    }
    QCOMPARE(summary.size(), 1);
    // The summary starts with the count and a space, so the second row expects a line starting
    // with "5 ".
    QVERIFY2(summary.first().startsWith(QString::number(dropped) + QLatin1Char(' ')),
             qPrintable(summary.first()));
}

QTEST_MAIN(TestUiConsole)
#include "tst_ui_console.moc"
