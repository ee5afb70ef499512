#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "Utiles.h"

#include <QTemporaryDir>
#include <QtTest>

class TestJobState : public QObject
{
    Q_OBJECT

private slots:
    void jobPath_data();
    void jobPath();
    void argumentsBecomeOneCommandLine();
    void oneArgumentIsThePath_data();
    void oneArgumentIsThePath();
    void initialState();
    void initializeCreatesInOrder();

private:
    QTemporaryDir m_data;
};

static const QString kExe = QStringLiteral("/opt/Kestrova/KestrovaPrint");

void TestJobState::jobPath_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("expected");

    const QString quoted = QLatin1Char('"') + kExe + QLatin1Char('"');
    QTest::newRow("one path") << quoted + " /tmp/job17.ps"
                              << "/tmp/job17.ps";
    QTest::newRow("blanks and line end after the path") << quoted + " /tmp/job17.ps  \t\r\n"
                                                        << "/tmp/job17.ps";
    QTest::newRow("two arguments are one path") << quoted + " a b"
                                                << "a b";
    QTest::newRow("path with blanks") << quoted + " /tmp/job 17.ps"
                                      << "/tmp/job 17.ps";
    QTest::newRow("executable path inside the job path") << quoted + " /spool" + kExe + ".ps"
                                                         << "/spool" + kExe + ".ps";
    QTest::newRow("quotes inside the argument stay") << quoted + " \"a b\""
                                                     << "\"a b\"";
    QTest::newRow("no argument") << quoted << "";
    QTest::newRow("only blanks after the executable") << quoted + "   "
                                                      << "";
}

void TestJobState::jobPath()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, expected);
    QCOMPARE(KS_Init::JobPathFromCommandLine(commandLine, kExe), expected);
    QCOMPARE(KS_Init(commandLine, kExe).PrintFile, expected);
}

void TestJobState::argumentsBecomeOneCommandLine()
{
    const QString line =
        KS_Init::CommandLineFromArguments(kExe, {QStringLiteral("/tmp/job 17.ps")});
    QCOMPARE(line, QLatin1Char('"') + kExe + "\" /tmp/job 17.ps");
    QCOMPARE(KS_Init::JobPathFromCommandLine(line, kExe), QStringLiteral("/tmp/job 17.ps"));
    QCOMPARE(KS_Init::JobPathFromCommandLine(KS_Init::CommandLineFromArguments(kExe, {}), kExe),
             QString());
}

void TestJobState::oneArgumentIsThePath_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");

    QTest::newRow("two quotes inside the name") << QStringList{"docs/a\"\"b"} << "docs/a\"\"b";
    QTest::newRow("quotes and blanks around the name")
        << QStringList{"\"docs/job \""} << "\"docs/job \"";
    QTest::newRow("blanks at both ends") << QStringList{" /tmp/job 1.pdf\n"} << " /tmp/job 1.pdf\n";
    QTest::newRow("the executable's path inside the name")
        << QStringList{"/spool" + kExe + ".ps"} << "/spool" + kExe + ".ps";
    QTest::newRow("two arguments: one path, as before") << QStringList{"a", "b"} << "a b";
    QTest::newRow("no argument") << QStringList() << "";
}

void TestJobState::oneArgumentIsThePath()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QCOMPARE(KS_Init::JobPathFromArguments(kExe, arguments), expected);
}

void TestJobState::initialState()
{
    const KS_Init init(QStringLiteral("\"x\" /tmp/a"), QStringLiteral("x"));
    QVERIFY(init.FirstAccess);
    QVERIFY(!init.PrintConfig);
    QVERIFY(init.PrintDelete);
    QVERIFY(!init.PrintFinished);
    QCOMPARE(init.PrintID, 0);
    QVERIFY(init.PrintSecure.isEmpty());
    QVERIFY(!init.PrintBinary);

    static const QRegularExpression upperHex(QStringLiteral("^[0-9A-F]+$"));
    QVERIFY(upperHex.match(init.KeyPublic).hasMatch());
    QVERIFY(upperHex.match(init.KeyPrivate).hasMatch());
    // A 1024-bit SubjectPublicKeyInfo is about 160 bytes of DER.
    QVERIFY(init.KeyPublic.size() >= 316 && init.KeyPublic.size() <= 330);
}

void TestJobState::initializeCreatesInOrder()
{
    QVERIFY(m_data.isValid());
    qputenv("XDG_DATA_HOME", m_data.path().toLocal8Bit());

    bool othersExistedBeforeUpload = true;
    Utiles::Initialize([&]() -> KS_Upload * {
        othersExistedBeforeUpload = Utiles::Common || Utiles::Config || Utiles::Init;
        return nullptr;
    });
    QVERIFY(!othersExistedBeforeUpload);
    QVERIFY(Utiles::Common);
    QVERIFY(Utiles::Config);
    QVERIFY(Utiles::Init);
    // No settings file: not configured, but start-up goes on.
    QVERIFY(!Utiles::Init->PrintConfig);
    QVERIFY(QFileInfo(m_data.filePath("KestrovaOptions")).isDir());

    KS_Init *const first = Utiles::Init;
    Utiles::Initialize();
    QCOMPARE(Utiles::Init, first);
}

QTEST_GUILESS_MAIN(TestJobState)
#include "tst_jobstate.moc"
