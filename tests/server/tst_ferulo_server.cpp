// ferulo-dev-server over real HTTP on loopback: uploads, refusals, printing, the release page
// and fault injection.
#include "DevServer.h"
#include "HttpHelpers.h"

#include <QFile>
#include <QTcpSocket>
#include <QtTest>

namespace {

const QString initiate = QStringLiteral("ferulo/index/UploadInitiate");
const QString partial = QStringLiteral("ferulo/index/UploadPartial");
constexpr qsizetype partSize = 1000000;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

QRegularExpression lineFor(const QString &pattern)
{
    return QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'));
}

QUrl pageUrl(const DevServer &server, const AnnouncedJob &job)
{
    return server.url(QStringLiteral("ferulo/index/index/") + QString::fromLatin1(job.id));
}

QByteArray csrfOf(const QByteArray &page)
{
    static const QRegularExpression csrf(QStringLiteral("name=\"csrf\" value=\"([0-9a-f]+)\""));
    return csrf.match(QString::fromUtf8(page)).captured(1).toLatin1();
}

// Uploads `bytes` as the client would: initiate, parts, finish.
AnnouncedJob uploadWhole(HttpClient &client, const DevServer &server, const QByteArray &bytes)
{
    AnnouncedJob job = announce(client, server.baseUrl(), bytes.size());
    if (!job.ok)
        return job;
    int part = 1;
    for (qsizetype at = 0; at < bytes.size(); at += partSize, ++part) {
        if (!sendPart(client, server.baseUrl(), job, part, bytes.mid(at, partSize)).errorIs(false))
            job.ok = false;
    }
    if (!jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false))
        job.ok = false;
    return job;
}

} // namespace

class TestFeruloServer : public QObject
{
    Q_OBJECT

private slots:
    void wholeJobArrivesByteForByte_data();
    void wholeJobArrivesByteForByte();
    void initiateRefusals_data();
    void initiateRefusals();
    void partRefusals_data();
    void partRefusals();
    void finishNeedsEveryByte();
    void failsDropsTheParts();
    void deleteDiscardsTheJob();
    void printNeedsReceiptAndRelease();
    void printThroughCups();
    void printToAMissingQueueFails();
    void loginFormWithoutSession();
    void wrongLoginShowsTheFormAgain_data();
    void wrongLoginShowsTheFormAgain();
    void pageShowsJobAndUploadState();
    void releaseNeedsTheSessionsToken();
    void autoReleaseSetsTheCloseTitle();
    void secretsStayOutOfTheLog();
    void faultKinds_data();
    void faultKinds();
    void partFaultHitsOnlyItsPart();
    void hangKeepsOtherConnectionsServed();
    void badArgumentsAreRefused_data();
    void badArgumentsAreRefused();
    void busyPortIsRefused();
};

void TestFeruloServer::wholeJobArrivesByteForByte_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("2.5 MB of awkward bytes in three parts") << qsizetype(2500000);
    QTest::newRow("exact multiple of the part size") << qsizetype(2000000);
    QTest::newRow("one byte short of a part") << qsizetype(999999);
    QTest::newRow("a single byte") << qsizetype(1);
    QTest::newRow("empty job, no parts") << qsizetype(0);
}

void TestFeruloServer::wholeJobArrivesByteForByte()
{
    QFETCH(qsizetype, size);
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const QByteArray bytes = awkwardBytes(size, 7);
    const AnnouncedJob job = uploadWhole(client, server, bytes);
    QVERIFY(job.ok);
    QVERIFY(server.waitForLine(lineFor(QStringLiteral("UploadFinish job=%1 part=- bytes=%2 ok")
                                           .arg(QString::fromLatin1(job.id))
                                           .arg(size))));
    QCOMPARE(fileBytes(server.jobDataPath(job.id.toLongLong())), bytes);
    const int parts = static_cast<int>((size + partSize - 1) / partSize);
    QCOMPARE(
        server.countLines(lineFor(QStringLiteral("UploadPartial job=%1 part=\\d+ bytes=\\d+ ok")
                                      .arg(QString::fromLatin1(job.id)))),
        parts);
}

