// The request body, the reply judge and the progress plan, as plain functions over bytes.
#include "FormBody.h"
#include "HttpClient.h"
#include "PartPlan.h"
#include "PartReader.h"
#include "ReplyJudge.h"
#include "ReplyParser.h"
#include "RequestLimits.h"
#include "UploadTestJob.h"

#include <QTemporaryFile>

#include <QRegularExpression>
#include <QTest>

// Registers FormFields so it can be a QTest data column.
Q_DECLARE_METATYPE(FormFields)

class TestUploadWire : public QObject
{
    Q_OBJECT

private slots:
    void attemptOrder_data();
    void attemptOrder();
    void boundaryForm_data();
    void boundaryForm();
    void boundaryChangesWithCounter();
    void body_data();
    void body();
    void contentType();
    void judge_data();
    void judge();
    void succeeded_data();
    void succeeded();
    void identity_data();
    void identity();
    void progress_data();
    void progress();
    void replyParser_data();
    void replyParser();
    void requestHead_data();
    void requestHead();
    void deadline_data();
    void deadline();
    void replyLimits_data();
    void replyLimits();
    void readPart_data();
    void readPart();
};

namespace {

// A fixed 35-byte boundary in the same shape MakeBoundary produces ("--", 24 hex digits,
// "-bOuNdArY"), so the expected bodies can be written out byte for byte.
const QByteArray Boundary = "--0123456789abcdef01234567-bOuNdArY";

// Builds one expected form part by hand. The delimiter line is "--" plus Boundary, so it starts
// with four dashes. Without the name and value it is 84 bytes: the 39-byte delimiter line, the
// 38-byte disposition text up to the opening quote, the 5 bytes from the closing quote through the
// blank line, and the 2-byte line end after the value.
QByteArray Part(const QByteArray &name, const QByteArray &value)
{
    return "----0123456789abcdef01234567-bOuNdArY\r\n"
           "Content-Disposition: form-data; name=\"" +
           name + "\"\r\n\r\n" + value + "\r\n";
}

// The closing delimiter is "--", the boundary and "--\r\n", which makes 41 bytes.
const QByteArray Closing = "----0123456789abcdef01234567-bOuNdArY--\r\n";

} // namespace

// Counters cover zero, a large value, a value beyond 32 bits and a negative value, whose decimal
// text carries a minus sign.
void TestUploadWire::boundaryForm_data()
{
    QTest::addColumn<qint64>("counter");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("seconds after boot") << qint64(12'345'678);
    QTest::newRow("years after boot") << qint64(99'999'999'999'999);
    QTest::newRow("negative") << qint64(-1);
}

// The boundary must be 35 bytes and consist of "--", 24 hex digits and the fixed suffix. The
// digits must equal the last 24 hex digits of the MD5 of the counter's decimal text. The
// comparison is made in lower case, so the boundary may use either case for its hex digits.
void TestUploadWire::boundaryForm()
{
    QFETCH(qint64, counter);
    const QByteArray boundary = MakeBoundary(counter);
    QCOMPARE(boundary.size(), 35);
    QVERIFY2(QRegularExpression("^--[0-9a-fA-F]{24}-bOuNdArY$")
                 .match(QString::fromLatin1(boundary))
                 .hasMatch(),
             boundary.constData());
    // The last 24 hex digits of the MD5 of the counter's decimal text.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::number(counter), QCryptographicHash::Md5).toHex();
    QCOMPARE(boundary.mid(2, 24).toLower(), digest.right(24));
}

// The same counter always gives the same boundary, and nearby counters give different ones.
void TestUploadWire::boundaryChangesWithCounter()
{
    QVERIFY(MakeBoundary(1) != MakeBoundary(2));
    QCOMPARE(MakeBoundary(7), MakeBoundary(7));
}

