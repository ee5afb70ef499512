#include "SpoolWatcher.h"

#include "JobFiles.h"
#include "ServiceLog.h"

#include <QFile>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr int kMissingLookMilliseconds = 2000;
constexpr int kSlowLookMilliseconds = 60000;
constexpr int kSettleMilliseconds = 0;

bool isFolder(const QByteArray &path)
{
    struct stat info
    {
    };
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The complete jobs in the folder now, oldest first (paths as bytes, exactly as stored).
QList<QByteArray> waitingJobs(const QByteArray &folder)
{
    struct Entry
    {
        QByteArray path;
        time_t modified;
    };
    QList<Entry> entries;
    kestrova::spool::ForEachJobEntry(
        ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
        [&folder, &entries](int, const char *name, const struct stat &info, bool incoming) {
            if (!incoming)
                entries.append({folder + '/' + QByteArray(name), info.st_mtime});
        });
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    QList<QByteArray> paths;
    for (const Entry &entry : entries)
        paths.append(entry.path);
    return paths;
}

} // namespace

SpoolWatcher::SpoolWatcher(QByteArray userFolder, JobHandler onJob, QObject *parent)
    : QObject(parent), m_folder(std::move(userFolder)), m_onJob(std::move(onJob))
{
    m_look.setSingleShot(false);
    connect(&m_look, &QTimer::timeout, this, [this] {
        if (m_watcher.directories().isEmpty())
            watchFolder();
        else
            scan();
    });
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &SpoolWatcher::scan);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        // A folder that was removed is no longer watched; look for it again.
        if (m_watcher.directories().isEmpty()) {
            qCDebug(lcService) << "spool folder gone:" << m_folder;
            m_look.start(kMissingLookMilliseconds);
            return;
        }
        m_settle.start();
    });
}

void SpoolWatcher::Start()
{
    m_running = true;
    watchFolder();
}

void SpoolWatcher::Stop()
{
    m_running = false;
    m_look.stop();
    m_settle.stop();
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
}

void SpoolWatcher::watchFolder()
{
    if (!m_running)
        return;
    if (!isFolder(m_folder) || !m_watcher.addPath(QFile::decodeName(m_folder))) {
        m_look.start(kMissingLookMilliseconds);
        return;
    }
    qCDebug(lcService) << "watching" << m_folder;
    m_look.start(kSlowLookMilliseconds);
    scan();
}

void SpoolWatcher::scan()
{
    if (!m_running)
        return;
    const QList<QByteArray> waiting = waitingJobs(m_folder);
    // Jobs gone from the folder are done with; those still there were handed on already.
    m_handedOn.intersect(QSet<QByteArray>(waiting.cbegin(), waiting.cend()));
    for (const QByteArray &path : waiting) {
        if (!m_running)
            return;
        if (m_handedOn.contains(path))
            continue;
        m_handedOn.insert(path);
        m_onJob(path);
    }
}
