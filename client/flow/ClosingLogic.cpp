#include "ClosingLogic.h"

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
        if (!printed)
            Message(kPrintFailed);
    } else if (job && job->PrintConfig) {
        try {
            Utiles::Upload->Upload_Delete();
        } catch (const std::exception &) {
        }
    }

    if (job && !job->PrintFile.isEmpty()) {
        if (job->PrintBinary)
            job->PrintBinary->close();
        // The print backend's copy goes; a document of the user's own is never touched.
        // Already gone or not removable: nothing more to do about it.
        const QByteArray path = QFile::encodeName(job->PrintFile);
        if (CheckSpooledJob(path, m_spoolFolder).Verdict == SpoolVerdict::Spooled)
            QFile::remove(job->PrintFile);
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

void ClosingLogic::Message(const QString &text)
{
    if (!m_hurried && Utiles::Common)
        Utiles::Common->Msg(text);
}
