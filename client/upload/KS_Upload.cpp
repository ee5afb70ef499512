#include "KS_Upload.h"

#include "CallLater.h"
#include "FormBody.h"
#include "KS_Common.h"
#include "KS_Init.h"
#include "PartPlan.h"
#include "ReplyJudge.h"
#include "SiteTrust.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>
#include <limits>
#include <optional>

// Off unless QT_LOGGING_RULES enables it; never logs the token or file content.
Q_LOGGING_CATEGORY(lcUpload, "kestrova.upload", QtWarningMsg)

namespace {

constexpr qint16 StepTimeout = 5;
constexpr qint16 PrintTimeout = 180;
// The code of a wait that ended without the HTTP client's say: a time-out, the deadline, an
// abort.
constexpr int WaitEnded = -1;

// Whether a request to this endpoint may reach the server twice. A part is named by its number:
// a server that got it already stores it again or refuses the repeat, which fails the upload
// as any refused part does. Every other step changes the job on the server (a second
// UploadPrint prints it twice), so it never goes out again once a byte of it was sent.
bool MayArriveTwice(const QString &endpoint)
{
    return endpoint == QLatin1String("ferulo/index/UploadPartial");
}

// The parsed reply of a whole 2xx body, or why there is none.
Result<ConfigValue> ReplyOf(const Result<QByteArray> &body)
{
    return body ? JudgeReply(false, *body) : Fail(body.error());
}

// A step that succeeded: a reply whose "error" is false. Names the failure otherwise.
Done Judged(const Result<ConfigValue> &reply)
{
    if (!reply)
        return Fail(reply.error());
    if (ReplySucceeded(*reply))
        return {};
    if (ReplySaysError(*reply))
        return Fail(QStringLiteral("server reported an error"));
    return Fail(QStringLiteral("unusable reply"));
}

} // namespace

// One request under way: its HTTP client and the two limits on waiting for it.
struct KS_Upload::Exchange
{
    enum class End
    {
        Open,
        Stalled,
        Deadline,
        Aborted,
    };

    std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>();
    QString endpoint;
    qint16 timeoutSeconds = 0;
    qint64 stallMs = 0;
    qint64 deadlineMs = 0;
    QElapsedTimer sinceProgress;
    QTimer stall;
    QTimer deadline;
    End end = End::Open;
    QString trustFailure;
    bool ending = false;
    std::function<void(Result<QByteArray>)> delivered;

    // The whole 2xx reply's body, or why there is none.
    Result<QByteArray> Outcome() const
    {
        switch (end) {
        case End::Stalled:
            return Fail(
                Reason(QStringLiteral("no progress for %1 s").arg(timeoutSeconds), WaitEnded));
        case End::Deadline:
            return Fail(
                Reason(QStringLiteral("deadline of %1 s passed").arg((deadlineMs + 500) / 1000),
                       WaitEnded));
        case End::Aborted:
            return Fail(Reason(QStringLiteral("aborted"), WaitEnded));
        case End::Open:
            break;
        }
        if (!trustFailure.isEmpty())
            return Fail(
                Reason(QStringLiteral("certificate error: ") + trustFailure, client->error()));
        if (client->error() != HttpClient::NoError)
            return Fail(Reason(client->FailureReason(), client->error()));
        const int status = client->status();
        if (status < 200 || status > 299)
            return Fail(QStringLiteral("HTTP %1").arg(status)); // redirects are not followed
        return client->ReplyBody();
    }

    // Each way of ending the wait counts only while the exchange is still open.
    void EndAs(End why)
    {
        if (client->IsFinished())
            return;
        end = why;
        client->Abort();
    }
};

// Upload_File under way: the part on the wire and the next one being read.
struct KS_Upload::FileUpload
{
    QPointer<QFile> file;
    std::shared_ptr<const FileDescriptor> descriptor;
    qint64 length = 0;
    qint64 offset = 0; // where the stream stands: after the parts handed to the server
    qint64 part = 1;   // the number of the next part read
    std::optional<quint64> pending;
    bool sending = false;
    // AbortAll came while a part was on the wire: its reply may be read already.
    bool aborted = false;
    QByteArray id;
    QByteArray secure;
    StepDone done;

