#pragma once

#include <QByteArray>
#include <QObject>
#include <memory>

// Changes to the entries of one folder, by name where the system says which entry changed
// (Linux: inotify), else as "something changed" (the caller then looks at the whole folder).
class FolderEvents : public QObject
{
    Q_OBJECT

public:
    explicit FolderEvents(QObject *parent = nullptr) : QObject(parent) {}
    ~FolderEvents() override = default;

    // Starts watching folder; false when it cannot be watched (it may not exist yet).
    virtual bool Watch(const QByteArray &folder) = 0;
    virtual void Stop() = 0;
    virtual bool IsWatching() const = 0;

signals:
    // The entry `name` may have appeared or gone.
    void EntryChanged(const QByteArray &name);
    // Something changed, or changes were missed: look at the whole folder.
    void FolderChanged();
    // The folder itself went away; it is no longer watched.
    void FolderGone();
};

// The best way this system has.
std::unique_ptr<FolderEvents> MakeFolderEvents(QObject *parent = nullptr);
