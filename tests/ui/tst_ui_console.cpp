// The release page's console, with the real web engine: a page's words reach the log escaped
// to one line, and console.log stays off by default.
#include "ReleaseWebPage.h"

#include <QWebEngineProfile>
#include <QtTest>

namespace {

QStringList g_lines;
QtMessageHandler g_previous = nullptr;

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
    void initTestCase() { g_previous = qInstallMessageHandler(Capture); }
    void cleanupTestCase() { qInstallMessageHandler(g_previous); }
    void consoleLineIsEscaped_data();
    void consoleLineIsEscaped();
};

void TestUiConsole::consoleLineIsEscaped_data()
{
    QTest::addColumn<QString>("call");     // the page's console call
    QTest::addColumn<QString>("expected"); // the logged line after "<source>:<line>: "; empty: none

    QTest::newRow("a forged job log line")
        << "console.warn('x\\nkestrova.job: job \"/s/j\": print ok')"
        << "x\\nkestrova.job: job \"/s/j\": print ok";
    QTest::newRow("terminal escape sequence") << "console.error('\\u001b[2J\\u001b]0;t\\u0007')"
                                              << "\\x1b[2J\\x1b]0;t\\x07";
    QTest::newRow("right-to-left override") << "console.warn('a\\u202eb')"
                                            << "a\\u202eb";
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
    QTRY_VERIFY_WITH_TIMEOUT(!g_lines.isEmpty() && g_lines.last().endsWith(QLatin1String(": done")),
                             30000);
    const QStringList lines = g_lines.mid(0, g_lines.size() - 1);
    if (expected.isEmpty()) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('|'))));
        return;
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(QStringLiteral(":1: ") + expected), qPrintable(lines.first()));
    for (const QChar c : lines.first())
        QVERIFY(c.unicode() >= 0x20 && c.unicode() != 0x7f && c.category() != QChar::Other_Format);
}

QTEST_MAIN(TestUiConsole)
#include "tst_ui_console.moc"
