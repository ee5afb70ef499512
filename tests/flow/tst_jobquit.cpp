// A quit request at every step of a job: whatever step is under way, the job ends with at most
// one UploadPrint or UploadDelete (exactly the one it ends with today), its spooled file goes,
// and nothing is sent once the flow has ended. The server is a MiniHttpServer that holds the
// reply to the step under test, so the quit arrives while that step waits.
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "MiniHttpServer.h"
#include "TestFiles.h"
#include "Utiles.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using Answer = MiniHttpServer::Answer;

namespace {

constexpr int kWaitMs = 20000;
const QString kCloseSignal = QStringLiteral("cerrar_ferulo");
const QByteArray kOk = R"({"error":false})";

QByteArray Endpoint(const MiniHttpServer::Received &request)
{
    return request.path.mid(request.path.lastIndexOf('/') + 1);
}

} // namespace

class TestJobQuit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void quitDuringEachStep_data();
    void quitDuringEachStep();

private:
    QTemporaryDir m_home;
};

void TestJobQuit::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    qputenv("HOME", m_home.path().toUtf8());
    Utiles::Initialize(
        [] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
}

void TestJobQuit::quitDuringEachStep_data()
{
    // held: the request whose reply waits ("UploadPartial#2": the second part), or "" for none.
    // trigger: when the quit requests come: "held" (once the held request is in), "progress 1"
    // (from the progress after part 1, the next part being read), "received" (the server
    // holds the whole job).
    // released: the page releases the job (as soon as the upload starts, or at "received").
    // quits: how many quit requests come at the trigger.
    // refuse: the request refused with "error": true.
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("released");
    QTest::addColumn<int>("quits");
    QTest::addColumn<QString>("refuse");
    QTest::addColumn<QStringList>("expected"); // the requests the server saw, in order

    const QStringList whole{"UploadInitiate", "UploadPartial", "UploadPartial", "UploadPartial",
                            "UploadFinish"};

    QTest::newRow("announcing: never announced, nothing to delete")
        << "UploadInitiate"
        << "held"
        << "never" << 1 << "" << QStringList{"UploadInitiate"};
    QTest::newRow("mid-part") << "UploadPartial#2"
                              << "held"
                              << "never" << 1 << ""
                              << QStringList{"UploadInitiate", "UploadPartial", "UploadPartial",
                                             "UploadDelete"};
    QTest::newRow("between parts: the next part is not sent")
        << ""
        << "progress 1"
        << "never" << 1 << "" << QStringList{"UploadInitiate", "UploadPartial", "UploadDelete"};
    QTest::newRow("finishing") << "UploadFinish"
                               << "held"
                               << "never" << 1 << "" << whole + QStringList{"UploadDelete"};
    QTest::newRow("waiting for the release")
        << ""
        << "received"
        << "never" << 1 << "" << whole + QStringList{"UploadDelete"};
    QTest::newRow("printing: a quit while the print request waits ends the wait")
        << "UploadPrint"
        << "held"
        << "at received" << 1 << "" << whole + QStringList{"UploadPrint"};
    QTest::newRow("deleting: a second quit while the delete waits ends the wait")
        << "UploadDelete"
        << "received"
        << "never" << 1 << "" << whole + QStringList{"UploadDelete"};
    QTest::newRow("released mid-part, one quit: the upload ends, then printed")
        << "UploadPartial#2"
        << "held"
        << "at upload" << 1 << "" << whole + QStringList{"UploadPrint"};
    QTest::newRow("released mid-part, two quits: cut short, never printed")
        << "UploadPartial#2"
        << "held"
        << "at upload" << 2 << ""
        << QStringList{"UploadInitiate", "UploadPartial", "UploadPartial", "UploadFails",
                       "UploadDelete"};
    QTest::newRow("released mid-finish, two quits: cut short, never printed")
        << "UploadFinish"
        << "held"
        << "at upload" << 2 << "" << whole + QStringList{"UploadFails", "UploadDelete"};
    QTest::newRow("telling the server the upload failed")
        << "UploadFails"
        << "held"
        << "never" << 1 << "UploadPartial#2"
        << QStringList{"UploadInitiate", "UploadPartial", "UploadPartial", "UploadFails",
                       "UploadDelete"};
}

