/*
 * Reads parts of the job file into complete "UploadPartial" form bodies on a worker thread and
 * hands each result back by ticket. Start queues a ReadPart call to the worker, and the worker
 * queues the result back to the owner's thread. There Deliver stores it and emits Finished, and
 * the caller fetches it once with Take. Forget covers both orders: a result already delivered is
 * dropped at once, and a read still running is marked so that Deliver discards it.
 */
#include "PartReader.h"

#include "FormBody.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::shared_ptr<const FileDescriptor> FileDescriptor::Duplicate(int descriptor)
{
    // fcntl returns -1 on failure, so a failed copy gives an invalid descriptor, which ReadPart
    // reports as EBADF.
    const int copy = descriptor < 0 ? -1 : ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    return std::make_shared<const FileDescriptor>(copy);
}

FileDescriptor::~FileDescriptor()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

PartRead ReadPart(const PartJob &job)
{
    PartRead read;
    if (!job.file || !job.file->valid()) {
        read.systemError = EBADF;
        return read;
    }
    read.boundary = NewBoundary();
    FormBodyWriter writer(read.body, read.boundary);
    writer.AddField("file_id", job.id);
    writer.AddField("file_secure", job.secure);
    writer.AddField("file_part", QByteArray::number(job.part));
    // The room for job.size bytes is reserved inside the body first, so pread fills the form in
    // place.
    char *room = writer.BeginRawField("file_content", job.size);
    qint64 got = 0;
    // pread may return fewer bytes than asked, so the loop carries on at offset + got: a
    // 1000000-byte part may come as 600000 and then 400000 bytes.
    while (got < job.size) {
        const ssize_t n = ::pread(job.file->get(), room + got, static_cast<size_t>(job.size - got),
                                  static_cast<off_t>(job.offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            read.systemError = errno;
            read.body = QByteArray();
            return read; // ReadError
        }
        // The file ended before the part did: it is shorter than when the part was planned.
        if (n == 0) {
            read.outcome = PartRead::Shrank;
            read.body = QByteArray();
            return read;
        }
        got += n;
    }
    writer.EndRawField(got);
    writer.Finish();
    read.outcome = PartRead::Complete;
    return read;
}

PartReader::PartReader(QObject *parent) : QObject(parent), m_worker(new QObject)
{
    m_thread.setObjectName(QStringLiteral("job file reader"));
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

PartReader::~PartReader()
{
    m_thread.quit();
    m_thread.wait();
}

quint64 PartReader::Start(PartJob job)
{
    // Tickets start at 1 and only grow, so no ticket of this object names two reads.
    const quint64 ticket = ++m_lastTicket;
    QMetaObject::invokeMethod(
        m_worker,
        [this, ticket, job = std::move(job)] {
            PartRead read = ReadPart(job);
            // Back to this object's thread; dropped there if this object is gone by then.
            QMetaObject::invokeMethod(
                this,
                [this, ticket, read = std::move(read)]() mutable {
                    Deliver(ticket, std::move(read));
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return ticket;
}

void PartReader::Deliver(quint64 ticket, PartRead read)
{
    if (m_forgotten.erase(ticket) > 0)
        return;
    m_done.insert_or_assign(ticket, std::move(read));
    emit Finished(ticket);
}

std::optional<PartRead> PartReader::Take(quint64 ticket)
{
    const auto found = m_done.find(ticket);
    if (found == m_done.end())
        return std::nullopt;
    PartRead read = std::move(found->second);
    m_done.erase(found);
    return read;
}

void PartReader::Forget(quint64 ticket)
{
    // The read has not been delivered yet, so it is marked for Deliver to drop when it arrives.
    if (m_done.erase(ticket) == 0)
        m_forgotten.insert(ticket);
}
