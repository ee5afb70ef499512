#include "ClosingLogic.h"

#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "SpoolCheck.h"
#include "Utiles.h"

#include <QFile>
#include <exception>

namespace {
const QString kPrinting = QStringLiteral("Imprimiendo...");
const QString kPrintFailed =
    QStringLiteral("No se ha podido imprimir porque no hay comunicación con la impresora. Su "
                   "impresión ha sido almacenada en Ferulo");
} // namespace

ClosingLogic::ClosingLogic(std::function<void()> terminate) : m_terminate(std::move(terminate)) {}

void ClosingLogic::SetShowText(std::function<void(const QString &)> showText)
{
    m_showText = std::move(showText);
}

void ClosingLogic::SetDismissMessages(std::function<void()> dismiss)
{
    m_dismiss = std::move(dismiss);
}

bool ClosingLogic::Run()
{
    if (m_state != State::Open)
        return false;
    m_state = State::Closing;

    KS_Init *job = Utiles::Init;
    if (job && !job->PrintDelete) {
        if (m_showText)
            m_showText(kPrinting);
        bool printed = false;
        try {
            printed = Utiles::Upload->Upload_Print();
        } catch (const std::exception &) {
            // Whatever the server sent, the job file is still handled and the client ends.
        }
        if (printed) {
            JobLog::Step(QStringLiteral("print ok"));
        } else {
            JobLog::Failure(
                QStringLiteral("print failed: %1; the job stays on the server").arg(LastFailure()));
            Message(kPrintFailed);
        }
    } else if (job && job->PrintConfig) {
        bool answered = false;
        try {
            Utiles::Upload->Upload_Delete();
            answered = Utiles::Upload->LastFailure().isEmpty();
        } catch (const std::exception &) {
        }
        if (answered)
            JobLog::Step(QStringLiteral("not released: deleted on the server"));
        else
            JobLog::Failure(
                QStringLiteral("not released: delete on the server failed: %1").arg(LastFailure()));
    } else if (job) {
        JobLog::Step(QStringLiteral("not configured: nothing asked of the server"));
    }

    if (job && !job->PrintFile.isEmpty()) {
        if (job->PrintBinary)
            job->PrintBinary->close();
        // The print backend's copy goes; a document of the user's own is never touched.
        // Already gone or not removable: nothing more to do about it.
        const QByteArray path = QFile::encodeName(job->PrintFile);
        const SpoolVerdict verdict = CheckSpooledJob(path, m_spoolFolder).Verdict;
        if (verdict == SpoolVerdict::Spooled) {
            QFile file(job->PrintFile);
            if (file.remove())
                JobLog::Step(QStringLiteral("job file deleted"));
            else
                JobLog::Failure(QStringLiteral("job file not deleted: ") + file.errorString());
        } else if (verdict == SpoolVerdict::Missing) {
            JobLog::Step(QStringLiteral("job file already gone"));
        } else {
            JobLog::Step(QStringLiteral("job file kept: it is not a job spooled by the printing "
                                        "system"));
        }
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
    if (Utiles::Upload)
        Utiles::Upload->AbortAll();
    if (m_dismiss)
        m_dismiss();
}

QString ClosingLogic::LastFailure() const
{
    if (m_hurried)
        return QStringLiteral("a second quit request ended the wait");
    const QString reason = Utiles::Upload ? Utiles::Upload->LastFailure() : QString();
    return reason.isEmpty() ? QStringLiteral("unusable reply") : reason;
}

void ClosingLogic::Message(const QString &text)
{
    if (!m_hurried && Utiles::Common)
        Utiles::Common->Msg(text);
}
