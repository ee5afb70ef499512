/*
 * Keeps upload jobs in memory, keyed by number, with each job's bytes and token in its own folder
 * under the store root. A job goes from Uploading to Received through finish once received equals
 * the announced size, or to Failed through fail; release records who let it print, and print then
 * hands the data file to the Printer and marks the job Printed. Parts arrive through PartWrite,
 * which beginPart creates after checking id and token; it holds the job's writeMutex for its whole
 * life. Every call that touches the data file takes that mutex before the store mutex, and state
 * fields are read and changed only under m_mutex, with callers getting JobSnapshot copies.
 */
#include "JobStore.h"

#include "Printer.h"
#include "TextRules.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ferulo {

namespace {
// Parts are gathered into writes of this size.
constexpr std::size_t writeChunk = 256 * 1024;
// Longest job name we keep ("file_to_print" is a path on the client).
constexpr std::size_t maxNameBytes = 4096;
} // namespace

// Shared between the store's map and any PartWrite or call still working on it, so erasing it from
// the map in discard does not free it while a part is streaming.
struct Job
{
    std::uint64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    // Compared by authorised against the token each request sends, and written to the folder's
    // token file by initiate; it is never changed after the job enters the map.
    std::string token;
    // <root>/jobs/<id>; discard removes it whole.
    std::filesystem::path dir;
    // Held while a part streams in and by every operation that touches the data file.
    std::mutex writeMutex;
    // Guarded by JobStore::m_mutex.
    JobState state = JobState::Uploading;
    // Counts committed parts only; finish needs it to equal size.
    std::uint64_t received = 0;
    // Number of the last committed part; the next one must be parts + 1, so parts arrive as 1, 2,
    // 3 in order and a repeat is refused.
    std::uint64_t parts = 0;
    // Set once by release; print refuses the job while it is empty.
    std::string releasedBy;
    bool gone = false; // discarded while someone still held a reference
};

// Falls back to "?" for a value outside the four named states.
const char *jobStateName(JobState state)
{
    switch (state) {
    case JobState::Uploading:
        return "uploading";
    case JobState::Received:
        return "received";
    case JobState::Failed:
        return "failed";
    case JobState::Printed:
        return "printed";
    }
    return "?";
}

// ---- PartWrite ----

PartWrite::PartWrite(JobStore &store, std::shared_ptr<Job> job, std::uint64_t part)
    : m_store(store), m_job(std::move(job)), m_writeLock(m_job->writeMutex), m_part(part)
{
    {
        // The checks run only once the write lock is held, so a Finish, Fails or Delete that ran
        // while this part waited is seen here.
        std::lock_guard lock(m_store.m_mutex);
        // The job may have moved on while we waited for the write lock.
        if (m_job->gone) {
            m_failure = Outcome::refused("unknown job");
        } else if (m_job->state != JobState::Uploading) {
            m_failure = Outcome::refused(std::string("job is ") + jobStateName(m_job->state));
        } else if (m_part != m_job->parts + 1) {
            m_failure = Outcome::refused("expected part " + std::to_string(m_job->parts + 1));
        }
        m_failed = !m_failure.reason.empty();
        // Read under the same lock as the checks; with the write lock held no other part can move
        // received until this one ends. Size 1000 with 600 received gives offset 600 and room 400.
        m_offset = m_job->received;
        m_room = m_job->size - m_job->received;
    }
    if (m_failed)
        return;
    // Opened without O_TRUNC or O_APPEND: pwrite places each byte at its own offset, so the bytes
    // of earlier parts stay.
    m_fd = ::open(m_store.dataPath(m_job->id).c_str(), O_WRONLY | O_CLOEXEC);
    if (m_fd < 0) {
        m_failed = true;
        m_failure = Outcome::refused(std::string("cannot open the job's data file: ") +
                                     std::strerror(errno));
    }
    m_buffer.reserve(writeChunk);
}

PartWrite::~PartWrite()
{
    if (m_fd >= 0) {
        // Reached when commit was never called or failed, including refusals from append and
        // flush.
        if (!m_committed) {
            // Whatever this part wrote does not count.
            if (::ftruncate(m_fd, static_cast<off_t>(m_offset)) != 0) {
                // Nothing more to do: the received size stays as it was, and the next part
                // overwrites from there.
            }
        }
        ::close(m_fd);
    }
}

