#pragma once

#include "ClosingLogic.h"

#include <QApplication>
#include <exception>
#include <functional>
#include <memory>

class JobFlow;
class QSessionManager;
class QuitSignals;
class QTranslator;

// The client's application object: start-up, the menu handlers, the quit handling that runs
// the closing logic on every way out, and the handler of errors nobody else caught.
class App : public QApplication
{
    Q_OBJECT

public:
    App(int &argc, char **argv);
    ~App() override;

    static App *Instance();

    // Creates the shared objects, opens the job file and takes its lock (held from start to
    // end: at most one client handles a job file), creates the closing logic and
    // the job flow, installs the message window and makes closing the last window end the
    // application.
    void Event_Open();
    // Another client holds the job file's lock (it handles the job): this one must leave the
    // job alone and end.
    bool JobHeldElsewhere() const;
    // The closing logic; true would cancel the quit, which never happens.
    bool Event_CancelClose();
    // Not handled (false): the error is reported and the client ends.
    bool Event_UnhandledException(const std::exception &error);
    bool EditAbout();
    bool EditOptions();

    // The application's ordinary quit request, answered by the closing logic: it runs (after
    // the upload of a released job); a second request while it waits makes it finish at once;
    // after it ran, nothing.
    void RequestQuit();
    bool IsClosing() const;
    bool ClosingDone() const;

    // Replaces how the client closes (tests observe the terminate step this way). The new
    // closing logic shows its text in the print window and keeps to the spool folder.
    void SetClosingLogic(std::unique_ptr<ClosingLogic> closing);
    // The folder the print backend spools jobs in: only job files there are deleted.
    void SetSpoolFolder(const QByteArray &folder);

    JobFlow *Flow() const { return m_flow.get(); }
    // A new job flow in place of the current one (tests run several jobs in one process).
    void ResetFlow();

    bool notify(QObject *receiver, QEvent *event) override;

protected:
    bool event(QEvent *event) override;

private:
    void ReportUnhandled(const char *what);
    void ConnectClosingLogic();
    // The open message window, if any, goes: what it said is outdated or nobody will read it.
    static void CloseMessage();

    std::function<void()> m_terminate;
    std::unique_ptr<ClosingLogic> m_closing;
    std::unique_ptr<JobFlow> m_flow;
    QByteArray m_spoolFolder;
    std::unique_ptr<QuitSignals> m_quitSignals;
    std::unique_ptr<QTranslator> m_language;
};
