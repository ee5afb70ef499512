#pragma once

#include "HttpClient.h"
#include "KS_Config.h"
#include "PartReader.h"
#include "RequestLimits.h"
#include "StepResult.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// Form fields in the order they go into the body: name, raw value bytes.
using FormFields = std::vector<std::pair<QByteArray, QByteArray>>;

// The print server protocol of one job: a form request and the six job operations.
class KS_Upload : public QObject
{
    Q_OBJECT

public:
    explicit KS_Upload(QObject *parent = nullptr);
    ~KS_Upload() override;

    // Posts the fields to GetUrl() + url and returns the parsed JSON reply, or the error
    // object {"error": true} for a failed step: a time-out, a failed connection, an empty or
    // unusable reply, a reply too large, a status other than 2xx, a certificate that does not
    // verify (system store plus the site's "ca_file", host name checked), or AbortAll().
    // timeoutSeconds limits waiting without progress; the overall deadline is
    // RequestDeadlineMs(). Keeps the event loop running. Only a part ("UploadPartial") is sent
    // again on a new connection when a kept one closes before the reply; any other request
    // is sent once.
    ConfigValue Request(const FormFields &fields, qint16 timeoutSeconds);

    // The six job operations. Each returns ok or the reason it failed; LastFailure() holds
    // the same reason afterwards.
    //
    // Asks the server to discard the job: ok only for a reply whose "error" is false.
    StepResult Upload_Delete();
    // Tells the server the upload failed: ok for a whole 2xx reply that does not say
    // "error": true.
    StepResult Upload_Fails();
    // Sends the job file from its current position up to the size Upload_Initiate announced
    // (or, without an announcement, its size now). Ok only when every byte was sent and
    // accepted; a file that ends early or cannot be read is a failed upload.
    StepResult Upload_File();
    // Ok when the server holds the job: a 2xx reply that does not say "error": true.
    StepResult Upload_Finish();
    // Announces the job; ok once PrintID and PrintSecure are stored (and PrintAnnounced set).
    StepResult Upload_Initiate();
    // Asks the server to print the job: ok for a reply whose "error" is false.
    StepResult Upload_Print();

    // Ends every request waiting now (an outer one and any started during its wait) as a
    // failed step with LastErrorCode() -1; Upload_File stops sending. Later requests run as
    // usual.
    void AbortAll();

    // A short English reason for the latest failed step ("no progress for 5 s", "HTTP 500",
    // "job file shrank", "certificate error: <Qt's reason>", "TLS handshake failed: ...");
    // empty after a step that succeeded. Never holds the token or
    // file content.
    QString LastFailure() const { return m_lastFailure; }

    // The floor of every request's overall deadline (60 s).
    void SetDeadlineFloorMs(qint64 floorMs) { m_deadlineFloorMs = floorMs; }

    // HTTP client of the latest request; the next request replaces it.
    std::unique_ptr<HttpClient> socket;
    // Endpoint path of the latest exchange, relative to GetUrl().
    QString url;

    // The HTTP client's error code of the latest request: 0 for none, -1 when the wait timed
    // out, passed its deadline or was aborted (or cut short by the application quitting),
    // else an HttpClient::Error.
    int LastErrorCode() const { return m_lastError; }

signals:
    // Upload_File's progress, 0 to 100: k x S after part k, and 100 when the file is done.
    void Progress(double percent);
    // AbortAll() was called: every wait ends.
    void AbortRequested(QPrivateSignal);

private:
    // One request's outcome.
    struct Exchanged
    {
        bool delivered = false;            // a whole 2xx reply arrived
        std::optional<ConfigValue> parsed; // its JSON object or array, when it is one
        // What Request returns: the parsed reply, else the error object.
        ConfigValue Reply() const;
    };

    // Posts a finished form body to GetUrl() + url and reads the reply.
    Exchanged Exchange(const QByteArray &boundary, const QByteArray &body, qint16 timeoutSeconds);
    Exchanged Exchange(const FormFields &fields, qint16 timeoutSeconds);
    // Whether the exchange is a step that succeeded: "error" is false. Names the failure.
    bool StepSucceeded(const Exchanged &exchanged);
    // The step's result from the exchange: ok, or failed with the reason named.
    StepResult Judged(const Exchanged &exchanged);
    // Ok unless the reply is a plain refusal ("error": true): for the steps servers were
    // never asked to answer with anything in particular.
    StepResult UnlessRefused(const Exchanged &exchanged);
    // Upload_File's wait for a part read on the reader's thread; none when aborted.
    std::optional<PartRead> WaitForPart(quint64 ticket);
    bool FailStep(const QString &reason);
    StepResult Failed(const QString &reason);

    // Clients replaced by a request that started while an earlier one was still waiting
    // (from an event handler run during the wait): kept until the outermost request ends.
    std::vector<std::unique_ptr<HttpClient>> m_retired;
    int m_activeRequests = 0;
    int m_lastError = 0;
    QString m_lastFailure;
    qint64 m_deadlineFloorMs = DefaultDeadlineFloorMs;
    // Counts AbortAll() calls, so that an upload between two requests sees one too.
    quint64 m_aborts = 0;
    // The size Upload_Initiate announced, for that very file.
    QPointer<QFile> m_announcedFile;
    qint64 m_announcedSize = 0;
    std::unique_ptr<PartReader> m_reader;
};
