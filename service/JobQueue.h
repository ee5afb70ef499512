#pragma once

#include "JobStarter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <utility>

// The jobs of the user's own spool folder and the clients that handle them. At most
// ClientsAtOnce clients run at once; the other jobs wait, oldest first, and the next starts as
// one ends. Each job is started once while its client runs. A client that ended without
// finishing its job (its file is there and nobody holds its lock) is found by a look every
// CheckMilliseconds, and the job waits again. A job whose print request may have gone out
// (".print-sent-<name>") is never started: once nobody holds it, it is removed, and the system
// log says so. So that a window nobody answers cannot hold the rest for ever, the oldest job
// that has waited OverdueMilliseconds while no client started is started all the same, one at
// a time.
class JobQueue : public QObject
{
    Q_OBJECT

public:
    using LineWriter = std::function<void(QByteArrayView)>;

    struct Settings
    {
        int ClientsAtOnce = 3;
        int CheckMilliseconds = 20000;
        // A client takes its lock within milliseconds; until this has passed since its launch,
        // a job counts as handled.
        int GraceMilliseconds = 5000;
        int OverdueMilliseconds = 10 * 60 * 1000;
    };

    JobQueue(JobStarter &starter, LineWriter writeLine, Settings settings,
             QObject *parent = nullptr);

    // From the spool watcher: a name in the user's own folder appeared or went away.
    void Appeared(const QByteArray &name, qint64 modified);
    void Vanished(const QByteArray &name);
    // An announced job of the user's own folder, checked already (trace line 1 is written).
    void Announced(const QByteArray &path);

    void Stop();

    int RunningCount() const { return int(m_running.size()); }
    int WaitingCount() const { return int(m_waiting.size()); }

private:
    struct Handled
    {
        qint64 Modified = 0;
        int Slot = 0;
        QElapsedTimer Since;
    };
    using WaitKey = std::pair<qint64, QByteArray>; // oldest first, then by name
    struct WaitingJob
    {
        bool Announced = false;
        QElapsedTimer Since;
    };

    void pumpLater();
    void pump(bool beyondCap = false);
    void check();
    void ensureChecking();
    void wait(const QByteArray &name, qint64 modified, bool announced);
    void done(const QByteArray &name);
    void pruneGone();
    // A print-sent file nobody holds: removed, with a line in the system log. True when gone
    // (also when the folder, the descriptor given, could not be opened).
    bool removePrintSent(int folder, const QByteArray &name);
    int freeSlot() const;
    void sayWaiting();
    QByteArray pathOf(const QByteArray &name) const;
    int folderDescriptor() const;

    JobStarter &m_starter;
    LineWriter m_writeLine;
    Settings m_settings;
    QByteArray m_folder;

    std::map<WaitKey, WaitingJob> m_waiting;
    QHash<QByteArray, qint64> m_waitingTime; // name -> modified, to find its key
    QHash<QByteArray, Handled> m_running;    // by the name it has now
    QTimer m_pump;
    QTimer m_check;
    QElapsedTimer m_lastStart;
    qsizetype m_waitingShown = -1;
    bool m_stopped = false;
};
