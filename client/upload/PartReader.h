#pragma once

#include <QByteArray>
#include <QObject>
#include <QThread>
#include <map>
#include <memory>
#include <optional>
#include <set>

// A file descriptor owned by a type: closed when the last owner lets go of it.
class FileDescriptor
{
public:
    // A second descriptor of the same open file (close-on-exec), or an invalid one.
    static std::shared_ptr<const FileDescriptor> Duplicate(int descriptor);

    explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }

private:
    int m_descriptor = -1;
};

// One part of the job file to read into a ready form body of "UploadPartial".
struct PartJob
{
    std::shared_ptr<const FileDescriptor> file;
    qint64 offset = 0;
    qint64 size = 0; // the part's bytes: the read must give exactly this many
    QByteArray id;
    QByteArray secure;
    qint64 part = 1;
};

// What reading a part gave.
struct PartRead
{
    enum Outcome
    {
        Complete,  // body holds the whole form with exactly `size` bytes of the file
        Shrank,    // the file ended before the part did
        ReadError, // the system refused the read
    };
    Outcome outcome = ReadError;
    QByteArray boundary;
    QByteArray body;
    int systemError = 0; // errno of a ReadError
};

// Reads the part at its offset (never moving the file's shared position) straight into the
// form body: "file_id", "file_secure", "file_part" and the raw "file_content".
PartRead ReadPart(const PartJob &job);

// Reads parts on a thread of its own, so that a slow disk never holds up the event loop:
// the next part is read while the current one is on the wire.
class PartReader : public QObject
{
    Q_OBJECT

public:
    explicit PartReader(QObject *parent = nullptr);
    // Waits for a read in progress, then ends the thread.
    ~PartReader() override;

    // Starts reading; Finished(ticket) follows in this object's thread.
    quint64 Start(PartJob job);
    // The result of a finished read, handed over once.
    std::optional<PartRead> Take(quint64 ticket);
    // Nobody waits for this read any more: its bytes are dropped as soon as it ends.
    void Forget(quint64 ticket);

signals:
    void Finished(quint64 ticket);

private:
    void Deliver(quint64 ticket, PartRead read);

    QThread m_thread;
    QObject *m_worker = nullptr; // lives in m_thread
    quint64 m_lastTicket = 0;
    std::map<quint64, PartRead> m_done;
    std::set<quint64> m_forgotten;
};