void TestJobQuit::quitDuringEachStep()
{
    QFETCH(QString, held);
    QFETCH(QString, trigger);
    QFETCH(QString, released);
    QFETCH(int, quits);
    QFETCH(QString, refuse);
    QFETCH(QStringList, expected);

    // The step's name, and which of its requests ("#2": the second one).
    const auto named = [](const QString &step) {
        const int hash = step.indexOf(u'#');
        return std::pair<QByteArray, int>(step.left(hash).toLatin1(),
                                          hash < 0 ? 1 : step.mid(hash + 1).toInt());
    };
    const auto [heldStep, heldNumber] = named(held);
    const auto [refusedStep, refusedNumber] = named(refuse);

    MiniHttpServer server;
    QVERIFY(server.Start());
    QMap<QByteArray, int> seen;
    int heldIndex = -1;
    server.SetScript([&](const MiniHttpServer::Received &request, int index) {
        const QByteArray endpoint = Endpoint(request);
        const int number = ++seen[endpoint];
        if (endpoint == heldStep && number == heldNumber) {
            heldIndex = index;
            return Answer{Answer::Hold};
        }
        if (endpoint == refusedStep && number == refusedNumber)
            return Answer{Answer::Reply, R"({"error":true})"};
        if (endpoint == "UploadInitiate")
            return Answer{Answer::Reply, R"({"error":false,"id":7,"secure":"s3"})"};
        return Answer{Answer::Reply, kOk};
    });

    // A spooled job of three parts.
    QTemporaryDir spool;
    QVERIFY(spool.isValid());
    const QString jobPath = QDir(spool.path()).filePath(QStringLiteral("job 1.pdf"));
    QVERIFY(TestFiles::TryWriteFile(jobPath, TestFiles::RandomBytes(2'500'000)));
    KS_Init &job = *Utiles::Init;
    job = KS_Init(QString(), QString());
    job.PrintFile = jobPath;
    job.PrintConfig = true;
    Utiles::Config->ConfigData = ConfigValue::object();
    Utiles::Config->Set(QStringLiteral("ip"), "127.0.0.1");
    Utiles::Config->Set(QStringLiteral("puerto"), QString::number(server.Port()).toStdString());
    JobLog log(job);
    const JobContext context{job, *Utiles::Config, *Utiles::Common,
                             log, *Utiles::Upload, QFile::encodeName(spool.path())};
    job.OpenJobFile(context.SpoolFolder);
    QVERIFY(job.PrintBinary);

    QStringList messages;
    KS_Common::SetMessageHandler([&messages](const QString &text, std::function<void()> closed) {
        messages << text;
        if (closed)
            QTimer::singleShot(0, closed);
    });

    JobFlow flow(context);
    QSignalSpy ended(&flow, &JobFlow::Ended);
    QUrl page;
    connect(&flow, &JobFlow::LoadPage, this, [&](const QUrl &url) {
        page = url;
        if (released == QLatin1String("at upload"))
            flow.TitleChanged(kCloseSignal, url);
    });
    const auto quit = [&flow, quits] {
        for (int i = 0; i < quits; ++i)
            flow.RequestQuit();
    };
    // The quit comes from the event loop, as the application's own does.
    const auto quitSoon = [&] { QTimer::singleShot(0, &flow, quit); };
    connect(&server, &MiniHttpServer::RequestReceived, this, [&](int index) {
        if (trigger == QLatin1String("held") && index == heldIndex)
            quitSoon();
    });
    bool progressed = false;
    connect(&flow, &JobFlow::UploadProgress, this, [&] {
        // Straight from the progress signal: the upload is between two parts right now.
        if (trigger == QLatin1String("progress 1") && !std::exchange(progressed, true))
            quit();
    });
    connect(&flow, &JobFlow::UploadReceived, this, [&] {
        if (released == QLatin1String("at received"))
            QTimer::singleShot(0, &flow, [&] { flow.TitleChanged(kCloseSignal, page); });
        if (trigger == QLatin1String("received"))
            quitSoon();
    });
    // The closing logic's own request may be the held one: one more quit hurries it.
    int hurries = 0;
    connect(&server, &MiniHttpServer::RequestReceived, this, [&](int index) {
        if (index == heldIndex && flow.IsClosing() && hurries++ == 0)
            QTimer::singleShot(0, &flow, [&flow] { flow.RequestQuit(); });
    });
    // A quit while the released job uploads waits for it: the held part goes on later.
    if (quits == 1 && released == QLatin1String("at upload")) {
        connect(&server, &MiniHttpServer::RequestReceived, this, [&](int index) {
            if (index == heldIndex)
                QTimer::singleShot(100, &server, [&server, index] {
                    server.Release(index, Answer{Answer::Reply, kOk});
                });
        });
    }

    flow.Start();
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kWaitMs);
    QVERIFY(flow.IsDone());
    // Nothing goes out once the job has ended, however long the process would take to go.
    const qsizetype requests = server.Requests().size();
    QTest::qWait(300);
    QCOMPARE(server.Requests().size(), requests);
    QCOMPARE(ended.size(), 1);

    QStringList endpoints;
    for (const MiniHttpServer::Received &request : server.Requests())
        endpoints << QString::fromLatin1(Endpoint(request));
    QCOMPARE(endpoints, expected);
    QCOMPARE(endpoints.count(QStringLiteral("UploadPrint")) +
                 endpoints.count(QStringLiteral("UploadDelete")),
             expected.contains(QStringLiteral("UploadInitiate")) && expected.size() > 1 ? 1 : 0);
    // The spooled job (or its print-sent name) is gone.
    QCOMPARE(QDir(spool.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Only a job cut short after its release says so; a quit while the failure is told ends
    // the job before its message.
    QCOMPARE(messages.contains(QStringLiteral(
                 "La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde")),
             quits == 2);
    KS_Common::SetMessageHandler({});
}

QTEST_GUILESS_MAIN(TestJobQuit)
#include "tst_jobquit.moc"