    // The next part to read: `part`, from `from` on, as much of the file as a part holds.
    PartJob NextPart(qint64 from) const
    {
        return PartJob{descriptor, from, qMin(PartSize, length - from), id, secure, part};
    }
};

KS_Upload::KS_Upload(KS_Init &job, const KS_Config &config, const KS_Common &common,
                     QObject *parent)
    : QObject(parent), m_job(job), m_config(config), m_common(common)
{}

KS_Upload::~KS_Upload() = default;

void KS_Upload::Later(StepDone done, Done result)
{
    if (done)
        CallLater(this, [done = std::move(done), result = std::move(result)] { done(result); });
}

void KS_Upload::AbortAll()
{
    for (const std::unique_ptr<Exchange> &exchange : m_exchanges)
        exchange->EndAs(Exchange::End::Aborted);
    // Between two parts (the next one being read) no request is there to end.
    if (m_file && !m_file->sending)
        EndFile(Fail(Reason(QStringLiteral("aborted"), WaitEnded)));
    else if (m_file)
        m_file->aborted = true;
}

void KS_Upload::Request(const FormFields &fields, qint16 timeoutSeconds, ReplyDone done)
{
    Post(fields, timeoutSeconds,
         [done = std::move(done)](Result<QByteArray> body) { done(ReplyOf(body)); });
}

void KS_Upload::Post(const FormFields &fields, qint16 timeoutSeconds,
                     std::function<void(Result<QByteArray>)> delivered)
{
    const QByteArray boundary = NewBoundary();
    Post(boundary, MultipartBody(fields, boundary), timeoutSeconds, std::move(delivered));
}

void KS_Upload::Post(const QByteArray &boundary, const QByteArray &body, qint16 timeoutSeconds,
                     std::function<void(Result<QByteArray>)> delivered)
{
    m_exchanges.push_back(std::make_unique<Exchange>());
    Exchange *exchange = m_exchanges.back().get();
    exchange->endpoint = url;
    exchange->timeoutSeconds = timeoutSeconds;
    exchange->delivered = std::move(delivered);
    HttpClient *client = exchange->client.get();

    // The site's trust is read (once, and again only when the CA file changes) before the
    // clock starts: decoding a large CA file is never counted against the server.
    const QUrl address(m_common.GetUrl() + url);
    if (address.scheme() == QLatin1String("https")) {
        const auto ca = SiteTrust::SiteCaFile(m_config);
        if (!ca)
            exchange->trustFailure = ca.error().text;
        SiteTrust::ConfigureClient(*client, ca.value_or(QList<QSslCertificate>()));
    }

    // Waiting without progress: the limit starts again when the connection is made, when the
    // peer takes more of the request and when more of the reply arrives. The timer is not
    // restarted on every byte; when it fires it looks at the time of the latest progress.
    exchange->stallMs = qint64(timeoutSeconds) * 1000;
    exchange->sinceProgress.start();
    exchange->stall.setSingleShot(true);
    const auto progress = [exchange] { exchange->sinceProgress.restart(); };
    connect(&exchange->stall, &QTimer::timeout, this, [exchange] {
        const qint64 quiet = exchange->sinceProgress.elapsed();
        if (quiet < exchange->stallMs) {
            exchange->stall.start(static_cast<int>(exchange->stallMs - quiet));
            return;
        }
        exchange->EndAs(Exchange::End::Stalled);
    });
    // The overall deadline: a trickle of progress cannot hold the client for ever.
    exchange->deadlineMs = RequestDeadlineMs(body.size(), exchange->stallMs, m_deadlineFloorMs);
    exchange->deadline.setSingleShot(true);
    connect(&exchange->deadline, &QTimer::timeout, this,
            [exchange] { exchange->EndAs(Exchange::End::Deadline); });
    connect(client, &HttpClient::Connected, this, progress);
    connect(client, &HttpClient::SendProgress, this, progress);
    connect(client, &HttpClient::ReplyProgress, this, progress);
    // Not inside the client's own signal: the client goes when the exchange ends.
    connect(
        client, &HttpClient::Finished, this, [this, exchange] { End(exchange); },
        Qt::QueuedConnection);
    if (timeoutSeconds > 0) {
        exchange->stall.start(static_cast<int>(exchange->stallMs));
        exchange->deadline.start(
            static_cast<int>(qMin<qint64>(exchange->deadlineMs, std::numeric_limits<int>::max())));
    }

    if (!exchange->trustFailure.isEmpty()) {
        // A site CA that cannot be read would only turn into a certificate error below.
        client->Abort();
        return;
    }
    // The client of the previous request, when it is done, may hand on its open connection.
    const std::unique_ptr<HttpClient> previous = std::move(socket);
    client->SetResendable(MayArriveTwice(url));
    client->Post(address, MultipartContentType(boundary), body, previous.get());
}

