/*
 * Watches one folder through an inotify descriptor, which a QSocketNotifier reports as readable.
 * Each event becomes EntryChanged with the entry's name, FolderChanged when the kernel's event
 * queue overflowed, or FolderGone when the folder itself was deleted, moved or unwatched. Watch
 * calls Stop first, so at most one descriptor and one notifier exist. readEvents calls Stop itself
 * when the folder goes.
 */
#include "FolderEvents.h"

#include <QSocketNotifier>
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Linux: inotify names each entry that changed, so a change costs one lookup however many jobs
// wait in the folder.
class InotifyFolderEvents : public FolderEvents
{
public:
    explicit InotifyFolderEvents(QObject *parent) : FolderEvents(parent) {}
    ~InotifyFolderEvents() override { Stop(); }

    bool Watch(const QByteArray &folder) override
    {
        Stop();
        // Non-blocking so that readEvents can read until the queue is empty; close-on-exec so that
        // launched clients do not inherit the descriptor.
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd < 0)
            return false;
        // IN_ONLYDIR makes the watch fail when the path is not a folder.
        constexpr uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (::inotify_add_watch(m_fd, folder.constData(), mask) < 0) {
            Stop();
            return false;
        }
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readEvents(); });
        return true;
    }

    void Stop() override
    {
        // Possibly from the notifier's own signal: it goes once that has returned.
        if (m_notifier) {
            m_notifier->setEnabled(false);
            m_notifier.release()->deleteLater();
        }
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool IsWatching() const override { return m_fd >= 0; }

private:
    void readEvents()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Once the queue is drained, the non-blocking read returns -1 with EAGAIN, which ends
            // the loop.
            if (n <= 0)
                return;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // Each record is the fixed header followed by len bytes of name, so the next
                // record starts there.
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    emit FolderChanged();
                } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    Stop();
                    emit FolderGone();
                    return;
                } else if (event->len > 0) {
                    emit EntryChanged(QByteArray(event->name));
                }
            }
        }
    }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace

std::unique_ptr<FolderEvents> MakeFolderEvents(QObject *parent)
{
    return std::make_unique<InotifyFolderEvents>(parent);
}