void TestFeruloServer::initiateRefusals_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reason");

    auto form = [](const Fields &fields) {
        QByteArray type;
        const QByteArray body = clientFormBody(fields, type);
        return std::make_pair(type, body);
    };
    auto row = [&](const char *name, const Fields &fields, const QString &reason) {
        const auto [type, body] = form(fields);
        QTest::newRow(name) << type << body << reason;
    };
    const QByteArray d12 = sizeDigest("12");
    row("missing file_to_print", {{"file_size", "12"}, {"file_to_secure", d12}},
        QStringLiteral("missing field file_to_print"));
    row("empty file_to_print",
        {{"file_to_print", ""}, {"file_size", "12"}, {"file_to_secure", d12}},
        QStringLiteral("missing field file_to_print"));
    row("missing file_size", {{"file_to_print", "a"}, {"file_to_secure", d12}},
        QStringLiteral("missing field file_size"));
    row("missing file_to_secure", {{"file_to_print", "a"}, {"file_size", "12"}},
        QStringLiteral("missing field file_to_secure"));
    row("size with a letter",
        {{"file_to_print", "a"}, {"file_size", "12a"}, {"file_to_secure", sizeDigest("12a")}},
        QStringLiteral("file_size is not a decimal number"));
    row("negative size",
        {{"file_to_print", "a"}, {"file_size", "-12"}, {"file_to_secure", sizeDigest("-12")}},
        QStringLiteral("file_size is not a decimal number"));
    row("size with a blank",
        {{"file_to_print", "a"}, {"file_size", " 12"}, {"file_to_secure", sizeDigest(" 12")}},
        QStringLiteral("file_size is not a decimal number"));
    row("size beyond 64 bits",
        {{"file_to_print", "a"},
         {"file_size", "99999999999999999999"},
         {"file_to_secure", sizeDigest("99999999999999999999")}},
        QStringLiteral("file_size is not a decimal number"));
    row("digest of another size",
        {{"file_to_print", "a"}, {"file_size", "12"}, {"file_to_secure", sizeDigest("13")}},
        QStringLiteral("file_to_secure does not match file_size"));
    row("digest in hex instead of Base64",
        {{"file_to_print", "a"},
         {"file_size", "12"},
         {"file_to_secure", QCryptographicHash::hash("12", QCryptographicHash::Md5).toHex()}},
        QStringLiteral("file_to_secure does not match file_size"));
    row("duplicate field",
        {{"file_to_print", "a"}, {"file_size", "12"}, {"file_size", "12"}, {"file_to_secure", d12}},
        QStringLiteral("duplicate field file_size"));
    QTest::newRow("not a multipart form")
        << QByteArray("application/x-www-form-urlencoded")
        << QByteArray("file_to_print=a&file_size=12&file_to_secure=") + d12.toPercentEncoding()
        << QStringLiteral("not a multipart form");
}

void TestFeruloServer::initiateRefusals()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, reason);
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const HttpAnswer answer = client.postRaw(server.url(initiate), contentType, body);
    QVERIFY2(answer.errorIs(true), answer.body.constData());
    QVERIFY(!answer.json().contains(QStringLiteral("id")));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadInitiate job=- part=- bytes=\\S+ refused: ") +
                QRegularExpression::escape(reason))));
    QVERIFY(QDir(server.storeDir() + QStringLiteral("/jobs"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .isEmpty());
}

void TestFeruloServer::partRefusals_data()
{
    // Each row changes one thing in a request for part 2 of a job whose part 1 has arrived.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("unknown job") << "id=999"
                                 << "unknown job";
    QTest::newRow("job id not a number") << "id=x1"
                                         << "unknown job";
    QTest::newRow("wrong token") << "secure=0123456789abcdef0123456789abcdef"
                                 << "wrong token";
    QTest::newRow("empty token") << "secure="
                                 << "wrong token";
    QTest::newRow("token missing") << "drop=file_secure"
                                   << "missing field file_secure";
    QTest::newRow("part number missing") << "drop=file_part"
                                         << "missing field file_part";
    QTest::newRow("content missing") << "drop=file_content"
                                     << "missing field file_content";
    QTest::newRow("part repeated") << "part=1"
                                   << "expected part 2";
    QTest::newRow("part skipped") << "part=3"
                                  << "expected part 2";
    QTest::newRow("part zero") << "part=0"
                               << "expected part 2";
    QTest::newRow("part not decimal") << "part=two"
                                      << "file_part is not a decimal number";
    QTest::newRow("grows past the announced size")
        << "bytes=1500001"
        << "part goes past the announced size of 2500000 bytes";
    QTest::newRow("content twice") << "twice"
                                   << "duplicate field file_content";
    QTest::newRow("content before the fields, wrong token") << "contentfirst,secure=ffff"
                                                            << "wrong token";
}

void TestFeruloServer::partRefusals()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const QByteArray bytes = awkwardBytes(2500000, 11);
    const AnnouncedJob job = announce(client, server.baseUrl(), bytes.size());
    QVERIFY(job.ok);
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, bytes.left(partSize)).errorIs(false));

    QByteArray id = job.id, secure = job.secure, part = "2";
    QByteArray content = bytes.mid(partSize, partSize);
    QByteArray dropped;
    bool twice = false, contentFirst = false;
    for (const QString &item : change.split(QLatin1Char(','))) {
        const QString key = item.section(QLatin1Char('='), 0, 0);
        const QByteArray value = item.section(QLatin1Char('='), 1).toUtf8();
        if (key == QLatin1String("id"))
            id = value;
        else if (key == QLatin1String("secure"))
            secure = value;
        else if (key == QLatin1String("part"))
            part = value;
        else if (key == QLatin1String("drop"))
            dropped = value;
        else if (key == QLatin1String("bytes"))
            content = QByteArray(value.toLongLong(), 'x');
        else if (key == QLatin1String("twice"))
            twice = true;
        else if (key == QLatin1String("contentfirst"))
            contentFirst = true;
    }
    Fields fields = {{"file_id", id}, {"file_secure", secure}, {"file_part", part}};
    if (contentFirst)
        fields.insert(fields.begin(), {"file_content", content});
    else
        fields.push_back({"file_content", content});
    if (twice)
        fields.push_back({"file_content", content});
    std::erase_if(fields, [&](const auto &f) { return f.first == dropped; });

    const HttpAnswer answer = client.postForm(server.url(partial), fields);
    QVERIFY2(answer.errorIs(true), answer.body.constData());
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPartial job=\\S+ part=\\S+ bytes=\\d+ refused: ") +
                QRegularExpression::escape(reason))));
    // Nothing changed: part 1 is all there is, and part 2 is still the one expected.
    QCOMPARE(fileBytes(server.jobDataPath(job.id.toLongLong())), bytes.left(partSize));
    QVERIFY(
        sendPart(client, server.baseUrl(), job, 2, bytes.mid(partSize, partSize)).errorIs(false));
    QVERIFY(sendPart(client, server.baseUrl(), job, 3, bytes.mid(2 * partSize)).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false));
    QCOMPARE(fileBytes(server.jobDataPath(job.id.toLongLong())), bytes);
}

