#pragma once

#include "ClosingLogic.h"

#include <QApplication>
#include <exception>
#include <memory>

class QSessionManager;
class QuitSignals;

// The client's application object: start-up, the menu handlers, the quit handling that runs
// the closing logic on every way out, and the handler of errors nobody else caught.
class App : public QApplication
{
    Q_OBJECT

public:
    App(int &argc, char **argv);
    ~App() override;

    static App *Instance();

    // Creates the shared objects, installs the message window and makes closing the last
    // window end the application.
    void Event_Open();
    // The closing logic; true would cancel the quit, which never happens.
    bool Event_CancelClose();
    // Not handled (false): the error is reported and the client ends.
    bool Event_UnhandledException(const std::exception &error);
    bool EditAbout();
    bool EditOptions();

    // The application's ordinary quit request. Runs the closing logic unless it is running
    // or has run.
    void RequestQuit();
    bool IsClosing() const;
    bool ClosingDone() const;

    // Replaces how the client closes (tests observe the terminate step this way).
    void SetClosingLogic(std::unique_ptr<ClosingLogic> closing);

    bool notify(QObject *receiver, QEvent *event) override;

protected:
    bool event(QEvent *event) override;

private:
    void ReportUnhandled(const char *what);

    std::unique_ptr<ClosingLogic> m_closing;
    std::unique_ptr<QuitSignals> m_quitSignals;
};
