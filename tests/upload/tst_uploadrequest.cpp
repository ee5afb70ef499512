// The form request and the six job operations against an in-test HTTP server on loopback:
// exact bytes, reply kinds, time-outs, refused connections and the part sequence.
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "MiniHttpServer.h"
#include "ReplyJudge.h"
#include "ReplyParser.h"
#include "SiteTrust.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "UploadTestJob.h"
#include "Utiles.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using Answer = MiniHttpServer::Answer;
using UploadTestJob::CodeOf;
using UploadTestJob::FailureOf;
using UploadTestJob::ReplyText;
using UploadTestJob::RunRequest;
using UploadTestJob::RunStep;

// Lets QTest store and fetch the QList<qint64> columns that partSequence_data and
// announcedSizeHolds_data declare.
Q_DECLARE_METATYPE(QList<qint64>)

class TestUploadRequest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before any test. A failing check here stops the whole run, since every test relies
    // on the client and the certificates made here.
    void initTestCase();
    // Runs before each test function and before each data row. It resets the job and the client's
    // deadline floor, and clears the server keys, so no address from one row carries into the
    // next. noServerAddress and the "<absent>" rows of baseUrl rely on those keys being gone.
    void init();

    void baseUrl_data();
    void baseUrl();
    void requestGoesToBaseUrlAndEndpoint();
    void bodyBytesOfTwoFields();
    void operations_data();
    void operations();
    void replyKinds_data();
    void replyKinds();
    void timeoutWithoutProgress_data();
    void timeoutWithoutProgress();
    void slowServerThatKeepsSendingDoesNotTimeOut();
    void stepGivesUpAfterFiveSecondsButPrintWaits();
    void refusedConnection();
    void certificateWithoutSubjectAltName();
    void trustFallback_data();
    void trustFallback();
    void largeCaFileIsNotCountedAgainstTheServer();
    void noServerAddress();
    void timersKeepFiringDuringRequest();
    void requestStartedDuringAnotherWait();
    void partSequence_data();
    void partSequence();
    void failedPartStopsUpload();
    void noJobFileSendsNothing();
    void connectionCarriedOnBetweenParts_data();
    void connectionCarriedOnBetweenParts();
    void connectionClosedByServerIsReplacedOnce_data();
    void connectionClosedByServerIsReplacedOnce();
    void requestDroppedOnKeptConnection_data();
    void requestDroppedOnKeptConnection();
    void idleConnectionClosedBeforeTheRequest_data();
    void idleConnectionClosedBeforeTheRequest();
    void slowUploadReaderIsProgress_data();
    void slowUploadReaderIsProgress();
    void drippingReplyEndsAtDeadline();
    void oversizedReply_data();
    void oversizedReply();
    void lastFailure_data();
    void lastFailure();
    void finishResult_data();
    void finishResult();
    void deleteResult_data();
    void deleteResult();
    void announcedSizeHolds_data();
    void announcedSizeHolds();
    void readErrorFailsUpload();
    void abortAllEndsEveryWait_data();
    void abortAllEndsEveryWait();
    void abortAllStopsUploadFile();
    void abortAllBetweenParts_data();
    void abortAllBetweenParts();
    void completesOnceAfterReturning_data();
    void completesOnceAfterReturning();
    void applicationQuitDuringWait();

private:
    void UseServer(const MiniHttpServer &server);
    // The transport rows of a table: the same case over http and over https.
    static void AddTransportRows();
    // Starts the server for the row's transport and points the client at it (for https with
    // the test CA as the site's CA file).
    bool StartServer(MiniHttpServer &server, int receiveBufferBytes = 0);
    // Opens a job file of `size` bytes in m_jobs and returns its content, which the tests compare
    // byte for byte with what the server received. The file is named after its size, so two calls
    // with the same size share one path.
    QByteArray OpenJob(qint64 size);
    // Starts the server answering every request as the row's "kind", "status" and "reply" say.
    bool StartAnsweringRow(MiniHttpServer &server);
    using Step = void (KS_Upload::*)(KS_Upload::StepDone);
    // The job operation of that name.
    static Step StepNamed(const QString &name);

    // Home folder given to the client in initTestCase; it lives for the whole test case.
    QTemporaryDir m_home;
    // Holds the job files made by OpenJob; readErrorFailsUpload also opens this folder itself as a
    // job.
    QTemporaryDir m_jobs;
    // Made once by InitializeClient and shared by all tests, so each test must leave it usable for
    // the next; init() resets what the tests change.
    KS_Upload *m_upload = nullptr;
    // Built once in initTestCase and reused by every TLS test.
    std::unique_ptr<TestCertificates> m_certificates;
};

namespace {

// Has a blank after the colon, yet tests that serve it compare the reply text with
// `{"error":false}`. ReplyText therefore yields a compact rendering, not the bytes as sent.
const QByteArray Ok = R"({"error": false})";

// A successful identity reply padded with blanks to exactly `size` bytes.
QByteArray PaddedReply(qsizetype size)
{
    // The object is 36 bytes. For a size of 1 MiB, as the row names put it, 1,048,540 blanks
    // follow, so a parser must accept trailing blanks to read it.
    QByteArray reply = R"({"error":false,"id":9,"secure":"s9"})";
    return reply + QByteArray(size - reply.size(), ' ');
}

// The form field "file_content" of a request.
QByteArray ContentOf(const MiniHttpServer::Received &request)
{
    // Takes the first field with that name. A request without the field and one with an empty
    // field both give an empty array.
    for (const auto &field : MiniHttpServer::FormFieldsOf(request))
        if (field.first == "file_content")
            return field.second;
    return {};
}

} // namespace

void TestUploadRequest::initTestCase()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_jobs.isValid());
    // The client is created under the temporary home, so its configuration and state stay inside
    // m_home.
    m_upload = UploadTestJob::InitializeClient(m_home.path());
    QVERIFY(m_upload);
    // Making the certificates runs openssl, which is slow, so this happens once rather than per
    // test.
    m_certificates = std::make_unique<TestCertificates>();
    // On failure, the certificate helper's own error text is printed next to the check.
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorText()));
}

void TestUploadRequest::init()
{
    // Drops any job file and identity left by the previous test, so a test that opens no job
    // really has none.
    UploadTestJob::ResetJobState();
    // drippingReplyEndsAtDeadline raises the floor to 3000 ms; this puts it back before the next
    // test.
    m_upload->SetDeadlineFloorMs(DefaultDeadlineFloorMs);
    // Removing "ip" is what noServerAddress and the "no server address" rows build on: with it
    // gone, the URL has no host.
    Utiles::Config->Remove("ip");
    Utiles::Config->Remove("puerto");
    // Only https tests set a CA file; without this removal a plain test after one would still
    // carry it.
    Utiles::Config->Remove("ca_file");
}

void TestUploadRequest::UseServer(const MiniHttpServer &server)
{
    // Loopback only; the port is whatever the server got when it started listening.
    UploadTestJob::PointAt(QStringLiteral("127.0.0.1"), server.Port());
}

void TestUploadRequest::AddTransportRows()
{
    // The column is read by StartServer's QFETCH, so StartServer works only in tests whose data
    // function called this.
    QTest::addColumn<bool>("tls");
    QTest::newRow("http") << false;
    QTest::newRow("https") << true;
}

bool TestUploadRequest::StartServer(MiniHttpServer &server, int receiveBufferBytes)
{
    // Fails the test unless the row has a "tls" column, that is, unless the data function used
    // AddTransportRows.
    QFETCH(bool, tls);
    if (!tls) {
        // A receiveBufferBytes of 0 is passed through unchanged. slowUploadReaderIsProgress asks
        // for 16 KiB so the server's slow reading is felt.
        if (!server.Start(receiveBufferBytes))
            return false;
        // UseServer is called only after Start succeeded, because the port is known only then.
        UseServer(server);
        return true;
    }
    using Kind = TestCertificates::Kind;
    // The Good certificate is signed by the test CA. Trusting that CA through ca_file below is
    // what lets the handshake verify.
    if (!server.StartTls(m_certificates->certificateFile(Kind::Good),
                         m_certificates->keyFile(Kind::Good), receiveBufferBytes))
        return false;
    // The scheme goes inside the address, so the client builds an https URL from the same keys.
    UploadTestJob::PointAt(QStringLiteral("https://127.0.0.1"), server.Port());
    (*Utiles::Config)["ca_file"] = m_certificates->caFile().toStdString();
    // Both the address and ca_file are now set; init() removes them again before the next test.
    return true;
}

bool TestUploadRequest::StartAnsweringRow(MiniHttpServer &server)
{
    // The three columns are read from the current row, so each table using this helper must
    // declare kind, status and reply.
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    if (!server.Start())
        return false;
    // The script is copied by value because the server keeps calling it after this function has
    // returned; referring to these locals would outlive them.
    server.SetScript([=](const MiniHttpServer::Received &, int) {
        // Kind is stored as int in the tables, so it is cast back here. Every request gets the
        // same answer.
        return Answer{static_cast<Answer::Kind>(kind), reply, status};
    });
    UseServer(server);
    return true;
}

TestUploadRequest::Step TestUploadRequest::StepNamed(const QString &name)
{
    // Built on first use and kept for the process; the keys are the names the tables use.
    static const QMap<QString, Step> steps{
        {"Upload_Initiate", &KS_Upload::Upload_Initiate},
        {"Upload_File", &KS_Upload::Upload_File},
        {"Upload_Finish", &KS_Upload::Upload_Finish},
        {"Upload_Fails", &KS_Upload::Upload_Fails},
        {"Upload_Print", &KS_Upload::Upload_Print},
        {"Upload_Delete", &KS_Upload::Upload_Delete},
    };
    // An unknown name yields a null member pointer, so callers pass only the six names above.
    return steps.value(name);
}

QByteArray TestUploadRequest::OpenJob(qint64 size)
{
    // The size is used both for the file name and, as quint32, for the third argument.
    return UploadTestJob::Open(m_jobs.filePath(QStringLiteral("job-%1.ps").arg(size)), size,
                               static_cast<quint32>(size));
}