void TestFeruloServer::finishNeedsEveryByte()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const QByteArray bytes = awkwardBytes(1500000, 3);
    const AnnouncedJob job = announce(client, server.baseUrl(), bytes.size());
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, bytes.left(partSize)).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(true));
    QVERIFY(server.waitForLine(lineFor(
        QStringLiteral("UploadFinish job=%1 part=- bytes=1000000 refused: received 1000000 of "
                       "1500000 bytes")
            .arg(QString::fromLatin1(job.id)))));
    // Still uploading: the rest may come, and then the job is complete.
    QVERIFY(sendPart(client, server.baseUrl(), job, 2, bytes.mid(partSize)).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false));
    // A received job takes no more parts and no second finish.
    QVERIFY(sendPart(client, server.baseUrl(), job, 3, "x").errorIs(true));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(true));
    QCOMPARE(fileBytes(server.jobDataPath(job.id.toLongLong())), bytes);
}

void TestFeruloServer::failsDropsTheParts()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = announce(client, server.baseUrl(), 2000000);
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, QByteArray(partSize, 'a')).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFails"), job).errorIs(false));
    QVERIFY(!QFile::exists(server.jobDataPath(job.id.toLongLong())));
    QVERIFY(sendPart(client, server.baseUrl(), job, 2, QByteArray(partSize, 'b')).errorIs(true));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(true));
    QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPrint job=%1 part=- bytes=0 refused: job is failed")
                    .arg(QString::fromLatin1(job.id)))));
    // Delete still tidies it away.
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadDelete"), job).errorIs(false));
}

void TestFeruloServer::deleteDiscardsTheJob()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = uploadWhole(client, server, awkwardBytes(1200000, 5));
    QVERIFY(job.ok);
    AnnouncedJob forged = job;
    forged.secure = "ffffffffffffffffffffffffffffffff";
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadDelete"), forged).errorIs(true));
    QVERIFY(QFile::exists(server.jobDataPath(job.id.toLongLong())));

    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadDelete"), job).errorIs(false));
    QVERIFY(!QFileInfo::exists(server.storeDir() + QStringLiteral("/jobs/") +
                               QString::fromLatin1(job.id)));
    for (const char *endpoint : {"UploadFinish", "UploadFails", "UploadPrint", "UploadDelete"})
        QVERIFY2(
            jobRequest(client, server.baseUrl(), QString::fromLatin1(endpoint), job).errorIs(true),
            endpoint);
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, "x").errorIs(true));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPartial job=%1 part=1 bytes=1 refused: unknown job")
                    .arg(QString::fromLatin1(job.id)))));
}

