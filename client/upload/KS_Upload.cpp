#include "KS_Upload.h"

#include "FormBody.h"
#include "KS_Common.h"
#include "KS_Init.h"
#include "PartPlan.h"
#include "ReplyJudge.h"
#include "SiteTrust.h"
#include "Utiles.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>
#include <limits>

// Off unless QT_LOGGING_RULES enables it; never logs the token or file content.
Q_LOGGING_CATEGORY(lcUpload, "kestrova.upload", QtWarningMsg)

namespace {

constexpr qint16 StepTimeout = 5;
constexpr qint16 PrintTimeout = 180;

// "file_id" and "file_secure": how every operation after the first names the job.
FormFields JobFields()
{
    const KS_Init &init = *Utiles::Init;
    return {{"file_id", QByteArray::number(init.PrintID)},
            {"file_secure", init.PrintSecure.toUtf8()}};
}

// Whether a request to this endpoint may reach the server twice. A part is named by its number:
// a server that got it already stores it again or refuses the repeat, which fails the upload
// as any refused part does. Every other step changes the job on the server (a second
// UploadPrint prints it twice), so it never goes out again once a byte of it was sent.
bool MayArriveTwice(const QString &endpoint)
{
    return endpoint == QLatin1String("ferulo/index/UploadPartial");
}

} // namespace

KS_Upload::KS_Upload(QObject *parent) : QObject(parent) {}

KS_Upload::~KS_Upload() = default;

void KS_Upload::AbortAll()
{
    ++m_aborts;
    emit AbortRequested(QPrivateSignal());
}

bool KS_Upload::FailStep(const QString &reason)
{
    m_lastFailure = reason;
    qCDebug(lcUpload) << "step failed:" << reason;
    return false;
}

StepResult KS_Upload::Failed(const QString &reason)
{
    FailStep(reason);
    return StepResult::Failed(reason);
}

StepResult KS_Upload::Judged(const Exchanged &exchanged)
{
    if (StepSucceeded(exchanged))
        return StepResult::Ok();
    return StepResult::Failed(m_lastFailure);
}

StepResult KS_Upload::UnlessRefused(const Exchanged &exchanged)
{
    if (!exchanged.delivered)
        return StepResult::Failed(m_lastFailure); // the failure is named already
    if (exchanged.parsed && ReplySaysError(*exchanged.parsed))
        return Failed(QStringLiteral("server reported an error"));
    return StepResult::Ok();
}

ConfigValue KS_Upload::Exchanged::Reply() const
{
    return delivered && parsed ? *parsed : ErrorObject();
}

ConfigValue KS_Upload::Request(const FormFields &fields, qint16 timeoutSeconds)
{
    const Exchanged exchanged = Exchange(fields, timeoutSeconds);
    StepSucceeded(exchanged); // names the failure of a reply that is not a success
    return exchanged.Reply();
}

KS_Upload::Exchanged KS_Upload::Exchange(const FormFields &fields, qint16 timeoutSeconds)
{
    const QByteArray boundary = NewBoundary();
    return Exchange(boundary, MultipartBody(fields, boundary), timeoutSeconds);
}