void TestUploadRequest::baseUrl_data()
{
    QTest::addColumn<QString>("ip");
    // An empty port and an absent one are separate rows because the first writes an empty value
    // and the second writes nothing.
    QTest::addColumn<QString>("puerto"); // "<absent>" leaves the key out
    QTest::addColumn<QString>("expected");
    QTest::newRow("address and port") << "10.0.0.5"
                                      << "8080"
                                      << "http://10.0.0.5:8080/";
    QTest::newRow("empty port: no colon") << "10.0.0.5"
                                          << ""
                                          << "http://10.0.0.5/";
    QTest::newRow("absent port: no colon") << "10.0.0.5"
                                           << "<absent>"
                                           << "http://10.0.0.5/";
    // A port of 80 is written out; the URL keeps whatever port the configuration gives.
    QTest::newRow("port 80 written out") << "print.example"
                                         << "80"
                                         << "http://print.example:80/";
    // With no address, GetUrl gives an empty string rather than a URL with an empty host.
    QTest::newRow("absent address: no URL") << "<absent>"
                                            << "9000"
                                            << "";
}

void TestUploadRequest::baseUrl()
{
    QFETCH(QString, ip);
    QFETCH(QString, puerto);
    QFETCH(QString, expected);
    // A value is written only when the row gives one; init() has already removed both keys, so
    // "<absent>" really means absent.
    if (ip != "<absent>")
        (*Utiles::Config)["ip"] = ip.toStdString();
    if (puerto != "<absent>")
        (*Utiles::Config)["puerto"] = puerto.toStdString();
    // GetUrl reads the keys at call time, so the writes above take effect without restarting
    // anything.
    QCOMPARE(Utiles::Common->GetUrl(), expected);
}

void TestUploadRequest::requestGoesToBaseUrlAndEndpoint()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    UseServer(server);
    // The endpoint is given without a leading slash and is appended to the base URL, which ends in
    // "/". That gives the path checked below.
    m_upload->url = "ferulo/index/UploadFinish";
    // The last argument is the limit in seconds without progress: a limit of 1 fails as "no
    // progress for 1 s" in timeoutWithoutProgress.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    // No script is set here, so this is the server's own default answer.
    QCOMPARE(ReplyText(reply), QByteArray(R"({"error":false})"));
    QCOMPARE(server.Requests().size(), 1);
    const MiniHttpServer::Received &request = server.Requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/ferulo/index/UploadFinish"));
    // The Host header carries the port even though it is the only server on loopback.
    QCOMPARE(request.headers.value("host"), "127.0.0.1:" + QByteArray::number(server.Port()));
    QCOMPARE(m_upload->url, QString("ferulo/index/UploadFinish")); // kept after the exchange
    // The connection object stays on the client after the exchange, which the connection-reuse
    // tests build on.
    QVERIFY(m_upload->socket);
}

void TestUploadRequest::bodyBytesOfTwoFields()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    UseServer(server);
    m_upload->url = "ferulo/index/UploadFinish";
    (void)RunRequest(*m_upload, {{"file_id", "42"}, {"file_secure", "k3Y-9x_Q2z"}}, 5);
    QCOMPARE(server.Requests().size(), 1);
    const MiniHttpServer::Received &request = server.Requests().first();

    // The captured boundary includes the leading "--" and is 35 characters long: two dashes, 24
    // hex digits and "-bOuNdArY". Each delimiter line therefore starts with four dashes.
    const QRegularExpressionMatch type =
        QRegularExpression("^multipart/form-data; boundary=(--[0-9a-fA-F]{24}-bOuNdArY)$")
            .match(QString::fromLatin1(request.headers.value("content-type")));
    QVERIFY2(type.hasMatch(), request.headers.value("content-type").constData());
    const QByteArray b = type.captured(1).toLatin1();
    // Each field is a delimiter line, a Content-Disposition line, a blank line and the value. The
    // closing delimiter adds "--" and a CRLF.
    const QByteArray expected =
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file_id\"\r\n\r\n42\r\n" +
        "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file_secure\"\r\n\r\n" +
        "k3Y-9x_Q2z\r\n" + "--" + b + "--\r\n";
    QCOMPARE(request.body, expected);
    QCOMPARE(request.body.size(), 239);
    // The announced length must match the body exactly, so the form is built in full before it is
    // sent.
    QCOMPARE(request.headers.value("content-length"), QByteArray("239"));
}

void TestUploadRequest::operations_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("path");
    // The field names are compared as an ordered list, so the order in which a step adds its
    // fields is part of what is checked.
    QTest::addColumn<QByteArrayList>("names");
    // Finish, Fails, Print and Delete send only the stored job identity.
    const QByteArrayList job{"file_id", "file_secure"};
    QTest::newRow("Upload_Initiate")
        << "Upload_Initiate" << QByteArray("/ferulo/index/UploadInitiate")
        << QByteArrayList{"file_to_print", "file_size", "file_to_secure"};
    // A part names its job, its number and its bytes.
    QTest::newRow("Upload_File") << "Upload_File" << QByteArray("/ferulo/index/UploadPartial")
                                 << QByteArrayList{"file_id", "file_secure", "file_part",
                                                   "file_content"};
    QTest::newRow("Upload_Finish")
        << "Upload_Finish" << QByteArray("/ferulo/index/UploadFinish") << job;
    QTest::newRow("Upload_Fails") << "Upload_Fails" << QByteArray("/ferulo/index/UploadFails")
                                  << job;
    QTest::newRow("Upload_Print") << "Upload_Print" << QByteArray("/ferulo/index/UploadPrint")
                                  << job;
    QTest::newRow("Upload_Delete")
        << "Upload_Delete" << QByteArray("/ferulo/index/UploadDelete") << job;
}

void TestUploadRequest::operations()
{
    QFETCH(QString, operation);
    QFETCH(QByteArray, path);
    QFETCH(QByteArrayList, names);

    MiniHttpServer server;
    QVERIFY(server.Start());
    // The reply carries an id and a secure token, so Initiate has an identity to store; the other
    // steps accept it as a plain success.
    server.ReplyAlways(R"({"error": false, "id": 555, "secure": "new-token"})");
    UseServer(server);
    // 1234 bytes is below the part size shown in partSequence, so Upload_File sends exactly one
    // part.
    const QByteArray content = OpenJob(1234);
    QCOMPARE(content.size(), 1234);
    KS_Init &init = *Utiles::Init;
    // A negative id checks that the stored id is sent as signed decimal text.
    init.PrintID = -77;
    // A non-ASCII token checks that the secure value is sent as UTF-8.
    init.PrintSecure = "tok€n";

    const Done done = RunStep(*m_upload, StepNamed(operation));
    // Finish, Fails and Delete are only asked for their request here.
    if (operation == "Upload_Initiate" || operation == "Upload_File" || operation == "Upload_Print")
        QVERIFY2(done, qPrintable(FailureOf(done)));

    // One request per operation, whether or not the step reported success.
    QCOMPARE(server.Requests().size(), 1);
    QCOMPARE(server.Requests().first().path, path);
    // The step leaves its endpoint in url, which is the request path without the leading slash.
    QCOMPARE(m_upload->url.toLatin1(), path.mid(1));
    const auto fields = MiniHttpServer::FormFieldsOf(server.Requests().first());
    QByteArrayList sent;
    for (const auto &field : fields)
        sent.append(field.first);
    QCOMPARE(sent, names);

    // The map keeps the last value per name; the list above already checked that each name appears
    // once and in order.
    QMap<QByteArray, QByteArray> values;
    for (const auto &field : fields)
        values.insert(field.first, field.second);
    if (operation == "Upload_Initiate") {
        // The job file's path as stored when the job was opened.
        QCOMPARE(values["file_to_print"], init.PrintFile.toUtf8());
        QCOMPARE(values["file_size"], QByteArray("1234"));
        // Digest of the same decimal text as file_size.
        QCOMPARE(values["file_to_secure"], Utiles::Common->EncriptaServerMD5("1234").toUtf8());
        // A successful Initiate replaces the stored identity with the one from the reply.
        QCOMPARE(init.PrintID, qint64(555));
        QCOMPARE(init.PrintSecure, QString("new-token"));
    } else {
        // The other steps send the identity stored before the step, here -77 and the UTF-8 token.
        QCOMPARE(values["file_id"], QByteArray("-77"));
        QCOMPARE(values["file_secure"], QString("tok€n").toUtf8());
    }
    if (operation == "Upload_File") {
        // Parts are numbered from 1.
        QCOMPARE(values["file_part"], QByteArray("1"));
        QCOMPARE(values["file_content"], content);
    }
}

