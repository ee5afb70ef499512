#include "JobFlow.h"

#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "LoginScript.h"
#include "PartPlan.h"

#include <QElapsedTimer>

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
const QString kCloseSignal = QStringLiteral("cerrar_ferulo");

} // namespace

JobFlow::JobFlow(KS_Init &job, KS_Config &config, KS_Common &common, KS_Upload &upload,
                 QObject *parent)
    : QObject(parent), m_job(job), m_config(config), m_common(common), m_upload(upload)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryIntervalMs);
    connect(&m_retry, &QTimer::timeout, this, &JobFlow::Retry);
}

JobFlow::~JobFlow() = default;

void JobFlow::Start()
{
    // Once announced, the job has its server side; it is never announced twice.
    if (m_phase != Phase::Created && m_phase != Phase::NotReady &&
        m_phase != Phase::NoConfiguration)
        return;
    KS_Init &job = m_job;
    emit MainText({});
    emit RetryText({});
    emit PageVisible(false);

    QString message;
    Phase phase = Phase::Created;
    if (job.PrintFile.isEmpty()) {
        message = tr(kNoFileSent);
        phase = Phase::NotReady;
        JobLog::Failure(QStringLiteral("no job file given"));
    } else if (!job.PrintBinary) {
        // Opened once (at start-up, by the application); a file that could not be opened then
        // is tried again here, and one that cannot be opened is as good as a missing one.
        job.OpenJobFile({});
        using kestrova::spool::OpenedJob;
        if (!job.PrintBinary) {
            const OpenedJob &opened = *job.PrintJob;
            message = tr(kNoFile);
            phase = Phase::NotReady;
            if (opened.GetState() == OpenedJob::State::Missing ||
                opened.GetState() == OpenedJob::State::NotRegular)
                JobLog::Failure(QStringLiteral("no such job file"));
            else
                JobLog::Failure(QStringLiteral("cannot open the job file: ") +
                                QString::fromStdString(opened.Error()));
        }
    }
    // A broken site file is said, never silently ignored: its values (a locked server among
    // them) are missing from what follows.
    if (m_config.SiteFileState == SettingsFile::State::Unreadable)
        JobLog::Failure(
            QStringLiteral("site file %1 unreadable: %2")
                .arg(JobLog::Quote(m_config.SiteFile), JobLog::Quote(m_config.SiteFileError)));
    const ServerAddress::BaseUrl address = m_common.ServerAddressFromSettings();
    if (!job.PrintConfig || m_config.Text(SettingsKey::Ip).trimmed().isEmpty()) {
        job.PrintConfig = false;
        message = tr(kNoConfiguration);
        phase = Phase::NoConfiguration;
        JobLog::Failure(QStringLiteral("no server address in the settings (\"ip\"): waiting "
                                       "for Edit -> Options"));
    } else if (!address.error.isEmpty()) {
        // Treated as no address at all: nothing is sent until the settings are mended.
        message = tr(kNoConfiguration);
        phase = Phase::NoConfiguration;
        JobLog::Failure(QStringLiteral("server address not usable: %1: waiting for Edit -> "
                                       "Options")
                            .arg(address.error));
    }
    if (phase != Phase::Created) {
        m_phase = phase;
        emit LoaderVisible(false);
        emit MainText(message);
        return;
    }

    JobLog::Step(QStringLiteral("start, %1 bytes, server %2")
                     .arg(job.PrintBinary->size())
                     .arg(JobLog::ServerForLog(m_common.GetUrl())));
    emit PageVisible(true);
    Initiate(/*firstTry=*/true);
}