// Values are written raw, with no escaping, even when they hold CR, LF, NUL, dashes, the boundary
// itself, quotes or non-ASCII bytes. In the 239-byte row, 41 + (84 + 7 + 2) + (84 + 11 + 10) =
// 239, the same length requestHead uses.
void TestUploadWire::body_data()
{
    QTest::addColumn<FormFields>("fields");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("no fields is the closing line alone") << FormFields{} << Closing;
    QTest::newRow("job id and ten-character token: 239 bytes")
        << FormFields{{"file_id", "42"}, {"file_secure", "abcdefghij"}}
        << Part("file_id", "42") + Part("file_secure", "abcdefghij") + Closing;
    QTest::newRow("empty value") << FormFields{{"file_secure", ""}}
                                 << Part("file_secure", "") + Closing;
    const QByteArray binary("\0\r\n\xff\x80--\r\n--" + Boundary + "\r\n\x7f", 49);
    QTest::newRow("binary value kept raw")
        << FormFields{{"file_content", binary}} << Part("file_content", binary) + Closing;
    QTest::newRow("value with quotes and non-ASCII text not escaped")
        << FormFields{{"file_to_print", "/tmp/a \"b\" ñ.ps"}}
        << Part("file_to_print", "/tmp/a \"b\" ñ.ps") + Closing;
    QTest::newRow("fields keep the order given")
        << FormFields{{"z", "1"}, {"a", "2"}, {"m", "3"}}
        << Part("z", "1") + Part("a", "2") + Part("m", "3") + Closing;
}

// Checks the body bytes and also that the size formula 41 + Σ(84 + name + value) matches both the
// real body and MultipartBodySize. MultipartBodySize must therefore agree with the body without
// building it. With no fields the body is the 41-byte closing line alone.
void TestUploadWire::body()
{
    QFETCH(FormFields, fields);
    QFETCH(QByteArray, expected);
    const QByteArray body = MultipartBody(fields, Boundary);
    QCOMPARE(body, expected);
    qint64 size = 41;
    for (const auto &[name, value] : fields)
        size += 84 + name.size() + value.size();
    QCOMPARE(body.size(), size);
    QCOMPARE(MultipartBodySize(fields, Boundary), size);
}

// The boundary appears unquoted after "boundary=", exactly as given.
void TestUploadWire::contentType()
{
    QCOMPARE(MultipartContentType(Boundary),
             QByteArray("multipart/form-data; boundary=--0123456789abcdef01234567-bOuNdArY"));
}

