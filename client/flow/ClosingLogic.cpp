#include "ClosingLogic.h"

#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "KestrovaWire.h"
#include "OpenedJob.h"

#include <QCoreApplication>

using kestrova::spool::OpenedJob;

namespace {
const char *const kPrinting = QT_TRANSLATE_NOOP("ClosingLogic", "Imprimiendo...");
const char *const kPrintFailed = QT_TRANSLATE_NOOP(
    "ClosingLogic", "No se ha podido imprimir porque no hay comunicación con la impresora. Su "
                    "impresión ha sido almacenada en Ferulo");
const char *const kNotPrinted = QT_TRANSLATE_NOOP(
    "ClosingLogic", "La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde");
// In the language of the windows (QCoreApplication's translator).
QString Text(const char *source)
{
    return QCoreApplication::translate("ClosingLogic", source);
}
} // namespace

ClosingLogic::ClosingLogic(KS_Init &job, KS_Common &common, KS_Upload &upload,
                           std::function<void()> terminate)
    : m_job(job), m_common(common), m_upload(upload), m_terminate(std::move(terminate))
{}

void ClosingLogic::SetShowText(std::function<void(const QString &)> showText)
{
    m_showText = std::move(showText);
}

void ClosingLogic::SetFlow(JobFlow *flow)
{
    m_flow = flow;
}

void ClosingLogic::SetDismissMessages(std::function<void()> dismiss)
{
    m_dismiss = std::move(dismiss);
}

void ClosingLogic::Request()
{
    switch (m_state) {
    case State::Open:
        if (m_flow) {
            switch (m_flow->OnQuitRequest()) {
            case JobFlow::QuitAnswer::Close:
                break;
            case JobFlow::QuitAnswer::Held:
                return;
            case JobFlow::QuitAnswer::DismissMessages:
                if (m_dismiss)
                    m_dismiss();
                return;
            }
            m_flow->Stop();
        }
        Run();
        return;
    case State::Closing:
        // The user will not wait for the print request or read its message.
        Hurry();
        return;
    case State::Done:
        return;
    }
}

void ClosingLogic::FlowEnded()
{
    if (m_state != State::Open)
        return;
    if (m_flow)
        m_flow->Stop();
    Run();
}

bool ClosingLogic::Run()
{
    if (m_state != State::Open)
        return false;
    m_state = State::Closing;

    KS_Init &job = m_job;
    // The job as it was opened at start-up; opened here only when nothing opened it before.
    job.OpenJobFile(m_spoolFolder);
    const bool spooled = job.PrintJob && job.PrintJob->IsBelow(SpoolFolderView());
    QString notMarked;
    if (!job.PrintDelete && job.PrintFinished) {
        if (!MarkPrintSent(spooled, notMarked)) {
            // Without the mark a client that dies during the request would leave the job to be
            // printed again by the next one: it is not printed at all.
            JobLog::Failure(QStringLiteral("print not asked: the job file cannot be marked as "
                                           "sent (%1)")
                                .arg(notMarked));
            DeleteOnServer(QStringLiteral("not printed"));
            Message(Text(kNotPrinted));
        } else {
            if (m_showText)
                m_showText(Text(kPrinting));
            const StepResult printed = m_upload.Upload_Print();
            if (printed) {
                JobLog::Step(QStringLiteral("print ok"));
            } else {
                JobLog::Failure(QStringLiteral("print failed: %1; the job stays on the server")
                                    .arg(Reason(printed.reason)));
                Message(Text(kPrintFailed));
            }
        }
    } else if (!job.PrintDelete) {
        // Released, but the server does not hold the whole job: printing it would print a
        // part or nothing. It fails on the server instead, and the user is told.
        const StepResult told = m_upload.Upload_Fails();
        if (told)
            JobLog::Failure(QStringLiteral("released, but the upload did not end: told the "
                                           "server it failed; the job will not be printed"));
        else
            JobLog::Failure(QStringLiteral("released, but the upload did not end; telling the "
                                           "server it failed did not work: %1; the job will not "
                                           "be printed")
                                .arg(Reason(told.reason)));
        DeleteOnServer(QStringLiteral("not printed"));
        Message(Text(kNotPrinted));
    } else if (job.PrintConfig) {
        DeleteOnServer(QStringLiteral("not released"));
    } else {
        JobLog::Step(QStringLiteral("not configured: nothing asked of the server"));
    }

    if (!job.PrintFile.isEmpty()) {
        if (job.PrintBinary)
            job.PrintBinary->close();
        // The print backend's copy goes, through the folder it was opened in and only while
        // its name still names the opened file; a document of the user's own is never touched.
        // Already gone or not removable: nothing more to do about it.
        std::string why;
        if (spooled && job.PrintJob->Remove(why))
            JobLog::Step(QStringLiteral("job file deleted"));
        else if (spooled)
            JobLog::Failure(QStringLiteral("job file not deleted: ") + QString::fromStdString(why));
        else if (!job.PrintJob || job.PrintJob->GetState() == OpenedJob::State::Missing)
            JobLog::Step(QStringLiteral("job file already gone"));
        else
            JobLog::Step(QStringLiteral("job file kept: it is not a job spooled by the printing "
                                        "system"));
    }

    m_state = State::Done;
    if (m_terminate)
        m_terminate();
    return false;
}

void ClosingLogic::Hurry()
{
    if (m_state != State::Closing || m_hurried)
        return;
    m_hurried = true;
    m_upload.AbortAll();
    if (m_dismiss)
        m_dismiss();
}

bool ClosingLogic::MarkPrintSent(bool spooled, QString &why)
{
    // A document of the user's own is never renamed; nobody starts it again by itself.
    if (!spooled)
        return true;
    std::string error;
    if (!m_job.PrintJob->Rename(kestrova::wire::PrintSentPrefix, error)) {
        why = QString::fromStdString(error);
        return false;
    }
    JobLog::Step(QStringLiteral("job file marked: the print request goes out"));
    return true;
}

std::string_view ClosingLogic::SpoolFolderView() const
{
    return {m_spoolFolder.constData(), static_cast<std::size_t>(m_spoolFolder.size())};
}

void ClosingLogic::DeleteOnServer(const QString &why)
{
    // A job the server never announced has nothing there to delete.
    if (!m_job.PrintAnnounced) {
        JobLog::Step(why + QStringLiteral(": nothing on the server to delete"));
        return;
    }
    const StepResult deleted = m_upload.Upload_Delete();
    if (deleted)
        JobLog::Step(why + QStringLiteral(": deleted on the server"));
    else
        JobLog::Failure(why + QStringLiteral(": delete on the server failed: ") +
                        Reason(deleted.reason));
}

QString ClosingLogic::Reason(const QString &stepReason) const
{
    if (m_hurried)
        return QStringLiteral("a second quit request ended the wait");
    return stepReason;
}

void ClosingLogic::Message(const QString &text)
{
    if (!m_hurried)
        m_common.Msg(text);
}
