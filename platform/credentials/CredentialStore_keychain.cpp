#include "CredentialStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <qt6keychain/keychain.h>

namespace CredentialStore {

namespace {

const QString kService = QStringLiteral("Kestrova");
constexpr int kAnswerMilliseconds = 10000;

// One entry per server and user: the account is "user@server".
QString Key(const QString &server, const QString &user)
{
    return user + QLatin1Char('@') + server;
}

struct Outcome
{
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// Runs the job and waits for it. A job that does not answer in time is left to finish (and
// delete itself) on its own; its answer is then ignored.
template <typename JobType, typename Prepare> Outcome Run(Prepare prepare)
{
    auto outcome = std::make_shared<Outcome>();
    if (!QCoreApplication::instance()) {
        outcome->errorString = QStringLiteral("no application object");
        return *outcome;
    }
    auto *job = new JobType(kService);
    job->setAutoDelete(true);
    // Never the plain-text settings file QtKeychain could fall back to.
    job->setInsecureFallback(false);
    prepare(*job);

    QEventLoop loop;
    QPointer<QEventLoop> waiting(&loop);
    QObject::connect(job, &QKeychain::Job::finished, job, [outcome, waiting](QKeychain::Job *done) {
        outcome->answered = true;
        outcome->error = done->error();
        outcome->errorString = done->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
            outcome->text = read->textData();
        if (waiting)
            waiting->quit();
    });
    QTimer::singleShot(kAnswerMilliseconds, &loop, &QEventLoop::quit);
    job->start();
    if (!outcome->answered)
        loop.exec();
    Outcome result = *outcome;
    if (!result.answered)
        result.errorString =
            QStringLiteral("no answer within %1 s").arg(kAnswerMilliseconds / 1000);
    return result;
}

QString Reason(const Outcome &outcome)
{
    return outcome.errorString.isEmpty() ? QStringLiteral("error %1").arg(outcome.error)
                                         : outcome.errorString;
}

} // namespace

ReadResult Read(const QString &server, const QString &user)
{
    const Outcome outcome = Run<QKeychain::ReadPasswordJob>(
        [&](QKeychain::ReadPasswordJob &job) { job.setKey(Key(server, user)); });
    if (outcome.answered && outcome.error == QKeychain::NoError)
        return {Status::Ok, outcome.text, {}};
    if (outcome.answered && outcome.error == QKeychain::EntryNotFound)
        return {Status::NotFound, {}, {}};
    return {Status::Unavailable, {}, Reason(outcome)};
}

Status Write(const QString &server, const QString &user, const QString &password, QString *error)
{
    const Outcome outcome = Run<QKeychain::WritePasswordJob>([&](QKeychain::WritePasswordJob &job) {
        job.setKey(Key(server, user));
        job.setTextData(password);
    });
    if (outcome.answered && outcome.error == QKeychain::NoError)
        return Status::Ok;
    if (error)
        *error = Reason(outcome);
    return Status::Unavailable;
}

Status Remove(const QString &server, const QString &user, QString *error)
{
    const Outcome outcome = Run<QKeychain::DeletePasswordJob>(
        [&](QKeychain::DeletePasswordJob &job) { job.setKey(Key(server, user)); });
    if (outcome.answered &&
        (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        return Status::Ok;
    if (error)
        *error = Reason(outcome);
    return Status::Unavailable;
}

} // namespace CredentialStore
