// The whole upload of a job against ferulo-dev-server on loopback, and its fault kinds.
#include "DevServer.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "UploadTestJob.h"
#include "Utiles.h"

#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Registers the list type so QTest can store it in the "parts" data column and QFETCH can read it
// back.
Q_DECLARE_METATYPE(QList<qint64>)

using UploadTestJob::RunStep;

namespace {

// Declared after the server: closes the client's idle kept-alive connection first, so the
// server stops at once instead of waiting for that connection to time out.
struct ClientClosedFirst
{
    ~ClientClosedFirst() { Utiles::Upload->socket.reset(); }
};

} // namespace

class TestUploadServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void wholeJob_data();
    void wholeJob();
    void printRefusedForUnreleasedJob();
    void initiateFaults_data();
    void initiateFaults();
    void partFaults_data();
    void partFaults();
    void stepsThatIgnoreTheReply_data();
    void stepsThatIgnoreTheReply();
    void printFault_data();
    void printFault();

private:
    void UseServer(const DevServer &server);
    QByteArray OpenJob(qint64 size);

    // Temporary home folder for the client; it must stay valid while m_upload, created from its
    // path in initTestCase, is in use.
    QTemporaryDir m_home;
    // Folder that holds the job files written by OpenJob; it lasts for the whole test case.
    QTemporaryDir m_jobs;
    // One client is set up once in initTestCase and shared by every test function and data row.
    KS_Upload *m_upload = nullptr;
};

// Runs once before any test; fails the whole case if either temporary folder or the client could
// not be created.
void TestUploadServer::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_jobs.isValid());
    m_upload = UploadTestJob::InitializeClient(m_home.path());
    QVERIFY(m_upload);
}

// QTest calls this before every test function and data row, so a PrintID or open job left by an
// earlier row does not carry into the next.
void TestUploadServer::init()
{
    UploadTestJob::ResetJobState();
}

// Each test starts its own DevServer, so the client must be pointed at that server's host and port
// before any step runs.
void TestUploadServer::UseServer(const DevServer &server)
{
    UploadTestJob::PointAt(server.host(), server.port());
}

// The size is part of the file name, so each job size gets its own file in m_jobs. Callers compare
// the returned content's size with the size they asked for before going on.
QByteArray TestUploadServer::OpenJob(qint64 size)
{
    return UploadTestJob::Open(m_jobs.filePath(QStringLiteral("job %1.ps").arg(size)), size,
                               static_cast<quint32>(size) + 7);
}

// Parts are 1,000,000 bytes and the last one may be shorter. Each row lists one value per Progress
// signal. For 2,500,000 bytes there are three parts (1,000,000, 1,000,000 and 500,000), giving
// 100/3, 200/3 and 100 for the parts, then a last 100. An empty file sends no part and emits only
// that last 100.
void TestUploadServer::wholeJob_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QList<qint64>>("parts");
    QTest::addColumn<QList<double>>("progress");
    QTest::newRow("empty file") << qint64(0) << QList<qint64>{} << QList<double>{100};
    QTest::newRow("999,999 bytes")
        << qint64(999'999) << QList<qint64>{999'999} << QList<double>{100, 100};
    QTest::newRow("2,000,000 bytes") << qint64(2'000'000) << QList<qint64>{1'000'000, 1'000'000}
                                     << QList<double>{100.0 / 3, 200.0 / 3, 100};
    QTest::newRow("2,500,000 bytes")
        << qint64(2'500'000) << QList<qint64>{1'000'000, 1'000'000, 500'000}
        << QList<double>{100.0 / 3, 200.0 / 3, 100, 100};
}