KS_Upload::Exchanged KS_Upload::Exchange(const QByteArray &boundary, const QByteArray &body,
                                         qint16 timeoutSeconds)
{
    // A new client for every request. One still serving an outer request (this call came
    // from an event handler during its wait) must outlive it, or its reply would vanish;
    // one that is done lives until the new one has had the chance to take its connection.
    std::unique_ptr<HttpClient> previousIdle = std::move(socket);
    socket = std::make_unique<HttpClient>();
    if (previousIdle && m_activeRequests > 0)
        m_retired.push_back(std::move(previousIdle));
    HttpClient *client = socket.get();
    ++m_activeRequests;

    // The site's trust is read (once, and again only when the CA file changes) before the
    // clock starts: decoding a large CA file is never counted against the server.
    const QUrl address(Utiles::Common->GetUrl() + url);
    QString trustFailure;
    if (address.scheme() == QLatin1String("https")) {
        const auto ca = SiteTrust::SiteCaFile(*Utiles::Config);
        if (!ca)
            trustFailure = ca.error().text;
        SiteTrust::ConfigureClient(*client, ca.value_or(QList<QSslCertificate>()));
    }

    enum class End
    {
        Open,
        Stalled,
        Deadline,
        Aborted,
    };
    End end = End::Open;
    QEventLoop loop;

    // Waiting without progress: the limit starts again when the connection is made, when the
    // peer takes more of the request and when more of the reply arrives. The timer is not
    // restarted on every byte; when it fires it looks at the time of the latest progress.
    const qint64 stallMs = qint64(timeoutSeconds) * 1000;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    QTimer stall;
    stall.setSingleShot(true);
    const auto progress = [&sinceProgress] { sinceProgress.restart(); };
    // Each way of ending the wait counts only while the exchange is still open.
    const auto endAs = [&end, client](End why) {
        if (client->IsFinished())
            return;
        end = why;
        client->Abort();
    };
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] {
        const qint64 quiet = sinceProgress.elapsed();
        if (quiet < stallMs) {
            stall.start(static_cast<int>(stallMs - quiet));
            return;
        }
        endAs(End::Stalled);
    });
    // The overall deadline: a trickle of progress cannot hold the client for ever.
    const qint64 deadlineMs = RequestDeadlineMs(body.size(), stallMs, m_deadlineFloorMs);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { endAs(End::Deadline); });
    QObject::connect(this, &KS_Upload::AbortRequested, &loop, [&] { endAs(End::Aborted); });
    QObject::connect(client, &HttpClient::Connected, &loop, progress);
    QObject::connect(client, &HttpClient::SendProgress, &loop, progress);
    QObject::connect(client, &HttpClient::ReplyProgress, &loop, progress);
    QObject::connect(client, &HttpClient::Finished, &loop, &QEventLoop::quit);
    if (timeoutSeconds > 0) {
        stall.start(static_cast<int>(stallMs));
        deadline.start(static_cast<int>(qMin<qint64>(deadlineMs, std::numeric_limits<int>::max())));
    }

    if (!trustFailure.isEmpty()) {
        // A site CA that cannot be read would only turn into a certificate error below.
        client->Abort();
    } else {
        // The previous client, when it is done, may hand on its open connection to the
        // server.
        client->SetResendable(MayArriveTwice(url));
        client->Post(address, MultipartContentType(boundary), body, previousIdle.get());
    }
    previousIdle.reset();
    if (!client->IsFinished())
        loop.exec();
    // The application is quitting and ended every event loop: the request is cut short.
    endAs(End::Aborted);
    stall.stop();
    deadline.stop();

    Exchanged result;
    const int status = client->status();
    switch (end) {
    case End::Stalled:
        FailStep(QStringLiteral("no progress for %1 s").arg(timeoutSeconds));
        break;
    case End::Deadline:
        FailStep(QStringLiteral("deadline of %1 s passed").arg((deadlineMs + 500) / 1000));
        break;
    case End::Aborted:
        FailStep(QStringLiteral("aborted"));
        break;
    case End::Open:
        if (!trustFailure.isEmpty())
            FailStep(QStringLiteral("certificate error: ") + trustFailure);
        else if (client->error() != HttpClient::NoError)
            FailStep(client->FailureReason());
        else if (status < 200 || status > 299)
            FailStep(QStringLiteral("HTTP %1").arg(status)); // redirects are not followed
        else
            result.delivered = true;
        break;
    }
    m_lastError = end != End::Open ? -1 : static_cast<int>(client->error());
    // An exchange cut off before its reply was complete has no reply to judge, and one that
    // is not 2xx is a failed step whatever its body says.
    if (result.delivered) {
        result.parsed = ParseReply(client->ReplyBody());
        m_lastFailure.clear();
    }
    qCDebug(lcUpload) << "POST" << url << "status" << status << "error code" << m_lastError;

    if (--m_activeRequests == 0)
        m_retired.clear();
    return result;
}

bool KS_Upload::StepSucceeded(const Exchanged &exchanged)
{
    if (!exchanged.delivered)
        return false; // the failure is named already
    if (!exchanged.parsed)
        return FailStep(QStringLiteral("unusable reply"));
    if (ReplySucceeded(*exchanged.parsed))
        return true;
    if (ReplySaysError(*exchanged.parsed))
        return FailStep(QStringLiteral("server reported an error"));
    return FailStep(QStringLiteral("unusable reply"));
}

StepResult KS_Upload::Upload_Initiate()
{
    KS_Init &init = *Utiles::Init;
    m_announcedFile.clear();
    if (!init.PrintBinary || !init.PrintBinary->isOpen())
        return Failed(QStringLiteral("no job file open"));
    const qint64 size = init.PrintBinary->size();
    const QByteArray sizeText = QByteArray::number(static_cast<quint64>(size));
    const FormFields fields{
        {"file_to_print", init.PrintFile.toUtf8()},
        {"file_size", sizeText},
        {"file_to_secure",
         Utiles::Common->EncriptaServerMD5(QString::fromLatin1(sizeText)).toUtf8()},
    };
    url = QStringLiteral("ferulo/index/UploadInitiate");
    const Exchanged exchanged = Exchange(fields, StepTimeout);
    if (StepResult judged = Judged(exchanged); !judged)
        return judged;
    const std::optional<JobIdentity> identity = JobIdentityFromReply(*exchanged.parsed);
    if (!identity)
        return Failed(QStringLiteral("unusable reply"));
    // Both or neither: a reply missing either member stored nothing above.
    init.PrintID = identity->id;
    init.PrintSecure = identity->secure;
    init.PrintAnnounced = true;
    // The server now expects exactly this many bytes.
    m_announcedFile = init.PrintBinary.get();
    m_announcedSize = size;
    return StepResult::Ok();
}

