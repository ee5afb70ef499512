/*
 * Reports changes through QFileSystemWatcher, which names no entry: any change of the watched
 * folder becomes FolderChanged, and its removal becomes FolderGone. Watch first drops any earlier
 * folder, so at most one folder is watched.
 */
#include "FolderEvents.h"

#include <QFile>
#include <QFileSystemWatcher>

namespace {

// Elsewhere the framework's watcher says only that the folder changed.
class GenericFolderEvents : public FolderEvents
{
public:
    explicit GenericFolderEvents(QObject *parent) : FolderEvents(parent)
    {
        connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
            // A folder that was removed is no longer watched.
            if (m_watcher.directories().isEmpty())
                emit FolderGone();
            else
                emit FolderChanged();
        });
    }

    bool Watch(const QByteArray &folder) override
    {
        Stop();
        // False when addPath fails, for example for a missing folder; because Stop ran first,
        // nothing stays watched then.
        return m_watcher.addPath(QFile::decodeName(folder));
    }

    void Stop() override
    {
        if (!m_watcher.directories().isEmpty())
            m_watcher.removePaths(m_watcher.directories());
    }

    bool IsWatching() const override { return !m_watcher.directories().isEmpty(); }

private:
    QFileSystemWatcher m_watcher;
};

} // namespace

std::unique_ptr<FolderEvents> MakeFolderEvents(QObject *parent)
{
    return std::make_unique<GenericFolderEvents>(parent);
}
