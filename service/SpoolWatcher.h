#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <functional>

// The user's queue: the user's own folder of the spool folder, where the print backend leaves
// every job. Each complete job found there is handed on (oldest first), once while the watcher
// runs: a job whose client ended without finishing it is handed on again by the next watcher
// (the service's next start). The folder is looked at when the watcher starts and whenever it
// changes. The folder may not exist yet (the first job
// creates it) or may go away; it is then looked for every few seconds. A slow look over the
// whole folder also runs now and then, in case a change was missed.
class SpoolWatcher : public QObject
{
    Q_OBJECT

public:
    using JobHandler = std::function<void(const QByteArray &path)>;

    SpoolWatcher(QByteArray userFolder, JobHandler onJob, QObject *parent = nullptr);

    void Start();
    void Stop();

private:
    void scan();
    void watchFolder();

    QByteArray m_folder;
    JobHandler m_onJob;
    QFileSystemWatcher m_watcher;
    QTimer m_look;               // folder missing: look for it; otherwise the slow look
    QTimer m_settle;             // the changes of one pass of the event loop are looked at once
    QSet<QByteArray> m_handedOn; // jobs in the folder that were handed on already
    bool m_running = false;
};