void TestFeruloServer::printNeedsReceiptAndRelease()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const QByteArray bytes = awkwardBytes(1300000, 9);
    const AnnouncedJob job =
        announce(client, server.baseUrl(), bytes.size(), "/var/spool/x/Informe anual<1>.pdf");
    QVERIFY(job.ok);
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, bytes.left(partSize)).errorIs(false));

    // Released while the upload still runs, as a user may do.
    HttpClient browser;
    const HttpAnswer page = browser.login(pageUrl(server, job), "demo", "demo");
    QCOMPARE(page.status, 200);
    const HttpAnswer released = browser.postRaw(
        server.url(QStringLiteral("ferulo/index/release/") + QString::fromLatin1(job.id)),
        "application/x-www-form-urlencoded", "",
        {{"Accept", "application/json"}, {"X-Ferulo-Csrf", csrfOf(page.body)}});
    QVERIFY2(released.errorIs(false), released.body.constData());

    QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPrint job=%1 part=- bytes=1000000 refused: job is uploading")
                    .arg(QString::fromLatin1(job.id)))));
    QVERIFY(sendPart(client, server.baseUrl(), job, 2, bytes.mid(partSize)).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(false));

    const QString printed = server.printedFile(job.id.toLongLong());
    QCOMPARE(QFileInfo(printed).fileName(),
             QString::fromLatin1(job.id) + QStringLiteral("-Informe_anual_1_.pdf"));
    QCOMPARE(fileBytes(printed), bytes);
    // Printed once only.
    QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPrint job=%1 part=- bytes=1300000 refused: job is printed")
                    .arg(QString::fromLatin1(job.id)))));
}

void TestFeruloServer::printThroughCups()
{
    // A private cupsd with its own backend folder: a raw queue whose test backend copies each
    // job to a file. Nothing of the system's CUPS is touched.
    const QString cupsd =
        QStandardPaths::findExecutable(QStringLiteral("cupsd"), {QStringLiteral("/usr/sbin")});
    const QString lpadmin =
        QStandardPaths::findExecutable(QStringLiteral("lpadmin"), {QStringLiteral("/usr/sbin")});
    if (cupsd.isEmpty() || lpadmin.isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("lp")).isEmpty())
        QSKIP("cupsd, lpadmin or lp is not installed");
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/cups/daemon/cups-exec")))
        QSKIP("the CUPS helper /usr/lib/cups/daemon/cups-exec is missing");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString r = root.path();
    for (const char *dir :
         {"etc", "spool", "cache", "log", "run", "state", "output", "serverbin/backend"})
        QVERIFY(QDir(r).mkpath(QString::fromLatin1(dir)));
    for (const char *dir : {"daemon", "filter", "notifier"})
        QVERIFY(QFile::link(QStringLiteral("/usr/lib/cups/") + QString::fromLatin1(dir),
                            r + QStringLiteral("/serverbin/") + QString::fromLatin1(dir)));
    const QString socketPath = r + QStringLiteral("/run/cups.sock");
    auto writeFile = [](const QString &path, const QString &text) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) == text.toUtf8().size();
    };
    QVERIFY(writeFile(
        r + QStringLiteral("/etc/cupsd.conf"),
        QStringLiteral(
            "Listen %1\nLogLevel warn\n<Location />\nOrder allow,deny\nAllow all\n</Location>\n")
            .arg(socketPath)));
    QVERIFY(writeFile(
        r + QStringLiteral("/etc/cups-files.conf"),
        QStringLiteral(
            "ServerRoot %1/etc\nRequestRoot %1/spool\nCacheDir %1/cache\nStateDir %1/state\n"
            "ErrorLog %1/log/error_log\nAccessLog %1/log/access_log\nPageLog %1/log/page_log\n"
            "ServerBin %1/serverbin\nDataDir /usr/share/cups\n")
            .arg(r)));
    const QString backend = r + QStringLiteral("/serverbin/backend/capture");
    QVERIFY(writeFile(
        backend,
        QStringLiteral(
            "#!/bin/sh\n"
            "if [ $# -eq 0 ]; then echo 'direct capture \"Unknown\" \"Test capture\"'; exit 0; fi\n"
            "out=\"${DEVICE_URI#capture:}\"\n"
            "if [ $# -ge 6 ]; then cat -- \"$6\" > \"$out.tmp\"; else cat > \"$out.tmp\"; fi && mv "
            "-- \"$out.tmp\" \"$out\"\n")));
    // Owner-only, as CUPS wants of a backend that runs with the scheduler's rights.
    QVERIFY(QFile::setPermissions(backend, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    QFile::setPermissions(r + QStringLiteral("/output"), QFileDevice::Permissions(0x7777));
    QFile::setPermissions(r, QFileDevice::Permissions(0x7755));

    QProcess daemon;
    daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    daemon.start(cupsd,
                 {QStringLiteral("-f"), QStringLiteral("-c"), r + QStringLiteral("/etc/cupsd.conf"),
                  QStringLiteral("-s"), r + QStringLiteral("/etc/cups-files.conf")});
    if (!daemon.waitForStarted(10000))
        QSKIP("cupsd cannot start here");
    auto stopDaemon = qScopeGuard([&] {
        daemon.terminate();
        if (!daemon.waitForFinished(10000))
            daemon.kill();
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socketPath) || daemon.state() != QProcess::Running,
                             20000);
    if (daemon.state() != QProcess::Running)
        QSKIP("cupsd stopped right after its start (not allowed to run here?)");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CUPS_SERVER"), socketPath);
    const QString output = r + QStringLiteral("/output/printed.prn");
    QProcess admin;
    admin.setProcessEnvironment(env);
    admin.start(lpadmin,
                {QStringLiteral("-p"), QStringLiteral("KestrovaTest"), QStringLiteral("-E"),
                 QStringLiteral("-v"), QStringLiteral("capture:") + output});
    QVERIFY(admin.waitForFinished(30000));
    if (admin.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("the private cupsd did not take a queue: ") +
                         QString::fromLocal8Bit(admin.readAllStandardError())));

    DevServer server({QStringLiteral("--printer"), QStringLiteral("KestrovaTest"),
                      QStringLiteral("--auto-release")},
                     env);
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const QByteArray bytes = awkwardBytes(1100000, 21);
    const AnnouncedJob job = uploadWhole(client, server, bytes);
    QVERIFY(job.ok);
    HttpClient browser;
    QCOMPARE(browser.login(pageUrl(server, job), "demo", "demo").status, 200);
    const HttpAnswer printed =
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job);
    QVERIFY2(printed.errorIs(false), qPrintable(server.lines().join(QLatin1Char('\n'))));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPrint job=%1 part=- bytes=1100000 ok: sent to KestrovaTest: "
                               "request id is KestrovaTest-\\d+ .*")
                    .arg(QString::fromLatin1(job.id)))));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(output), 30000);
    QCOMPARE(fileBytes(output), bytes);
}