void TestUploadRequest::replyKinds_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("stepOk");     // Upload_File and Upload_Print
    QTest::addColumn<bool>("initiateOk"); // Upload_Initiate stores the identity
    // Kind is kept as int in the column, so it is cast back in the script.
    const int reply = Answer::Reply;

    QTest::newRow("identity reply")
        << reply << QByteArray(R"({"error":false,"id":9,"secure":"s9"})") << 200 << true << true;
    // Blanks and line breaks around the object are accepted.
    QTest::newRow("white space around the object")
        << reply << QByteArray(" \r\n{\"error\":false,\"id\":9,\"secure\":\"s9\"}\n") << 200 << true
        << true;
    // A status outside the success range fails the step even when the body says error false.
    QTest::newRow("status 500 saying error false: failed")
        << reply << QByteArray(R"({"error":false,"id":9,"secure":"s9"})") << 500 << false << false;
    QTest::newRow("status 404 saying error false: failed")
        << reply << QByteArray(R"({"error":false,"id":9,"secure":"s9"})") << 404 << false << false;
    // A 302 is treated as a failure and the client makes no second request, as the count of six in
    // replyKinds shows.
    QTest::newRow("redirect 302 saying error false: failed, not followed")
        << reply << QByteArray(R"({"error":false,"id":9,"secure":"s9"})") << 302 << false << false;
    // Any 2xx counts as success, not only 200.
    QTest::newRow("status 201 is a success")
        << reply << QByteArray(R"({"error":false,"id":9,"secure":"s9"})") << 201 << true << true;
    // Print and File accept it, but Initiate rejects a negative id and keeps the old identity.
    QTest::newRow("negative id") << reply << QByteArray(R"({"error":false,"id":-9,"secure":"s9"})")
                                 << 200 << true << false;
    // A digit string is accepted as the id.
    QTest::newRow("id as digits") << reply
                                  << QByteArray(R"({"error":false,"id":"9","secure":"s9"})") << 200
                                  << true << true;
    QTest::newRow("error true") << reply << QByteArray(R"({"error":true,"id":9,"secure":"s9"})")
                                << 200 << false << false;
    QTest::newRow("reply of white space only")
        << reply << QByteArray(" \r\n \t\n") << 200 << false << false;
    QTest::newRow("empty body") << reply << QByteArray() << 200 << false << false;
    QTest::newRow("status 404 with an empty body")
        << reply << QByteArray() << 404 << false << false;
    QTest::newRow("reply is html")
        << reply << QByteArray("<!DOCTYPE html><html><body>Fatal error</body></html>") << 500
        << false << false;
    // Rows from here to "error is a number" show that the body must be an object whose error
    // member is the boolean false.
    QTest::newRow("bare number") << reply << QByteArray("1") << 200 << false << false;
    QTest::newRow("bare false") << reply << QByteArray("false") << 200 << false << false;
    QTest::newRow("array") << reply << QByteArray(R"([{"error":false}])") << 200 << false << false;
    QTest::newRow("object without error")
        << reply << QByteArray(R"({"id":9,"secure":"s9"})") << 200 << false << false;
    QTest::newRow("error is a text")
        << reply << QByteArray(R"({"error":"false","id":9,"secure":"s9"})") << 200 << false
        << false;
    QTest::newRow("error is a number")
        << reply << QByteArray(R"({"error":0,"id":9,"secure":"s9"})") << 200 << false << false;
    QTest::newRow("truncated JSON")
        << reply << QByteArray(R"({"error":false,"id":)") << 200 << false << false;
    // Print and File need only error false; Initiate also needs an id and a secure value.
    QTest::newRow("initiate reply without id")
        << reply << QByteArray(R"({"error":false,"secure":"s9"})") << 200 << true << false;
    QTest::newRow("initiate reply without secure")
        << reply << QByteArray(R"({"error":false,"id":9})") << 200 << true << false;
    // A fractional id is rejected by Initiate.
    QTest::newRow("fraction id") << reply << QByteArray(R"({"error":false,"id":9.5,"secure":"s"})")
                                 << 200 << true << false;
    // The server closes without answering. The status column is unused for this kind but must
    // still be filled.
    QTest::newRow("connection closed without a reply")
        << int(Answer::Close) << QByteArray() << 200 << false << false;
    // PHP behind nginx: JSON typed as text/html, in chunks.
    QTest::newRow("chunked html-typed reply")
        << int(Answer::Chunked) << QByteArray(R"({"error":false,"id":9,"secure":"s9"})") << 200
        << true << true;
    QTest::newRow("chunked html-typed error true")
        << int(Answer::Chunked) << QByteArray(R"({"error":true})") << 200 << false << false;
    // The body limit includes its bound: exactly MaxBodySize bytes are accepted, one more byte
    // fails.
    QTest::newRow("reply body of exactly 1 MiB")
        << reply << PaddedReply(ReplyParser::MaxBodySize) << 200 << true << true;
    QTest::newRow("reply body 1 byte above 1 MiB")
        << reply << PaddedReply(ReplyParser::MaxBodySize + 1) << 200 << false << false;
}

void TestUploadRequest::replyKinds()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, reply);
    QFETCH(int, status);
    QFETCH(bool, stepOk);
    QFETCH(bool, initiateOk);

    MiniHttpServer server;
    QVERIFY(server.Start());
    // Capturing by reference is fine here because the server is destroyed before the locals it
    // refers to.
    server.SetScript([&](const MiniHttpServer::Received &, int) {
        Answer answer{static_cast<Answer::Kind>(kind), reply, status};
        // Only chunked rows get the text/html type, so a JSON body is judged by its content, not
        // its declared type.
        if (answer.kind == Answer::Chunked)
            answer.contentType = "text/html; charset=UTF-8";
        return answer;
    });
    UseServer(server);
    // Initiate and File need an open job; a 10-byte job sends one part.
    QVERIFY(!OpenJob(10).isEmpty());
    KS_Init &init = *Utiles::Init;
    // A known identity is set first, so a rejected Initiate shows whether it left the identity
    // untouched.
    init.PrintID = 3;
    init.PrintSecure = "old";

    // Initiate runs first. In rows where it fails, Print and File still run with the old identity
    // 3 and "old".
    QCOMPARE(bool(RunStep(*m_upload, &KS_Upload::Upload_Initiate)), initiateOk);
    // The identity changes together or not at all.
    QCOMPARE(init.PrintID, initiateOk ? qint64(9) : qint64(3));
    QCOMPARE(init.PrintSecure, initiateOk ? QString("s9") : QString("old"));
    // Print and File judge the reply by the same rule, hence the shared stepOk column.
    QCOMPARE(bool(RunStep(*m_upload, &KS_Upload::Upload_Print)), stepOk);
    QCOMPARE(bool(RunStep(*m_upload, &KS_Upload::Upload_File)), stepOk);
    // The three that ignore the reply survive every kind of it.
    (void)RunStep(*m_upload, &KS_Upload::Upload_Finish);
    (void)RunStep(*m_upload, &KS_Upload::Upload_Fails);
    (void)RunStep(*m_upload, &KS_Upload::Upload_Delete);
    // Six requests for six steps: a failed reply, of any kind, is never retried.
    QCOMPARE(server.Requests().size(), 6); // one request each, never sent again
}

void TestUploadRequest::timeoutWithoutProgress_data()
{
    QTest::addColumn<int>("kind");
    // Silent never answers at all, while HeadStall starts the reply and then stops.
    QTest::newRow("server never answers") << int(Answer::Silent);
    QTest::newRow("reply stops after its first byte") << int(Answer::HeadStall);
}

void TestUploadRequest::timeoutWithoutProgress()
{
    QFETCH(int, kind);
    MiniHttpServer server;
    QVERIFY(server.Start());
    server.SetScript([&](const MiniHttpServer::Received &, int) {
        return Answer{static_cast<Answer::Kind>(kind), Ok, 200, 0};
    });
    UseServer(server);
    m_upload->url = "ferulo/index/UploadFinish";
    QElapsedTimer clock;
    clock.start();
    // A limit of 1 s without progress; a connection that sends nothing at all is ended by this
    // limit alone.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 1);
    const qint64 waited = clock.elapsed();
    QVERIFY(!reply);
    // -1 is the code for failures the client decides itself (time-outs, deadline, abort), as
    // opposed to transport errors such as ConnectionRefused.
    QCOMPARE(CodeOf(reply), -1);
    QCOMPARE(FailureOf(reply), QString("no progress for 1 s"));
    QCOMPARE(server.Requests().size(), 1);
    QVERIFY2(waited >= 900, qPrintable(QString::number(waited)));  // it did wait for the limit
    QVERIFY2(waited < 20000, qPrintable(QString::number(waited))); // and did not hang
}

void TestUploadRequest::slowServerThatKeepsSendingDoesNotTimeOut()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    // 20 bytes, one every 150 ms: about 3 s of reply against a 1 s limit without progress.
    const QByteArray body = R"({"error":false}    )";
    server.SetScript([&](const MiniHttpServer::Received &, int) {
        // Drip sends the body a byte at a time, one every 150 ms, as the comment above says.
        return Answer{Answer::Drip, body, 200, 150};
    });
    UseServer(server);
    m_upload->url = "ferulo/index/UploadPrint";
    // Each byte that arrives restarts the 1 s no-progress clock, so the reply runs well past 1 s
    // in total without timing out.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 1);
    // The trailing blanks do not appear in the reply text.
    QCOMPARE(ReplyText(reply), QByteArray(R"({"error":false})"));
    // A successful request reports code 0.
    QCOMPARE(CodeOf(reply), 0);
}

void TestUploadRequest::stepGivesUpAfterFiveSecondsButPrintWaits()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    // Only the print request is held for a later Release; every other request gets silence.
    server.SetScript([](const MiniHttpServer::Received &request, int) {
        return Answer{
            request.path.endsWith("UploadPrint") ? Answer::Hold : Answer::Silent, {}, 200, 0};
    });
    UseServer(server);

    // RunStep passes no limit, so the step uses its own: five seconds without progress, per the
    // failure text.
    const Done finish = RunStep(*m_upload, &KS_Upload::Upload_Finish);
    QVERIFY(!finish); // no reply: the server may not hold the job
    QCOMPARE(CodeOf(finish), -1);
    QCOMPARE(FailureOf(finish), QString("no progress for 5 s"));

    // Answered only after 6 s of silence: past the 5 s of the other steps.
    connect(&server, &MiniHttpServer::RequestReceived, &server, [&server](int index) {
        // The timer uses the server as its context, so it is dropped if the server goes first. It
        // fires 6 s after the print request arrived.
        QTimer::singleShot(6000, &server, [&server, index] {
            // Release answers the request held at that index; until then the client sees no byte.
            server.Release(index, Answer{Answer::Reply, Ok, 200, 0});
        });
    });
    // Print's own wait outlasts the 6 s of silence, unlike Finish above.
    const Done print = RunStep(*m_upload, &KS_Upload::Upload_Print);
    QVERIFY2(print, qPrintable(FailureOf(print)));
    // The late reply counts as a plain success.
    QCOMPARE(CodeOf(print), 0);
}

void TestUploadRequest::refusedConnection()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        // Port 0 makes the system pick a free port; closing the probe at the end of the block
        // leaves that port with no listener.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    } // closed: nothing listens there now
    (*Utiles::Config)["ip"] = "127.0.0.1";
    (*Utiles::Config)["puerto"] = port;
    // With a job open, Initiate and File get past the job check and fail on the connection itself.
    QVERIFY(!OpenJob(10).isEmpty());
    KS_Init &init = *Utiles::Init;
    init.PrintID = 8;
    init.PrintSecure = "s8";

    m_upload->url = "ferulo/index/UploadFinish";
    // Refusal is reported at once, well before the 5 s limit.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    QVERIFY(!reply);
    // Transport errors carry the client's own error code rather than -1.
    QCOMPARE(CodeOf(reply), int(HttpClient::ConnectionRefused));
    QCOMPARE(FailureOf(reply), QString("connection refused"));
    // Each step makes its own attempt and each one fails the same way.
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Finish));
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Print));
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    // A failed Initiate leaves the stored identity as it was.
    QCOMPARE(init.PrintID, qint64(8));
    QCOMPARE(init.PrintSecure, QString("s8"));
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_File));
}

