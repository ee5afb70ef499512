// A server name whose first address is silent (broken IPv6, common on site networks) and whose
// second one answers: the upload and kestrova-settings --check connect through the second one
// within the step's limit, and a proxy from the environment is still used.
//
// Runs in a network and mount namespace of its own: a veth end holds 2001:db8:7::1, the
// neighbour 2001:db8:7::2 is pinned to a MAC address nobody has (a connect there hangs), and a
// private /etc/hosts names that address first and 127.0.0.1 second. As root the test re-runs
// itself inside `unshare -m -n`; otherwise it skips.
#include "ConnectionCheckOutput.h"
#include "KS_Config.h"
#include "KS_Upload.h"
#include "MiniHttpServer.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "UploadTestJob.h"
#include "Utiles.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using Answer = MiniHttpServer::Answer;
using UploadTestJob::FailureOf;
using UploadTestJob::RunStep;

namespace {

// Its presence tells a run that it already executes inside the namespace made by unshare. main
// sets it before re-executing itself, so the inner run goes straight to the tests and does not
// start unshare again.
const char *const InsideVariable = "KESTROVA_DUALSTACK_INSIDE";
const QString DualName = QStringLiteral("ferulo-dual.test");
// The neighbour that SetUpScript pins. resolverGivesTheSilentAddressFirst requires it to be the
// first resolved address.
const QHostAddress SilentAddress(QStringLiteral("2001:db8:7::2"));

// Why the test cannot run here; empty when it runs inside its namespace.
QString g_skipReason;

// Under set -e any failing command ends bash with a non-zero code, which initTestCase turns into a
// skip carrying the merged output. The bind mount of /etc/hosts is made inside the mount namespace
// that main entered through unshare -m.
const char *const SetUpScript = R"(set -e
ip link set lo up
ip link add kdual0 type veth peer name kdual1
ip link set kdual0 up
ip link set kdual1 up
ip -6 addr add 2001:db8:7::1/64 dev kdual0 nodad
# An IPv4 address besides loopback, so that the resolver gives IPv4 addresses too.
ip addr add 10.77.0.1/24 dev kdual0
# Frames to a MAC address nobody has: a connect to this address hears nothing.
ip -6 neigh replace 2001:db8:7::2 lladdr 02:00:5e:00:53:99 dev kdual0 nud permanent
hosts=$(mktemp)
printf '2001:db8:7::2 ferulo-dual.test localhost\n127.0.0.1 ferulo-dual.test localhost\n' > "$hosts"
mount --bind "$hosts" /etc/hosts
)";

// A proxy that speaks CONNECT, as http_proxy names one: it tunnels every connection to the
// loopback port asked for and remembers what it was asked.
class ConnectProxy : public QTcpServer
{
public:
    // One entry per tunnel: the first two words of its request line, e.g. "CONNECT
    // ferulo-dual.test:43567", or the whole head when that line has fewer than two words.
    QList<QByteArray> asked;

protected:
    // Each connection gets its own heap buffer for the request head. Reads pile up there until the
    // blank line arrives. The head is then parsed, a second socket connects to the loopback port
    // named in the target, and bytes are relayed both ways.
    void incomingConnection(qintptr descriptor) override
    {
        auto *client = new QTcpSocket(this);
        client->setSocketDescriptor(descriptor);
        // Freed as soon as the head is complete. From then on the "tunnel" property keeps this
        // handler from touching it again.
        auto *head = new QByteArray;
        connect(client, &QTcpSocket::readyRead, this, [this, client, head] {
            // Once the head is taken this handler must do nothing. Otherwise it would read bytes
            // meant for the relay and they would never reach the server.
            if (client->property("tunnel").isValid())
                return;
            *head += client->readAll();
            // An incomplete head waits for the next readyRead.
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            // The request line, e.g. "CONNECT ferulo-dual.test:43567 HTTP/1.1", splits into three
            // words; the second is the target.
            const QList<QByteArray> words = head->left(head->indexOf("\r\n")).split(' ');
            asked << (words.size() > 1 ? words.at(0) + ' ' + words.at(1) : *head);
            // Bytes the client sent after the head in the same read, such as the start of a TLS
            // handshake. They must reach the server before anything read later.
            const QByteArray rest = head->mid(end + 4);
            delete head;
            // The port is the text after the last colon of the target: "ferulo-dual.test:43567"
            // gives 43567. The host part is not used, and a missing target gives an empty word and
            // port 0.
            const quint16 port = words.value(1).mid(words.value(1).lastIndexOf(':') + 1).toUShort();
            auto *server = new QTcpSocket(this);
            // Set before connecting, so that bytes arriving while the server socket connects stay
            // in the client's buffer instead of being added to the freed head.
            client->setProperty("tunnel", true);
            // On connect the steps go in this order: the 200 line to the client, then the leftover
            // bytes, then whatever was buffered in the meantime, and only then live forwarding.
            // This keeps the server's bytes in the order the client sent them.
            connect(server, &QTcpSocket::connected, this, [client, server, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                server->write(rest);
                server->write(client->readAll());
                connect(client, &QTcpSocket::readyRead, server,
                        [client, server] { server->write(client->readAll()); });
            });
            // Server-to-client relay. The two lines after it pass a close on either end on to the
            // other end.
            connect(server, &QTcpSocket::readyRead, client,
                    [client, server] { client->write(server->readAll()); });
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
            server->connectToHost(QHostAddress::LocalHost, port);
        });
    }
};