// A timeout wins over any bytes received. Otherwise the reply must be exactly one JSON object or
// array, with only white space around it; it is then given back in compact form in member order,
// so "[1, 2]" becomes "[1,2]". Bare scalars, HTML, trailing text, NUL and invalid UTF-8 are
// unusable. nested(d, …) builds an object plus d−1 arrays, which is d levels: 64 is read and 65 is
// refused. Brackets inside strings do not add depth.
void TestUploadWire::judge_data()
{
    QTest::addColumn<bool>("timedOut");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected"); // JSON text of the result, or why there is none

    const QByteArray error = "failed: unusable reply";
    QTest::newRow("timed out, even with bytes")
        << true << QByteArray(R"({"error":false})") << QByteArray("failed: no reply");
    QTest::newRow("empty reply") << false << QByteArray() << error;
    QTest::newRow("reply of spaces and line ends") << false << QByteArray(" \r\n\t \n ") << error;
    QTest::newRow("white space then object")
        << false << QByteArray("\r\n  {\"error\": false}\n") << QByteArray(R"({"error":false})");
    QTest::newRow("object kept in member order")
        << false << QByteArray(R"({"error":false,"id":7,"secure":"s"})")
        << QByteArray(R"({"error":false,"id":7,"secure":"s"})");
    QTest::newRow("array passed on") << false << QByteArray("[1, 2]") << QByteArray("[1,2]");
    QTest::newRow("reply is html")
        << false << QByteArray("<html><body>500 Internal Server Error</body></html>") << error;
    QTest::newRow("bare number") << false << QByteArray("42") << error;
    QTest::newRow("bare text") << false << QByteArray("\"ok\"") << error;
    QTest::newRow("bare true") << false << QByteArray("true") << error;
    QTest::newRow("bare null") << false << QByteArray("null") << error;
    QTest::newRow("truncated object") << false << QByteArray(R"({"error": fal)") << error;
    QTest::newRow("object followed by text")
        << false << QByteArray(R"({"error":false} x)") << error;
    QTest::newRow("two objects") << false << QByteArray(R"({"error":false}{"error":false})")
                                 << error;
    QTest::newRow("invalid UTF-8 in a text")
        << false << QByteArray("{\"error\":false,\"s\":\"\xff\xfe\"}") << error;
    QTest::newRow("NUL inside") << false << QByteArray("{\"error\":false}\0", 16) << error;
    QTest::newRow("deeply nested") << false << QByteArray(100000, '[') << error;
    const auto nested = [](int depth, const QByteArray &inner) {
        return "{\"error\":false,\"a\":" + QByteArray(depth - 1, '[') + inner +
               QByteArray(depth - 1, ']') + '}';
    };
    QTest::newRow("nested 64 deep: read") << false << nested(64, "1") << nested(64, "1");
    QTest::newRow("nested 65 deep: unusable") << false << nested(65, "1") << error;
    QTest::newRow("arrays 200,000 deep, well formed")
        << false << QByteArray(200000, '[') + QByteArray(200000, ']') << error;
    QTest::newRow("brackets inside texts do not count")
        << false << nested(64, R"("[[{{\"[")") << nested(64, R"("[[{{\"[")");
}

// ReplyText renders the result as compact JSON text, or as the failure text.
void TestUploadWire::judge()
{
    QFETCH(bool, timedOut);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    const Result<ConfigValue> result = JudgeReply(timedOut, reply);
    QCOMPARE(UploadTestJob::ReplyText(result), expected);
}

// Only an object whose "error" member is the boolean false counts as success. The text "false", 0,
// null, an object, a missing member and an array holding such an object all fail.
void TestUploadWire::succeeded_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("expected");
    QTest::newRow("error false") << QByteArray(R"({"error":false})") << true;
    QTest::newRow("error false among others")
        << QByteArray(R"({"id":1,"error":false,"x":null})") << true;
    QTest::newRow("error true") << QByteArray(R"({"error":true})") << false;
    QTest::newRow("no error member") << QByteArray(R"({"id":1})") << false;
    QTest::newRow("error is the text false") << QByteArray(R"({"error":"false"})") << false;
    QTest::newRow("error is zero") << QByteArray(R"({"error":0})") << false;
    QTest::newRow("error is null") << QByteArray(R"({"error":null})") << false;
    QTest::newRow("error is an object") << QByteArray(R"({"error":{}})") << false;
    QTest::newRow("array") << QByteArray(R"([{"error":false}])") << false;
    QTest::newRow("nothing parsed") << QByteArray("null") << false;
}

// The reply is parsed here without JudgeReply, so even "null" reaches ReplySucceeded and must be
// rejected.
void TestUploadWire::succeeded()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, expected);
    QCOMPARE(ReplySucceeded(ConfigValue::parse(reply.toStdString())), expected);
}

// The id must be a non-negative integer that fits in 64 bits, given either as a JSON number or as
// a text of decimal digits only ("0042" gives 42; "-4", " 4" and "" are refused). secure must be a
// string, possibly empty. "error":true, a missing field, a fraction, a boolean id and a non-string
// token all make the reply unusable.
void TestUploadWire::identity_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QString>("secure");

    QTest::newRow("integer id and text token")
        << QByteArray(R"({"error":false,"id":42,"secure":"a1b2"})") << true << qint64(42) << "a1b2";
    QTest::newRow("largest 64-bit id")
        << QByteArray(R"({"error":false,"id":9223372036854775807,"secure":"s"})") << true
        << qint64(9223372036854775807) << "s";
    QTest::newRow("zero id") << QByteArray(R"({"error":false,"id":0,"secure":"s"})") << true
                             << qint64(0) << "s";
    QTest::newRow("negative integer id: unusable")
        << QByteArray(R"({"error":false,"id":-3,"secure":"s"})") << false << qint64(0) << "";
    QTest::newRow("id as digits") << QByteArray(R"({"error":false,"id":"0042","secure":"s"})")
                                  << true << qint64(42) << "s";
    QTest::newRow("empty token") << QByteArray(R"({"error":false,"id":5,"secure":""})") << true
                                 << qint64(5) << "";
    QTest::newRow("error true") << QByteArray(R"({"error":true,"id":42,"secure":"s"})") << false
                                << qint64(0) << "";
    QTest::newRow("no id") << QByteArray(R"({"error":false,"secure":"s"})") << false << qint64(0)
                           << "";
    QTest::newRow("no secure") << QByteArray(R"({"error":false,"id":42})") << false << qint64(0)
                               << "";
    QTest::newRow("id beyond 64 bits")
        << QByteArray(R"({"error":false,"id":9223372036854775808,"secure":"s"})") << false
        << qint64(0) << "";
    QTest::newRow("digits beyond 64 bits")
        << QByteArray(R"({"error":false,"id":"9223372036854775808","secure":"s"})") << false
        << qint64(0) << "";
    QTest::newRow("fraction id") << QByteArray(R"({"error":false,"id":4.5,"secure":"s"})") << false
                                 << qint64(0) << "";
    QTest::newRow("id with a sign as text")
        << QByteArray(R"({"error":false,"id":"-4","secure":"s"})") << false << qint64(0) << "";
    QTest::newRow("id with blanks as text")
        << QByteArray(R"({"error":false,"id":" 4","secure":"s"})") << false << qint64(0) << "";
    QTest::newRow("empty id text")
        << QByteArray(R"({"error":false,"id":"","secure":"s"})") << false << qint64(0) << "";
    QTest::newRow("boolean id") << QByteArray(R"({"error":false,"id":true,"secure":"s"})") << false
                                << qint64(0) << "";
    QTest::newRow("numeric token")
        << QByteArray(R"({"error":false,"id":4,"secure":77})") << false << qint64(0) << "";
    QTest::newRow("null token") << QByteArray(R"({"error":false,"id":4,"secure":null})") << false
                                << qint64(0) << "";
}