void TestUploadRequest::certificateWithoutSubjectAltName()
{
    // Signed by the site's CA, the host named only as the common name: refused before any byte
    // of the request leaves.
    using Kind = TestCertificates::Kind;
    MiniHttpServer server;
    // The certificate has no subjectAltName; the host appears only in its common name.
    QVERIFY(server.StartTls(m_certificates->certificateFile(Kind::NoSubjectAltName),
                            m_certificates->keyFile(Kind::NoSubjectAltName)));
    server.ReplyAlways(Ok);
    // The address gets the https scheme and the site's CA, so trust itself is not the problem
    // here, only the host name check.
    UploadTestJob::PointAt(QStringLiteral("https://127.0.0.1"), server.Port());
    (*Utiles::Config)["ca_file"] = m_certificates->caFile().toStdString();
    m_upload->url = "ferulo/index/UploadInitiate";
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    QVERIFY(!reply);
    // The failure text carries the TLS library's message after a fixed prefix.
    QCOMPARE(FailureOf(reply),
             QStringLiteral("certificate error: The certificate has no subjectAltName"));
    QCOMPARE(CodeOf(reply), int(HttpClient::CertificateError));
    // The request count stays at zero because the handshake was rejected before anything was
    // written.
    QVERIFY(server.Requests().isEmpty());
}

// A client that trusts too little at first (the site's CA alone) tries once more with its
// fallback trust; nothing of the request leaves before a handshake that verified the server.
void TestUploadRequest::trustFallback_data()
{
    // "site" is the CA that signed the server's certificate; "other site" is an unrelated CA.
    QTest::addColumn<QString>("first");    // the CA trusted first: "site" or "other site"
    QTest::addColumn<QString>("fallback"); // "site", "other site" or "none"
    QTest::addColumn<bool>("answered");

    // The first trust verifies, so the missing fallback never matters.
    QTest::newRow("first trust verifies") << "site"
                                          << "none" << true;
    // A fallback exists but is never built, because the first handshake succeeds; fallbacksMade
    // checks this below.
    QTest::newRow("first trust verifies, fallback never asked") << "site"
                                                                << "other site" << true;
    QTest::newRow("fallback verifies") << "other site"
                                       << "site" << true;
    // Both configurations fail, so the client gives up after two handshakes and sends nothing.
    QTest::newRow("neither verifies") << "other site"
                                      << "other site" << false;
    QTest::newRow("no fallback") << "other site"
                                 << "none" << false;
}

void TestUploadRequest::trustFallback()
{
    QFETCH(QString, first);
    QFETCH(QString, fallback);
    QFETCH(bool, answered);

    // Static so it is built once for all rows, not once per row.
    static TestCertificates otherSite; // made once: openssl is slow
    QVERIFY2(otherSite.isValid(), qPrintable(otherSite.errorText()));
    // Builds a configuration that verifies the peer against one CA file alone.
    const auto trusting = [&](const QString &which) {
        const QString caFile =
            which == QLatin1String("site") ? m_certificates->caFile() : otherSite.caFile();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // If the CA file cannot be read, the list is empty and nothing is trusted, so the
        // handshake fails.
        configuration.setCaCertificates(
            SiteTrust::ReadCaFile(caFile).value_or(QList<QSslCertificate>()));
        return configuration;
    };
    using Kind = TestCertificates::Kind;
    MiniHttpServer server;
    QVERIFY(server.StartTls(m_certificates->certificateFile(Kind::Good),
                            m_certificates->keyFile(Kind::Good)));
    server.ReplyAlways(Ok);

    // The client is used directly, without KS_Upload, so the trust settings are the only ones in
    // play.
    HttpClient client;
    int fallbacksMade = 0;
    // Left empty for "none": an empty function means the client has no fallback to try.
    std::function<QSslConfiguration()> makeFallback;
    if (fallback != QLatin1String("none")) {
        // Counts how often the client asks for the fallback; it is asked for lazily, only after
        // the first handshake fails.
        makeFallback = [&] {
            ++fallbacksMade;
            return trusting(fallback);
        };
    }
    // The first configuration is used for the first handshake; the fallback is built only if that
    // handshake fails.
    client.SetTlsConfiguration(trusting(first), makeFallback);
    QSignalSpy finished(&client, &HttpClient::Finished);
    client.Post(
        QUrl(QStringLiteral("https://127.0.0.1:%1/ferulo/index/UploadInitiate").arg(server.Port())),
        "application/x-www-form-urlencoded", "file_id=1");
    // Up to a minute, since a row may need two handshakes.
    QVERIFY(finished.wait(60000));
    // One Finished signal even when a second handshake was made.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(client.error(), answered ? HttpClient::NoError : HttpClient::CertificateError);
    QCOMPARE(server.Requests().size(), answered ? 1 : 0);
    // In "fallback verifies" the other site's CA fails first and the site's CA is asked for once.
    // In "first trust verifies" no fallback is ever built.
    QCOMPARE(fallbacksMade,
             first == QLatin1String("site") || fallback == QLatin1String("none") ? 0 : 1);
}

void TestUploadRequest::largeCaFileIsNotCountedAgainstTheServer()
{
    // A site CA file at its limits (4 MiB, as many certificates as are read) takes about half a
    // second (or, on a slow desk, far more) to decode. That happens before the request's clock
    // starts: a limit of 1 s without progress still lets the request through.
    const QByteArray bundle =
        TestFiles::ReadAll(QStringLiteral("/etc/ssl/certs/ca-certificates.crt"));
    if (bundle.isEmpty())
        QSKIP("no system certificate bundle to make a large CA file from");
    // The test CA goes first, so the server still verifies whatever is appended after it.
    QByteArray content = TestFiles::ReadAll(m_certificates->caFile());
    QVERIFY(!content.isEmpty());
    const QByteArray begin = "-----BEGIN CERTIFICATE-----";
    // Copies of the bundle are appended while the certificate count stays within
    // MaxCaFileCertificates and the file stays under 4 MiB. Whichever limit comes first stops the
    // loop.
    while (content.count(begin) + bundle.count(begin) <= SiteTrust::MaxCaFileCertificates &&
           content.size() + bundle.size() < 4 * 1024 * 1024)
        content += bundle;
    // The rest of the 4 MiB in comment lines, which PEM readers skip.
    content += QByteArray(4 * 1024 * 1024 - content.size() - 1, '#') + '\n';
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("large-ca.pem"));
    // The file lives in its own temporary folder, which is removed when the test ends.
    QVERIFY(TestFiles::TryWriteFile(path, content));

    using Kind = TestCertificates::Kind;
    MiniHttpServer server;
    QVERIFY(server.StartTls(m_certificates->certificateFile(Kind::Good),
                            m_certificates->keyFile(Kind::Good)));
    server.ReplyAlways(Ok);
    UploadTestJob::PointAt(QStringLiteral("https://127.0.0.1"), server.Port());
    (*Utiles::Config)["ca_file"] = path.toStdString();
    m_upload->url = "ferulo/index/UploadInitiate";
    QElapsedTimer clock;
    clock.start();
    // The 1 s limit is far shorter than decoding the file may take, so passing shows the decoding
    // is not charged to the no-progress clock.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 1);
    // Logs the time so a slow machine can be told apart from a failure.
    qInfo("CA file of %lld bytes read and request answered in %lld ms", qint64(content.size()),
          clock.elapsed());
    QCOMPARE(ReplyText(reply), QByteArray(R"({"error":false})"));
    // An empty failure text means the request succeeded with nothing to report.
    QCOMPARE(FailureOf(reply), QString());
}

void TestUploadRequest::noServerAddress()
{
    (*Utiles::Config)["puerto"] = "8080"; // "ip" absent: http://:8080/...
    // A job is opened, so only the missing address can make the steps fail.
    QVERIFY(!OpenJob(10).isEmpty());
    // Initiate fails because the URL has no host.
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    const Done print = RunStep(*m_upload, &KS_Upload::Upload_Print);
    QVERIFY(!print);
    // A URL without a host is reported as ProtocolUnknown by the client.
    QCOMPARE(CodeOf(print), int(HttpClient::ProtocolUnknown));
}

void TestUploadRequest::timersKeepFiringDuringRequest()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    // The server never answers, so the request waits its full 1 s limit.
    server.SetScript([](const MiniHttpServer::Received &, int) {
        return Answer{Answer::Silent, {}, 200, 0};
    });
    UseServer(server);
    int ticks = 0;
    // A timer every 10 ms would fire about a hundred times in a second of waiting.
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start(10);
    m_upload->url = "ferulo/index/UploadFinish";
    (void)RunRequest(*m_upload, {{"file_id", "1"}}, 1); // a second of waiting
    ticker.stop();
    // At least 20 ticks shows that events are handled while the request waits, rather than the
    // thread being blocked.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
}

void TestUploadRequest::requestStartedDuringAnotherWait()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    // The first request is held until it is released; any later one is answered with n 2.
    server.SetScript([](const MiniHttpServer::Received &, int index) {
        if (index == 0)
            return Answer{Answer::Hold, {}, 200, 0};
        return Answer{Answer::Reply, R"({"error":false,"n":2})", 200, 0};
    });
    UseServer(server);
    // Empty until the inner request's callback runs.
    std::optional<Result<ConfigValue>> inner;
    // An event handler that runs while the first request waits starts a second one; the
    // first one is answered only once the second one has its reply.
    connect(&server, &MiniHttpServer::RequestReceived, this, [&](int index) {
        // Only the first request starts a nested one; otherwise the inner request would start a
        // third.
        if (index != 0)
            return;
        // Changing url here does not affect the outer request, which the server has already
        // received.
        m_upload->url = "ferulo/index/UploadDelete";
        // Request returns at once; the callback runs when the inner reply arrives, while the outer
        // request is still waiting.
        m_upload->Request({{"file_id", "2"}}, 5, [&](Result<ConfigValue> reply) {
            inner.emplace(std::move(reply));
            // The outer request is released only from the inner callback, so it cannot finish
            // before the inner one.
            server.Release(0, Answer{Answer::Reply, R"({"error":false,"n":1})", 200, 0});
        });
    });
    m_upload->url = "ferulo/index/UploadFinish";
    // RunRequest waits while events run, which is what lets the nested request start and finish
    // inside this call.
    const Result<ConfigValue> outer = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    // The inner result is present by the time the outer one returns.
    QVERIFY(inner);
    QCOMPARE(ReplyText(*inner), QByteArray(R"({"error":false,"n":2})"));
    QCOMPARE(ReplyText(outer), QByteArray(R"({"error":false,"n":1})"));
    // Two requests in all: neither request was sent twice.
    QCOMPARE(server.Requests().size(), 2);
}