// The HTML the connection check receives from the server. The test compares only the check's
// printed lines and the request it made.
QByteArray ReleasePage()
{
    return "<!DOCTYPE html><html><body><form id=\"formulario\" method=\"post\">"
           "<input type=\"text\" id=\"user\"><input type=\"password\" id=\"password\">"
           "</form></body></html>";
}

} // namespace

// Every slot runs inside the namespace that main entered. initTestCase builds its network once for
// all of them.
class TestDualStack : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void resolverGivesTheSilentAddressFirst();
    void uploadThroughTheSecondAddress_data();
    void uploadThroughTheSecondAddress();
    void checkThroughTheSecondAddress();
    void proxyFromTheEnvironment_data();
    void proxyFromTheEnvironment();

private:
    // TLS uses the Good certificate and key issued for localhost; otherwise the server speaks
    // plain HTTP.
    bool StartServer(MiniHttpServer &server, bool tls);
    void WriteSettings(const QByteArray &ip, quint16 port);

    // Serves as HOME and both XDG folders for the client's settings. m_jobs holds the job files.
    QTemporaryDir m_home;
    QTemporaryDir m_jobs;
    KS_Upload *m_upload = nullptr;
    std::unique_ptr<TestCertificates> m_certificates;
};

void TestDualStack::initTestCase()
{
    // main sets g_skipReason before the application exists, so a skip here skips every case.
    if (!g_skipReason.isEmpty())
        QSKIP(qPrintable(g_skipReason));
    // Merged channels put bash's errors into the skip message. The wait allows 30 s.
    QProcess setUp;
    setUp.setProcessChannelMode(QProcess::MergedChannels);
    setUp.start(QStringLiteral("bash"), {QStringLiteral("-c"), QString::fromLatin1(SetUpScript)});
    QVERIFY(setUp.waitForFinished(30000));
    if (setUp.exitStatus() != QProcess::NormalExit || setUp.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("the namespace's network could not be made: ") +
                         QString::fromLocal8Bit(setUp.readAll())));
    QVERIFY(m_home.isValid());
    QVERIFY(m_jobs.isValid());
    // Creates the shared client objects once per process; each case reuses them.
    m_upload = UploadTestJob::InitializeClient(m_home.path());
    QVERIFY(m_upload);
    m_certificates = std::make_unique<TestCertificates>();
    QVERIFY2(m_certificates->isValid(), qPrintable(m_certificates->errorText()));
}

// Removing the settings file and reloading starts each case from defaults. WriteSettings then
// writes what that case needs.
void TestDualStack::init()
{
    UploadTestJob::ResetJobState();
    QFile::remove(Utiles::Config->ConfigFile);
    Utiles::Config->Load();
}

// The proxy variables are process-wide. If left set, they would send later cases through a proxy
// that no longer listens.
void TestDualStack::cleanup()
{
    qunsetenv("http_proxy");
    qunsetenv("no_proxy");
}

