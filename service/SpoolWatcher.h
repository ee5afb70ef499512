#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class FolderEvents;

// The user's queue: the user's own folder of the spool folder, where the print backend leaves
// every job. It reports each name that appears there (complete jobs, and jobs whose print request
// may have gone out) and each that goes away. The folder is looked at when the watcher starts and
// whenever it changes; where the system names the entry that changed (Linux), only that entry is
// looked at, so a change costs the same however many jobs wait. The folder may not exist yet (the
// first job creates it) or may go away; it is then looked for every few seconds. A look over the
// whole folder also runs now and then, in case a change was missed.
class SpoolWatcher : public QObject
{
    Q_OBJECT

public:
    struct Handlers
    {
        // A regular file under a job's name or a print-sent name; modified: its time in seconds.
        std::function<void(const QByteArray &name, qint64 modified)> Appeared;
        std::function<void(const QByteArray &name)> Vanished;
    };

    SpoolWatcher(QByteArray userFolder, Handlers handlers, QObject *parent = nullptr);
    ~SpoolWatcher() override;

    void Start();
    void Stop();

private:
    void scan();
    void lookAt(const QByteArray &name);
    void watchFolder();

    QByteArray m_folder;
    Handlers m_handlers;
    std::unique_ptr<FolderEvents> m_events;
    QTimer m_look;   // folder missing: look for it; otherwise the slow look
    QTimer m_settle; // the changes of one pass of the event loop are looked at once
    // The names seen so far, with the number of the look that last saw them.
    QHash<QByteArray, quint32> m_seen;
    quint32 m_lookNumber = 0;
    bool m_running = false;
};