void TestUploadRequest::partSequence_data()
{
    QTest::addColumn<qint64>("size");
    // The sizes each part's file_content must have, in order.
    QTest::addColumn<QList<qint64>>("parts");
    // The values the Progress signal must carry, in order.
    QTest::addColumn<QList<double>>("progress");
    // Nothing to send: no request, only the final 100.
    QTest::newRow("empty file: no part, bar to 100")
        << qint64(0) << QList<qint64>{} << QList<double>{100};
    // One part just under 1,000,000 bytes; its step is 100 and the final 100 follows.
    QTest::newRow("999,999 bytes: one part")
        << qint64(999'999) << QList<qint64>{999'999} << QList<double>{100, 100};
    // The rows expect part k to report k × 100 / (size / 1,000,000 + 1), using whole-number
    // division, and then a final 100. For 2,000,000 the divisor is 3 though only two parts go,
    // hence the jump.
    QTest::newRow("2,000,000 bytes: two parts, then a jump to 100")
        << qint64(2'000'000) << QList<qint64>{1'000'000, 1'000'000}
        << QList<double>{100.0 / 3, 200.0 / 3, 100};
    // 2,500,000 gives a divisor of 3 as well, and three parts: 100/3, 200/3 and 100, then the
    // final 100.
    QTest::newRow("2,500,000 bytes: three parts")
        << qint64(2'500'000) << QList<qint64>{1'000'000, 1'000'000, 500'000}
        << QList<double>{100.0 / 3, 200.0 / 3, 100, 100};
}

void TestUploadRequest::partSequence()
{
    QFETCH(qint64, size);
    QFETCH(QList<qint64>, parts);
    QFETCH(QList<double>, progress);

    MiniHttpServer server;
    QVERIFY(server.Start());
    UseServer(server);
    // OpenJob also stores the job as the current one, which Upload_File reads from.
    const QByteArray content = OpenJob(size);
    QCOMPARE(content.size(), size);
    Utiles::Init->PrintID = 12;
    Utiles::Init->PrintSecure = "s12";
    // Watches the progress steps during the upload.
    QSignalSpy spy(m_upload, &KS_Upload::Progress);

    const Done sent = RunStep(*m_upload, &KS_Upload::Upload_File);
    QVERIFY2(sent, qPrintable(FailureOf(sent)));

    // One request per part, and none for an empty file.
    QCOMPARE(server.Requests().size(), parts.size());
    QByteArray received;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QMap<QByteArray, QByteArray> values;
        for (const auto &field : MiniHttpServer::FormFieldsOf(server.Requests()[i]))
            values.insert(field.first, field.second);
        // Each part's number is one more than its index.
        QCOMPARE(values["file_part"], QByteArray::number(i + 1));
        QCOMPARE(values["file_id"], QByteArray("12"));
        // Each part takes at most 1,000,000 bytes; only the last may be shorter.
        QCOMPARE(values["file_content"].size(), parts[i]);
        received += values["file_content"];
    }
    // The parts, joined in the order they were sent, are exactly the file.
    QVERIFY(received == content); // byte for byte
    QCOMPARE(spy.size(), progress.size());
    // Progress values are doubles such as 100/3, so they are compared within 1e-9 rather than
    // exactly.
    for (qsizetype i = 0; i < progress.size(); ++i)
        QVERIFY2(qAbs(spy[i][0].toDouble() - progress[i]) < 1e-9,
                 qPrintable(QString::number(spy[i][0].toDouble())));
    // The whole file has been read.
    QVERIFY(Utiles::Init->PrintBinary->atEnd());
}

void TestUploadRequest::failedPartStopsUpload()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    server.SetScript([](const MiniHttpServer::Received &, int index) {
        // Part 2 gets error true; parts 1 and 3 would be answered with success.
        return Answer{Answer::Reply, index == 1 ? R"({"error":true})" : Ok, 200, 0};
    });
    UseServer(server);
    // 2,500,000 bytes means three parts.
    QCOMPARE(OpenJob(2'500'000).size(), 2'500'000);
    QSignalSpy spy(m_upload, &KS_Upload::Progress);

    // A rejected part fails the whole upload.
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_File));

    QCOMPARE(server.Requests().size(), 2); // part 3 never sent, part 2 not sent again
    // Only part 1, the one that was accepted, reports a progress step.
    QCOMPARE(spy.size(), 1);
    QVERIFY(qAbs(spy[0][0].toDouble() - 100.0 / 3) < 1e-9);
    // The job file stays after part 2 (2,000,000 bytes), which was read and sent but not accepted.
    QCOMPARE(Utiles::Init->PrintBinary->pos(), qint64(2'000'000));
}

void TestUploadRequest::noJobFileSendsNothing()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    UseServer(server);
    // init() cleared the job, so both steps fail before any request is made.
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_Initiate));
    QVERIFY(!RunStep(*m_upload, &KS_Upload::Upload_File));
    // Nothing is sent when no job is open.
    QCOMPARE(server.Requests().size(), 0);
}

void TestUploadRequest::connectionCarriedOnBetweenParts_data()
{
    AddTransportRows();
}

void TestUploadRequest::connectionCarriedOnBetweenParts()
{
    MiniHttpServer server;
    // Run once over http and once over https, per the transport rows.
    QVERIFY(StartServer(server));
    server.SetScript([](const MiniHttpServer::Received &, int) {
        Answer answer{Answer::Reply, Ok, 200, 0};
        // Each reply lets the connection stay open, so the next part can use it.
        answer.keepAlive = true;
        return answer;
    });
    QCOMPARE(OpenJob(2'500'000).size(), 2'500'000);
    const Done sent = RunStep(*m_upload, &KS_Upload::Upload_File);
    QVERIFY2(sent, qPrintable(FailureOf(sent)));
    // 2,500,000 bytes give three parts.
    QCOMPARE(server.Requests().size(), 3);
    // Every part went on the first connection: the client reused it instead of opening a new one.
    for (const auto &request : server.Requests())
        QCOMPARE(request.connection, 0);
}

void TestUploadRequest::connectionClosedByServerIsReplacedOnce_data()
{
    AddTransportRows();
}

void TestUploadRequest::connectionClosedByServerIsReplacedOnce()
{
    MiniHttpServer server;
    QVERIFY(StartServer(server));
    // Each reply promises a lasting connection, then the server closes it anyway: the next
    // request finds it closed (at once, or after writing into it) and goes on a new one.
    server.SetScript([](const MiniHttpServer::Received &, int) {
        Answer answer{Answer::Reply, Ok, 200, 0};
        answer.keepAlive = true;
        // closeAfter makes the server close the connection after its reply, despite the keep-alive
        // it just promised.
        answer.closeAfter = true;
        return answer;
    });
    const QByteArray content = OpenJob(2'500'000);
    const Done sent = RunStep(*m_upload, &KS_Upload::Upload_File);
    QVERIFY2(sent, qPrintable(FailureOf(sent)));
    // The replacement connection carries the same part that found the old one closed; none is sent
    // twice.
    QCOMPARE(server.Requests().size(), 3); // no part sent twice
    QByteArray received;
    for (const auto &request : server.Requests()) {
        // Subtracting pointers gives each request's index, so request i must have arrived on
        // connection i: a new connection for every part.
        QCOMPARE(request.connection, &request - &server.Requests().first());
        for (const auto &field : MiniHttpServer::FormFieldsOf(request))
            if (field.first == "file_content")
                received += field.second;
    }
    // Nothing lost or doubled across the new connections.
    QVERIFY(received == content);
}

void TestUploadRequest::requestDroppedOnKeptConnection_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("secondTry"); // how the server answers a request sent again
    QTest::addColumn<bool>("succeeds");
    // Counts sends of the second request only; the first request adds one more to the server's
    // total.
    QTest::addColumn<int>("sent"); // times the request reached the server

    // A part is named by its number: the server may get it twice.
    QTest::newRow("a part: answered on the new connection")
        << "UploadPartial" << int(Answer::Reply) << true << 2;
    // The resend is dropped too; the client stops after two sends and fails.
    QTest::newRow("a part dropped again: no third try")
        << "UploadPartial" << int(Answer::Close) << false << 2;
    // Any other step may have been done by the server before it closed: never sent again.
    for (const char *step :
         {"UploadPrint", "UploadDelete", "UploadFails", "UploadFinish", "UploadInitiate"})
        QTest::addRow("%s: sent once, failed", step)
            << QString::fromLatin1(step) << int(Answer::Reply) << false << 1;
}

void TestUploadRequest::requestDroppedOnKeptConnection()
{
    QFETCH(QString, endpoint);
    QFETCH(int, secondTry);
    QFETCH(bool, succeeds);
    QFETCH(int, sent);

    MiniHttpServer server;
    QVERIFY(server.Start());
    // The first reply keeps its connection; the next request arrives on it and the server
    // reads it and drops the connection without a byte (as when it closed an idle one at that
    // moment, or crashed while acting on it).
    server.SetScript([&](const MiniHttpServer::Received &, int index) {
        // The first request's reply keeps the connection open for the second one.
        if (index == 0) {
            Answer answer{Answer::Reply, Ok, 200, 0};
            answer.keepAlive = true;
            return answer;
        }
        // The second request arrives on that kept connection, and the server closes without a
        // reply.
        if (index == 1)
            return Answer{Answer::Close, {}, 200, 0};
        // Only a resent request reaches index 2, and it is answered as the row says.
        return Answer{static_cast<Answer::Kind>(secondTry), Ok, 200, 0};
    });
    UseServer(server);

    m_upload->url = "ferulo/index/UploadFinish";
    // Sets up the kept connection; this request itself succeeds.
    const Result<ConfigValue> first = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    QVERIFY(first && ReplySucceeded(*first));
    // The endpoint decides whether the client may send the dropped request again.
    m_upload->url = "ferulo/index/" + endpoint;
    const Result<ConfigValue> reply =
        RunRequest(*m_upload, {{"file_id", "1"}, {"file_secure", "s"}}, 5);
    // Only the part endpoint succeeds, and only when the resend is answered.
    QCOMPARE(reply && ReplySucceeded(*reply), succeeds);
    // A failure here is an error result, not a reply whose error is true.
    if (!succeeds)
        QVERIFY(!reply);
    // Requests not sent again report the close itself as their failure.
    if (sent == 1)
        QCOMPARE(FailureOf(reply), QString("connection closed before the reply was complete"));

    // Sent once more, byte for byte, on a new connection; never a third time.
    const auto &requests = server.Requests();
    // The first request plus the sends of the second one.
    QCOMPARE(requests.size(), 1 + sent);
    // The dropped request was written on the kept connection.
    QCOMPARE(requests[1].connection, requests[0].connection);
    if (sent == 2) {
        // The resend uses a new connection with identical headers and body, so even the boundary
        // is the same: the request is not rebuilt.
        QVERIFY(requests[2].connection != requests[1].connection);
        QCOMPARE(requests[2].headers, requests[1].headers);
        QVERIFY(requests[2].body == requests[1].body);
    }
}

