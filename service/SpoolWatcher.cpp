/*
 * Reports job and print-sent names that appear in or vanish from one user folder, through the two
 * handlers it is given. Start sets m_running and tries to watch the folder. When the folder exists
 * and the watch holds, a full scan runs and a 60 s timer repeats it; otherwise the same timer
 * retries the watch every 2 s. Folder events either name one entry, handled by lookAt, or trigger
 * a scan. m_seen is the shared state: each name reported as appeared stays there until it is
 * reported as vanished, so each transition is told once.
 */
#include "SpoolWatcher.h"

#include "FolderEvents.h"
#include "KestrovaWire.h"
#include "ServiceLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kMissingLookMilliseconds = 2000;
constexpr int kSlowLookMilliseconds = 60000;
// With a zero interval, the single-shot timer fires on the next event-loop pass, so a burst of
// FolderChanged events within one pass costs one scan.
constexpr int kSettleMilliseconds = 0;

bool isFolder(const QByteArray &path)
{
    struct stat info
    {
    };
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isReported(std::string_view name)
{
    return kestrova::wire::IsWaitingJobName(name) || kestrova::wire::IsPrintSentName(name);
}

} // namespace

SpoolWatcher::SpoolWatcher(QByteArray userFolder, Handlers handlers, QObject *parent)
    : QObject(parent), m_folder(std::move(userFolder)), m_handlers(std::move(handlers)),
      m_events(MakeFolderEvents())
{
    m_look.setSingleShot(false);
    // One repeating timer has two roles: while no watch is held it retries watchFolder, and
    // otherwise it runs the full scan as a backstop for missed events.
    connect(&m_look, &QTimer::timeout, this, [this] {
        if (!m_events->IsWatching())
            watchFolder();
        else
            scan();
    });
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMilliseconds);
    connect(&m_settle, &QTimer::timeout, this, &SpoolWatcher::scan);
    connect(m_events.get(), &FolderEvents::EntryChanged, this, &SpoolWatcher::lookAt);
    connect(m_events.get(), &FolderEvents::FolderChanged, this, [this] { m_settle.start(); });
    // The folder is gone, so opendir in scan fails and its sweep reports every seen name as
    // Vanished; the 2 s interval then replaces the 60 s one.
    connect(m_events.get(), &FolderEvents::FolderGone, this, [this] {
        // Removed (a purge): its jobs are gone; look for it again.
        qCDebug(lcService) << "spool folder gone:" << m_folder;
        scan();
        if (m_running)
            m_look.start(kMissingLookMilliseconds);
    });
}

SpoolWatcher::~SpoolWatcher() = default;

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
    m_events->Stop();
}

void SpoolWatcher::watchFolder()
{
    if (!m_running)
        return;
    // A missing folder or a failed watch leaves the 2 s retry running. On success the timer moves
    // to the slow look, and a scan picks up jobs already waiting.
    if (!isFolder(m_folder) || !m_events->Watch(m_folder)) {
        m_look.start(kMissingLookMilliseconds);
        return;
    }
    qCDebug(lcService) << "watching" << m_folder;
    m_look.start(kSlowLookMilliseconds);
    scan();
}

void SpoolWatcher::lookAt(const QByteArray &name)
{
    // Only the named entry is examined, with lstat, so a symbolic link under a job name is not
    // taken as a job.
    if (!m_running || !isReported(std::string_view(name.constData(), size_t(name.size()))))
        return;
    struct stat info
    {
    };
    const bool there =
        ::lstat((m_folder + '/' + name).constData(), &info) == 0 && S_ISREG(info.st_mode);
    // Only transitions are reported. A new regular file is recorded and reported as appeared; a
    // known name that is no longer a regular file is removed and reported as vanished; any other
    // case is silent.
    if (there && !m_seen.contains(name)) {
        m_seen.insert(name, m_lookNumber);
        m_handlers.Appeared(name, qint64(info.st_mtime));
    } else if (!there && m_seen.remove(name) > 0) {
        m_handlers.Vanished(name);
    }
}

void SpoolWatcher::scan()
{
    if (!m_running)
        return;
    // Each scan takes a new number. Every name found in this pass is stamped with it, and the
    // sweep below drops the names left with an older stamp.
    const quint32 look = ++m_lookNumber;
    // Names seen before cost a lookup each; only new ones are looked at (without following
    // links), and reported once.
    if (DIR *folder = ::opendir(m_folder.constData())) {
        const int fd = ::dirfd(folder);
        while (const dirent *entry = ::readdir(folder)) {
            const std::string_view name(entry->d_name);
            if (!isReported(name))
                continue;
            // fromRawData wraps the dirent's bytes without a copy, which is enough for the lookup;
            // readdir may reuse that buffer, so a name that is kept is copied first.
            const QByteArray key = QByteArray::fromRawData(entry->d_name, qsizetype(name.size()));
            const auto known = m_seen.find(key);
            if (known != m_seen.end()) {
                known.value() = look;
                continue;
            }
            struct stat info
            {
            };
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            const QByteArray owned(entry->d_name, qsizetype(name.size()));
            m_seen.insert(owned, look);
            m_handlers.Appeared(owned, qint64(info.st_mtime));
            // A handler may have called Stop, so the loop ends there and the folder is still
            // closed.
            if (!m_running)
                break;
        }
        ::closedir(folder);
    }
    // Names not stamped in this look were not found. When opendir failed, none were, so all are
    // dropped. The key is copied before erase so that Vanished gets a valid name.
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (it.value() == look) {
            ++it;
            continue;
        }
        const QByteArray name = it.key();
        it = m_seen.erase(it);
        m_handlers.Vanished(name);
    }
}
