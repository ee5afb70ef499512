#pragma once

#include "JobFlow.h"

#include <QApplication>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>

class JobLog;
class KS_Init;
class QuitSignals;
class QTranslator;
struct JobContext;

// The client's application object: start-up, the menu handlers, and every way out (close box,
// Quit, end of session, termination signals, the platform's own quit) forwarded to the job
// flow, whose closing logic ends the job; and the handler of errors nobody else caught.
class App : public QApplication
{
    Q_OBJECT

public:
    App(int &argc, char **argv);
    ~App() override;

    static App *Instance();

    // Opens the job file and takes its lock (held from start to end: at most one client handles
    // a job file), reads the settings (the credential store is asked later, by the flow, while
    // the job is announced), puts the windows' texts into the settings' language, installs the
    // message window and makes closing the last window end the application.
    void Event_Open(const JobContext &context);
    // Another client holds the job file's lock (it handles the job): this one must leave the
    // job alone and end.
    static bool JobHeldElsewhere(const KS_Init &job);
    // The quit handler: the request goes to the flow's closing logic. The quit is never
    // cancelled: false.
    bool Event_CancelClose();
    // Not handled (false): the error is reported and the client ends.
    bool Event_UnhandledException(const std::exception &error);
    bool EditAbout();
    // Opens Options (modal to the client) and returns at once.
    bool EditOptions();

    // The application's ordinary quit request, answered by the flow's closing logic.
    void RequestQuit();
    // The flow's closing logic has run, or there is no job: the application may end.
    bool ClosingDone() const;

    // The job whose quit requests this application forwards; its Ended ends the process.
    void SetFlow(JobFlow *flow);
    JobFlow *Flow() const { return m_flow; }
    // Replaces how the process ends once the job has (tests record it instead).
    void SetTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }

    bool notify(QObject *receiver, QEvent *event) override;

protected:
    bool event(QEvent *event) override;

private:
    void ReportUnhandled(const char *what);

    std::function<void()> m_terminate;
    QPointer<JobFlow> m_flow;
    const JobLog *m_log = nullptr;
    std::unique_ptr<QuitSignals> m_quitSignals;
    std::unique_ptr<QTranslator> m_language;
};