void TestUploadRequest::idleConnectionClosedBeforeTheRequest_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("print request") << "UploadPrint";
    QTest::newRow("delete request") << "UploadDelete";
}

void TestUploadRequest::idleConnectionClosedBeforeTheRequest()
{
    QFETCH(QString, endpoint);
    MiniHttpServer server;
    QVERIFY(server.Start());
    // The server promises to keep the connection, then closes it right after its reply: the
    // next request sees it closed before a byte of it is written, and takes a new one.
    server.SetScript([](const MiniHttpServer::Received &, int) {
        Answer answer{Answer::Reply, Ok, 200, 0};
        answer.keepAlive = true;
        // The server closes right after replying, so the kept connection is already closed when
        // the next request starts.
        answer.closeAfter = true;
        return answer;
    });
    UseServer(server);
    m_upload->url = "ferulo/index/UploadFinish";
    const Result<ConfigValue> first = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    // The first request is answered normally before its connection goes away.
    QVERIFY(first && ReplySucceeded(*first));
    m_upload->url = "ferulo/index/" + endpoint;
    const Result<ConfigValue> second =
        RunRequest(*m_upload, {{"file_id", "1"}, {"file_secure", "s"}}, 5);
    // The failure text is printed if the second request fails.
    QVERIFY2(second && ReplySucceeded(*second), qPrintable(FailureOf(second)));
    QCOMPARE(server.Requests().size(), 2);
    // The second request found the old connection closed and opened a new one.
    QVERIFY(server.Requests()[1].connection != server.Requests()[0].connection);
}

void TestUploadRequest::slowUploadReaderIsProgress_data()
{
    AddTransportRows();
}

void TestUploadRequest::slowUploadReaderIsProgress()
{
    MiniHttpServer server;
    // The server takes the body at about 150 KB/s: some 3 s for 450 KB, against a limit of
    // 2 s without progress. The kernel takes the whole body into its send buffer at once, so
    // only what the server acknowledges shows the progress; the request goes through.
    QVERIFY(StartServer(server, 16 * 1024));
    server.SetScript([](const MiniHttpServer::Received &, int) {
        // SlowReader reads the request body slowly and then answers with Ok.
        Answer answer{Answer::SlowReader, Ok};
        // At 150,000 bytes per second, 450,000 bytes take about 3 s, more than the 2 s limit.
        answer.readBytesPerSecond = 150'000;
        return answer;
    });
    QByteArray content(450'000, Qt::Uninitialized);
    // A fixed seed makes the same bytes every run.
    QRandomGenerator random(450);
    // Random bytes cover every byte value, so the part must pass through the form body unaltered.
    for (char &c : content)
        c = static_cast<char>(random.bounded(256));
    m_upload->url = "ferulo/index/UploadPartial";
    // A limit of 2 s without progress; the upload succeeds only if bytes the server has taken
    // count as progress.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_content", content}}, 2);
    // Compares the failure text first, so a failure shows its reason rather than just a missing
    // reply.
    QCOMPARE(FailureOf(reply), QString());
    QCOMPARE(ReplyText(reply), QByteArray(R"({"error":false})"));
    QCOMPARE(server.Requests().size(), 1);
    // The content arrived whole and unaltered.
    QVERIFY(ContentOf(server.Requests().first()) == content);
}

void TestUploadRequest::drippingReplyEndsAtDeadline()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    // One byte every 300 ms: always within the limit without progress (2 s), for a minute.
    server.SetScript([](const MiniHttpServer::Received &, int) {
        // 215 bytes at 300 ms each would take about 64.5 s, much longer than the deadline.
        return Answer{Answer::Drip, QByteArray(R"({"error":false})") + QByteArray(200, ' '), 200,
                      300};
    });
    UseServer(server);
    // Raises the deadline floor to 3000 ms, which ends the request after 3 s in total even though
    // bytes keep arriving. init() puts the default back.
    m_upload->SetDeadlineFloorMs(3000);
    QElapsedTimer clock;
    clock.start();
    m_upload->url = "ferulo/index/UploadPrint";
    // Each byte comes well within 2 s, so the no-progress limit never fires; only the overall
    // deadline can end this request.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 2);
    QVERIFY(!reply);
    QCOMPARE(CodeOf(reply), -1);
    // The failure names the floor in whole seconds.
    QCOMPARE(FailureOf(reply), QString("deadline of 3 s passed"));
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed()))); // no hang
}

void TestUploadRequest::oversizedReply_data()
{
    QTest::addColumn<int>("framing");
    // false puts an oversized header into an otherwise normal reply.
    QTest::addColumn<bool>("flood"); // else: headers above 64 KiB
    // The three framings each announce or deliver an oversized body in a different way, and each
    // must be cut off.
    QTest::newRow("body above 1 MiB by its length") << int(Answer::ByLength) << true;
    QTest::newRow("body above 1 MiB in chunks") << int(Answer::ByChunks) << true;
    QTest::newRow("body above 1 MiB until the connection closes")
        << int(Answer::UntilClose) << true;
    // The framing does not matter for this row; the oversized part is the header.
    QTest::newRow("headers above 64 KiB") << int(Answer::ByLength) << false;
}

void TestUploadRequest::oversizedReply()
{
    QFETCH(int, framing);
    QFETCH(bool, flood);
    // Far more than the client may take: it stops reading and drops the connection, so the
    // server never gets most of it out, and the client never holds it.
    constexpr qint64 floodBytes = 512LL * 1024 * 1024;
    MiniHttpServer server;
    QVERIFY(server.Start());
    server.SetScript([&](const MiniHttpServer::Received &, int) {
        // Flood sends floodBytes of body in the row's framing; Reply is used for the header row.
        Answer answer{flood ? Answer::Flood : Answer::Reply, Ok};
        answer.floodBytes = floodBytes;
        answer.framing = static_cast<Answer::Framing>(framing);
        // For the header row, one header line longer than MaxHeadSize on its own is added.
        if (!flood)
            answer.extraHead = "X-Padding: " + QByteArray(ReplyParser::MaxHeadSize, 'p') + "\r\n";
        return answer;
    });
    UseServer(server);
    m_upload->url = "ferulo/index/UploadInitiate";
    // The client gives up because of size, well before the 5 s limit.
    const Result<ConfigValue> reply = RunRequest(*m_upload, {{"file_id", "1"}}, 5);
    QVERIFY(!reply);
    QCOMPARE(FailureOf(reply), QString("reply too large"));
    // Oversize has its own error code, separate from time-outs.
    QCOMPARE(CodeOf(reply), int(HttpClient::ReplyTooLarge));
    if (flood) {
        // Waits up to 20 s for the server to notice the client has gone.
        QTRY_VERIFY_WITH_TIMEOUT(server.FloodEnded(), 20000);
        // What the kernel's buffers on both sides hold at most, far below the flood.
        QVERIFY2(server.FloodSent() < floodBytes / 8,
                 qPrintable(QString::number(server.FloodSent())));
    }
}

void TestUploadRequest::lastFailure_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("failure");
    const int reply = Answer::Reply;
    // An empty failure text means the step succeeded.
    QTest::newRow("accepted: empty") << reply << 200 << Ok << QString();
    // A non-2xx status is reported by its number, whatever the body says.
    QTest::newRow("server error status") << reply << 500 << Ok << "HTTP 500";
    QTest::newRow("redirect") << reply << 302 << Ok << "HTTP 302";
    // An object with error true gets its own text, separate from unusable replies.
    QTest::newRow("error true") << reply << 200 << QByteArray(R"({"error":true})")
                                << "server reported an error";
    QTest::newRow("html page") << reply << 200 << QByteArray("<html>Fatal error</html>")
                               << "unusable reply";
    QTest::newRow("empty body") << reply << 200 << QByteArray() << "unusable reply";
    QTest::newRow("no error member")
        << reply << 200 << QByteArray(R"({"ok":1})") << "unusable reply";
    // 400,000 bytes of nested arrays must be rejected as unusable without breaking the parser.
    QTest::newRow("arrays nested 200,000 deep")
        << reply << 200 << QByteArray(200000, '[') + QByteArray(200000, ']') << "unusable reply";
    QTest::newRow("closed without a reply") << int(Answer::Close) << 200 << QByteArray()
                                            << "connection closed before the reply was complete";
}

void TestUploadRequest::lastFailure()
{
    // kind, status and reply are read from the same row inside StartAnsweringRow.
    QFETCH(QString, failure);
    MiniHttpServer server;
    QVERIFY(StartAnsweringRow(server));
    Utiles::Init->PrintID = 4;
    // The token is set so the check below can tell whether it leaks into a failure text.
    Utiles::Init->PrintSecure = "secret-token";
    const Done print = RunStep(*m_upload, &KS_Upload::Upload_Print);
    // Success and an empty failure text go together.
    QCOMPARE(bool(print), failure.isEmpty());
    QCOMPARE(FailureOf(print), failure);
    // No failure text contains the secure token.
    QVERIFY(!FailureOf(print).contains("secret-token"));
}

