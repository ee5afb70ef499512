#include "KS_Upload.h"

#include "FormBody.h"
#include "KS_Common.h"
#include "KS_Init.h"
#include "PartPlan.h"
#include "ReplyJudge.h"
#include "Utiles.h"

#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QTimer>
#include <QUrl>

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

} // namespace

KS_Upload::KS_Upload(QObject *parent) : QObject(parent) {}

KS_Upload::~KS_Upload() = default;

ConfigValue KS_Upload::Request(const FormFields &fields, qint16 timeoutSeconds)
{
    const QByteArray boundary = NewBoundary();
    return Exchange(boundary, MultipartBody(fields, boundary), timeoutSeconds);
}

ConfigValue KS_Upload::Exchange(const QByteArray &boundary, const QByteArray &body,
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

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool timedOut = false;
    // The limit is on waiting without progress: it starts again when the connection is made
    // and whenever reply bytes arrive. Sending the body does not restart it.
    const auto progress = [&] {
        if (limit.isActive())
            limit.start();
    };
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        client->Abort();
    });
    QObject::connect(client, &HttpClient::Connected, &loop, progress);
    QObject::connect(client, &HttpClient::ReplyProgress, &loop, progress);
    QObject::connect(client, &HttpClient::Finished, &loop, &QEventLoop::quit);
    if (timeoutSeconds > 0)
        limit.start(timeoutSeconds * 1000);

    // The previous client, when it is done, may hand on its open connection to the server.
    client->Post(QUrl(Utiles::Common->GetUrl() + url), MultipartContentType(boundary), body,
                 previousIdle.get());
    previousIdle.reset();
    if (!client->IsFinished())
        loop.exec();
    if (!client->IsFinished()) {
        // The application is quitting and ended every event loop: the request is cut short.
        timedOut = true;
        client->Abort();
    }
    limit.stop();

    m_lastError = timedOut ? -1 : static_cast<int>(client->error());
    // An exchange cut off before its reply was complete has no reply to judge.
    const ConfigValue result = JudgeReply(timedOut, timedOut ? QByteArray() : client->ReplyBody());
    qCDebug(lcUpload) << "POST" << url << "status" << client->status() << "error code"
                      << m_lastError;

    if (--m_activeRequests == 0)
        m_retired.clear();
    return result;
}

bool KS_Upload::Upload_Initiate()
{
    KS_Init &init = *Utiles::Init;
    if (!init.PrintBinary || !init.PrintBinary->isOpen())
        return false;
    const QByteArray sizeText = QByteArray::number(static_cast<quint64>(init.PrintBinary->size()));
    const FormFields fields{
        {"file_to_print", init.PrintFile.toUtf8()},
        {"file_size", sizeText},
        {"file_to_secure",
         Utiles::Common->EncriptaServerMD5(QString::fromLatin1(sizeText)).toUtf8()},
    };
    url = QStringLiteral("ferulo/index/UploadInitiate");
    const std::optional<JobIdentity> identity = JobIdentityFromReply(Request(fields, StepTimeout));
    if (!identity)
        return false;
    // Both or neither: a reply missing either member stored nothing above.
    init.PrintID = identity->id;
    init.PrintSecure = identity->secure;
    return true;
}

bool KS_Upload::Upload_File()
{
    const KS_Init &init = *Utiles::Init;
    QFile *file = init.PrintBinary.get();
    if (!file || !file->isOpen())
        return false;
    const qint64 length = file->size();
    const QByteArray id = QByteArray::number(init.PrintID);
    const QByteArray secure = init.PrintSecure.toUtf8();
    const auto done = [this](bool sent) {
        m_body = QByteArray(); // the buffer is only needed while a file is being sent
        if (sent)
            emit Progress(100.0);
        return sent;
    };

    for (qint64 part = 1;; ++part) {
        if (file->atEnd())
            return done(true);
        const QByteArray boundary = NewBoundary();
        FormBodyWriter writer(m_body, boundary);
        writer.AddField("file_id", id);
        writer.AddField("file_secure", secure);
        writer.AddField("file_part", QByteArray::number(part));
        const qint64 read = file->read(writer.BeginRawField("file_content", PartSize), PartSize);
        if (read < 0)
            return done(false); // a part that cannot be read is not a sent file
        if (read == 0)
            return done(true); // the file was cut short while it was being sent
        writer.EndRawField(read);
        writer.Finish();

        url = QStringLiteral("ferulo/index/UploadPartial");
        if (!ReplySucceeded(Exchange(boundary, m_body, StepTimeout)))
            return done(false);
        emit Progress(ProgressAfterPart(part, length));
    }
}

bool KS_Upload::Upload_Finish()
{
    url = QStringLiteral("ferulo/index/UploadFinish");
    const ConfigValue reply = Request(JobFields(), StepTimeout);
    const auto error = reply.is_object() ? reply.find("error") : reply.end();
    return !(reply.is_object() && error != reply.end() && error->is_boolean() &&
             error->get<bool>());
}

void KS_Upload::AbortAll()
{
    for (const auto &client : m_retired)
        if (!client->IsFinished())
            client->Abort();
    if (socket && !socket->IsFinished())
        socket->Abort();
}

void KS_Upload::Upload_Fails()
{
    url = QStringLiteral("ferulo/index/UploadFails");
    Request(JobFields(), StepTimeout);
}

void KS_Upload::Upload_Delete()
{
    url = QStringLiteral("ferulo/index/UploadDelete");
    Request(JobFields(), StepTimeout);
}

bool KS_Upload::Upload_Print()
{
    url = QStringLiteral("ferulo/index/UploadPrint");
    return ReplySucceeded(Request(JobFields(), PrintTimeout));
}
