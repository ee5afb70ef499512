#include "JobFlow.h"

#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "KestrovaWire.h"
#include "LoginScript.h"
#include "OpenedJob.h"
#include "PartPlan.h"
#include "SiteTrust.h"
#include "StoredPassword.h"

#include <QPointer>
#include <string_view>

namespace {

const char *const kNoFileSent =
    QT_TRANSLATE_NOOP("JobFlow", "No se ha enviado archivo para imprimir en Kestrova!");
const char *const kNoFile =
    QT_TRANSLATE_NOOP("JobFlow", "No existe archivo para imprimir en Kestrova!");
const char *const kNoConfiguration = QT_TRANSLATE_NOOP(
    "JobFlow", "No existe configuración de Servidor Kestrova! Haga click en Edit -> Options");
const char *const kCommunicationError =
    QT_TRANSLATE_NOOP("JobFlow", "Error de Comunicación con el servidor Kestrova");
const char *const kNoCommunication =
    QT_TRANSLATE_NOOP("JobFlow", "Sin comunicación con servidor Kestrova");
const char *const kRetryWaiting =
    QT_TRANSLATE_NOOP("JobFlow", "Se reintentará automáticamente cada %1 segundos");
const char *const kRetrying = QT_TRANSLATE_NOOP("JobFlow", "Reintentando...");
const char *const kUploadFailed = QT_TRANSLATE_NOOP(
    "JobFlow", "La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde");
const char *const kWaitingForFile =
    QT_TRANSLATE_NOOP("JobFlow", "Esperando a recibir el archivo en Kestrova...");
const char *const kPasswordUnreadable = QT_TRANSLATE_NOOP(
    "JobFlow",
    "La contraseña guardada no se puede leer. Vuelva a introducirla en Edit -> Options.");
const char *const kPrinting = QT_TRANSLATE_NOOP("JobFlow", "Imprimiendo...");
const char *const kPrintFailed = QT_TRANSLATE_NOOP(
    "JobFlow", "No se ha podido imprimir porque no hay comunicación con la impresora. Su "
               "impresión ha sido almacenada en Ferulo");
const QString kCloseSignal = QStringLiteral("cerrar_ferulo");

} // namespace

JobFlow::JobFlow(const JobContext &context, QObject *parent) : QObject(parent), m_context(context)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryIntervalMs);
    connect(&m_retry, &QTimer::timeout, this, &JobFlow::Retry);
    // From the event loop, not from inside whoever changed them (the Options window's
    // handlers), and once the change is complete.
    connect(&m_context.Config, &KS_Config::Changed, this, &JobFlow::SettingsChanged,
            Qt::QueuedConnection);
    // Every accepted part moves the progress; the part after the last accepted one failed.
    connect(&m_context.Upload, &KS_Upload::Progress, this, [this](double percent) {
        if (m_state != State::Uploading)
            return;
        m_accepted = qMin(m_accepted + 1, m_parts);
        emit UploadProgress(percent);
    });
}

JobFlow::~JobFlow()
{
    // Nothing of this job goes on without it.
    if (!IsDone())
        m_context.Upload.AbortAll();
}

std::function<bool()> JobFlow::NewStep()
{
    return
        [self = QPointer<JobFlow>(this), step = ++m_step] { return self && self->m_step == step; };
}

JobFlow::Phase JobFlow::CurrentPhase() const
{
    switch (m_state) {
    case State::Created:
        return Phase::Created;
    case State::NotReady:
        return Phase::NotReady;
    case State::NoConfiguration:
        return Phase::NoConfiguration;
    case State::Announcing:
        return m_failedTries > 0 ? Phase::NoCommunication : Phase::Created;
    case State::NoCommunication:
        return Phase::NoCommunication;
    case State::Uploading:
    case State::Finishing:
        return Phase::Uploading;
    case State::TellingFailure:
    case State::FailureMessage:
        return Phase::Failed;
    case State::Uploaded:
        return Phase::Uploaded;
    case State::Closing:
    case State::Printing:
    case State::Deleting:
    case State::TellingNotWhole:
    case State::ClosingMessage:
    case State::Done:
        break;
    }
    return Phase::Stopped;
}