void TestFeruloServer::printToAMissingQueueFails()
{
    // lp refuses an unknown queue: the print is an error, and the job stays printable.
    QTemporaryDir nowhere;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CUPS_SERVER"), nowhere.filePath(QStringLiteral("no-cupsd.sock")));
    DevServer server({QStringLiteral("--printer"), QStringLiteral("NoSuchQueue"),
                      QStringLiteral("--auto-release")},
                     env);
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = uploadWhole(client, server, "abc");
    HttpClient browser;
    browser.login(pageUrl(server, job), "demo", "demo");
    QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPrint job=%1 part=- bytes=3 refused: lp failed: .*")
                    .arg(QString::fromLatin1(job.id)))));
    QVERIFY(QFile::exists(server.jobDataPath(job.id.toLongLong())));
}

void TestFeruloServer::loginFormWithoutSession()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = announce(client, server.baseUrl(), 10, "/tmp/secreto.pdf");
    const HttpAnswer page = client.get(pageUrl(server, job));
    QCOMPARE(page.status, 200);
    for (const char *id :
         {"id=\"formulario\"", "id=\"user\"", "id=\"password\"", "type=\"password\""})
        QVERIFY2(page.body.contains(id), id);
    QVERIFY(!page.body.contains("secreto"));
    QVERIFY(!page.body.contains("cerrar_ferulo"));
    QVERIFY(page.header("Content-Security-Policy").contains("default-src 'none'"));
    // Status needs a session too.
    const HttpAnswer status = client.get(
        server.url(QStringLiteral("ferulo/index/status/") + QString::fromLatin1(job.id)));
    QVERIFY(status.errorIs(true));
}

void TestFeruloServer::wrongLoginShowsTheFormAgain_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("wrong password") << QByteArray("ana") << QByteArray("secret0");
    QTest::newRow("password in other letter case") << QByteArray("ana") << QByteArray("SECRETO");
    QTest::newRow("unknown user") << QByteArray("nadie") << QByteArray("secreto");
    QTest::newRow("empty password") << QByteArray("ana") << QByteArray();
    QTest::newRow("the default account is off") << QByteArray("demo") << QByteArray("demo");
}

void TestFeruloServer::wrongLoginShowsTheFormAgain()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    DevServer server({QStringLiteral("--user"), QStringLiteral("ana"), QStringLiteral("--password"),
                      QStringLiteral("secreto")});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = announce(client, server.baseUrl(), 10);
    const HttpAnswer page = client.login(pageUrl(server, job), user, password);
    QCOMPARE(page.status, 200);
    QVERIFY(page.header("Set-Cookie").isEmpty());
    QVERIFY(page.body.contains("id=\"formulario\""));
    QVERIFY(page.body.contains("Usuario o contraseña incorrectos."));
    QVERIFY(server.waitForLine(lineFor(
        QStringLiteral("login job=%1 part=- bytes=- refused: wrong user or password for \"%2\"")
            .arg(QString::fromLatin1(job.id), QString::fromLatin1(user)))));
    // The right account still works.
    const HttpAnswer good = client.login(pageUrl(server, job), "ana", "secreto");
    QVERIFY(good.body.contains("id=\"print\""));
}

