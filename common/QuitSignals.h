#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

// Turns the termination signals (SIGTERM, SIGHUP, SIGINT) into a call of onQuit from the event
// loop: the handler itself only writes one byte to a socket pair, so whatever onQuit does (the
// client's closing logic, the service's orderly stop) runs as ordinary code. One instance per
// process; a second one stays inactive.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignals(std::function<void()> onQuit, QObject *parent = nullptr);
    ~QuitSignals() override;

    // False when the handlers could not be installed (or another instance holds them).
    bool isActive() const { return m_notifier != nullptr; }

private:
    void readSignal();

    std::function<void()> m_onQuit;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