bool JobFlow::IsClosing() const
{
    return CurrentPhase() == Phase::Stopped;
}

void JobFlow::Start()
{
    // Once announced, the job has its server side; it is never announced twice.
    if (m_state != State::Created && m_state != State::NotReady &&
        m_state != State::NoConfiguration)
        return;
    KS_Init &job = m_context.Init;
    const JobLog &log = m_context.Log;
    const KS_Config &config = m_context.Config;
    emit MainText({});
    emit RetryText({});
    emit PageVisible(false);

    QString message;
    State waiting = State::Created;
    if (job.PrintFile.isEmpty()) {
        message = tr(kNoFileSent);
        waiting = State::NotReady;
        log.Failure(QStringLiteral("no job file given"));
    } else if (!job.PrintBinary) {
        // Opened once (at start-up, by the application); a file that could not be opened then
        // is tried again here, and one that cannot be opened is as good as a missing one.
        job.OpenJobFile(m_context.SpoolFolder);
        using kestrova::spool::OpenedJob;
        if (!job.PrintBinary) {
            const OpenedJob &opened = *job.PrintJob;
            message = tr(kNoFile);
            waiting = State::NotReady;
            if (opened.GetState() == OpenedJob::State::Missing ||
                opened.GetState() == OpenedJob::State::NotRegular)
                log.Failure(QStringLiteral("no such job file"));
            else
                log.Failure(QStringLiteral("cannot open the job file: ") +
                            QString::fromStdString(opened.Error()));
        }
    }
    // A broken site file is said, never silently ignored: its values (a locked server among
    // them) are missing from what follows.
    if (config.SiteFileState == SettingsFile::State::Unreadable)
        log.Failure(QStringLiteral("site file %1 unreadable: %2")
                        .arg(JobLog::Quote(config.SiteFile), JobLog::Quote(config.SiteFileError)));
    const Result<QUrl> address = m_context.Common.ServerAddressFromSettings();
    if (!job.PrintConfig || config.Text(SettingsKey::Ip).trimmed().isEmpty()) {
        job.PrintConfig = false;
        message = tr(kNoConfiguration);
        waiting = State::NoConfiguration;
        log.Failure(QStringLiteral("no server address in the settings (\"ip\"): waiting "
                                   "for Edit -> Options"));
    } else if (!address) {
        // Treated as no address at all: nothing is sent until the settings are mended.
        message = tr(kNoConfiguration);
        waiting = State::NoConfiguration;
        log.Failure(QStringLiteral("server address not usable: %1: waiting for Edit -> Options")
                        .arg(address.error().text));
    }
    if (waiting != State::Created) {
        m_state = waiting;
        emit LoaderVisible(false);
        emit MainText(message);
        return;
    }

    log.Step(QStringLiteral("start, %1 bytes, server %2")
                 .arg(job.PrintBinary->size())
                 .arg(JobLog::ServerForLog(m_context.Common.GetUrl())));
    // The credential store may take its time (a keyring on the session bus): it is asked while
    // the job is announced, and the login waits for its answer only when it comes last.
    if (m_password == Password::NotAsked) {
        m_password = Password::Asking;
        StoredPassword::FetchLater(m_context.Config, [self = QPointer<JobFlow>(this)] {
            if (!self)
                return;
            self->m_password = Password::In;
            if (std::exchange(self->m_loginWaiting, false))
                self->Login();
        });
    }
    emit PageVisible(true);
    Announce(/*firstTry=*/true);
}

void JobFlow::Announce(bool firstTry)
{
    m_state = State::Announcing;
    m_context.Upload.Upload_Initiate([this, current = NewStep(), firstTry](Done initiated) {
        if (current())
            OnAnnounced(firstTry, initiated);
    });
}