// The id and token are compared only for usable rows; for the others, having no identity is the
// whole result.
void TestUploadWire::identity()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, usable);
    QFETCH(qint64, id);
    QFETCH(QString, secure);
    const std::optional<JobIdentity> identity =
        JobIdentityFromReply(ConfigValue::parse(reply.toStdString()));
    QCOMPARE(identity.has_value(), usable);
    if (usable) {
        QCOMPARE(identity->id, id);
        QCOMPARE(identity->secure, secure);
    }
}

// The rows fit steps = length / 1,000,000 (integer division) + 1 and a result of part × 100 /
// steps, capped at 100. For example, 2,500,000 bytes gives 3 steps, so part 2 gives 66.67.
// 40,000,000,000 bytes gives 40,001 steps, and part 32,768 stays below 100. A part beyond the
// plan, as when the file grew, still yields 100.
void TestUploadWire::progress_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qint64>("part");
    QTest::addColumn<double>("expected");
    QTest::newRow("empty file: one step") << qint64(0) << qint64(1) << 100.0;
    QTest::newRow("999,999 bytes: one part") << qint64(999'999) << qint64(1) << 100.0;
    QTest::newRow("exact 1,000,000: two steps") << qint64(1'000'000) << qint64(1) << 50.0;
    QTest::newRow("2,500,000, part 1") << qint64(2'500'000) << qint64(1) << 100.0 / 3;
    QTest::newRow("2,500,000, part 2") << qint64(2'500'000) << qint64(2) << 200.0 / 3;
    QTest::newRow("past 32,767 parts")
        << qint64(40'000'000'000) << qint64(32'768) << 32'768 * (100.0 / 40'001);
    QTest::newRow("last of 50,000 parts") << qint64(49'999'999'999) << qint64(50'000) << 100.0;
    QTest::newRow("file grew while sent: never above 100")
        << qint64(2'500'000) << qint64(4) << 100.0;
}

