/*
 * Implements the credential store on QtKeychain, with one entry per server and user under a single
 * service name. Each call builds a prepare function (ReadOf, WriteOf, RemoveOf) that fills in a
 * job, and hands it to Start. Start races the job's finished signal against a ten-second timer:
 * whichever comes first gives the answer, and the other is ignored. Run waits for that answer in a
 * private event loop for the blocking calls, and Later passes it to a callback for the
 * asynchronous ones. The ...Of converters turn the raw Outcome into a Result.
 */
#include "CredentialStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <qt6keychain/keychain.h>
#include <utility>

namespace CredentialStore {

namespace {

const QString kService = QStringLiteral("Kestrova");
// Ten seconds; the timeout message divides this by 1000, so it reads "no answer within 10 s".
constexpr int kAnswerMilliseconds = 10000;
const QString kNoApplication = QStringLiteral("no application object");

// One entry per server and user: the account is "user@server".
QString Key(const QString &server, const QString &user)
{
    // For example, user "ann" and server "srv" give the account "ann@srv".
    return user + QLatin1Char('@') + server;
}

// Keeps answered false when the timer fires first or no application exists, so every converter
// turns it into a failure with its errorString.
struct Outcome
{
    bool answered = false;
    QKeychain::Error error = QKeychain::OtherError;
    QString errorString;
    QString text;
};

// Starts the job; answer gets its outcome exactly once, from the event loop, and never once
// receiver is gone. A job that does not answer in time is left to finish (and delete itself)
// on its own; its answer is then ignored.
template <typename JobType, typename Prepare>
void Start(QObject *receiver, Prepare prepare, std::function<void(const Outcome &)> answer)
{
    auto *job = new JobType(kService);
    job->setAutoDelete(true);
    // Never the plain-text settings file QtKeychain could fall back to.
    job->setInsecureFallback(false);
    prepare(*job);

    // Shared by both lambdas, which outlive this call: the first one to run flips it with
    // exchange, so the answer is given exactly once.
    auto answered = std::make_shared<bool>(false);
    // With receiver as the context object, neither this slot nor the timer below runs once
    // receiver is destroyed.
    QObject::connect(job, &QKeychain::Job::finished, receiver,
                     [answered, answer](QKeychain::Job *done) {
                         if (std::exchange(*answered, true))
                             return;
                         Outcome outcome;
                         outcome.answered = true;
                         outcome.error = done->error();
                         outcome.errorString = done->errorString();
                         // Only a read job carries text; write and delete outcomes leave it empty.
                         if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
                             outcome.text = read->textData();
                         answer(outcome);
                     });
    QTimer::singleShot(kAnswerMilliseconds, receiver, [answered, answer] {
        if (std::exchange(*answered, true))
            return;
        Outcome outcome;
        outcome.errorString =
            QStringLiteral("no answer within %1 s").arg(kAnswerMilliseconds / 1000);
        answer(outcome);
    });
    // QtKeychain runs the job from the event loop: finished never comes inside start().
    job->start();
}

// Start, waiting for the answer in a loop of its own.
template <typename JobType, typename Prepare> Outcome Run(Prepare prepare)
{
    Outcome outcome;
    if (!QCoreApplication::instance()) {
        outcome.errorString = kNoApplication;
        return outcome;
    }
    QEventLoop loop;
    bool answered = false;
    Start<JobType>(&loop, prepare, [&](const Outcome &result) {
        outcome = result;
        answered = true;
        loop.quit();
    });
    // If the answer had already come, quit() would have run before exec and been lost, leaving
    // exec waiting forever; the flag skips it.
    if (!answered)
        loop.exec();
    return outcome;
}

QString Why(const Outcome &outcome)
{
    // Uses the numeric error code only when the outcome came with no text.
    return outcome.errorString.isEmpty() ? QStringLiteral("error %1").arg(outcome.error)
                                         : outcome.errorString;
}

// Start, answering done with the outcome as convert puts it; at once without an application.
template <typename JobType, typename Answer, typename Prepare, typename Convert>
void Later(QObject *receiver, Prepare prepare, Convert convert, std::function<void(Answer)> done)
{
    if (!QCoreApplication::instance()) {
        // With no application no event loop would run the job or the timer, so done is called
        // before returning.
        done(Fail(kNoApplication));
        return;
    }
    // The callback is copied into both of Start's handlers; convert maps the Outcome before done
    // sees it.
    Start<JobType>(receiver, prepare, [convert, done = std::move(done)](const Outcome &outcome) {
        done(convert(outcome));
    });
}

ReadAnswer ReadAnswerOf(const Outcome &outcome)
{
    if (outcome.answered && outcome.error == QKeychain::NoError)
        return std::optional<QString>(outcome.text);
    // A missing entry is not a failure here: it reads as an empty optional.
    if (outcome.answered && outcome.error == QKeychain::EntryNotFound)
        return std::optional<QString>();
    return Fail(Why(outcome));
}

Done WrittenOf(const Outcome &outcome)
{
    if (outcome.answered && outcome.error == QKeychain::NoError)
        return {};
    return Fail(Why(outcome));
}

Done RemovedOf(const Outcome &outcome)
{
    // EntryNotFound counts as success here, unlike in WrittenOf.
    if (outcome.answered &&
        (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound))
        return {};
    return Fail(Why(outcome));
}

// What each job is given.
auto ReadOf(const QString &server, const QString &user)
{
    // The key is built once and captured by value, so the lambda does not depend on server and
    // user living on.
    return [key = Key(server, user)](QKeychain::ReadPasswordJob &job) { job.setKey(key); };
}

auto WriteOf(const QString &server, const QString &user, const QString &password)
{
    return [key = Key(server, user), password](QKeychain::WritePasswordJob &job) {
        job.setKey(key);
        job.setTextData(password);
    };
}

auto RemoveOf(const QString &server, const QString &user)
{
    return [key = Key(server, user)](QKeychain::DeletePasswordJob &job) { job.setKey(key); };
}

} // namespace

ReadAnswer Read(const QString &server, const QString &user)
{
    // Run blocks until the job answers or the timer fires, and ReadAnswerOf then maps the outcome.
    return ReadAnswerOf(Run<QKeychain::ReadPasswordJob>(ReadOf(server, user)));
}

Done Write(const QString &server, const QString &user, const QString &password)
{
    return WrittenOf(Run<QKeychain::WritePasswordJob>(WriteOf(server, user, password)));
}

Done Remove(const QString &server, const QString &user)
{
    return RemovedOf(Run<QKeychain::DeletePasswordJob>(RemoveOf(server, user)));
}

void ReadLater(const QString &server, const QString &user, QObject *receiver,
               std::function<void(ReadAnswer)> done)
{
    Later<QKeychain::ReadPasswordJob>(receiver, ReadOf(server, user), ReadAnswerOf,
                                      std::move(done));
}

void WriteLater(const QString &server, const QString &user, const QString &password,
                QObject *receiver, std::function<void(Done)> done)
{
    Later<QKeychain::WritePasswordJob>(receiver, WriteOf(server, user, password), WrittenOf,
                                       std::move(done));
}

void RemoveLater(const QString &server, const QString &user, QObject *receiver,
                 std::function<void(Done)> done)
{
    Later<QKeychain::DeletePasswordJob>(receiver, RemoveOf(server, user), RemovedOf,
                                        std::move(done));
}

} // namespace CredentialStore
