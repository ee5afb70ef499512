#pragma once

#include "JobContext.h"
#include "Result.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>

// The one job of this run, from the checks of the job file and the settings to the end of the
// process: the announcement to the server, the upload, the login on the release page, the
// release, and the closing logic that prints or deletes the job on the server and removes the
// spooled file. One state machine: each server step starts its request and returns, and its
// completion moves the machine on; nothing waits inside a step. It has no widgets: what the
// window must show leaves as signals, and what the page and the user do comes in as calls, so
// the whole job runs (and is tested) without a web engine.
class JobFlow : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Created,
        NotReady,        // no job file, or one that cannot be opened
        NoConfiguration, // no usable server address in the settings
        Announcing,      // UploadInitiate under way
        NoCommunication, // the server did not take the job; tried again every RetryInterval
        Uploading,       // the parts under way
        Finishing,       // UploadFinish under way
        TellingFailure,  // the upload failed: UploadFails under way
        FailureMessage,  // the user is told the upload failed
        Uploaded,        // the server holds the whole job: waiting for the release
        // The closing logic, once per run.
        Closing,         // begun: its first step is being chosen
        Printing,        // UploadPrint under way
        Deleting,        // UploadDelete under way
        TellingNotWhole, // released, but not whole on the server: UploadFails under way
        ClosingMessage,  // the closing logic's message is open
        Done,            // the job is ended: Ended was emitted
    };

    // The job as the window and the tests see it.
    enum class Phase
    {
        Created,
        NotReady,        // no job file, or one that cannot be opened
        NoConfiguration, // no server address in the settings
        NoCommunication, // the server did not take the job; retried every RetryInterval
        Uploading,
        Uploaded, // waiting for the release
        Failed,   // the upload failed: the job is never printed
        Stopped,  // the closing logic runs or ran
    };

    static constexpr int RetryIntervalMs = 15000;

    // The settings store's Changed signal reaches the flow by itself.
    explicit JobFlow(const JobContext &context, QObject *parent = nullptr);
    ~JobFlow() override;

    State CurrentState() const { return m_state; }
    Phase CurrentPhase() const;
    // The closing logic has begun (or is done).
    bool IsClosing() const;
    bool IsDone() const { return m_state == State::Done; }

    // Runs the job: checks, announcement, release page, upload. Returns once the first step
    // is under way. Runs again after the settings changed while the job waited for them; does
    // nothing once the job has been announced.
    void Start();
    // A page of the release view finished loading: the automatic login, once.
    void PageLoaded(const QUrl &url);
    // Whether the release view may show a page whose certificate chain the system's store does
    // not trust: only when the site's CA ("ca_file") vouches for it and the host name.
    bool AcceptsPageCertificate(const QList<QSslCertificate> &chain, const QUrl &url) const;
    // The web view refused the certificate of a page at url: when that is the server, its
    // release page cannot be shown, and nothing is filled into what the view shows instead.
    void PageRefused(const QUrl &url);
    // The release view's title changed; pageUrl is the main frame's address.
    void TitleChanged(const QString &title, const QUrl &pageUrl);
    // The application is asked to quit (close box, Quit, end of session, signal). While the
    // upload of a released job runs, the first request waits for it (the job is printed whole),
    // a second one cuts it short (the server is told it failed, the user that it was not
    // printed), later ones close the flow's message. Otherwise the closing logic runs now;
    // while it waits (for the print request or in a message), a further request hurries it:
    // the wait ends now and no message follows.
    void RequestQuit();

    // How long the flow waits between tries while the server does not answer.
    void SetRetryInterval(int milliseconds) { m_retry.setInterval(milliseconds); }

signals:
    void PageVisible(bool visible);
    // The text in the middle of the window; empty hides it.
    void MainText(const QString &text);
    // The short line under the main text that says the client keeps trying; empty hides it.
    void RetryText(const QString &text);
    void LoaderVisible(bool visible);
    void LoadPage(const QUrl &url);
    // A script for the page shown, run in the client's own script world.
    void RunScript(const QString &script);
    // The upload's progress, 0 to 100.
    void UploadProgress(double percent);
    // All parts arrived and the server holds the whole job.
    void UploadReceived();
    // The server answered after the message about the failed announcement was shown: that
    // message, if still open, no longer holds.
    void MessageOutdated();
    // The user will not wait for the open message (or any that waits to be shown).
    void DismissMessages();
    // The closing logic has run: the process ends now.
    void Ended();

private:
    void Announce(bool firstTry);
    void OnAnnounced(bool firstTry, const Done &initiated);
    void Retry();
    void SettingsChanged();
    void StartUpload();
    void OnUploaded(const Done &uploaded);
    void OnFinished(const Done &finished);
    void UploadFailed();
    void Login();
    bool OnServer(const QUrl &url) const;
    // "part k of N" of the upload that stopped.
    QString PartInFlight() const;
    // A new server step: completions of the steps before it no longer count.
    std::function<bool()> NewStep();

    // The closing logic.
    void BeginClosing();
    void Print();
    void DeleteOnServer(const QString &why, std::function<void()> next);
    void ClosingMessage(const QString &text, std::function<void()> next);
    void RemoveJobFile();
    void Hurry();
    // Why a server step of the closing logic failed, for the job's log: the step's reason,
    // unless a further quit request ended the wait.
    QString ClosingReason(const Reason &stepReason) const;
    // Before the print request of a spooled job: its file takes the print-sent name in its
    // folder, durably, so that nobody prints it again by itself.
    Done MarkPrintSent();
    // The job file lies in the print backend's spool folder (it was opened through it): only
    // such a file is renamed or removed.
    bool Spooled() const;

    // Quit requests while the job is being uploaded after its release.
    enum class QuitHold
    {
        None,
        WaitingForUpload, // the upload finishes first, then the closing logic
        CutShort,         // a second request: the upload was aborted, the job fails
    };

    const JobContext m_context;
    State m_state = State::Created;
    QuitHold m_quitHold = QuitHold::None;
    quint64 m_step = 0;
    // The message about the failed announcement is open.
    bool m_communicationMessageOpen = false;
    QTimer m_retry;
    // Announcements the server did not take, and the reason of the latest one.
    int m_failedTries = 0;
    QString m_lastTryFailure;
    // The upload: its parts, the ones accepted so far, how long it took.
    qint64 m_parts = 0;
    qint64 m_accepted = 0;
    QElapsedTimer m_took;
    double m_uploadSeconds = 0;
    // The credential store's password: asked once, as the job is first announced; a login that
    // comes before its answer waits for it.
    enum class Password
    {
        NotAsked,
        Asking,
        In,
    };
    Password m_password = Password::NotAsked;
    bool m_loginWaiting = false;
    // A further quit request ended the closing logic's wait.
    bool m_hurried = false;
};