bool PartWrite::append(const char *data, std::size_t length)
{
    if (m_failed)
        return false;
    // m_bytes never exceeds m_room, so the subtraction stays in range. With room 400 and 350 seen,
    // a 60-byte piece is refused and a 50-byte piece fits.
    if (length > m_room - m_bytes) {
        m_failed = true;
        m_failure = Outcome::refused("part goes past the announced size of " +
                                     std::to_string(m_job->size) + " bytes");
        return false;
    }
    m_bytes += length;
    // Bytes wait in the buffer until it reaches writeChunk; one large append can push it past that
    // size, and flush then writes all of it.
    m_buffer.append(data, length);
    if (m_buffer.size() >= writeChunk)
        return flush();
    return true;
}

bool PartWrite::flush()
{
    std::size_t done = 0;
    // The buffer holds the latest bytes seen, so it starts at the part's offset plus the bytes
    // seen minus what is buffered: offset 1000, 600000 seen and 337856 buffered after one
    // 262144-byte flush gives 263144.
    const std::uint64_t start = m_offset + m_bytes - m_buffer.size();
    while (done < m_buffer.size()) {
        const ssize_t n = ::pwrite(m_fd, m_buffer.data() + done, m_buffer.size() - done,
                                   static_cast<off_t>(start + done));
        // A signal before any byte was written just retries the same write.
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves zero bytes is reported as EIO, so the loop cannot spin on it.
        if (n <= 0) {
            m_failed = true;
            m_failure = Outcome::refused(std::string("cannot write the part: ") +
                                         std::strerror(n < 0 ? errno : EIO));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_buffer.clear();
    return true;
}

Outcome PartWrite::commit()
{
    // A flush failure sets m_failed, which the next check returns as the refusal; the destructor
    // then cuts the file back.
    if (!m_failed && !m_buffer.empty())
        flush();
    if (m_failed)
        return m_failure;
    std::lock_guard lock(m_store.m_mutex);
    // Only here does received grow, so finish never counts a part that is still streaming or one
    // that failed.
    m_job->received += m_bytes;
    m_job->parts = m_part;
    m_committed = true;
    return Outcome::success();
}

// ---- JobStore ----

JobStore::JobStore(std::filesystem::path root) : m_root(std::move(root)) {}

JobStore::~JobStore() = default;

std::filesystem::path JobStore::dataPath(std::uint64_t id) const
{
    return m_root / "jobs" / std::to_string(id) / "data";
}

bool JobStore::open(std::string &error)
{
    std::error_code ec;
    // Also creates the root when it does not exist.
    std::filesystem::create_directories(m_root / "jobs", ec);
    if (ec) {
        error = "cannot create " + (m_root / "jobs").string() + ": " + ec.message();
        return false;
    }
    // Numbers go on from jobs an earlier run left in the same store.
    for (const auto &entry : std::filesystem::directory_iterator(m_root / "jobs", ec)) {
        // Folder names that are not decimal are skipped; folders 3 and 7 give m_nextId 8, and with
        // none it stays 1. Those jobs are not loaded into m_jobs, so requests naming them get
        // "unknown job".
        if (const auto n = parseDecimal(entry.path().filename().string()); n && *n >= m_nextId)
            m_nextId = *n + 1;
    }
    if (ec) {
        error = "cannot read " + (m_root / "jobs").string() + ": " + ec.message();
        return false;
    }
    return true;
}

Outcome JobStore::initiate(const std::optional<std::string> &name,
                           const std::optional<std::string> &sizeText,
                           const std::optional<std::string> &digest, JobSnapshot &created,
                           std::string &token)
{
    if (!name || name->empty())
        return Outcome::refused("missing field file_to_print");
    if (name->size() > maxNameBytes)
        return Outcome::refused("file_to_print too long");
    if (!sizeText)
        return Outcome::refused("missing field file_size");
    if (!digest)
        return Outcome::refused("missing field file_to_secure");
    // Capped at INT64_MAX because offsets are later cast to off_t for pwrite and ftruncate.
    const auto size = parseDecimal(*sizeText);
    if (!size || *size > static_cast<std::uint64_t>(INT64_MAX))
        return Outcome::refused("file_size is not a decimal number");
    // The digest is checked against the size text exactly as sent, not against the parsed number.
    if (!secretsEqual(*digest, sizeDigest(*sizeText)))
        return Outcome::refused("file_to_secure does not match file_size");

    auto job = std::make_shared<Job>();
    job->name = *name;
    job->size = *size;
    job->token = randomHex(16);
    // Checked before an id is taken, so this refusal uses up no number.
    if (job->token.empty())
        return Outcome::refused("no random token available");
    {
        std::lock_guard lock(m_mutex);
        // The number is taken under the lock, but the job joins m_jobs only at the end, so any
        // failure below leaves a gap in the numbering and nothing other requests can find.
        job->id = m_nextId++;
    }
    job->dir = m_root / "jobs" / std::to_string(job->id);
    std::error_code ec;
    // create_directory returns false when the folder already exists, so a leftover folder with
    // this number refuses the job instead of reusing its files.
    if (!std::filesystem::create_directory(job->dir, ec) || ec)
        return Outcome::refused("cannot create the job folder");
    // O_EXCL for the same reason; the file starts empty and parts then write into it by offset.
    const int fd = ::open(dataPath(job->id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::filesystem::remove_all(job->dir, ec);
        return Outcome::refused("cannot create the job's data file");
    }
    ::close(fd);
    // The token beside the job's bytes, readable by the store's owner only, as a real server
    // keeps it in its database: tests read it to check it never shows up where it must not.
    const int tokenFd =
        ::open((job->dir / "token").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write counts as a failure too, and the half-made folder is removed.
    const bool tokenKept = tokenFd >= 0 && ::write(tokenFd, job->token.data(), job->token.size()) ==
                                               static_cast<ssize_t>(job->token.size());
    if (tokenFd >= 0)
        ::close(tokenFd);
    if (!tokenKept) {
        std::filesystem::remove_all(job->dir, ec);
        return Outcome::refused("cannot keep the job's token");
    }

    // Only from here on is the job visible to other requests.
    std::lock_guard lock(m_mutex);
    m_jobs[job->id] = job;
    created = snapshotLocked(*job);
    token = job->token;
    return Outcome::success();
}

std::shared_ptr<Job> JobStore::authorised(const std::string &idText, const std::string &token,
                                          Outcome &refusal) const
{
    // An id that is not decimal gets the same refusal as one missing from the map.
    const auto id = parseDecimal(idText);
    std::shared_ptr<Job> job;
    if (id) {
        std::lock_guard lock(m_mutex);
        if (const auto it = m_jobs.find(*id); it != m_jobs.end())
            job = it->second;
    }
    if (!job) {
        refusal = Outcome::refused("unknown job");
        return nullptr;
    }
    // Done after the store lock is released; the token does not change once the job is in the map.
    if (!secretsEqual(token, job->token)) {
        refusal = Outcome::refused("wrong token");
        return nullptr;
    }
    return job;
}

std::unique_ptr<PartWrite> JobStore::beginPart(const std::string &idText, const std::string &token,
                                               const std::string &partText, Outcome &refusal)
{
    auto job = authorised(idText, token, refusal);
    if (!job)
        return nullptr;
    // The part number is compared with the job's progress only inside PartWrite, after its write
    // lock is taken.
    const auto part = parseDecimal(partText);
    if (!part) {
        refusal = Outcome::refused("file_part is not a decimal number");
        return nullptr;
    }
    // The constructor blocks until any other holder of the job's write lock ends; its refusals
    // come back through append returning false and through commit.
    return std::make_unique<PartWrite>(*this, std::move(job), *part);
}

Outcome JobStore::finish(const std::string &idText, const std::string &token, JobSnapshot &out)
{
    Outcome refusal;
    const auto job = authorised(idText, token, refusal);
    if (!job)
        return refusal;
    // Write lock first, then store lock, the same order as PartWrite, so the two cannot deadlock;
    // a part still streaming ends before the size is compared.
    std::lock_guard write(job->writeMutex);
    std::lock_guard lock(m_mutex);
    // Filled before the checks so a refusal still reports the job's numbers for the log.
    out = snapshotLocked(*job);
    if (job->gone)
        return Outcome::refused("unknown job");
    if (job->state != JobState::Uploading)
        return Outcome::refused(std::string("job is ") + jobStateName(job->state));
    // Size 1000 with 600 received gives "received 600 of 1000 bytes".
    if (job->received != job->size)
        return Outcome::refused("received " + std::to_string(job->received) + " of " +
                                std::to_string(job->size) + " bytes");
    job->state = JobState::Received;
    out = snapshotLocked(*job);
    return Outcome::success();
}

Outcome JobStore::fail(const std::string &idText, const std::string &token, JobSnapshot &out)
{
    Outcome refusal;
    const auto job = authorised(idText, token, refusal);
    if (!job)
        return refusal;
    std::lock_guard write(job->writeMutex);
    {
        std::lock_guard lock(m_mutex);
        out = snapshotLocked(*job);
        if (job->gone)
            return Outcome::refused("unknown job");
        // Uploading, Received and Failed jobs may all be failed; only a printed one is kept.
        if (job->state == JobState::Printed)
            return Outcome::refused("job is printed");
        job->state = JobState::Failed;
        job->received = 0;
        job->parts = 0;
        out = snapshotLocked(*job);
    }
    std::error_code ec;
    // Removed after the store lock is dropped; later parts are refused because the state is
    // Failed, and the folder and token file stay.
    std::filesystem::remove(dataPath(job->id), ec);
    return Outcome::success();
}

Outcome JobStore::discard(const std::string &idText, const std::string &token, JobSnapshot &out)
{
    Outcome refusal;
    const auto job = authorised(idText, token, refusal);
    if (!job)
        return refusal;
    std::lock_guard write(job->writeMutex);
    {
        std::lock_guard lock(m_mutex);
        out = snapshotLocked(*job);
        if (job->gone)
            return Outcome::refused("unknown job");
        // Holders of the shared pointer see gone and answer "unknown job" once they get the write
        // lock.
        job->gone = true;
        m_jobs.erase(job->id);
    }
    std::error_code ec;
    // A removal error is reported, but the job has already left the map.
    std::filesystem::remove_all(job->dir, ec);
    if (ec)
        return Outcome::refused("cannot remove the job folder: " + ec.message());
    return Outcome::success();
}

Outcome JobStore::print(const std::string &idText, const std::string &token, Printer &printer,
                        JobSnapshot &out, std::string &detail)
{
    Outcome refusal;
    const auto job = authorised(idText, token, refusal);
    if (!job)
        return refusal;
    std::lock_guard write(job->writeMutex);
    {
        std::lock_guard lock(m_mutex);
        out = snapshotLocked(*job);
        if (job->gone)
            return Outcome::refused("unknown job");
        if (job->state != JobState::Received)
            return Outcome::refused(std::string("job is ") + jobStateName(job->state));
        if (job->releasedBy.empty())
            return Outcome::refused("job is not released");
    }
    // The write lock keeps Delete and a second Print away while the printer works.
    const Outcome printed = printer.print(out, dataPath(job->id), detail);
    // A printer failure leaves the job Received and released, so Print can be tried again.
    if (!printed.ok)
        return printed;
    std::lock_guard lock(m_mutex);
    job->state = JobState::Printed;
    out = snapshotLocked(*job);
    return Outcome::success();
}

Outcome JobStore::release(std::uint64_t id, const std::string &user, JobSnapshot &out)
{
    // Takes no write lock: release touches only releasedBy, which print reads under this same
    // store lock.
    std::lock_guard lock(m_mutex);
    const auto it = m_jobs.find(id);
    if (it == m_jobs.end())
        return Outcome::refused("unknown job");
    Job &job = *it->second;
    out = snapshotLocked(job);
    // Uploading jobs may be released before all their bytes are in; print still waits for
    // Received.
    if (job.state == JobState::Failed)
        return Outcome::refused("job is failed");
    // The first user to release keeps the job; a later release by anyone succeeds but changes
    // nothing.
    if (job.releasedBy.empty())
        job.releasedBy = user;
    out = snapshotLocked(job);
    return Outcome::success();
}

std::optional<JobSnapshot> JobStore::snapshot(std::uint64_t id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_jobs.find(id);
    if (it == m_jobs.end())
        return std::nullopt;
    return snapshotLocked(*it->second);
}

// Caller must hold m_mutex; the copy leaves out the token and folder.
JobSnapshot JobStore::snapshotLocked(const Job &job) const
{
    JobSnapshot s;
    s.id = job.id;
    s.name = job.name;
    s.size = job.size;
    s.received = job.received;
    s.parts = job.parts;
    s.state = job.state;
    s.releasedBy = job.releasedBy;
    return s;
}

} // namespace ferulo
