#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <functional>
#include <string_view>

class JobFlow;
class KS_Common;
class KS_Init;
class KS_Upload;

// What the client does when it quits, once per run: print or delete the job on the server,
// delete the job file when the print backend spooled it, end the process. Before the print
// request of a spooled job goes out, its file takes the print-sent name (KestrovaWire.h).
class ClosingLogic
{
public:
    enum class State
    {
        Open,
        Closing,
        Done
    };

    // The job's state, the message window and the server protocol; terminate ends the
    // process (or, in a test, records that it would).
    ClosingLogic(KS_Init &job, KS_Common &common, KS_Upload &upload,
                 std::function<void()> terminate);

    // How the closing logic shows its text in place of the release page.
    void SetShowText(std::function<void(const QString &)> showText);
    // How an open message window is closed when the user will not wait for it.
    void SetDismissMessages(std::function<void()> dismiss);
    // Only job files inside this folder are deleted; anything else is the user's own file.
    void SetSpoolFolder(const QByteArray &folder) { m_spoolFolder = folder; }
    QByteArray SpoolFolder() const { return m_spoolFolder; }
    // The job flow whose quit requests this closing logic answers (none: it closes at once).
    void SetFlow(JobFlow *flow);

    // A quit request of the application (close box, Quit, end of session, signal). While
    // the upload of a released job runs, the first one waits for it (the flow ends the job
    // and asks to quit), a second one cuts the upload short, and later ones close the
    // flow's message. Otherwise: the flow stops and Run; while Run waits, Hurry.
    void Request();
    // The flow is done with the job and asks to quit: Run, unless the closing already began.
    void FlowEnded();

    // The closing logic. A second call, while it runs or after it ran, does nothing. The
    // quit is never cancelled: returns false.
    bool Run();
    // A second quit request while Run waits (for the print request or in a message window):
    // the wait ends now, no message follows, and the closing logic finishes.
    void Hurry();

    State CurrentState() const { return m_state; }

private:
    void Message(const QString &text);
    // Why a server step failed, for the job's log: the step's reason, unless a second quit
    // request ended the wait.
    QString Reason(const QString &stepReason) const;
    // Asks the server to discard the job, when the server ever took it.
    void DeleteOnServer(const QString &why);
    // Before the print request of a spooled job: its file is renamed to the print-sent name
    // in its folder, durably, so that nobody prints it again by itself. False with the
    // reason when that cannot be done.
    bool MarkPrintSent(bool spooled, QString &why);
    std::string_view SpoolFolderView() const;

    KS_Init &m_job;
    KS_Common &m_common;
    KS_Upload &m_upload;
    std::function<void()> m_terminate;
    std::function<void(const QString &)> m_showText;
    std::function<void()> m_dismiss;
    QByteArray m_spoolFolder;
    QPointer<JobFlow> m_flow;
    State m_state = State::Open;
    bool m_hurried = false;
};