void KS_Upload::End(Exchange *exchange)
{
    const auto at = std::find_if(m_exchanges.begin(), m_exchanges.end(),
                                 [exchange](const auto &entry) { return entry.get() == exchange; });
    if (at == m_exchanges.end())
        return;
    std::unique_ptr<Exchange> ended = std::move(*at);
    m_exchanges.erase(at);
    ended->stall.stop();
    ended->deadline.stop();
    HttpClient &client = *ended->client;

    const Result<QByteArray> result = ended->Outcome();
    qCDebug(lcUpload) << "POST" << ended->endpoint << "status" << client.status() << "outcome"
                      << (result ? QStringLiteral("reply") : result.error().text);
    // The latest client that ended may carry the next request on its connection.
    socket = std::move(ended->client);
    ended->delivered(result);
}

void KS_Upload::Upload_Initiate(StepDone done)
{
    m_announcedFile.clear();
    if (!m_job.PrintBinary || !m_job.PrintBinary->isOpen())
        return Later(std::move(done), Fail(QStringLiteral("no job file open")));
    const qint64 size = m_job.PrintBinary->size();
    const QByteArray sizeText = QByteArray::number(static_cast<quint64>(size));
    const FormFields fields{
        {"file_to_print", m_job.PrintFile.toUtf8()},
        {"file_size", sizeText},
        {"file_to_secure", m_common.EncriptaServerMD5(QString::fromLatin1(sizeText)).toUtf8()},
    };
    url = QStringLiteral("ferulo/index/UploadInitiate");
    Request(fields, StepTimeout,
            [this, done = std::move(done), file = QPointer<QFile>(m_job.PrintBinary.get()),
             size](Result<ConfigValue> reply) {
                if (Done judged = Judged(reply); !judged)
                    return done(judged);
                const std::optional<JobIdentity> identity = JobIdentityFromReply(*reply);
                if (!identity)
                    return done(Fail(QStringLiteral("unusable reply")));
                // Both or neither: a reply missing either member stored nothing above.
                m_job.PrintID = identity->id;
                m_job.PrintSecure = identity->secure;
                m_job.PrintAnnounced = true;
                // The server now expects exactly this many bytes.
                m_announcedFile = file;
                m_announcedSize = size;
                done({});
            });
}

void KS_Upload::Upload_File(StepDone done)
{
    QFile *file = m_job.PrintBinary.get();
    if (!file || !file->isOpen())
        return Later(std::move(done), Fail(QStringLiteral("no job file open")));
    if (m_file)
        return Later(std::move(done), Fail(QStringLiteral("an upload is under way")));
    // The parts are read on the reader's thread through a descriptor of their own; the
    // stream's position follows the parts handed to the server.
    std::shared_ptr<const FileDescriptor> descriptor = FileDescriptor::Duplicate(file->handle());
    if (!descriptor->valid())
        return Later(std::move(done), Fail(QStringLiteral("job file read error")));
    if (!m_reader) {
        m_reader = std::make_unique<PartReader>();
        connect(m_reader.get(), &PartReader::Finished, this, &KS_Upload::OnPartRead);
    }
    m_file = std::make_unique<FileUpload>();
    m_file->file = file;
    m_file->descriptor = std::move(descriptor);
    // Never more than the server was told; without an announcement, the size now.
    m_file->length = m_announcedFile == file ? m_announcedSize : file->size();
    m_file->offset = file->pos();
    m_file->id = QByteArray::number(m_job.PrintID);
    m_file->secure = m_job.PrintSecure.toUtf8();
    m_file->done = std::move(done);
    SendNextPart();
}

