#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <functional>

// The user's queue: the user's own folder of the spool folder, where the print backend leaves
// every job. Each complete job found there is handed on (oldest first): once when the watcher
// starts, and again whenever the folder changes. The folder may not exist yet (the first job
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
    QByteArray Folder() const { return m_folder; }

    // The complete jobs in the folder now, oldest first (names as bytes, exactly as stored).
    static QList<QByteArray> WaitingJobs(const QByteArray &folder);

private:
    void scan();
    void watchFolder();

    QByteArray m_folder;
    JobHandler m_onJob;
    QFileSystemWatcher m_watcher;
    QTimer m_look;   // folder missing: look for it; otherwise the slow look
    QTimer m_settle; // a burst of changes is looked at once
    bool m_running = false;
};