bool TestDualStack::StartServer(MiniHttpServer &server, bool tls)
{
    using Kind = TestCertificates::Kind;
    return tls ? server.StartTls(m_certificates->certificateFile(Kind::Good),
                                 m_certificates->keyFile(Kind::Good))
               : server.Start();
}

// Builds the JSON by concatenation, e.g. "ferulo-dual.test" and 43567 give {"ip":
// "ferulo-dual.test", "puerto": "43567"}. The values are not escaped, so they must not contain
// quotes or backslashes. An https address adds ca_file so the client can check the test server's
// certificate.
void TestDualStack::WriteSettings(const QByteArray &ip, quint16 port)
{
    QByteArray settings = R"({"ip": ")" + ip + R"(", "puerto": ")" + QByteArray::number(port) + '"';
    if (ip.startsWith("https://"))
        settings += R"(, "ca_file": ")" + m_certificates->caFile().toUtf8() + '"';
    settings += '}';
    Utiles::Config->Load(); // makes the settings folder and names the file
    QVERIFY(TestFiles::TryWriteFile(Utiles::Config->ConfigFile, settings));
    // The second Load reads the file just written and fails the case if it is not accepted.
    QVERIFY(Utiles::Config->Load());
}

// A blocking lookup through the private /etc/hosts. If the order is wrong, the other cases prove
// nothing.
void TestDualStack::resolverGivesTheSilentAddressFirst()
{
    // The case only means something when the silent address comes first.
    const QList<QHostAddress> addresses = QHostInfo::fromName(DualName).addresses();
    QVERIFY2(!addresses.isEmpty() && addresses.first() == SilentAddress,
             qPrintable(QDebug::toString(addresses)));
    QVERIFY(addresses.contains(QHostAddress(QHostAddress::LocalHost)));
}

void TestDualStack::uploadThroughTheSecondAddress_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("ip");
    QTest::newRow("http") << false << QByteArray("ferulo-dual.test");
    // The test certificate is issued for localhost, which this namespace resolves the same way.
    QTest::newRow("https") << true << QByteArray("https://localhost");
}

// Initiate, file and finish run one after another on the same job. Across the three steps the
// server must see exactly five requests, and every file_content field joined in arrival order must
// rebuild the 2,500,000 job bytes exactly.
void TestDualStack::uploadThroughTheSecondAddress()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, ip);
    MiniHttpServer server;
    QVERIFY(StartServer(server, tls));
    // Only a path ending in UploadInitiate gets the id and secure value; every other request gets
    // a plain success. keepAlive leaves the connection open for the next request.
    server.SetScript([](const MiniHttpServer::Received &request, int) {
        Answer answer;
        answer.keepAlive = true;
        answer.body = request.path.endsWith("UploadInitiate")
                          ? QByteArray(R"({"error": false, "id": 7, "secure": "s7"})")
                          : QByteArray(R"({"error": false})");
        return answer;
    });
    WriteSettings(ip, server.Port());
    // Seed 17 makes the job bytes the same on every run.
    const QByteArray content =
        UploadTestJob::Open(m_jobs.filePath(QStringLiteral("job.ps")), 2'500'000, 17);
    QVERIFY(!content.isEmpty());

    // Each step gives up after 5 s without progress: a client that waits on the silent
    // address fails here.
    QElapsedTimer clock;
    clock.start();
    const Done initiate = RunStep(*m_upload, &KS_Upload::Upload_Initiate);
    QVERIFY2(initiate, qPrintable(FailureOf(initiate)));
    // Logged below so a slow fallback from the silent address shows in the output, even when it
    // stays within the limit.
    const qint64 initiated = clock.elapsed();
    const Done file = RunStep(*m_upload, &KS_Upload::Upload_File);
    QVERIFY2(file, qPrintable(FailureOf(file)));
    const Done finish = RunStep(*m_upload, &KS_Upload::Upload_Finish);
    QVERIFY2(finish, qPrintable(FailureOf(finish)));
    qInfo("initiate answered after %lld ms, upload done after %lld ms", initiated, clock.elapsed());
    QCOMPARE(server.Requests().size(), 5);
    QByteArray received;
    for (const auto &request : server.Requests())
        for (const auto &field : MiniHttpServer::FormFieldsOf(request))
            if (field.first == "file_content")
                received += field.second;
    QCOMPARE(received, content);
}