// Runs Initiate, File and Finish in that order. Finish's return value is ignored and its success
// is read from the server's log instead. The test then checks the part lines the server logged,
// the stored bytes and the progress values.
void TestUploadServer::wholeJob()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, parts);
    QFETCH(QList<double>, progress);

    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    ClientClosedFirst closeFirst;
    UseServer(server);
    const QByteArray content = OpenJob(size);
    QCOMPARE(content.size(), size);
    QSignalSpy spy(m_upload, &KS_Upload::Progress);

    // Initiate must leave a job id that matches the one the server recorded, and a non-empty
    // token.
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    const KS_Init &init = *Utiles::Init;
    QCOMPARE(server.lastJobId(), std::optional<qint64>(init.PrintID));
    QVERIFY(!init.PrintSecure.isEmpty());
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_File));
    (void)RunStep(*m_upload, &KS_Upload::Upload_Finish);
    // The server logs one line per request; this waits for the Finish line of this job that ends
    // in "ok".
    QVERIFY(server.waitForLine(
        QRegularExpression(QStringLiteral("^UploadFinish job=%1 .* ok$").arg(init.PrintID))));

    // Each part, numbered from 1, must be logged exactly once with its byte count; on failure the
    // whole server log is printed.
    for (qsizetype i = 0; i < parts.size(); ++i)
        QVERIFY2(server.countLines(
                     QRegularExpression(QStringLiteral("^UploadPartial job=%1 part=%2 bytes=%3 ok$")
                                            .arg(init.PrintID)
                                            .arg(i + 1)
                                            .arg(parts[i]))) == 1,
                 qPrintable(server.lines().join('\n')));
    // No parts beyond the expected ones were sent.
    QCOMPARE(server.countLines(QRegularExpression("^UploadPartial ")), parts.size());

    // An empty job may leave no stored file, so the bytes are compared only when there is data or
    // the server wrote a file anyway.
    QFile stored(server.jobDataPath(init.PrintID));
    if (size > 0 || stored.exists()) {
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == content); // byte for byte
    }
    // The number of Progress signals must match, and each value must be within 1e-9 of the
    // expected one.
    QCOMPARE(spy.size(), progress.size());
    for (qsizetype i = 0; i < progress.size(); ++i)
        QVERIFY(qAbs(spy[i][0].toDouble() - progress[i]) < 1e-9);
}

// The upload itself succeeds, but Print must fail and the server must log a refusal. Delete is
// still sent afterwards, and its return value is ignored in favour of the server's log line.
void TestUploadServer::printRefusedForUnreleasedJob()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    ClientClosedFirst closeFirst;
    UseServer(server);
    QCOMPARE(OpenJob(1234).size(), 1234);
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_File));
    (void)RunStep(*m_upload, &KS_Upload::Upload_Finish);
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Print)); // nobody released it on the page
    QVERIFY(server.waitForLine(QRegularExpression("^UploadPrint job=\\d+ .*refused")));
    (void)RunStep(*m_upload, &KS_Upload::Upload_Delete);
    QVERIFY(server.waitForLine(QRegularExpression("^UploadDelete job=\\d+ ")));
}

void TestUploadServer::initiateFaults_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"error", "html", "scalar", "nofield", "empty", "drop"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// PrintID and PrintSecure are preset to known values, so a failed Initiate is shown to leave the
// earlier identity untouched whatever kind of bad reply the server gave.
void TestUploadServer::initiateFaults()
{
    QFETCH(QString, kind);
    DevServer server({"--fault", "UploadInitiate:" + kind});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    ClientClosedFirst closeFirst;
    UseServer(server);
    QCOMPARE(OpenJob(10).size(), 10);
    KS_Init &init = *Utiles::Init;
    init.PrintID = 5;
    init.PrintSecure = "before";
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    QCOMPARE(init.PrintID, qint64(5));
    QCOMPARE(init.PrintSecure, QString("before"));
}