void TestUploadRequest::finishResult_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("held");
    const int reply = Answer::Reply;
    // Finish treats a reply as held unless it fails the status or transport checks, or its error
    // member is the boolean true.
    QTest::newRow("error false") << reply << 200 << Ok << true;
    QTest::newRow("error true") << reply << 200 << QByteArray(R"({"error":true})") << false;
    QTest::newRow("chunked error true")
        << int(Answer::Chunked) << 200 << QByteArray(R"({"error":true})") << false;
    // An html page is not an error true, so the finish counts as held.
    QTest::newRow("html page: never asked for more")
        << reply << 200 << QByteArray("<p>ok</p>") << true;
    QTest::newRow("empty 200") << reply << 200 << QByteArray() << true;
    QTest::newRow("object without error") << reply << 200 << QByteArray(R"({"done":1})") << true;
    // A text "true" is not the boolean, so the finish is held.
    QTest::newRow("error as a text") << reply << 200 << QByteArray(R"({"error":"true"})") << true;
    QTest::newRow("status 500 saying error false") << reply << 500 << Ok << false;
    QTest::newRow("redirect") << reply << 302 << Ok << false;
    // The body is not parsed deep enough to matter, so the nesting does not fail it.
    QTest::newRow("arrays nested 200,000 deep: not read")
        << reply << 200 << QByteArray(200000, '[') + QByteArray(200000, ']') << true;
    // A close with no reply means the server may not hold the job.
    QTest::newRow("closed without a reply") << int(Answer::Close) << 200 << QByteArray() << false;
    QTest::newRow("reply too large")
        << reply << 200 << PaddedReply(ReplyParser::MaxBodySize + 1) << false;
}

void TestUploadRequest::finishResult()
{
    QFETCH(bool, held);
    MiniHttpServer server;
    QVERIFY(StartAnsweringRow(server));
    const Done finish = RunStep(*m_upload, &KS_Upload::Upload_Finish);
    // Held and an empty failure text go together.
    QCOMPARE(bool(finish), held);
    QCOMPARE(FailureOf(finish).isEmpty(), held);
    // One request, never retried.
    QCOMPARE(server.Requests().size(), 1);
}

void TestUploadRequest::deleteResult_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("deleted");
    const int reply = Answer::Reply;
    // Delete counts only when the body is an object whose error is the boolean false.
    QTest::newRow("error false") << reply << 200 << Ok << true;
    // Chunked framing does not change that judgement.
    QTest::newRow("error false, chunked") << int(Answer::Chunked) << 200 << Ok << true;
    QTest::newRow("error true") << reply << 200 << QByteArray(R"({"error":true})") << false;
    QTest::newRow("a bare number") << reply << 200 << QByteArray("42") << false;
    QTest::newRow("empty body") << reply << 200 << QByteArray() << false;
    // An object without an error member is not a deletion.
    QTest::newRow("empty object") << reply << 200 << QByteArray("{}") << false;
    QTest::newRow("html page") << reply << 200 << QByteArray("<p>deleted</p>") << false;
    // A text "false" is not the boolean, so the deletion is not counted.
    QTest::newRow("error as a text") << reply << 200 << QByteArray(R"({"error":"false"})") << false;
    QTest::newRow("an array") << reply << 200 << QByteArray(R"([{"error":false}])") << false;
    QTest::newRow("status 500 saying error false") << reply << 500 << Ok << false;
    QTest::newRow("closed without a reply") << int(Answer::Close) << 200 << QByteArray() << false;
}

void TestUploadRequest::deleteResult()
{
    QFETCH(bool, deleted);
    MiniHttpServer server;
    QVERIFY(StartAnsweringRow(server));
    const Done result = RunStep(*m_upload, &KS_Upload::Upload_Delete);
    // Anything short of error false means not deleted.
    QCOMPARE(bool(result), deleted);
    QCOMPARE(FailureOf(result).isEmpty(), deleted);
    QCOMPARE(server.Requests().size(), 1);
}

void TestUploadRequest::announcedSizeHolds_data()
{
    QTest::addColumn<qint64>("sizeAfterAnnouncing");
    QTest::addColumn<QList<qint64>>("parts");
    QTest::addColumn<bool>("sent");
    // For a shrinking file, only the first full part goes before the shrink is found.
    const QList<qint64> firstPart{1'000'000};
    // The file grew to 3,700,000 bytes, but only the 2,500,000 announced bytes go, in the usual
    // three parts.
    QTest::newRow("file grew: only the announced bytes")
        << qint64(3'700'000) << QList<qint64>{1'000'000, 1'000'000, 500'000} << true;
    // 1,500,000 bytes: part 1 goes, and part 2 would be short, so the upload fails.
    QTest::newRow("file shrank within a part") << qint64(1'500'000) << firstPart << false;
    // 1,000,000 bytes: part 1 goes, and the read for part 2 returns nothing.
    QTest::newRow("file shrank to a part's end: a read of 0 bytes")
        << qint64(1'000'000) << firstPart << false;
    // Emptied: not even part 1 is sent.
    QTest::newRow("file emptied") << qint64(0) << QList<qint64>{} << false;
}

void TestUploadRequest::announcedSizeHolds()
{
    QFETCH(qint64, sizeAfterAnnouncing);
    QFETCH(QList<qint64>, parts);
    QFETCH(bool, sent);
    MiniHttpServer server;
    QVERIFY(server.Start());
    // An identity reply, so Initiate succeeds and each part is accepted.
    server.ReplyAlways(R"({"error":false,"id":9,"secure":"s9"})");
    UseServer(server);
    const QByteArray content = OpenJob(2'500'000);
    // Initiate announces 2,500,000 bytes; that is the size the parts are held to.
    QVERIFY(RunStep(*m_upload, &KS_Upload::Upload_Initiate));

    // The job file changes after its size went to the server.
    {
        // A second handle on the same file; the job's own handle stays open and sees the change.
        QFile file(Utiles::Init->PrintFile);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Shrinks the file, or keeps its size when the row grows it.
        QVERIFY(file.resize(qMin<qint64>(sizeAfterAnnouncing, content.size())));
        // Growth is written as 'G' bytes after the original content, so any byte of it in a part
        // would show.
        if (sizeAfterAnnouncing > content.size()) {
            QVERIFY(file.seek(content.size()));
            QVERIFY(file.write(QByteArray(sizeAfterAnnouncing - content.size(), 'G')) > 0);
        }
    }
    // The spy starts after Initiate, so it counts only Upload_File's steps.
    QSignalSpy spy(m_upload, &KS_Upload::Progress);
    const Done upload = RunStep(*m_upload, &KS_Upload::Upload_File);
    QCOMPARE(bool(upload), sent);
    QCOMPARE(FailureOf(upload), sent ? QString() : QString("job file shrank"));

    // The Initiate request plus one request per part.
    QCOMPARE(server.Requests().size(), 1 + parts.size());
    QByteArray received;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // The index is shifted by one to skip the Initiate request.
        const QByteArray part = ContentOf(server.Requests()[i + 1]);
        QCOMPARE(part.size(), parts[i]);
        received += part;
    }
    QVERIFY(received == content.left(received.size())); // never a byte beyond the announcement
    // The read position matches the bytes sent: in the 1,500,000 row it stays at 1,000,000, since
    // the short part is not taken.
    QCOMPARE(Utiles::Init->PrintBinary->pos(), qint64(received.size()));
    // A bar step per part handed over, and 100 only for a file sent whole.
    QCOMPARE(spy.size(), parts.size() + (sent ? 1 : 0));
    // Only a file sent whole ends with 100.
    if (sent)
        QCOMPARE(spy.last().first().toDouble(), 100.0);
}

void TestUploadRequest::readErrorFailsUpload()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    UseServer(server);
    // A descriptor whose reads fail: a folder's (EISDIR).
    const int folder = ::open(QFile::encodeName(m_jobs.path()).constData(), O_RDONLY | O_CLOEXEC);
    // Opening a folder read-only succeeds; it is reading from it that fails.
    QVERIFY(folder >= 0);
    KS_Init &init = *Utiles::Init;
    // The folder's path stands as the job path.
    init.PrintFile = m_jobs.path();
    // A new QFile replaces whatever job handle was open.
    init.PrintBinary = std::make_unique<QFile>();
    // Opened from the descriptor with AutoCloseHandle, so the QFile closes it when it is
    // destroyed.
    QVERIFY(init.PrintBinary->open(folder, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    // Without a size above zero there would be no read to fail.
    if (init.PrintBinary->size() <= 0)
        QSKIP("this file system gives folders no size");
    const Done upload = RunStep(*m_upload, &KS_Upload::Upload_File);
    // The read fails before the first part is sent, so the server gets no request.
    QVERIFY(!upload);
    QCOMPARE(FailureOf(upload), QString("job file read error"));
    QCOMPARE(server.Requests().size(), 0);
}

void TestUploadRequest::abortAllEndsEveryWait_data()
{
    QTest::addColumn<bool>("nested");
    // A single request waits and the abort ends it.
    QTest::newRow("the request waiting") << false;
    // The abort must end both the inner request and the outer one that was waiting when the inner
    // one started.
    QTest::newRow("a request started during another one's wait, and that one") << true;
}

void TestUploadRequest::abortAllEndsEveryWait()
{
    // Decides whether the first request starts a nested one.
    QFETCH(bool, nested);
    MiniHttpServer server;
    QVERIFY(server.Start());
    server.SetScript([&](const MiniHttpServer::Received &, int index) {
        // After the abort, the server answers again.
        const int last = nested ? 1 : 0;
        // The requests before the abort stay silent, so only the abort can end them; later
        // requests are answered.
        return index > last ? Answer{Answer::Reply, Ok} : Answer{Answer::Silent};
    });
    UseServer(server);
    // Shared so the inner callback holds its own reference to the result.
    const auto inner = std::make_shared<std::optional<Result<ConfigValue>>>();
    connect(&server, &MiniHttpServer::RequestReceived, this, [&](int index) {
        // In the nested case, the first request starts the inner one and the abort waits for the
        // second request.
        if (nested && index == 0) {
            m_upload->url = "ferulo/index/UploadDelete";
            // A 30 s limit, far longer than the test allows; only the abort can end this request
            // in time.
            m_upload->Request({{"file_id", "2"}}, 30,
                              [inner](Result<ConfigValue> reply) { inner->emplace(reply); });
        } else if (index == (nested ? 1 : 0)) {
            m_upload->AbortAll(); // a second quit request while the closing logic waits
        }
    });
    QElapsedTimer clock;
    clock.start();
    m_upload->url = "ferulo/index/UploadPrint";
    // Also 30 s, so the end within 20 s checked below can only come from the abort.
    const Result<ConfigValue> outer = RunRequest(*m_upload, {{"file_id", "1"}}, 30);
    QVERIFY(!outer);
    QCOMPARE(CodeOf(outer), -1);
    // Aborted requests fail with their own text and code -1.
    QCOMPARE(FailureOf(outer), QString("aborted"));
    if (nested) {
        // The inner request completes within the completion bound, not at its own 30 s limit.
        QTRY_VERIFY_WITH_TIMEOUT(inner->has_value(), UploadTestJob::CompletionBoundMs);
        QVERIFY(!**inner);
        QCOMPARE(FailureOf(**inner), QString("aborted"));
    }
    // Far below the 30 s limits, so the abort really ended the waits.
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));

    // Later requests work as usual.
    server.disconnect(this);
    // The abort leaves the client able to run the next step normally.
    const Done print = RunStep(*m_upload, &KS_Upload::Upload_Print);
    QVERIFY(print);
    QCOMPARE(FailureOf(print), QString());
}

