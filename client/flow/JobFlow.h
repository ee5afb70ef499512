#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class KS_Common;
class KS_Config;
class KS_Init;
class KS_Upload;

// The one job of this run: the checks of the job file and the settings, the announcement to
// the server, the upload, the login on the release page and the release. It has no widgets:
// what the window must show leaves as signals, and what the page does comes in through
// PageLoaded and TitleChanged, so the whole flow runs (and is tested) without a web engine.
class JobFlow : public QObject
{
    Q_OBJECT

public:
    enum class Phase
    {
        Created,
        NotReady,        // no job file, or one that cannot be opened
        NoConfiguration, // no server address in the settings
        NoCommunication, // the server did not take the job; retried every RetryInterval
        Uploading,
        Uploaded, // waiting for the release
        Failed,   // the upload failed: the job is never printed
        Stopped,  // the client is closing
    };

    // What the caller of a quit request does next.
    enum class QuitAnswer
    {
        Close,           // nothing holds the quit: the caller closes now
        Held,            // the flow goes on and QuitRequested follows
        DismissMessages, // held too, and the user will not wait for the flow's message
    };

    static constexpr int RetryIntervalMs = 15000;

    // The job's objects: its state, the settings, the message window and the server protocol.
    JobFlow(KS_Init &job, KS_Config &config, KS_Common &common, KS_Upload &upload,
            QObject *parent = nullptr);
    ~JobFlow() override;

    Phase CurrentPhase() const { return m_phase; }

    // Runs the job: checks, announcement, release page, upload. Returns when the upload has
    // ended, or at once when the job cannot start yet. Runs again after the settings changed
    // while the job waited for them; does nothing once the job has been announced.
    void Start();
    // A page of the release view finished loading: the automatic login, once.
    void PageLoaded(const QUrl &url);
    // The web view refused the certificate of a page at url: when that is the server, its
    // release page cannot be shown, and nothing is filled into what the view shows instead.
    void PageRefused(const QUrl &url);
    // The release view's title changed; pageUrl is the main frame's address.
    void TitleChanged(const QString &title, const QUrl &pageUrl);
    // The settings were saved or reloaded (the Options window closed).
    void SettingsChanged();
    // The client is asked to quit. While the upload of a released job runs, the flow holds
    // the quit: the upload finishes within its usual limits and QuitRequested follows, so that
    // the job is printed whole. A second request cuts it short: the upload is aborted, the
    // server is told it failed, the user is told the job was not printed, and QuitRequested
    // follows. Otherwise the caller closes now.
    QuitAnswer OnQuitRequest();
    // The client is closing: no more steps, no more retries.
    void Stop();
    // Shows a text in place of the release page (the closing logic's "Imprimiendo...").
    void ShowText(const QString &text);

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
    // All parts arrived and the server holds the whole job.
    void UploadReceived();
    // The job is done with (released and uploaded, or failed): the client should quit.
    void QuitRequested();
    // The server answered after the message about the failed announcement was shown: that
    // message, if still open, no longer holds.
    void MessageOutdated();

private:
    // Announces the job; on success loads the release page and sends the file.
    void Initiate(bool firstTry);
    void Upload();
    void Retry();
    bool Stopped() const { return m_phase == Phase::Stopped; }
    bool OnServer(const QUrl &url) const;

    // Quit requests while the job is being uploaded after its release.
    enum class QuitHold
    {
        None,
        WaitingForUpload, // the upload finishes first, then QuitRequested
        CutShort,         // a second request: the upload was aborted, the job fails
    };

    KS_Init &m_job;
    KS_Config &m_config;
    KS_Common &m_common;
    KS_Upload &m_upload;
    Phase m_phase = Phase::Created;
    QuitHold m_quitHold = QuitHold::None;
    // The message about the failed announcement is open (its Msg has not returned).
    bool m_communicationMessageOpen = false;
    QTimer m_retry;
    // Announcements the server did not take, and the reason of the latest one.
    int m_failedTries = 0;
    QString m_lastTryFailure;
};