void JobFlow::OnAnnounced(bool firstTry, const Done &initiated)
{
    const JobLog &log = m_context.Log;
    if (!initiated) {
        ++m_failedTries;
        // A server that stays away would repeat the same line every interval: a line when
        // the reason changes is enough.
        const QString reason = initiated.error().text;
        if (firstTry || reason != m_lastTryFailure)
            log.Failure(QStringLiteral("initiate failed: %1; trying again every %2 s")
                            .arg(reason)
                            .arg(m_retry.interval() / 1000));
        m_lastTryFailure = reason;
        m_state = State::NoCommunication;
        emit LoaderVisible(false);
        emit MainText(tr(kNoCommunication));
        emit RetryText(tr(kRetryWaiting).arg(m_retry.interval() / 1000));
        // The tries go on while the message waits for someone to read it: nobody may be at
        // the desk, and the job must not wait for them.
        m_retry.start();
        if (firstTry) {
            m_communicationMessageOpen = true;
            m_context.Common.Msg(tr(kCommunicationError), [self = QPointer<JobFlow>(this)] {
                if (self)
                    self->m_communicationMessageOpen = false;
            });
        }
        return;
    }

    log.Step(m_failedTries == 0
                 ? QStringLiteral("initiate ok, server job %1").arg(m_context.Init.PrintID)
                 : QStringLiteral("initiate ok after %1 failed %2, server job %3")
                       .arg(m_failedTries)
                       .arg(m_failedTries == 1 ? QStringLiteral("try") : QStringLiteral("tries"))
                       .arg(m_context.Init.PrintID));
    if (m_communicationMessageOpen)
        emit MessageOutdated();
    emit RetryText({});
    emit MainText({});
    if (!firstTry)
        emit LoaderVisible(true);
    // Uploading from here: a page that releases the job at once releases a job being sent.
    const KS_Init &job = m_context.Init;
    const qint64 bytes = job.PrintBinary ? job.PrintBinary->size() : 0;
    m_parts = (bytes + PartSize - 1) / PartSize;
    m_accepted = 0;
    m_state = State::Uploading;
    emit LoadPage(QUrl(m_context.Common.GetUrl() + QStringLiteral("ferulo/index/index/") +
                       QString::number(m_context.Init.PrintID)));
    if (m_state == State::Uploading)
        StartUpload();
}

void JobFlow::StartUpload()
{
    m_took.start();
    m_context.Upload.Upload_File([this, current = NewStep()](Done uploaded) {
        if (current())
            OnUploaded(uploaded);
    });
}

QString JobFlow::PartInFlight() const
{
    return QStringLiteral("%1 of %2").arg(qMin(m_accepted + 1, m_parts)).arg(m_parts);
}

void JobFlow::OnUploaded(const Done &uploaded)
{
    const JobLog &log = m_context.Log;
    m_uploadSeconds = m_took.nsecsElapsed() / 1e9;
    if (!uploaded) {
        if (m_quitHold == QuitHold::CutShort)
            log.Failure(QStringLiteral("upload cut short at part %1 by a second quit request")
                            .arg(PartInFlight()));
        else
            log.Failure(QStringLiteral("upload failed at part %1: %2")
                            .arg(PartInFlight(), uploaded.error().text));
        UploadFailed();
        return;
    }
    // The server answering that it does not hold the whole job is a failed upload too.
    m_state = State::Finishing;
    m_context.Upload.Upload_Finish([this, current = NewStep()](Done finished) {
        if (current())
            OnFinished(finished);
    });
}

void JobFlow::OnFinished(const Done &finished)
{
    KS_Init &job = m_context.Init;
    const JobLog &log = m_context.Log;
    if (!finished) {
        log.Failure(m_quitHold == QuitHold::CutShort
                        ? QStringLiteral("upload finish cut short by a second quit request")
                        : QStringLiteral("upload finish failed: ") + finished.error().text);
        UploadFailed();
        return;
    }
    const qint64 bytes = job.PrintBinary ? job.PrintBinary->size() : 0;
    log.Step(QStringLiteral("upload done, %1 %2, %3 bytes in %4 s (%5 MB/s)")
                 .arg(m_parts)
                 .arg(m_parts == 1 ? QStringLiteral("part") : QStringLiteral("parts"))
                 .arg(bytes)
                 .arg(m_uploadSeconds, 0, 'f', 2)
                 .arg(m_uploadSeconds > 0 ? bytes / 1e6 / m_uploadSeconds : 0.0, 0, 'f', 1));
    m_state = State::Uploaded;
    emit UploadReceived();
    job.PrintFinished = true;
    // Released while the parts went out (or a quit waited for them): printed now.
    if (!job.PrintDelete)
        BeginClosing();
}