// The 2,500,000-byte job has three parts. A fault on part 2 means the server answered two parts
// and only part 1 emitted progress (100/3). A hang on part 1 means one part was answered and no
// progress was emitted.
void TestUploadServer::partFaults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("partsAnswered"); // parts the server saw before the upload stopped
    QTest::addColumn<QList<double>>("progress");
    const QList<double> afterOne{100.0 / 3};
    QTest::newRow("part 2 of 3 answers error") << "UploadPartial:error:2" << 2 << afterOne;
    QTest::newRow("part 2 of 3 answers html") << "UploadPartial:html:2" << 2 << afterOne;
    QTest::newRow("part 2 of 3 answers a bare value") << "UploadPartial:scalar:2" << 2 << afterOne;
    QTest::newRow("part 2 of 3 answers without error")
        << "UploadPartial:nofield:2" << 2 << afterOne;
    QTest::newRow("part 2 of 3 answers nothing") << "UploadPartial:empty:2" << 2 << afterOne;
    QTest::newRow("part 1 hangs: gives up after 5 s")
        << "UploadPartial:hang:1" << 1 << QList<double>{};
}

// Upload_File must report failure, and then Upload_Fails must still reach the server. The job
// file's position must stop at the end of the last part read. For example, a fault on part 2
// leaves it at 2,000,000.
void TestUploadServer::partFaults()
{
    QFETCH(QString, fault);
    QFETCH(int, partsAnswered);
    QFETCH(QList<double>, progress);

    DevServer server({"--fault", fault});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    ClientClosedFirst closeFirst;
    UseServer(server);
    QCOMPARE(OpenJob(2'500'000).size(), 2'500'000);
    QSignalSpy spy(m_upload, &KS_Upload::Progress);
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_Initiate));

    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_File));
    (void)RunStep(*m_upload, &KS_Upload::Upload_Fails);
    QVERIFY(server.waitForLine(QRegularExpression("^UploadFails job=\\d+ ")));

    // Part 3 is never sent.
    QCOMPARE(server.countLines(QRegularExpression("^UploadPartial .*part=3 ")), 0);
    QVERIFY(server.countLines(QRegularExpression("^UploadPartial ")) >= partsAnswered);
    QCOMPARE(Utiles::Init->PrintBinary->pos(), qint64(partsAnswered) * 1'000'000);
    QCOMPARE(spy.size(), progress.size());
    for (qsizetype i = 0; i < progress.size(); ++i)
        QVERIFY(qAbs(spy[i][0].toDouble() - progress[i]) < 1e-9);
}

// Uses the same six reply faults as initiateFaults and printFault.
void TestUploadServer::stepsThatIgnoreTheReply_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"error", "html", "scalar", "nofield", "empty", "drop"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// Finish, Fails and Delete all get faulty replies. Their results are ignored, and the test passes
// only if Delete still reaches the server after the two earlier bad replies. No file data is
// uploaded first.
void TestUploadServer::stepsThatIgnoreTheReply()
{
    QFETCH(QString, kind);
    DevServer server({"--fault", "UploadFinish:" + kind, "--fault", "UploadFails:" + kind,
                      "--fault", "UploadDelete:" + kind});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    ClientClosedFirst closeFirst;
    UseServer(server);
    QCOMPARE(OpenJob(10).size(), 10);
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    (void)RunStep(*m_upload, &KS_Upload::Upload_Finish);
    (void)RunStep(*m_upload, &KS_Upload::Upload_Fails);
    (void)RunStep(*m_upload, &KS_Upload::Upload_Delete);
    QVERIFY(server.waitForLine(QRegularExpression("^UploadDelete job=\\d+ ")));
}

void TestUploadServer::printFault_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"error", "html", "scalar", "nofield", "empty", "drop"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

// Every fault kind on the Print reply must make Print report failure.
void TestUploadServer::printFault()
{
    QFETCH(QString, kind);
    DevServer server({"--fault", "UploadPrint:" + kind});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    ClientClosedFirst closeFirst;
    UseServer(server);
    QCOMPARE(OpenJob(10).size(), 10);
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Print));
}

// Runs without a GUI application object. The moc include follows because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestUploadServer)
#include "tst_uploadserver.moc"