void TestFeruloServer::pageShowsJobAndUploadState()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job =
        announce(client, server.baseUrl(), 2000000, "/tmp/<b>informe</b>&co.pdf");
    HttpClient browser;
    const HttpAnswer page = browser.login(pageUrl(server, job), "demo", "demo");
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("&lt;b&gt;informe&lt;/b&gt;&amp;co.pdf"));
    QVERIFY(!page.body.contains("<b>informe"));
    QVERIFY(page.body.contains("2000000 bytes"));
    QVERIFY(page.body.contains(">Imprimir<"));
    QVERIFY(!page.body.contains("<title>cerrar_ferulo</title>"));

    const QUrl status =
        server.url(QStringLiteral("ferulo/index/status/") + QString::fromLatin1(job.id));
    QCOMPARE(
        browser.get(status).json()[QStringLiteral("job")][QStringLiteral("received")].toInteger(),
        0);
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, QByteArray(partSize, 'z')).errorIs(false));
    const QJsonObject after = browser.get(status).json()[QStringLiteral("job")].toObject();
    QCOMPARE(after[QStringLiteral("received")].toInteger(), partSize);
    QCOMPARE(after[QStringLiteral("state")].toString(), QStringLiteral("uploading"));
    QCOMPARE(after[QStringLiteral("name")].toString(),
             QStringLiteral("/tmp/<b>informe</b>&co.pdf"));
    QVERIFY(sendPart(client, server.baseUrl(), job, 2, QByteArray(partSize, 'z')).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false));
    QCOMPARE(browser.get(status).json()[QStringLiteral("job")][QStringLiteral("state")].toString(),
             QStringLiteral("received"));
    QVERIFY(browser.get(pageUrl(server, job)).body.contains("Archivo recibido"));
}

void TestFeruloServer::releaseNeedsTheSessionsToken()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = uploadWhole(client, server, "hola");
    const QUrl release =
        server.url(QStringLiteral("ferulo/index/release/") + QString::fromLatin1(job.id));

    // Without a session, and with a session but without the page's token: refused.
    QVERIFY(client
                .postRaw(release, "application/x-www-form-urlencoded", "",
                         {{"Accept", "application/json"}})
                .errorIs(true));
    HttpClient browser;
    const HttpAnswer page = browser.login(pageUrl(server, job), "demo", "demo");
    QVERIFY(browser
                .postRaw(release, "application/x-www-form-urlencoded", "",
                         {{"Accept", "application/json"}})
                .errorIs(true));
    QVERIFY(browser
                .postRaw(release, "application/x-www-form-urlencoded", "csrf=00",
                         {{"Accept", "application/json"}})
                .errorIs(true));
    QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));

    // The page's form without script: a plain post with the token, then the page with the
    // close title.
    const HttpAnswer posted =
        browser.postRaw(release, "application/x-www-form-urlencoded", "csrf=" + csrfOf(page.body));
    QCOMPARE(posted.status, 303);
    const HttpAnswer after = browser.get(pageUrl(server, job));
    QVERIFY(after.body.contains("<title>cerrar_ferulo</title>"));
    QVERIFY(after.body.contains("Liberado por demo"));
    QVERIFY(
        server.waitForLine(lineFor(QStringLiteral("release job=%1 part=- bytes=- ok: by \"demo\"")
                                       .arg(QString::fromLatin1(job.id)))));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(false));
}

void TestFeruloServer::autoReleaseSetsTheCloseTitle()
{
    DevServer server({QStringLiteral("--auto-release")});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = uploadWhole(client, server, awkwardBytes(10, 1));
    QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));
    HttpClient browser;
    QVERIFY(!browser.get(pageUrl(server, job)).body.contains("cerrar_ferulo"));
    const HttpAnswer page = browser.login(pageUrl(server, job), "demo", "demo");
    QVERIFY(page.body.contains("<title>cerrar_ferulo</title>"));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("login job=%1 part=- bytes=- ok: user \"demo\", released")
                    .arg(QString::fromLatin1(job.id)))));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(false));
}