void JobFlow::UploadFailed()
{
    // A job the server does not hold whole is never printed, even when the page released it
    // before the failure: the closing logic deletes it instead.
    m_state = State::TellingFailure;
    m_context.Init.PrintDelete = true;
    m_context.Upload.Upload_Fails([this, current = NewStep()](Done told) {
        if (!current())
            return;
        const JobLog &log = m_context.Log;
        if (told)
            log.Step(QStringLiteral("told the server the upload failed; the job will not be "
                                    "printed"));
        else
            log.Failure(QStringLiteral("telling the server the upload failed did not work: %1; "
                                       "the job will not be printed")
                            .arg(told.error().text));
        // Also after a second quit request: the user released the job and must learn that it
        // was not printed. A further quit request closes the message.
        m_state = State::FailureMessage;
        m_context.Common.Msg(tr(kUploadFailed), [this, shown = NewStep()] {
            if (shown())
                BeginClosing();
        });
    });
}

void JobFlow::Retry()
{
    if (m_state != State::NoCommunication)
        return;
    emit RetryText(tr(kRetrying));
    Announce(/*firstTry=*/false);
}

void JobFlow::PageLoaded(const QUrl &url)
{
    emit LoaderVisible(false);
    KS_Init &job = m_context.Init;
    if (!job.FirstAccess)
        return;
    job.FirstAccess = false;

    const JobLog &log = m_context.Log;
    const QString user = m_context.Config.Text(SettingsKey::User);
    if (!OnServer(url)) {
        log.Failure(QStringLiteral("the first page is not the server's release page: no "
                                   "automatic login"));
        return;
    }
    if (user.isEmpty()) {
        log.Step(QStringLiteral("release page loaded; no stored user, login left to the user"));
        return;
    }
    emit RunScript(LoginScript::FillUser(user));
    if (m_password == Password::Asking)
        m_loginWaiting = true;
    else
        Login();
}

void JobFlow::Login()
{
    const JobLog &log = m_context.Log;
    const Result<QString> password =
        m_context.Common.Desencripta(m_context.Config.Get(SettingsKey::Password));
    if (password && password->isEmpty()) {
        log.Step(QStringLiteral("release page loaded; user filled in, no stored password"));
    } else if (password) {
        log.Step(QStringLiteral("release page loaded; automatic login sent"));
        emit RunScript(LoginScript::FillPassword(*password));
        emit RunScript(LoginScript::Submit());
    } else {
        log.Failure(QStringLiteral("release page loaded; the stored password cannot be "
                                   "decrypted, login left to the user"));
        // Logging in with an empty password would only fail on the server without a word
        // why; the user types it on the page instead.
        m_context.Common.Msg(tr(kPasswordUnreadable));
    }
}

bool JobFlow::AcceptsPageCertificate(const QList<QSslCertificate> &chain, const QUrl &url) const
{
    const auto ca = SiteTrust::SiteCaFile(m_context.Config);
    return ca && SiteTrust::AcceptPageCertificate(chain, url.host(), *ca);
}

void JobFlow::PageRefused(const QUrl &url)
{
    if (IsClosing() || !OnServer(url))
        return;
    m_context.Init.FirstAccess = false;
    emit LoaderVisible(false);
    emit PageVisible(false);
    emit MainText(tr(kNoCommunication));
}

void JobFlow::TitleChanged(const QString &title, const QUrl &pageUrl)
{
    if (title.compare(kCloseSignal, Qt::CaseInsensitive) != 0)
        return;
    // Only the server's own page releases the job, and only a job that is (being) sent.
    if (CurrentPhase() != Phase::Uploading && CurrentPhase() != Phase::Uploaded)
        return;
    if (!OnServer(pageUrl))
        return;
    KS_Init &job = m_context.Init;
    if (job.PrintDelete)
        m_context.Log.Step(job.PrintFinished
                               ? QStringLiteral("release seen")
                               : QStringLiteral("release seen while the upload runs"));
    job.PrintDelete = false;
    if (job.PrintFinished) {
        BeginClosing();
    } else {
        emit PageVisible(false);
        emit MainText(tr(kWaitingForFile));
    }
}