// On failure the actual value is printed with 17 significant digits so that small rounding
// differences show.
void TestUploadWire::progress()
{
    QFETCH(qint64, length);
    QFETCH(qint64, part);
    QFETCH(double, expected);
    QVERIFY2(qAbs(ProgressAfterPart(part, length) - expected) < 1e-9,
             qPrintable(QString::number(ProgressAfterPart(part, length), 'g', 17)));
}

// state is complete, failed or waiting. A status of 0 on a failed row means no status line was
// read. Content-Length 15 is the length of {"error":false}. The chunked row splits it into 5 and
// hex A (10) bytes. keepAlive is false after Connection: close, for HTTP/1.0, for a body that runs
// until close and when extra bytes follow the reply.
void TestUploadWire::replyParser_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closeAfter"); // the peer closes the connection after the bytes
    QTest::addColumn<QString>("state");   // complete, failed or waiting
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keepAlive");

    const QByteArray json = R"({"error":false})";
    QTest::newRow("length-framed")
        << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n" + json
        << false << "complete" << 200 << json << true;
    QTest::newRow("length-framed, server closes")
        << "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n" + json << true
        << "complete" << 200 << json << false;
    QTest::newRow("status without reason") << "HTTP/1.1 500\r\nContent-Length: 15\r\n\r\n" + json
                                           << false << "complete" << 500 << json << true;
    QTest::newRow("chunked with extension and trailer")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5;x=y\r\n{\"err\r\nA\r\nor\":false}\r\n0\r\nX-T: 1\r\n\r\n")
        << false << "complete" << 200 << json << true;
    QTest::newRow("body until the connection closes")
        << "HTTP/1.0 200 OK\r\n\r\n" + json << true << "complete" << 200 << json << false;
    QTest::newRow("body until close, still open")
        << "HTTP/1.0 200 OK\r\n\r\n" + json << false << "waiting" << 200 << QByteArray() << false;
    QTest::newRow("100 Continue before the reply")
        << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" + json
        << false << "complete" << 200 << json << true;
    QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << false
                                     << "complete" << 204 << QByteArray() << true;
    QTest::newRow("empty body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                                << false << "complete" << 200 << QByteArray() << true;
    QTest::newRow("bytes after the reply")
        << "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n" + json + "junk" << false << "complete"
        << 200 << json << false;
    QTest::newRow("HTTP/1.0 reply is not kept")
        << "HTTP/1.0 200 OK\r\nContent-Length: 15\r\n\r\n" + json << false << "complete" << 200
        << json << false;
    QTest::newRow("body cut short by close")
        << "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + json << true << "failed" << 200
        << QByteArray() << false;
    QTest::newRow("head cut short by close") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << true
                                             << "failed" << 0 << QByteArray() << false;
    QTest::newRow("closed without a byte")
        << QByteArray() << true << "failed" << 0 << QByteArray() << false;
    QTest::newRow("not HTTP") << QByteArray("{\"error\":false}\r\n\r\n") << false << "failed" << 0
                              << QByteArray() << false;
    QTest::newRow("two different lengths")
        << "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nContent-Length: 16\r\n\r\n" + json << false
        << "failed" << 200 << QByteArray() << false;
    QTest::newRow("length not a number") << "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + json
                                         << false << "failed" << 200 << QByteArray() << false;
    QTest::newRow("chunk size not hex")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n") << false
        << "failed" << 200 << QByteArray() << false;
    QTest::newRow("chunk without its line end")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n")
        << false << "failed" << 200 << QByteArray() << false;
    QTest::newRow("endless head") << "HTTP/1.1 200 OK\r\nX: " + QByteArray(70000, 'a') << false
                                  << "failed" << 0 << QByteArray() << false;
}