void JobFlow::Initiate(bool firstTry)
{
    const StepResult initiated = m_upload.Upload_Initiate();
    if (Stopped())
        return;
    if (!initiated) {
        ++m_failedTries;
        // A server that stays away would repeat the same line every interval: a line when
        // the reason changes is enough.
        const QString reason = initiated.reason;
        if (firstTry || reason != m_lastTryFailure)
            JobLog::Failure(QStringLiteral("initiate failed: %1; trying again every %2 s")
                                .arg(reason)
                                .arg(m_retry.interval() / 1000));
        m_lastTryFailure = reason;
        m_phase = Phase::NoCommunication;
        emit LoaderVisible(false);
        emit MainText(tr(kNoCommunication));
        emit RetryText(tr(kRetryWaiting).arg(m_retry.interval() / 1000));
        // The tries go on while the message waits for someone to read it: nobody may be at
        // the desk, and the job must not wait for them.
        m_retry.start();
        if (firstTry) {
            m_communicationMessageOpen = true;
            m_common.Msg(tr(kCommunicationError));
            m_communicationMessageOpen = false;
        }
        return;
    }

    JobLog::Step(
        m_failedTries == 0
            ? QStringLiteral("initiate ok, server job %1").arg(m_job.PrintID)
            : QStringLiteral("initiate ok after %1 failed %2, server job %3")
                  .arg(m_failedTries)
                  .arg(m_failedTries == 1 ? QStringLiteral("try") : QStringLiteral("tries"))
                  .arg(m_job.PrintID));
    if (m_communicationMessageOpen)
        emit MessageOutdated();
    emit RetryText({});
    emit MainText({});
    if (!firstTry)
        emit LoaderVisible(true);
    m_phase = Phase::Uploading;
    emit LoadPage(QUrl(m_common.GetUrl() + QStringLiteral("ferulo/index/index/") +
                       QString::number(m_job.PrintID)));
    Upload();
}

void JobFlow::Upload()
{
    KS_Init &job = m_job;
    const qint64 bytes = job.PrintBinary ? job.PrintBinary->size() : 0;
    const qint64 parts = (bytes + PartSize - 1) / PartSize;
    // Every accepted part moves the progress; the part after the last accepted one failed.
    qint64 accepted = 0;
    const QMetaObject::Connection counting =
        connect(&m_upload, &KS_Upload::Progress, this,
                [&accepted, parts](double) { accepted = qMin(accepted + 1, parts); });
    QElapsedTimer took;
    took.start();
    StepResult uploaded = m_upload.Upload_File();
    disconnect(counting);
    // The user quit while parts were going out: the closing logic has ended the job.
    if (Stopped()) {
        JobLog::Failure(QStringLiteral("upload stopped at part %1 of %2: the client is closing")
                            .arg(qMin(accepted + 1, parts))
                            .arg(parts));
        return;
    }
    const auto cutShort = [this] { return m_quitHold == QuitHold::CutShort; };
    if (!uploaded && cutShort())
        JobLog::Failure(QStringLiteral("upload cut short at part %1 of %2 by a second quit "
                                       "request")
                            .arg(qMin(accepted + 1, parts))
                            .arg(parts));
    else if (!uploaded)
        JobLog::Failure(QStringLiteral("upload failed at part %1 of %2: %3")
                            .arg(qMin(accepted + 1, parts))
                            .arg(parts)
                            .arg(uploaded.reason));
    const double seconds = took.nsecsElapsed() / 1e9;
    // The server answering that it does not hold the whole job is a failed upload too.
    if (uploaded) {
        uploaded = m_upload.Upload_Finish();
        if (!uploaded && !Stopped())
            JobLog::Failure(cutShort()
                                ? QStringLiteral("upload finish cut short by a second "
                                                 "quit request")
                                : QStringLiteral("upload finish failed: ") + uploaded.reason);
    }
    if (Stopped())
        return;
    if (uploaded) {
        JobLog::Step(QStringLiteral("upload done, %1 %2, %3 bytes in %4 s (%5 MB/s)")
                         .arg(parts)
                         .arg(parts == 1 ? QStringLiteral("part") : QStringLiteral("parts"))
                         .arg(bytes)
                         .arg(seconds, 0, 'f', 2)
                         .arg(seconds > 0 ? bytes / 1e6 / seconds : 0.0, 0, 'f', 1));
        m_phase = Phase::Uploaded;
        emit UploadReceived();
        job.PrintFinished = true;
        if (!job.PrintDelete)
            emit QuitRequested();
        return;
    }

    // A job the server does not hold whole is never printed, even when the page released
    // it before the failure: the closing logic deletes it instead.
    m_phase = Phase::Failed;
    job.PrintDelete = true;
    const StepResult told = m_upload.Upload_Fails();
    if (told)
        JobLog::Step(
            QStringLiteral("told the server the upload failed; the job will not be printed"));
    else
        JobLog::Failure(QStringLiteral("telling the server the upload failed did not work: %1; "
                                       "the job will not be printed")
                            .arg(told.reason));
    if (Stopped())
        return;
    // Also after a second quit request: the user released the job and must learn that it
    // was not printed. A further quit request closes the message.
    m_common.Msg(tr(kUploadFailed));
    if (!Stopped())
        emit QuitRequested();
}

void JobFlow::Retry()
{
    if (m_phase != Phase::NoCommunication)
        return;
    emit RetryText(tr(kRetrying));
    Initiate(/*firstTry=*/false);
}