void JobFlow::SettingsChanged()
{
    if (m_state == State::NoConfiguration && m_context.Init.PrintConfig) {
        Start();
    } else if (m_state == State::NoCommunication) {
        m_retry.stop();
        Retry();
    }
}

void JobFlow::RequestQuit()
{
    if (m_state == State::Done)
        return;
    if (IsClosing()) {
        // The user will not wait for the print request or read its message.
        Hurry();
        return;
    }
    const KS_Init &job = m_context.Init;
    switch (m_quitHold) {
    case QuitHold::None:
        // Released, and the parts are still going out: printing now would ask for a job the
        // server does not hold whole.
        if (CurrentPhase() == Phase::Uploading && !job.PrintDelete && !job.PrintFinished) {
            m_quitHold = QuitHold::WaitingForUpload;
            m_context.Log.Step(QStringLiteral("quit requested while the released job uploads: "
                                              "the upload finishes first"));
            return;
        }
        BeginClosing();
        return;
    case QuitHold::WaitingForUpload:
        m_quitHold = QuitHold::CutShort;
        // The upload or its finish ends as a failed step; the failure path follows.
        m_context.Upload.AbortAll();
        // The upload already failed by itself and the flow says so: the user will not wait
        // for that message either.
        if (CurrentPhase() == Phase::Failed)
            emit DismissMessages();
        return;
    case QuitHold::CutShort:
        // The flow tells the user the job was not printed; the user will not wait.
        emit DismissMessages();
        return;
    }
}

bool JobFlow::OnServer(const QUrl &url) const
{
    return LoginScript::IsServerPage(url, QUrl(m_context.Common.GetUrl()));
}

// The closing logic: the states that end the job, once per run.

void JobFlow::BeginClosing()
{
    if (IsClosing())
        return;
    const State was = m_state;
    // Closing from here on, also for whoever hears of what follows.
    m_state = State::Closing;
    m_retry.stop();
    emit RetryText({});
    // What is under way now ends, and its end no longer counts: the closing logic decides.
    (void)NewStep();
    m_context.Upload.AbortAll();
    if (was == State::Uploading)
        m_context.Log.Failure(
            QStringLiteral("upload stopped at part %1: the client is closing").arg(PartInFlight()));

    KS_Init &job = m_context.Init;
    // The job as it was opened at start-up; opened here only when nothing opened it before.
    job.OpenJobFile(m_context.SpoolFolder);
    if (!job.PrintDelete && job.PrintFinished) {
        Print();
    } else if (!job.PrintDelete) {
        // Released, but the server does not hold the whole job: printing it would print a
        // part or nothing. It fails on the server instead, and the user is told.
        m_state = State::TellingNotWhole;
        m_context.Upload.Upload_Fails([this, current = NewStep()](Done told) {
            if (!current())
                return;
            if (told)
                m_context.Log.Failure(QStringLiteral("released, but the upload did not end: told "
                                                     "the server it failed; the job will not be "
                                                     "printed"));
            else
                m_context.Log.Failure(QStringLiteral("released, but the upload did not end; "
                                                     "telling the server it failed did not work: "
                                                     "%1; the job will not be printed")
                                          .arg(ClosingReason(told.error())));
            DeleteOnServer(QStringLiteral("not printed"), [this] {
                ClosingMessage(tr(kUploadFailed), [this] { RemoveJobFile(); });
            });
        });
    } else if (job.PrintConfig) {
        DeleteOnServer(QStringLiteral("not released"), [this] { RemoveJobFile(); });
    } else {
        m_context.Log.Step(QStringLiteral("not configured: nothing asked of the server"));
        RemoveJobFile();
    }
}