// Each row is fed in 1-byte pieces, in 7-byte pieces and in one piece, and all three must give the
// same outcome. The status is checked unless the row failed before any status line, and the body
// and keepAlive are checked only when complete.
void TestUploadWire::replyParser()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closeAfter);
    QFETCH(QString, state);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, keepAlive);

    // However the bytes are cut up by the network, the outcome is the same.
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), bytes.size() + 1}) {
        ReplyParser parser;
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            parser.Feed(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at)));
        if (closeAfter)
            parser.Close();
        const QString got = parser.complete() ? "complete" : parser.failed() ? "failed" : "waiting";
        QCOMPARE(got, state);
        if (state != "failed" || status != 0)
            QCOMPARE(parser.status(), status);
        if (parser.complete()) {
            QCOMPARE(parser.body(), body);
            QCOMPARE(parser.keepAlive(), keepAlive);
        }
    }
}

// The Host header keeps an explicit port, even 80, omits it when the URL has none, and keeps the
// IPv6 brackets. The path and query pass through with their percent escapes intact. The
// Content-Length is 239.
void TestUploadWire::requestHead_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray rest = "\r\nContent-Type: multipart/form-data; boundary=" + Boundary +
                            "\r\nContent-Length: 239\r\n\r\n";
    QTest::newRow("address and port")
        << "http://10.0.0.5:9000/ferulo/index/UploadFinish"
        << "POST /ferulo/index/UploadFinish HTTP/1.1\r\nHost: 10.0.0.5:9000" + rest;
    QTest::newRow("port 80 written out")
        << "http://print.example:80/ferulo/index/UploadPrint"
        << "POST /ferulo/index/UploadPrint HTTP/1.1\r\nHost: print.example:80" + rest;
    QTest::newRow("no port") << "http://print.example/ferulo/index/UploadPrint"
                             << "POST /ferulo/index/UploadPrint HTTP/1.1\r\nHost: print.example" +
                                    rest;
    QTest::newRow("IPv6 address") << "http://[::1]:8080/a%20b?x=1"
                                  << "POST /a%20b?x=1 HTTP/1.1\r\nHost: [::1]:8080" + rest;
}

void TestUploadWire::requestHead()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, expected);
    QCOMPARE(HttpClient::RequestHead(QUrl(url), MultipartContentType(Boundary), 239), expected);
}