void TestFeruloServer::secretsStayOutOfTheLog()
{
    DevServer server({QStringLiteral("--user"), QStringLiteral("ana"), QStringLiteral("--password"),
                      QStringLiteral("Pa55-w0rd-xyz")});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = uploadWhole(client, server, "abc");
    HttpClient browser;
    browser.login(pageUrl(server, job), "ana", "Pa55-w0rd-xyz");
    browser.login(pageUrl(server, job), "ana", "Pa55-w0rd-typo");
    QVERIFY(server.waitForLine(lineFor(QStringLiteral("login .* refused: .*"))));
    const QString all = server.lines().join(QLatin1Char('\n')) + server.standardError();
    QVERIFY(!all.contains(QStringLiteral("Pa55-w0rd")));
    QVERIFY(!all.contains(QString::fromLatin1(job.secure)));
    QVERIFY(!all.contains(QString::fromLatin1(job.secure.left(12))));
}

void TestFeruloServer::faultKinds_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expect");
    QTest::newRow("error") << "UploadInitiate:error"
                           << "error";
    QTest::newRow("html") << "UploadInitiate:html"
                          << "html";
    QTest::newRow("scalar") << "UploadInitiate:scalar"
                            << "scalar";
    QTest::newRow("nofield") << "UploadInitiate:nofield"
                             << "nofield";
    QTest::newRow("empty") << "UploadInitiate:empty"
                           << "empty";
    QTest::newRow("drop") << "UploadInitiate:drop"
                          << "drop";
    QTest::newRow("delay") << "UploadInitiate:delay:400"
                           << "delay";
    QTest::newRow("error on finish") << "UploadFinish:error"
                                     << "finish error";
    QTest::newRow("html on the release page") << "index:html"
                                              << "page html";
}

void TestFeruloServer::faultKinds()
{
    QFETCH(QString, fault);
    QFETCH(QString, expect);
    DevServer server({QStringLiteral("--fault"), fault});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    QElapsedTimer clock;
    clock.start();
    const HttpAnswer answer = client.postForm(
        server.url(initiate),
        {{"file_to_print", "a"}, {"file_size", "3"}, {"file_to_secure", sizeDigest("3")}});
    const qint64 elapsed = clock.elapsed();
    const QString kind = fault.section(QLatin1Char(':'), 1, 1);
    if (expect == QLatin1String("error")) {
        QVERIFY(answer.errorIs(true));
    } else if (expect == QLatin1String("html")) {
        QVERIFY(answer.body.startsWith("<!DOCTYPE html>"));
    } else if (expect == QLatin1String("scalar")) {
        QCOMPARE(answer.body, QByteArray("true"));
    } else if (expect == QLatin1String("nofield")) {
        QVERIFY(answer.isJsonObject());
        QVERIFY(!answer.json().contains(QStringLiteral("error")));
    } else if (expect == QLatin1String("empty")) {
        QCOMPARE(answer.error, QNetworkReply::NoError);
        QCOMPARE(answer.status, 200);
        QVERIFY(answer.body.isEmpty());
    } else if (expect == QLatin1String("drop")) {
        QVERIFY(answer.finished);
        QVERIFY(answer.error != QNetworkReply::NoError);
        QCOMPARE(answer.status, 0);
        QVERIFY(answer.body.isEmpty());
    } else if (expect == QLatin1String("delay")) {
        QVERIFY(answer.errorIs(false));
        QVERIFY2(elapsed >= 400, qPrintable(QString::number(elapsed)));
        QVERIFY(server.waitForLine(lineFor(
            QStringLiteral("UploadInitiate job=1 part=- bytes=3 ok: .* \\(delayed 400 ms\\)"))));
        return;
    }
    if (expect.startsWith(QLatin1String("finish"))) {
        QVERIFY(answer.errorIs(false));
        const AnnouncedJob job{QByteArray::number(answer.json()[QStringLiteral("id")].toInteger()),
                               answer.json()[QStringLiteral("secure")].toString().toLatin1(), true};
        QVERIFY(sendPart(client, server.baseUrl(), job, 1, "abc").errorIs(false));
        QVERIFY(jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job)
                    .errorIs(true));
        QVERIFY(server.waitForLine(
            lineFor(QStringLiteral("UploadFinish job=1 part=- bytes=- fault: error"))));
        // A fault changes nothing: the job is still uploading.
        QVERIFY(
            jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(true));
        QVERIFY(server.waitForLine(
            lineFor(QStringLiteral("UploadPrint job=1 part=- bytes=3 refused: job is uploading"))));
        return;
    }
    if (expect.startsWith(QLatin1String("page"))) {
        QVERIFY(answer.errorIs(false));
        const HttpAnswer page = client.get(server.url(QStringLiteral("ferulo/index/index/1")));
        QVERIFY(page.body.startsWith("<!DOCTYPE html>"));
        QVERIFY(!page.body.contains("formulario"));
        QVERIFY(
            server.waitForLine(lineFor(QStringLiteral("page job=1 part=- bytes=- fault: html"))));
        return;
    }
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadInitiate job=- part=- bytes=3 fault: ") + kind)));
    // No job came of it.
    QVERIFY(QDir(server.storeDir() + QStringLiteral("/jobs"))
                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                .isEmpty());
}

