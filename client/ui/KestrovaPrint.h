#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

class BusyIndicator;
class QAction;
class QLabel;
class QProgressBar;
class QWebEngineProfile;
class QWebEngineView;

// The client's main window: drives the one job from the checks of the job file and the
// settings through the upload, shows the server's release page, logs the user in on it and
// quits when the page says the job has been released.
class KestrovaPrint : public QMainWindow
{
    Q_OBJECT

public:
    // The print window, created when none exists. Closing it ends the client.
    static KestrovaPrint *Instance();
    static KestrovaPrint *Current() { return s_current; }
    ~KestrovaPrint() override;

    QLabel *LabelUpload() const { return m_labelUpload; }
    QProgressBar *ProgressUpload() const { return m_progressUpload; }
    QWidget *Line1() const { return m_line1; }
    QWebEngineView *KSWeb() const { return m_web; }
    QLabel *LabelMain() const { return m_labelMain; }
    BusyIndicator *Loader() const { return m_loader; }

    QAction *EditAbout() const;
    QAction *EditOptions() const;
    QAction *FileQuit() const;

    // Runs the job: checks, upload, release page. Returns when the upload has ended, or at
    // once when the job cannot start.
    void Event_Open();
    void KSWeb_DocumentComplete(const QUrl &url);
    void KSWeb_TitleChanged(const QString &title);

    // Shows a text in the middle of the window in place of the release page.
    void ShowMainText(const QString &text);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    KestrovaPrint();
    void RunScript(const QString &script);

    QLabel *m_labelUpload = nullptr;
    QProgressBar *m_progressUpload = nullptr;
    QWidget *m_line1 = nullptr;
    QWebEngineView *m_web = nullptr;
    QWebEngineProfile *m_profile = nullptr;
    QLabel *m_labelMain = nullptr;
    BusyIndicator *m_loader = nullptr;

    static QPointer<KestrovaPrint> s_current;
};
