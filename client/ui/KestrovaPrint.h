#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

class BusyIndicator;
class JobFlow;
class QAction;
class QLabel;
class QProgressBar;
class QWebEngineCertificateError;
class QWebEngineProfile;
class QWebEngineView;

// The client's main window: shows the one job of the run as its flow (JobFlow) reports it,
// with the server's release page in its web view, and hands the view's events to the flow.
class KestrovaPrint : public QMainWindow
{
    Q_OBJECT

public:
    // The print window, created when none exists, showing the application's job flow.
    // Closing it ends the client.
    static KestrovaPrint *Instance();
    static KestrovaPrint *Current() { return s_current; }
    ~KestrovaPrint() override;

    QLabel *LabelUpload() const { return m_labelUpload; }
    QProgressBar *ProgressUpload() const { return m_progressUpload; }
    QWidget *Line1() const { return m_line1; }
    QWebEngineView *KSWeb() const { return m_web; }
    QLabel *LabelMain() const { return m_labelMain; }
    // The line under LabelMain that says the client keeps trying to reach the server.
    QLabel *LabelRetry() const { return m_labelRetry; }
    BusyIndicator *Loader() const { return m_loader; }

    QAction *EditAbout() const;
    QAction *EditOptions() const;
    QAction *FileQuit() const;

    // Starts the job (JobFlow::Start); returns once its first step is under way.
    void Event_Open();
    void KSWeb_DocumentComplete(const QUrl &url);
    void KSWeb_TitleChanged(const QString &title);
    // A page's certificate the system store does not trust: accepted only when the site's
    // CA ("ca_file") vouches for it and the host name; otherwise refused, never asked.
    void KSWeb_CertificateError(QWebEngineCertificateError &error);

    // Shows a text in the middle of the window in place of the release page.
    void ShowMainText(const QString &text);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    explicit KestrovaPrint(JobFlow *flow);
    void ConnectFlow();
    void PlaceStatusStrip();
    void RunPageScript(const QString &script);
    void ShowReceived();
    static void ShowLabel(QLabel *label, const QString &text);

    QLabel *m_labelUpload = nullptr;
    QProgressBar *m_progressUpload = nullptr;
    QWidget *m_line1 = nullptr;
    QWebEngineView *m_web = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    QLabel *m_labelMain = nullptr;
    QLabel *m_labelRetry = nullptr;
    BusyIndicator *m_loader = nullptr;
    QPointer<JobFlow> m_flow;

    static QPointer<KestrovaPrint> s_current;
};