// Runs the settings check against the written settings. It must print exactly three lines and make
// one GET to the index path.
void TestDualStack::checkThroughTheSecondAddress()
{
    MiniHttpServer server;
    QVERIFY(server.Start());
    server.SetScript([](const MiniHttpServer::Received &, int) {
        Answer answer;
        answer.contentType = "text/html; charset=utf-8";
        answer.body = ReleasePage();
        return answer;
    });
    WriteSettings(DualName.toUtf8(), server.Port());
    const ConnectionCheckOutput::Checked check = ConnectionCheckOutput::Run();
    QCOMPARE(check.exitCode, 0);
    QCOMPARE(check.text,
             "settings: ok, server http://ferulo-dual.test:" + QByteArray::number(server.Port()) +
                 "/\nconnect: ok\nrequest: HTTP 200\n");
    QCOMPARE(server.Requests().size(), 1);
    QCOMPARE(server.Requests().first().method, QByteArray("GET"));
    QCOMPARE(server.Requests().first().path, QByteArray("/ferulo/index/index/0"));
}

void TestDualStack::proxyFromTheEnvironment_data()
{
    QTest::addColumn<bool>("noProxy"); // no_proxy names the server
    QTest::newRow("http_proxy carries the request") << false;
    QTest::newRow("no_proxy: straight to the server") << true;
}

// With http_proxy set, the client must send CONNECT with the unresolved name and port to the
// proxy. When no_proxy names the host, it must go straight to the server. Either way the server
// sees exactly one request, because the proxy tunnels to loopback.
void TestDualStack::proxyFromTheEnvironment()
{
    QFETCH(bool, noProxy);
    MiniHttpServer server;
    QVERIFY(server.Start());
    // The same answer to every request; only the initiate step runs.
    server.ReplyAlways(R"({"error": false, "id": 3, "secure": "s3"})");
    ConnectProxy proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.serverPort()));
    if (noProxy)
        qputenv("no_proxy", DualName.toUtf8());
    WriteSettings(DualName.toUtf8(), server.Port());
    QVERIFY(!UploadTestJob::Open(m_jobs.filePath(QStringLiteral("small.ps")), 1000, 3).isEmpty());

    const Done initiate = RunStep(*m_upload, &KS_Upload::Upload_Initiate);

    QVERIFY2(initiate, qPrintable(FailureOf(initiate)));
    QCOMPARE(server.Requests().size(), 1);
    if (noProxy)
        QVERIFY(proxy.asked.isEmpty());
    else
        QCOMPARE(proxy.asked, QList<QByteArray>{"CONNECT ferulo-dual.test:" +
                                                QByteArray::number(server.Port())});
}

// Decides about skipping before any QCoreApplication exists. As root, when a trial unshare works,
// the process replaces itself with unshare -m -n -- followed by its own arguments, and inherits
// InsideVariable.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty(InsideVariable)) {
        // Making network and mount namespaces needs root; any other user only records the reason.
        if (::geteuid() != 0) {
            g_skipReason = QStringLiteral("needs root to make a network namespace");
        } else {
            // Inside a namespace of its own, or not at all.
            const int probe = QProcess::execute(
                QStringLiteral("unshare"),
                {QStringLiteral("-m"), QStringLiteral("-n"), QStringLiteral("true")});
            // A trial run of true shows whether this system lets unshare make both namespaces.
            if (probe != 0) {
                g_skipReason = QStringLiteral("unshare -m -n does not work here");
            } else {
                // Set before exec, so that the environment of the re-run carries it.
                qputenv(InsideVariable, "1");
                std::vector<char *> arguments{const_cast<char *>("unshare"),
                                              const_cast<char *>("-m"), const_cast<char *>("-n"),
                                              const_cast<char *>("--")};
                // The original argv, program path included, goes after "--" so unshare runs this
                // same binary with the same arguments. execvp needs the trailing null.
                arguments.insert(arguments.end(), argv, argv + argc);
                arguments.push_back(nullptr);
                ::execvp("unshare", arguments.data());
                // Reached only when execvp returns, which happens only on failure.
                g_skipReason = QStringLiteral("unshare could not be started");
            }
        }
    }
    // Both the inner run and a skipping outer run get here. initTestCase reads g_skipReason.
    QCoreApplication app(argc, argv);
    TestDualStack test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dualstack.moc"
