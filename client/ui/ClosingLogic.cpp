/*
 * Runs the client's quit path once per ClosingLogic. When Utiles::Init is set and PrintDelete is
 * not, the job is printed on the server, and a message follows if that fails or throws. Otherwise,
 * when PrintConfig is set, the job is deleted on the server and any error is ignored. The local
 * job file is then closed and removed, and terminate is called last.
 */
#include "ClosingLogic.h"

#include "KS_Common.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "KestrovaPrint.h"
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

bool ClosingLogic::Run()
{
    if (m_state != State::Open)
        return false;
    // The state changes before any server call, so a quit arriving during the upload returns at
    // once.
    m_state = State::Closing;

    KS_Init *job = Utiles::Init;
    if (job && !job->PrintDelete) {
        if (KestrovaPrint *window = KestrovaPrint::Current())
            window->ShowMainText(kPrinting);
        bool printed = false;
        try {
            printed = Utiles::Upload->Upload_Print();
        } catch (const std::exception &) {
            // Whatever the server sent, the job file still goes and the client still ends.
        }
        if (!printed)
            Utiles::Common->Msg(kPrintFailed);
    } else if (job && job->PrintConfig) {
        try {
            Utiles::Upload->Upload_Delete();
        } catch (const std::exception &) {
        }
    }

    if (job && !job->PrintFile.isEmpty()) {
        if (job->PrintBinary)
            job->PrintBinary->close();
        // Already gone or not removable: nothing more to do about it.
        QFile::remove(job->PrintFile);
    }

    m_state = State::Done;
    if (m_terminate)
        m_terminate();
    return false;
}