void JobFlow::PageLoaded(const QUrl &url)
{
    emit LoaderVisible(false);
    KS_Init &job = m_job;
    if (!job.FirstAccess)
        return;
    job.FirstAccess = false;

    const QString user = m_config.Text(SettingsKey::User);
    if (!OnServer(url)) {
        JobLog::Failure(QStringLiteral("the first page is not the server's release page: no "
                                       "automatic login"));
        return;
    }
    if (user.isEmpty()) {
        JobLog::Step(QStringLiteral("release page loaded; no stored user, login left to the user"));
        return;
    }
    emit RunScript(LoginScript::FillUser(user));
    bool readable = true;
    const QString password = m_common.Desencripta(m_config.Get(SettingsKey::Password), &readable);
    if (password.isEmpty() && readable)
        JobLog::Step(QStringLiteral("release page loaded; user filled in, no stored password"));
    if (!password.isEmpty()) {
        JobLog::Step(QStringLiteral("release page loaded; automatic login sent"));
        emit RunScript(LoginScript::FillPassword(password));
        emit RunScript(LoginScript::Submit());
    } else if (!readable) {
        JobLog::Failure(QStringLiteral("release page loaded; the stored password cannot be "
                                       "decrypted, login left to the user"));
        // Logging in with an empty password would only fail on the server without a word
        // why; the user types it on the page instead.
        m_common.Msg(tr(kPasswordUnreadable));
    }
}

void JobFlow::PageRefused(const QUrl &url)
{
    if (Stopped() || !OnServer(url))
        return;
    m_job.FirstAccess = false;
    emit LoaderVisible(false);
    emit PageVisible(false);
    emit MainText(tr(kNoCommunication));
}

void JobFlow::TitleChanged(const QString &title, const QUrl &pageUrl)
{
    if (title.compare(kCloseSignal, Qt::CaseInsensitive) != 0)
        return;
    // Only the server's own page releases the job, and only a job that is (being) sent.
    if ((m_phase != Phase::Uploading && m_phase != Phase::Uploaded) || !OnServer(pageUrl))
        return;
    KS_Init &job = m_job;
    if (job.PrintDelete)
        JobLog::Step(job.PrintFinished ? QStringLiteral("release seen")
                                       : QStringLiteral("release seen while the upload runs"));
    job.PrintDelete = false;
    if (job.PrintFinished) {
        emit QuitRequested();
    } else {
        emit PageVisible(false);
        emit MainText(tr(kWaitingForFile));
    }
}

void JobFlow::SettingsChanged()
{
    if (m_phase == Phase::NoConfiguration && m_job.PrintConfig) {
        // Not from inside the Options window's handlers: the job runs in the event loop.
        QMetaObject::invokeMethod(this, &JobFlow::Start, Qt::QueuedConnection);
    } else if (m_phase == Phase::NoCommunication) {
        m_retry.stop();
        QMetaObject::invokeMethod(this, &JobFlow::Retry, Qt::QueuedConnection);
    }
}

JobFlow::QuitAnswer JobFlow::OnQuitRequest()
{
    switch (m_quitHold) {
    case QuitHold::None:
        // Released, and the parts are still going out: printing now would ask for a job the
        // server does not hold whole.
        if (m_phase != Phase::Uploading || m_job.PrintDelete || m_job.PrintFinished)
            return QuitAnswer::Close;
        m_quitHold = QuitHold::WaitingForUpload;
        JobLog::Step(QStringLiteral("quit requested while the released job uploads: the upload "
                                    "finishes first"));
        return QuitAnswer::Held;
    case QuitHold::WaitingForUpload:
        m_quitHold = QuitHold::CutShort;
        // Upload_File or Upload_Finish ends as a failed step; the failure path follows.
        m_upload.AbortAll();
        // The upload already failed by itself and the flow says so: the user will not wait
        // for that message either.
        return m_phase == Phase::Failed ? QuitAnswer::DismissMessages : QuitAnswer::Held;
    case QuitHold::CutShort:
        // The flow tells the user the job was not printed; the user will not wait.
        return QuitAnswer::DismissMessages;
    }
    return QuitAnswer::Close;
}

void JobFlow::Stop()
{
    m_phase = Phase::Stopped;
    m_retry.stop();
    emit RetryText({});
}

void JobFlow::ShowText(const QString &text)
{
    emit PageVisible(false);
    emit MainText(text);
}

bool JobFlow::OnServer(const QUrl &url) const
{
    return LoginScript::IsServerPage(url, QUrl(m_common.GetUrl()));
}