void TestUploadRequest::abortAllStopsUploadFile()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    // Part 2 gets silence, so it is under way when the abort comes.
    server.SetScript([](const MiniHttpServer::Received &, int index) {
        return index == 1 ? Answer{Answer::Silent} : Answer{Answer::Reply, Ok};
    });
    UseServer(server);
    QCOMPARE(OpenJob(2'500'000).size(), 2'500'000);
    // The abort fires when part 2 reaches the server.
    connect(&server, &MiniHttpServer::RequestReceived, this, [this](int index) {
        if (index == 1)
            m_upload->AbortAll();
    });
    QSignalSpy spy(m_upload, &KS_Upload::Progress);
    const Done upload = RunStep(*m_upload, &KS_Upload::Upload_File);
    QVERIFY(!upload);
    // The abort ends the upload with the abort's own failure, not a time-out.
    QCOMPARE(FailureOf(upload), QString("aborted"));
    QCOMPARE(CodeOf(upload), -1);
    QCOMPARE(server.Requests().size(), 2); // part 3 never sent
    // Only part 1 was accepted and reported a progress step.
    QCOMPARE(spy.size(), 1);
}

void TestUploadRequest::abortAllBetweenParts_data()
{
    QTest::addColumn<int>("partsDone"); // parts accepted when the abort comes
    QTest::newRow("after part 1 of 3") << 1;
    QTest::newRow("after part 2 of 3") << 2;
}

void TestUploadRequest::abortAllBetweenParts()
{
    // The number of accepted parts after which the abort comes.
    QFETCH(int, partsDone);
    MiniHttpServer server;
    QVERIFY(server.Start());
    UseServer(server);
    QCOMPARE(OpenJob(2'500'000).size(), 2'500'000);
    // The bar's step for a part comes when no request is under way and the next part is
    // being read (or read already): a quit handled there lands between two parts.
    int steps = 0;
    // The abort is made from inside the progress handler, in the gap between two parts.
    connect(m_upload, &KS_Upload::Progress, this, [&] {
        if (++steps == partsDone)
            m_upload->AbortAll();
    });
    // Shared, so the completion wrapper can count even if it runs after this test.
    const auto calls = std::make_shared<int>(0);
    // Await runs the step and waits for its completion, returning what the step reported.
    const Done upload = UploadTestJob::Await<void>([&](KS_Upload::StepDone done) {
        // Wraps the completion to count how often the step reports back.
        m_upload->Upload_File([calls, done = std::move(done)](Done result) {
            ++*calls;
            done(result);
        });
    });
    // Detaches the progress handler so it cannot abort uploads in later tests.
    m_upload->disconnect(this);
    QVERIFY(!upload);
    QCOMPARE(FailureOf(upload), QString("aborted"));
    QCOMPARE(CodeOf(upload), -1);
    // After the abort nothing is left under way.
    QVERIFY(!m_upload->Busy());
    QTest::qWait(200); // room for a second completion, which must not come
    // Only one completion, though the abort came in the middle of the step.
    QCOMPARE(*calls, 1);
    // The next part is never sent.
    QCOMPARE(server.Requests().size(), partsDone); // no part after the abort
    QCOMPARE(steps, partsDone);
    // The read position covers only the accepted parts: 1,000,000 or 2,000,000 bytes.
    QCOMPARE(Utiles::Init->PrintBinary->pos(), qint64(partsDone) * 1'000'000);
}

void TestUploadRequest::completesOnceAfterReturning_data()
{
    QTest::addColumn<QString>("operation"); // a job operation, or "Request"
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("failure"); // empty: done
    QTest::addColumn<int>("code");
    // "Request" stands for a bare Request call; the other six are the job steps.
    const QStringList all{"Request",      "Upload_Initiate", "Upload_File",  "Upload_Finish",
                          "Upload_Fails", "Upload_Print",    "Upload_Delete"};
    // Every operation succeeds with code 0 when the server answers.
    for (const QString &operation : all)
        QTest::addRow("%s: answered", qPrintable(operation))
            << operation << "answered" << QString() << 0;
    // Only Initiate and File need an open job; their failure carries code 0, not a transport code.
    for (const char *operation : {"Upload_Initiate", "Upload_File"})
        QTest::addRow("%s: no job file open", operation)
            << QString::fromLatin1(operation) << "no job file"
            << "no job file open" << 0;
    // Every operation fails with ProtocolUnknown when there is no host.
    for (const QString &operation : all)
        QTest::addRow("%s: no server address", qPrintable(operation))
            << operation << "no server address"
            << "no usable server address" << int(HttpClient::ProtocolUnknown);
}

void TestUploadRequest::completesOnceAfterReturning()
{
    QFETCH(QString, operation);
    QFETCH(QString, situation);
    QFETCH(QString, failure);
    QFETCH(int, code);
    MiniHttpServer server;
    QVERIFY(server.Start());
    // An identity reply serves Initiate and is accepted by the other steps.
    server.ReplyAlways(R"({"error":false,"id":9,"secure":"s9"})");
    if (situation == "no server address")
        (*Utiles::Config)["puerto"] = "8080"; // "ip" absent: http://:8080/...
    else
        UseServer(server);
    // 1500 bytes makes a two-part upload for Upload_File.
    if (situation != "no job file")
        QCOMPARE(OpenJob(1500).size(), 1500);

    // Records the completions of one call.
    struct Calls
    {
        // Total completions; exactly one is expected.
        int count = 0;
        // Completions that ran before the call returned.
        int beforeReturn = 0;
        // Set right after the call returns, so completions after it are told apart.
        bool returned = false;
        // The last result reported.
        std::optional<Done> result;
    };
    // Shared so the callback keeps the record alive however late it runs.
    const auto calls = std::make_shared<Calls>();
    const auto record = [calls](Done result) {
        ++calls->count;
        if (!calls->returned)
            ++calls->beforeReturn;
        calls->result.emplace(std::move(result));
    };
    // A bare Request reports a reply result, which is turned into a Done so both paths can be
    // checked alike.
    if (operation == "Request") {
        m_upload->url = "ferulo/index/UploadFinish";
        m_upload->Request({{"file_id", "1"}}, 5, [record](Result<ConfigValue> reply) {
            // Any reply counts as done here; only a failed result carries its error.
            record(reply ? Done() : Fail(reply.error()));
        });
    } else {
        (m_upload->*StepNamed(operation))(record);
    }
    // Marks the return; anything counted before this line ran inside the call.
    calls->returned = true;
    // Even failures found at once, such as a missing job or address, report only after the call
    // has returned.
    QCOMPARE(calls->beforeReturn, 0);
    QTRY_COMPARE_WITH_TIMEOUT(calls->count, 1, UploadTestJob::CompletionBoundMs);
    // The client is no longer busy once the completion has come.
    QTRY_VERIFY_WITH_TIMEOUT(!m_upload->Busy(), UploadTestJob::CompletionBoundMs);
    QTest::qWait(200); // room for a second completion, which must not come
    QCOMPARE(calls->count, 1);
    // The failure text and code match the row: an empty text and 0 for answered rows.
    QCOMPARE(FailureOf(*calls->result), failure);
    QCOMPARE(CodeOf(*calls->result), code);
    // Failures found before sending leave the server untouched.
    if (situation != "answered")
        QCOMPARE(server.Requests().size(), 0);
}

void TestUploadRequest::applicationQuitDuringWait()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    server.SetScript([](const MiniHttpServer::Received &, int index) {
        // The first request gets silence, so it is still waiting when the abort comes; later ones
        // are answered.
        return index == 0 ? Answer{Answer::Silent, {}, 200, 0} : Answer{Answer::Reply, Ok};
    });
    UseServer(server);
    // The user quits while a part is on its way: the job's flow aborts what is under way, the
    // request ends at once as failed, and the closing step made afterwards neither hangs nor
    // spins.
    connect(&server, &MiniHttpServer::RequestReceived, this, [this](int index) {
        // Aborts as soon as the first request reaches the server.
        if (index == 0)
            m_upload->AbortAll();
    });
    QElapsedTimer clock;
    clock.start();
    m_upload->url = "ferulo/index/UploadPartial";
    // A 30 s limit; the abort ends the request long before that.
    const Result<ConfigValue> cut = RunRequest(*m_upload, {{"file_id", "1"}}, 30);
    QVERIFY(!cut);
    // The aborted request fails with code -1.
    QCOMPARE(CodeOf(cut), -1);
    m_upload->url = "ferulo/index/UploadFails";
    // The request made after the abort goes through and gets its answer.
    const Result<ConfigValue> after = RunRequest(*m_upload, {{"file_id", "1"}}, 30);
    QCOMPARE(ReplyText(after), QByteArray(R"({"error":false})"));
    // The aborted request plus the one after it; the aborted one was not sent again.
    QCOMPARE(server.Requests().size(), 2);
    // Both requests together stay well under 20 s: neither the abort nor the request after it
    // hangs.
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestUploadRequest)
#include "tst_uploadrequest.moc"
