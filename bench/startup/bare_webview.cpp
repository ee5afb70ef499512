// bare_webview: the yardstick for the client's start-up. A plain web view that does the same
// page steps as KestrovaPrint for one job (announce it, show its release page, log in by script,
// send the parts, wait for the release, ask for the print) with nothing else: no settings, no
// job log, no windows of its own, no job-file checks. See run-startup-bench.sh.
//
//   bare_webview BASE_URL JOB_FILE USER PASSWORD
#include "FormBody.h"
#include "HttpClient.h"
#include "KS_Upload.h"
#include "LoginScript.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <cstdio>

namespace {

// Size of each uploaded part: a 2 500 000-byte job goes as parts 1, 2 and 3 of 1 000 000, 1 000
// 000 and 500 000 bytes.
constexpr qint64 PartBytes = 1'000'000;

// One POST, waited for with the event loop running; the reply body, empty when it failed.
QByteArray Post(const QUrl &url, const FormFields &fields)
{
    // A new multipart boundary for each request, used both in the content type and in the body.
    const QByteArray boundary = NewBoundary();
    HttpClient client;
    QEventLoop loop;
    QObject::connect(&client, &HttpClient::Finished, &loop, &QEventLoop::quit);
    client.Post(url, MultipartContentType(boundary), MultipartBody(fields, boundary));
    // The nested loop runs only if the client has not already finished, so a reply that completed
    // inside Post cannot leave exec() waiting forever. While it runs, the view keeps loading and
    // running scripts.
    if (!client.IsFinished())
        loop.exec();
    // Any error gives an empty body. The callers parse it as an empty object whose "error" read
    // defaults to true, so it counts as a failure.
    return client.error() == HttpClient::NoError ? client.ReplyBody() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    // Qt WebEngine needs this attribute set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: bare_webview BASE_URL JOB_FILE USER PASSWORD\n");
        return 2;
    }
    const QUrl base(QString::fromLocal8Bit(argv[1]));
    QFile job(QString::fromLocal8Bit(argv[2]));
    const QString user = QString::fromLocal8Bit(argv[3]);
    const QString password = QString::fromLocal8Bit(argv[4]);
    if (!job.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open the job file\n");
        return 2;
    }

    QWebEngineView view;
    // A profile built without a storage name is off-the-record, so no cookies or cache carry over
    // between runs.
    auto *profile = new QWebEngineProfile(&view);
    view.setPage(new QWebEnginePage(profile, &view));
    view.resize(336, 400);
    view.show();

    bool loggedIn = false;
    bool released = false;
    bool uploaded = false;
    QEventLoop done;
    // Only the first finished load runs the login script. The loads that follow the submitted form
    // are ignored through loggedIn.
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&](bool) {
        if (loggedIn)
            return;
        loggedIn = true;
        // ApplicationWorld keeps the injected script apart from the page's own scripts.
        view.page()->runJavaScript(LoginScript::FillUser(user) +
                                       LoginScript::FillPassword(password) + LoginScript::Submit(),
                                   QWebEngineScript::ApplicationWorld);
    });
    // The release can arrive before or after the upload ends. It quits the wait only when uploaded
    // is already set; otherwise the check before done.exec() sees released and skips the wait.
    QObject::connect(&view, &QWebEngineView::titleChanged, &view, [&](const QString &title) {
        if (title.compare(QLatin1String("cerrar_ferulo"), Qt::CaseInsensitive) != 0)
            return;
        released = true;
        if (uploaded)
            done.quit();
    });

    const QByteArray size = QByteArray::number(job.size());
    // The size goes as decimal text, and the check value is the Base64 MD5 of that same text. For
    // a 2 500 000-byte job it is the hash of the seven bytes "2500000".
    const QByteArray initiated = Post(
        base.resolved(QUrl(QStringLiteral("ferulo/index/UploadInitiate"))),
        {{"file_to_print", job.fileName().toUtf8()},
         {"file_size", size},
         {"file_to_secure", QCryptographicHash::hash(size, QCryptographicHash::Md5).toBase64()}});
    const QJsonObject reply = QJsonDocument::fromJson(initiated).object();
    // An unparsable reply or a missing "error" field counts as failure, because of the default of
    // true.
    if (reply.value(QLatin1String("error")).toBool(true)) {
        std::fprintf(stderr, "UploadInitiate failed\n");
        return 1;
    }
    const QByteArray id = QByteArray::number(reply.value(QLatin1String("id")).toInteger());
    const QByteArray secure = reply.value(QLatin1String("secure")).toString().toUtf8();
    // The release page is loaded before the parts are sent, so its login runs during the nested
    // loops of the part uploads.
    view.load(base.resolved(QUrl(QStringLiteral("ferulo/index/index/") + QString::fromLatin1(id))));

    // Parts are numbered from 1. An empty file sends no UploadPartial at all.
    for (qint64 part = 1; !job.atEnd(); ++part) {
        const QByteArray content = job.read(PartBytes);
        const QByteArray answer =
            Post(base.resolved(QUrl(QStringLiteral("ferulo/index/UploadPartial"))),
                 {{"file_id", id},
                  {"file_secure", secure},
                  {"file_part", QByteArray::number(part)},
                  {"file_content", content}});
        if (QJsonDocument::fromJson(answer).object().value(QLatin1String("error")).toBool(true)) {
            std::fprintf(stderr, "UploadPartial %lld failed\n", part);
            return 1;
        }
    }
    // The reply to UploadFinish is not looked at.
    Post(base.resolved(QUrl(QStringLiteral("ferulo/index/UploadFinish"))),
         {{"file_id", id}, {"file_secure", secure}});
    uploaded = true;
    // There is no timeout: without the release title this waits forever.
    if (!released)
        done.exec();
    const QByteArray printed = Post(base.resolved(QUrl(QStringLiteral("ferulo/index/UploadPrint"))),
                                    {{"file_id", id}, {"file_secure", secure}});
    // The exit code is 0 only when the print reply says "error" is false.
    return QJsonDocument::fromJson(printed).object().value(QLatin1String("error")).toBool(true) ? 1
                                                                                                : 0;
}
