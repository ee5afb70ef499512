// The job log: how a job file is named in a line, the server address without credentials, and
// where the lines go.

#include "JobLog.h"
#include "LogSink.h"
#include "WebEngineLog.h"

#include <QtTest>

using LogSink::Surroundings;
using LogSink::Target;

Q_DECLARE_METATYPE(Surroundings)
Q_DECLARE_METATYPE(Target)

class TestJobLog : public QObject
{
    Q_OBJECT

private slots:
    void quote_data();
    void quote();
    void serverForLog_data();
    void serverForLog();
    void target_data();
    void target();
    void webEngineFlags_data();
    void webEngineFlags();
};

void TestJobLog::quote_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");

    QTest::newRow("plain path") << "/var/spool/kestrova/1000/job42-x1"
                                << "\"/var/spool/kestrova/1000/job42-x1\"";
    QTest::newRow("blanks and accents kept") << "/home/ana/año 2026.pdf"
                                             << "\"/home/ana/año 2026.pdf\"";
    QTest::newRow("quote and backslash escaped") << "a\"b\\c"
                                                 << "\"a\\\"b\\\\c\"";
    QTest::newRow("line breaks cannot start a false line") << "x\nkestrova.job: forged\r"
                                                           << "\"x\\nkestrova.job: forged\\r\"";
    QTest::newRow("other control characters")
        << QString("a\tb") + QChar(0x1b) + QChar(0x7f) << "\"a\\tb\\x1b\\x7f\"";
    QTest::newRow("unicode line separator") << QString("a") + QChar(0x2028) + "b"
                                            << "\"a\\u2028b\"";
    QTest::newRow("right-to-left override") << QString("/s/") + QChar(0x202e) + "fdp.exe"
                                            << "\"/s/\\u202efdp.exe\"";
    QTest::newRow("empty: no job file") << ""
                                        << "\"\"";
}

void TestJobLog::quote()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    QCOMPARE(JobLog::Quote(text), quoted);
}

void TestJobLog::serverForLog_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");

    QTest::newRow("address and port") << "http://print.example:8080/"
                                      << "http://print.example:8080/";
    QTest::newRow("user and password dropped") << "http://ana:s3cr3t@print.example/"
                                               << "http://print.example/";
    QTest::newRow("user alone dropped") << "https://ana@10.0.0.5:443/"
                                        << "https://10.0.0.5:443/";
}

void TestJobLog::serverForLog()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    QCOMPARE(JobLog::ServerForLog(url), shown);
}

void TestJobLog::target_data()
{
    QTest::addColumn<Surroundings>("surroundings");
    QTest::addColumn<Target>("target");

    Surroundings underUnit;
    underUnit.journalBuiltIn = true;
    underUnit.journalStream = "64768:4242";
    underUnit.stderrId = QByteArray("64768:4242");
    underUnit.journalSocket = true;
    QTest::newRow("standard error is the journal's stream") << underUnit << Target::Journal;

    Surroundings streamWithoutJournal = underUnit;
    streamWithoutJournal.journalSocket = false;
    QTest::newRow("the journal's stream named, no journal running")
        << streamWithoutJournal << Target::StandardError;

    Surroundings forced = underUnit;
    forced.forceStandardError = true;
    QTest::newRow("standard error asked for") << forced << Target::StandardError;

    Surroundings noLibrary = underUnit;
    noLibrary.journalBuiltIn = false;
    QTest::newRow("built without the journal") << noLibrary << Target::StandardError;

    Surroundings inherited = underUnit;
    inherited.stderrId = QByteArray("64768:9999");
    inherited.stderrIsTerminal = true;
    QTest::newRow("stream of another process, terminal now") << inherited << Target::StandardError;

    Surroundings desktop;
    desktop.journalBuiltIn = true;
    desktop.stderrId = QByteArray("2049:77");
    desktop.journalSocket = true;
    QTest::newRow("desktop session with a journal") << desktop << Target::Journal;

    Surroundings closed = desktop;
    closed.stderrId.reset();
    QTest::newRow("standard error closed, journal running") << closed << Target::Journal;

    Surroundings terminal = desktop;
    terminal.stderrIsTerminal = true;
    QTest::newRow("run from a terminal") << terminal << Target::StandardError;

    Surroundings container = desktop;
    container.journalSocket = false;
    QTest::newRow("no journal running") << container << Target::StandardError;
}

void TestJobLog::target()
{
    QFETCH(Surroundings, surroundings);
    QFETCH(Target, target);
    QCOMPARE(LogSink::Choose(surroundings), target);
}

void TestJobLog::webEngineFlags_data()
{
    QTest::addColumn<QByteArray>("flags");
    QTest::addColumn<QByteArray>("quiet");

    QTest::newRow("none") << QByteArray() << QByteArray("--log-level=3");
    QTest::newRow("blanks only") << QByteArray("  ") << QByteArray("--log-level=3");
    QTest::newRow("other switches are kept")
        << QByteArray("--no-sandbox --disable-gpu")
        << QByteArray("--no-sandbox --disable-gpu --log-level=3");
    QTest::newRow("a level chosen already is kept")
        << QByteArray("--no-sandbox --log-level=0") << QByteArray("--no-sandbox --log-level=0");
    QTest::newRow("a switch that only starts like it")
        << QByteArray("--enable-logging=stderr")
        << QByteArray("--enable-logging=stderr --log-level=3");
}

void TestJobLog::webEngineFlags()
{
    QFETCH(QByteArray, flags);
    QFETCH(QByteArray, quiet);
    QCOMPARE(WebEngineLog::QuietFlags(flags), quiet);
}

QTEST_GUILESS_MAIN(TestJobLog)
#include "tst_joblog.moc"
