#pragma once

// What every upload test needs: the shared client objects with a real KS_Upload, a clean job
// state per case, and job files of arbitrary bytes.
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "Utiles.h"

#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

namespace UploadTestJob {

// Settings go to a private home, never the user's; the shared objects are created once.
inline KS_Upload *InitializeClient(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", home.toUtf8());
    Utiles::Initialize(
        [] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
    return Utiles::Upload;
}

inline void ResetJobState()
{
    KS_Init &init = *Utiles::Init;
    init.PrintBinary.reset();
    init.PrintJob.reset();
    init.PrintAnnounced = false;
    init.PrintFile.clear();
    init.PrintID = 0;
    init.PrintSecure.clear();
}

inline void PointAt(const QString &host, quint16 port)
{
    (*Utiles::Config)["ip"] = host.toStdString();
    (*Utiles::Config)["puerto"] = QString::number(port).toStdString();
}

// Writes a job file of pseudo-random bytes (NUL, CR, LF and bytes above 127 included) and
// opens it for reading in PrintBinary. Returns its content, or nothing when it cannot.
inline QByteArray Open(const QString &path, qint64 size, quint32 seed)
{
    QByteArray content(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : content)
        c = static_cast<char>(random.bounded(256));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != size)
        return {};
    file.close();
    KS_Init &init = *Utiles::Init;
    init.PrintFile = path;
    init.PrintBinary = std::make_unique<QFile>(path);
    if (!init.PrintBinary->open(QIODevice::ReadOnly))
        return {};
    return content;
}

// How long a test waits for one completion: far beyond any limit of the client, so it only
// catches a completion that never comes.
constexpr int CompletionBoundMs = 150'000;
// The code of the failure the wait gives when no completion came.
constexpr int NoCompletion = -1000;

// Starts an operation through `start(callback)` and runs an event loop of the test's own until
// its completion arrives; the operation itself never waits.
template <typename T, typename Start> Result<T> Await(Start start)
{
    const auto outcome = std::make_shared<std::optional<Result<T>>>();
    QEventLoop loop;
    const QPointer<QEventLoop> waiting(&loop);
    start([outcome, waiting](Result<T> result) {
        if (!*outcome)
            outcome->emplace(std::move(result));
        if (waiting)
            waiting->quit();
    });
    if (!*outcome) {
        QTimer::singleShot(CompletionBoundMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!*outcome)
        return Fail(
            Reason(QStringLiteral("no completion within %1 s").arg(CompletionBoundMs / 1000),
                   NoCompletion));
    return std::move(**outcome);
}

// One of the six job operations, to its end.
inline Done RunStep(KS_Upload &upload, void (KS_Upload::*step)(KS_Upload::StepDone))
{
    return Await<void>([&](KS_Upload::StepDone done) { (upload.*step)(std::move(done)); });
}

// A form request to upload.url, to its end.
inline Result<ConfigValue> RunRequest(KS_Upload &upload, const FormFields &fields,
                                      qint16 timeoutSeconds)
{
    return Await<ConfigValue>([&](KS_Upload::ReplyDone done) {
        upload.Request(fields, timeoutSeconds, std::move(done));
    });
}

// The reason of a failure, empty for a success.
template <typename T> QString FailureOf(const Result<T> &result)
{
    return result ? QString() : result.error().text;
}

// The code of a failure, 0 for a success.
template <typename T> int CodeOf(const Result<T> &result)
{
    return result ? 0 : result.error().code;
}

// The reply's JSON text, or "failed: <reason>", so a comparison shows why it failed.
inline QByteArray ReplyText(const Result<ConfigValue> &reply)
{
    return reply ? QByteArray::fromStdString(reply->dump())
                 : "failed: " + reply.error().text.toUtf8();
}

} // namespace UploadTestJob