// The rows fit max(stallLimitMs, floorMs) + ceil(bodyBytes / 16), that is, 16 bytes per
// millisecond. For example, 1,000,000 bytes is 62,500 ms and 1,000,001 bytes is 62,501 ms. 239
// bytes adds 15 ms, and an empty body adds nothing.
void TestUploadWire::deadline_data()
{
    QTest::addColumn<qint64>("bodyBytes");
    QTest::addColumn<qint64>("stallLimitMs");
    QTest::addColumn<qint64>("floorMs");
    QTest::addColumn<qint64>("expectedMs");
    QTest::newRow("small step: the floor")
        << qint64(239) << qint64(5000) << qint64(60'000) << qint64(60'000 + 15);
    QTest::newRow("empty body") << qint64(0) << qint64(5000) << qint64(60'000) << qint64(60'000);
    QTest::newRow("full part: floor plus 62.5 s at 16 KB/s")
        << qint64(1'000'000) << qint64(5000) << qint64(60'000) << qint64(122'500);
    QTest::newRow("one byte more rounds up")
        << qint64(1'000'001) << qint64(5000) << qint64(60'000) << qint64(122'501);
    QTest::newRow("print: its 180 s limit is the floor")
        << qint64(239) << qint64(180'000) << qint64(60'000) << qint64(180'015);
    QTest::newRow("short floor for a test")
        << qint64(160) << qint64(1000) << qint64(2000) << qint64(2010);
}

void TestUploadWire::deadline()
{
    QFETCH(qint64, bodyBytes);
    QFETCH(qint64, stallLimitMs);
    QFETCH(qint64, floorMs);
    QFETCH(qint64, expectedMs);
    QCOMPARE(RequestDeadlineMs(bodyBytes, stallLimitMs, floorMs), expectedMs);
}

// A body of exactly MaxBodySize is accepted. A Content-Length above it fails as soon as the head
// is read, before any body arrives. Chunks fail once their total passes the limit, and a body that
// runs until close fails even while the connection is still open. The padding line alone is longer
// than MaxHeadSize, while a 60,000-byte header stays under it.
void TestUploadWire::replyLimits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QString>("state"); // complete, failed (too large) or waiting

    const qsizetype max = ReplyParser::MaxBodySize;
    const QByteArray full(max, 'j');
    const QByteArray over(max + 1, 'j');
    QTest::newRow("length of exactly 1 MiB")
        << "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(max) + "\r\n\r\n" + full
        << false << "complete";
    QTest::newRow("length above 1 MiB: refused at the head")
        << "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(max + 1) + "\r\n\r\n"
        << false << "failed";
    QTest::newRow("2 GB length") << QByteArray(
                                        "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n")
                                 << false << "failed";
    QTest::newRow("chunks of exactly 1 MiB")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               QByteArray::number(max / 2, 16) + "\r\n" + full.left(max / 2) + "\r\n" +
               QByteArray::number(max / 2, 16) + "\r\n" + full.left(max / 2) + "\r\n0\r\n\r\n"
        << false << "complete";
    QTest::newRow("chunks above 1 MiB")
        << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               QByteArray::number(max / 2, 16) + "\r\n" + full.left(max / 2) + "\r\n" +
               QByteArray::number(max / 2 + 1, 16) + "\r\n" + over.left(max / 2 + 1)
        << false << "failed";
    QTest::newRow("until close, 1 MiB") << "HTTP/1.0 200 OK\r\n\r\n" + full << true << "complete";
    QTest::newRow("until close, above 1 MiB")
        << "HTTP/1.0 200 OK\r\n\r\n" + over << false << "failed";
    const QByteArray padding = "X: " + QByteArray(ReplyParser::MaxHeadSize, 'h') + "\r\n";
    QTest::newRow("headers above 64 KiB, complete")
        << "HTTP/1.1 200 OK\r\n" + padding + "Content-Length: 0\r\n\r\n"
        << false << "failed";
    QTest::newRow("headers just under 64 KiB")
        << "HTTP/1.1 200 OK\r\nX: " + QByteArray(60'000, 'h') + "\r\nContent-Length: 0\r\n\r\n"
        << false << "complete";
}

// Each row is fed in 7-byte pieces, in 64 KiB pieces and in one piece. tooLarge must be set
// exactly on the failing rows, and the held body must never exceed MaxBodySize, whatever the
// state.
void TestUploadWire::replyLimits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closeAfter);
    QFETCH(QString, state);
    for (const qsizetype piece : {qsizetype(7), qsizetype(64 * 1024), bytes.size() + 1}) {
        ReplyParser parser;
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            parser.Feed(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at)));
        if (closeAfter)
            parser.Close();
        const QString got = parser.complete() ? "complete" : parser.failed() ? "failed" : "waiting";
        QCOMPARE(got, state);
        QCOMPARE(parser.tooLarge(), state == "failed");
        QVERIFY(parser.body().size() <= ReplyParser::MaxBodySize);
    }
}