void TestFeruloServer::partFaultHitsOnlyItsPart()
{
    DevServer server({QStringLiteral("--fault"), QStringLiteral("UploadPartial:error:2"),
                      QStringLiteral("--fault"), QStringLiteral("UploadPartial:drop:3")});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const QByteArray bytes = awkwardBytes(3500000, 2);
    const AnnouncedJob job = announce(client, server.baseUrl(), bytes.size());
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, bytes.left(partSize)).errorIs(false));
    QVERIFY(
        sendPart(client, server.baseUrl(), job, 2, bytes.mid(partSize, partSize)).errorIs(true));
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPartial job=%1 part=2 bytes=1000000 fault: error")
                    .arg(QString::fromLatin1(job.id)))));
    QCOMPARE(fileBytes(server.jobDataPath(job.id.toLongLong())), bytes.left(partSize));
    // Part 3 cannot get past the drop either; the job keeps only part 1.
    const HttpAnswer dropped =
        sendPart(client, server.baseUrl(), job, 3, bytes.mid(2 * partSize, partSize));
    QVERIFY(dropped.error != QNetworkReply::NoError);
    QVERIFY(server.waitForLine(
        lineFor(QStringLiteral("UploadPartial job=%1 part=3 bytes=1000000 fault: drop")
                    .arg(QString::fromLatin1(job.id)))));
    QCOMPARE(fileBytes(server.jobDataPath(job.id.toLongLong())), bytes.left(partSize));
}

void TestFeruloServer::hangKeepsOtherConnectionsServed()
{
    DevServer server({QStringLiteral("--fault"), QStringLiteral("UploadPrint:hang")});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = uploadWhole(client, server, "abc");

    HttpClient hung;
    QByteArray type;
    const QByteArray body =
        clientFormBody({{"file_id", job.id}, {"file_secure", job.secure}}, type);
    QNetworkRequest request(server.url(QStringLiteral("ferulo/index/UploadPrint")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    QNetworkReply *reply = hung.manager().post(request, body);
    QVERIFY(
        server.waitForLine(lineFor(QStringLiteral("UploadPrint job=%1 part=- bytes=- fault: hang")
                                       .arg(QString::fromLatin1(job.id)))));

    // Other connections are served while the hung one waits.
    for (int i = 0; i < 3; ++i)
        QVERIFY(announce(client, server.baseUrl(), 1).ok);
    QVERIFY(!reply->isFinished());

    // The client gives up; the server lets go of the connection and still answers others.
    reply->abort();
    reply->deleteLater();
    QVERIFY(announce(client, server.baseUrl(), 1).ok);
}

void TestFeruloServer::badArgumentsAreRefused_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown fault endpoint")
        << QStringList{"--fault", "UploadEverything:error"} << "unknown endpoint";
    QTest::newRow("unknown fault kind")
        << QStringList{"--fault", "UploadPrint:explode"} << "unknown kind";
    QTest::newRow("delay without time")
        << QStringList{"--fault", "UploadPrint:delay"} << "delay wants milliseconds";
    QTest::newRow("part number on another endpoint")
        << QStringList{"--fault", "UploadPrint:error:2"} << "only applies to UploadPartial";
    QTest::newRow("listen without port") << QStringList{"--listen", "127.0.0.1"} << "HOST:PORT";
    QTest::newRow("port out of range") << QStringList{"--listen", "127.0.0.1:70000"} << "HOST:PORT";
    QTest::newRow("user without password") << QStringList{"--user", "ana"} << "needs a --password";
    QTest::newRow("password without user") << QStringList{"--password", "x"} << "needs a --user";
    QTest::newRow("unreadable password file")
        << QStringList{"--user", "ana", "--password-file", "/nonexistent/pw"}
        << "cannot read the password file";
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << "unknown argument";
}

void TestFeruloServer::badArgumentsAreRefused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess process;
    process.start(QStringLiteral(FERULO_DEV_SERVER_PATH), arguments);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 2);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    const QString error = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestFeruloServer::busyPortIsRefused()
{
    DevServer first;
    QVERIFY2(first.isRunning(), qPrintable(first.errorText()));
    QProcess second;
    QTemporaryDir store;
    second.start(QStringLiteral(FERULO_DEV_SERVER_PATH),
                 {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(first.port()),
                  QStringLiteral("--store"), store.path()});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(QString::fromLocal8Bit(second.readAllStandardError())
                .contains(QStringLiteral("cannot listen")));
    // The first one still answers.
    HttpClient client;
    QVERIFY(announce(client, first.baseUrl(), 1).ok);
}

QTEST_GUILESS_MAIN(TestFeruloServer)
#include "tst_ferulo_server.moc"
