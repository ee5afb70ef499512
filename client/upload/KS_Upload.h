#pragma once

#include "HttpClient.h"
#include "KS_Config.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>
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
    // object {"error": true} for a time-out, a failed connection or an empty reply.
    // timeoutSeconds limits waiting without progress. Keeps the event loop running.
    ConfigValue Request(const FormFields &fields, qint16 timeoutSeconds);

    void Upload_Delete();
    void Upload_Fails();
    bool Upload_File();
    // False when the server does not hold the whole job.
    bool Upload_Finish();
    bool Upload_Initiate();
    bool Upload_Print();

    // HTTP client of the latest request; the next request replaces it.
    std::unique_ptr<HttpClient> socket;
    // Endpoint path of the latest exchange, relative to GetUrl().
    QString url;

    // The HTTP client's error code of the latest request: 0 for none, -1 when the wait timed
    // out (or was cut short by the application quitting), else an HttpClient::Error.
    int LastErrorCode() const { return m_lastError; }

    // Ends every request that is waiting now; each returns as a failed step.
    void AbortAll();

signals:
    // Upload_File's progress, 0 to 100: k x S after part k, and 100 when the file is done.
    void Progress(double percent);

private:
    // Posts a finished form body to GetUrl() + url and judges the reply, as Request does.
    ConfigValue Exchange(const QByteArray &boundary, const QByteArray &body, qint16 timeoutSeconds);

    // Clients replaced by a request that started while an earlier one was still waiting
    // (from an event handler run during the wait): kept until the outermost request ends.
    std::vector<std::unique_ptr<HttpClient>> m_retired;
    int m_activeRequests = 0;
    int m_lastError = 0;
    // Upload_File's form body, reused from part to part: the file is read straight into it,
    // so one part is in memory once, and never the whole file.
    QByteArray m_body;
};