void KS_Upload::SendNextPart()
{
    FileUpload &upload = *m_file;
    if (upload.offset >= upload.length) {
        EndFile({});
        // After the end: nothing is under way any more for a slot of Progress that aborts.
        emit Progress(100.0);
        return;
    }
    if (!upload.pending)
        upload.pending = m_reader->Start(upload.NextPart(upload.offset));
    // Read already (while the previous part was on the wire), or Finished follows.
    OnPartRead(*upload.pending);
}

void KS_Upload::OnPartRead(quint64 ticket)
{
    if (!m_file || m_file->sending || m_file->pending != ticket)
        return;
    std::optional<PartRead> read = m_reader->Take(ticket);
    if (!read)
        return; // still being read
    FileUpload &upload = *m_file;
    upload.pending.reset();
    if (read->outcome == PartRead::Shrank)
        return EndFile(Fail(QStringLiteral("job file shrank")));
    if (read->outcome != PartRead::Complete)
        return EndFile(Fail(QStringLiteral("job file read error")));
    const qint64 sent = upload.part;
    const qint64 next = upload.offset + qMin(PartSize, upload.length - upload.offset);
    ++upload.part;
    upload.offset = next;
    if (next < upload.length) // read while this part is on the wire
        upload.pending = m_reader->Start(upload.NextPart(next));

    upload.sending = true;
    url = QStringLiteral("ferulo/index/UploadPartial");
    // At most this part's body and the next one in memory: the request holds the only copy.
    Post(read->boundary, read->body, StepTimeout, [this, sent](Result<QByteArray> body) {
        if (!m_file)
            return;
        m_file->sending = false;
        const Done accepted = Judged(ReplyOf(body));
        if (!accepted)
            return EndFile(accepted);
        if (m_file->aborted)
            return EndFile(Fail(Reason(QStringLiteral("aborted"), WaitEnded)));
        emit Progress(ProgressAfterPart(sent, m_file->length));
        if (m_file) // a slot of Progress may have aborted the upload
            SendNextPart();
    });
}

void KS_Upload::EndFile(Done result)
{
    std::unique_ptr<FileUpload> upload = std::move(m_file);
    if (upload->pending)
        m_reader->Forget(*upload->pending);
    if (upload->file)
        upload->file->seek(upload->offset);
    if (!result)
        qCDebug(lcUpload) << "step failed:" << result.error().text;
    Later(std::move(upload->done), std::move(result));
}

FormFields KS_Upload::IdentityFields() const
{
    return {{"file_id", QByteArray::number(m_job.PrintID)},
            {"file_secure", m_job.PrintSecure.toUtf8()}};
}

void KS_Upload::JudgedStep(const QString &endpoint, qint16 timeoutSeconds, StepDone done)
{
    url = endpoint;
    Request(IdentityFields(), timeoutSeconds,
            [done = std::move(done)](Result<ConfigValue> reply) { done(Judged(reply)); });
}

void KS_Upload::UnlessRefusedStep(const QString &endpoint, StepDone done)
{
    url = endpoint;
    Post(IdentityFields(), StepTimeout, [done = std::move(done)](Result<QByteArray> body) {
        if (!body)
            return done(Fail(body.error()));
        const std::optional<ConfigValue> parsed = ParseReply(*body);
        if (parsed && ReplySaysError(*parsed))
            return done(Fail(QStringLiteral("server reported an error")));
        done({});
    });
}

void KS_Upload::Upload_Finish(StepDone done)
{
    UnlessRefusedStep(QStringLiteral("ferulo/index/UploadFinish"), std::move(done));
}

void KS_Upload::Upload_Fails(StepDone done)
{
    UnlessRefusedStep(QStringLiteral("ferulo/index/UploadFails"), std::move(done));
}

// The job is gone from the server only when the server says so.
void KS_Upload::Upload_Delete(StepDone done)
{
    JudgedStep(QStringLiteral("ferulo/index/UploadDelete"), StepTimeout, std::move(done));
}

void KS_Upload::Upload_Print(StepDone done)
{
    JudgedStep(QStringLiteral("ferulo/index/UploadPrint"), PrintTimeout, std::move(done));
}