void JobFlow::Print()
{
    const JobLog &log = m_context.Log;
    if (const Done marked = MarkPrintSent(); !marked) {
        // Without the mark a client that dies during the request would leave the job to be
        // printed again by the next one: it is not printed at all.
        log.Failure(QStringLiteral("print not asked: the job file cannot be marked as sent (%1)")
                        .arg(marked.error().text));
        DeleteOnServer(QStringLiteral("not printed"),
                       [this] { ClosingMessage(tr(kUploadFailed), [this] { RemoveJobFile(); }); });
        return;
    }
    emit PageVisible(false);
    emit MainText(tr(kPrinting));
    m_state = State::Printing;
    m_context.Upload.Upload_Print([this, current = NewStep()](Done printed) {
        if (!current())
            return;
        if (printed) {
            m_context.Log.Step(QStringLiteral("print ok"));
            RemoveJobFile();
            return;
        }
        m_context.Log.Failure(QStringLiteral("print failed: %1; the job stays on the server")
                                  .arg(ClosingReason(printed.error())));
        ClosingMessage(tr(kPrintFailed), [this] { RemoveJobFile(); });
    });
}

bool JobFlow::Spooled() const
{
    const KS_Init &job = m_context.Init;
    const std::string_view folder(m_context.SpoolFolder.constData(),
                                  static_cast<std::size_t>(m_context.SpoolFolder.size()));
    return job.PrintJob && job.PrintJob->IsBelow(folder);
}

Done JobFlow::MarkPrintSent()
{
    // A document of the user's own is never renamed; nobody starts it again by itself.
    if (!Spooled())
        return {};
    std::string error;
    if (!m_context.Init.PrintJob->Rename(kestrova::wire::PrintSentPrefix, error))
        return Fail(QString::fromStdString(error));
    m_context.Log.Step(QStringLiteral("job file marked: the print request goes out"));
    return {};
}

void JobFlow::DeleteOnServer(const QString &why, std::function<void()> next)
{
    // A job the server never announced has nothing there to delete.
    if (!m_context.Init.PrintAnnounced) {
        m_context.Log.Step(why + QStringLiteral(": nothing on the server to delete"));
        next();
        return;
    }
    m_state = State::Deleting;
    m_context.Upload.Upload_Delete(
        [this, current = NewStep(), why, next = std::move(next)](Done deleted) {
            if (!current())
                return;
            if (deleted)
                m_context.Log.Step(why + QStringLiteral(": deleted on the server"));
            else
                m_context.Log.Failure(why + QStringLiteral(": delete on the server failed: ") +
                                      ClosingReason(deleted.error()));
            next();
        });
}

void JobFlow::ClosingMessage(const QString &text, std::function<void()> next)
{
    if (m_hurried) {
        next();
        return;
    }
    m_state = State::ClosingMessage;
    m_context.Common.Msg(text, [current = NewStep(), next = std::move(next)] {
        if (current())
            next();
    });
}

void JobFlow::RemoveJobFile()
{
    KS_Init &job = m_context.Init;
    const JobLog &log = m_context.Log;
    if (!job.PrintFile.isEmpty()) {
        const bool spooled = Spooled();
        if (job.PrintBinary)
            job.PrintBinary->close();
        // The print backend's copy goes, through the folder it was opened in and only while
        // its name still names the opened file; a document of the user's own is never touched.
        // Already gone or not removable: nothing more to do about it.
        std::string why;
        if (spooled && job.PrintJob->Remove(why))
            log.Step(QStringLiteral("job file deleted"));
        else if (spooled)
            log.Failure(QStringLiteral("job file not deleted: ") + QString::fromStdString(why));
        else if (!job.PrintJob ||
                 job.PrintJob->GetState() == kestrova::spool::OpenedJob::State::Missing)
            log.Step(QStringLiteral("job file already gone"));
        else
            log.Step(QStringLiteral("job file kept: it is not a job spooled by the printing "
                                    "system"));
    }
    m_state = State::Done;
    emit Ended();
}

void JobFlow::Hurry()
{
    if (m_hurried)
        return;
    m_hurried = true;
    m_context.Upload.AbortAll();
    emit DismissMessages();
}

QString JobFlow::ClosingReason(const Reason &stepReason) const
{
    if (m_hurried)
        return QStringLiteral("a second quit request ended the wait");
    return stepReason.text;
}
