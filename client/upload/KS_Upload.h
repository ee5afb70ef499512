#pragma once

#include "HttpClient.h"
#include "KS_Config.h"
#include "PartReader.h"
#include "RequestLimits.h"
#include "Result.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

class KS_Common;
class KS_Init;

// Form fields in the order they go into the body: name, raw value bytes.
using FormFields = std::vector<std::pair<QByteArray, QByteArray>>;

// The print server protocol of one job: a form request and the six job operations. Every
// operation starts its request(s) and returns at once; its completion comes later, from the
// event loop, exactly once, through the callback it was given (never before it returned).
class KS_Upload : public QObject
{
    Q_OBJECT

public:
    // How a step ends: done, or the reason it failed ("no progress for 5 s", "HTTP 500", "job
    // file shrank", "certificate error: <Qt's reason>", "TLS handshake failed: ..."), never
    // with the token or file content in it. The reason's code is the HTTP client's error
    // (HttpClient::Error), -1 when the wait timed out, passed its deadline or was aborted, 0
    // for a refusal or an unusable reply.
    using StepDone = std::function<void(Done)>;
    using ReplyDone = std::function<void(Result<ConfigValue>)>;

    // The job's state (read, and written by Upload_Initiate), its settings (the CA file) and
    // the helpers that give the server's address and digest.
    KS_Upload(KS_Init &job, const KS_Config &config, const KS_Common &common,
              QObject *parent = nullptr);
    ~KS_Upload() override;

    // Posts the fields to GetUrl() + url. The reply is the parsed JSON object or array of a
    // whole 2xx reply; anything else fails: a time-out, a failed connection, an empty or
    // unusable reply, a reply too large, a status other than 2xx, a certificate that does not
    // verify (system store plus the site's "ca_file", host name checked), or AbortAll().
    // timeoutSeconds limits waiting without progress; the overall deadline is
    // RequestDeadlineMs(). Only a part ("UploadPartial") is sent again on a new connection
    // when a kept one closes before the reply; any other request is sent once.
    void Request(const FormFields &fields, qint16 timeoutSeconds, ReplyDone done);

    // The six job operations.
    //
    // Asks the server to discard the job: done only for a reply whose "error" is false.
    void Upload_Delete(StepDone done);
    // Tells the server the upload failed: done for a whole 2xx reply that does not say
    // "error": true.
    void Upload_Fails(StepDone done);
    // Sends the job file from its current position up to the size Upload_Initiate announced
    // (or, without an announcement, its size now). Done only when every byte was sent and
    // accepted; a file that ends early or cannot be read is a failed upload.
    void Upload_File(StepDone done);
    // Done when the server holds the job: a 2xx reply that does not say "error": true.
    void Upload_Finish(StepDone done);
    // Announces the job; done once PrintID and PrintSecure are stored (and PrintAnnounced set).
    void Upload_Initiate(StepDone done);
    // Asks the server to print the job: done for a reply whose "error" is false.
    void Upload_Print(StepDone done);

    // Ends every request under way now as failed ("aborted", code -1); an Upload_File under
    // way stops sending. Later requests run as usual.
    void AbortAll();
    // Whether a request or an upload is under way.
    bool Busy() const { return !m_exchanges.empty() || m_file != nullptr; }

    // The floor of every request's overall deadline (60 s).
    void SetDeadlineFloorMs(qint64 floorMs) { m_deadlineFloorMs = floorMs; }

    // Endpoint path of the latest request, relative to GetUrl().
    QString url;
    // The HTTP client of the latest request that ended; the next request may carry on its
    // connection.
    std::unique_ptr<HttpClient> socket;

signals:
    // Upload_File's progress, 0 to 100: k x S after part k, and 100 when the file is done.
    void Progress(double percent);

private:
    struct Exchange;
    struct FileUpload;

    // Posts a finished form body to GetUrl() + url; `delivered` follows with the whole 2xx
    // reply's body, or the reason there is none.
    void Post(const QByteArray &boundary, const QByteArray &body, qint16 timeoutSeconds,
              std::function<void(Result<QByteArray>)> delivered);
    void Post(const FormFields &fields, qint16 timeoutSeconds,
              std::function<void(Result<QByteArray>)> delivered);
    void End(Exchange *exchange);
    // The fields that name the job on the server (file_id, file_secure).
    FormFields IdentityFields() const;
    // The operations on the job's identity that judge the reply by "error": false.
    void JudgedStep(const QString &endpoint, qint16 timeoutSeconds, StepDone done);
    // The steps servers were never asked to answer with anything in particular: a whole 2xx
    // reply counts unless it plainly refuses the step.
    void UnlessRefusedStep(const QString &endpoint, StepDone done);
    void SendNextPart();
    void OnPartRead(quint64 ticket);
    void EndFile(Done result);
    // The step ends from the event loop, never inside the call that started it.
    void Later(StepDone done, Done result);

    KS_Init &m_job;
    const KS_Config &m_config;
    const KS_Common &m_common;
    std::list<std::unique_ptr<Exchange>> m_exchanges;
    std::unique_ptr<FileUpload> m_file;
    qint64 m_deadlineFloorMs = DefaultDeadlineFloorMs;
    // The size Upload_Initiate announced, for that very file.
    QPointer<QFile> m_announcedFile;
    qint64 m_announcedSize = 0;
    std::unique_ptr<PartReader> m_reader;
};