// Shrank means the file holds fewer than offset + size bytes, including the case where it ends
// exactly at the part's offset.
void TestUploadWire::readPart_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("outcome");
    QTest::newRow("first part") << qint64(2500) << qint64(0) << qint64(1000)
                                << int(PartRead::Complete);
    QTest::newRow("last, shorter part")
        << qint64(2500) << qint64(2000) << qint64(500) << int(PartRead::Complete);
    QTest::newRow("file ends within the part")
        << qint64(2400) << qint64(2000) << qint64(500) << int(PartRead::Shrank);
    QTest::newRow("file ends before the part")
        << qint64(2000) << qint64(2000) << qint64(500) << int(PartRead::Shrank);
}

// The pattern (i × 7 + 13) mod 256 steps through all 256 byte values. ReadPart gets a duplicate of
// the file's descriptor together with the offset, size, id "42", token "s" and part number 3. A
// complete read must give exactly the four-field multipart body, in that order, for the chosen
// range, built with the boundary ReadPart itself picked. A Shrank read gives an empty body.
void TestUploadWire::readPart()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, offset);
    QFETCH(qint64, size);
    QFETCH(int, outcome);
    QTemporaryFile file;
    QVERIFY(file.open());
    QByteArray content(fileSize, Qt::Uninitialized);
    for (qint64 i = 0; i < fileSize; ++i)
        content[i] = static_cast<char>((i * 7 + 13) % 256); // NUL, CR, LF and high bytes
    QCOMPARE(file.write(content), fileSize);
    QVERIFY(file.flush());
    QVERIFY(file.seek(17)); // the stream's own position is neither used nor moved

    const PartRead read =
        ReadPart(PartJob{FileDescriptor::Duplicate(file.handle()), offset, size, "42", "s", 3});
    QCOMPARE(int(read.outcome), outcome);
    QCOMPARE(file.pos(), qint64(17));
    if (read.outcome != PartRead::Complete) {
        QVERIFY(read.body.isEmpty());
        return;
    }
    QCOMPARE(read.boundary.size(), 35);
    QCOMPARE(read.body, MultipartBody({{"file_id", "42"},
                                       {"file_secure", "s"},
                                       {"file_part", "3"},
                                       {"file_content", content.mid(offset, size)}},
                                      read.boundary));
}

// Addresses alternate between families, starting with the family of the first resolved address.
// Within a family the resolver's order is kept, a repeated address is tried only once, and an
// empty list stays empty.
void TestUploadWire::attemptOrder_data()
{
    QTest::addColumn<QStringList>("resolved");
    QTest::addColumn<QStringList>("attempts");
    QTest::newRow("one address") << QStringList{"192.0.2.1"} << QStringList{"192.0.2.1"};
    QTest::newRow("IPv6 first: the families in turn")
        << QStringList{"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"}
        << QStringList{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"};
    QTest::newRow("IPv4 first: the families in turn")
        << QStringList{"192.0.2.1", "2001:db8::1", "2001:db8::2"}
        << QStringList{"192.0.2.1", "2001:db8::1", "2001:db8::2"};
    QTest::newRow("one family: the resolver's order")
        << QStringList{"192.0.2.3", "192.0.2.1", "192.0.2.2"}
        << QStringList{"192.0.2.3", "192.0.2.1", "192.0.2.2"};
    QTest::newRow("the same address twice is tried once")
        << QStringList{"2001:db8::1", "2001:db8::1", "192.0.2.1"}
        << QStringList{"2001:db8::1", "192.0.2.1"};
    QTest::newRow("nothing resolved") << QStringList() << QStringList();
}

// Addresses are compared as text, so the expected lists use the same notation
// QHostAddress::toString gives.
void TestUploadWire::attemptOrder()
{
    QFETCH(QStringList, resolved);
    QFETCH(QStringList, attempts);
    QList<QHostAddress> addresses;
    for (const QString &address : resolved)
        addresses << QHostAddress(address);
    QStringList order;
    for (const QHostAddress &address : HttpClient::AttemptOrder(addresses))
        order << address.toString();
    QCOMPARE(order, attempts);
}

// Runs without a GUI application object. The moc include is needed because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestUploadWire)
#include "tst_uploadwire.moc"
