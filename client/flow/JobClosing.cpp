// The closing logic: the states of the job flow that end the job, once per run.
#include "JobFlow.h"

#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "KestrovaWire.h"
#include "OpenedJob.h"

#include <QCoreApplication>
#include <string_view>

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

void JobFlow::BeginClosing()
{
    if (IsClosing())
        return;
    const State was = m_state;
    m_retry.stop();
    emit RetryText({});
    // What is under way now ends, and its end no longer counts: the closing logic decides.
    (void)NewStep();
    if (m_context.Upload.Busy())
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
                ClosingMessage(Text(kNotPrinted), [this] { RemoveJobFile(); });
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
    const KS_Init &job = m_context.Init;
    const std::string_view folder(m_context.SpoolFolder.constData(),
                                  static_cast<std::size_t>(m_context.SpoolFolder.size()));
    const bool spooled = job.PrintJob && job.PrintJob->IsBelow(folder);
    if (const Done marked = MarkPrintSent(spooled); !marked) {
        // Without the mark a client that dies during the request would leave the job to be
        // printed again by the next one: it is not printed at all.
        log.Failure(QStringLiteral("print not asked: the job file cannot be marked as sent (%1)")
                        .arg(marked.error().text));
        DeleteOnServer(QStringLiteral("not printed"),
                       [this] { ClosingMessage(Text(kNotPrinted), [this] { RemoveJobFile(); }); });
        return;
    }
    emit PageVisible(false);
    emit MainText(Text(kPrinting));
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
        ClosingMessage(Text(kPrintFailed), [this] { RemoveJobFile(); });
    });
}

Done JobFlow::MarkPrintSent(bool spooled)
{
    // A document of the user's own is never renamed; nobody starts it again by itself.
    if (!spooled)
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
        const std::string_view folder(m_context.SpoolFolder.constData(),
                                      static_cast<std::size_t>(m_context.SpoolFolder.size()));
        const bool spooled = job.PrintJob && job.PrintJob->IsBelow(folder);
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
        else if (!job.PrintJob || job.PrintJob->GetState() == OpenedJob::State::Missing)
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