std::optional<PartRead> KS_Upload::WaitForPart(quint64 ticket)
{
    if (std::optional<PartRead> read = m_reader->Take(ticket))
        return read;
    QEventLoop loop;
    QObject::connect(m_reader.get(), &PartReader::Finished, &loop, [&loop, ticket](quint64 done) {
        if (done == ticket)
            loop.quit();
    });
    QObject::connect(this, &KS_Upload::AbortRequested, &loop, &QEventLoop::quit);
    loop.exec();
    // Ended by AbortAll() or by the application quitting when there is nothing to take.
    std::optional<PartRead> read = m_reader->Take(ticket);
    if (!read)
        m_reader->Forget(ticket);
    return read;
}

StepResult KS_Upload::Upload_File()
{
    const KS_Init &init = *Utiles::Init;
    QFile *file = init.PrintBinary.get();
    if (!file || !file->isOpen())
        return Failed(QStringLiteral("no job file open"));
    const quint64 aborts = m_aborts;
    // Never more than the server was told; without an announcement, the size now.
    const qint64 length = m_announcedFile == file ? m_announcedSize : file->size();
    qint64 offset = file->pos();
    // The parts are read on the reader's thread through a descriptor of their own; the
    // stream's position follows the parts handed to the server.
    const std::shared_ptr<const FileDescriptor> descriptor =
        FileDescriptor::Duplicate(file->handle());
    if (!descriptor->valid())
        return Failed(QStringLiteral("job file read error"));
    if (!m_reader)
        m_reader = std::make_unique<PartReader>();

    const QByteArray id = QByteArray::number(init.PrintID);
    const QByteArray secure = init.PrintSecure.toUtf8();
    qint64 part = 1;
    const auto startRead = [&](qint64 at) -> std::optional<quint64> {
        if (at >= length)
            return std::nullopt;
        return m_reader->Start(
            PartJob{descriptor, at, qMin(PartSize, length - at), id, secure, part});
    };
    std::optional<quint64> pending = startRead(offset);
    // An empty reason: the exchange has named the failure already.
    const auto fail = [&](const QString &reason) {
        if (pending)
            m_reader->Forget(*pending);
        file->seek(offset);
        return reason.isEmpty() ? StepResult::Failed(m_lastFailure) : Failed(reason);
    };

    while (pending) {
        std::optional<PartRead> read = WaitForPart(*pending);
        pending.reset();
        if (!read || m_aborts != aborts)
            return fail(QStringLiteral("aborted"));
        if (read->outcome == PartRead::Shrank)
            return fail(QStringLiteral("job file shrank"));
        if (read->outcome != PartRead::Complete)
            return fail(QStringLiteral("job file read error"));
        const qint64 next = offset + qMin(PartSize, length - offset);
        ++part;
        pending = startRead(next); // read while this part is on the wire
        offset = next;

        url = QStringLiteral("ferulo/index/UploadPartial");
        const Exchanged exchanged = Exchange(read->boundary, read->body, StepTimeout);
        read.reset(); // at most this part's body and the next one in memory
        if (!StepSucceeded(exchanged))
            return fail({});
        if (m_aborts != aborts)
            return fail(QStringLiteral("aborted"));
        emit Progress(ProgressAfterPart(part - 1, length));
    }
    file->seek(offset);
    m_lastFailure.clear();
    emit Progress(100.0);
    return StepResult::Ok();
}

// Servers were never asked to answer these two steps with anything in particular: a whole
// 2xx reply counts unless it plainly refuses the step.
StepResult KS_Upload::Upload_Finish()
{
    url = QStringLiteral("ferulo/index/UploadFinish");
    return UnlessRefused(Exchange(JobFields(), StepTimeout));
}

StepResult KS_Upload::Upload_Fails()
{
    url = QStringLiteral("ferulo/index/UploadFails");
    return UnlessRefused(Exchange(JobFields(), StepTimeout));
}

// The job is gone from the server only when the server says so.
StepResult KS_Upload::Upload_Delete()
{
    url = QStringLiteral("ferulo/index/UploadDelete");
    return Judged(Exchange(JobFields(), StepTimeout));
}

StepResult KS_Upload::Upload_Print()
{
    url = QStringLiteral("ferulo/index/UploadPrint");
    return Judged(Exchange(JobFields(), PrintTimeout));
}
