#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

// Turns the termination signals that end a desktop session (SIGTERM, SIGHUP, SIGINT) into a
// quit request handled in the event loop, so that the closing logic runs before the client
// ends. One instance per process.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(std::function<void()> onQuit, QObject *parent = nullptr);
    ~QuitSignals() override;

private:
    static void OnSignal(int signal);

    std::function<void()> m_onQuit;
    QSocketNotifier *m_notifier = nullptr;
    static int s_fds[2];
};
