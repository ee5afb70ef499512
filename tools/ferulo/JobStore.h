#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ferulo {

class Printer;

enum class JobState
{
    Uploading, // announced, parts arriving
    Received,  // every announced byte is here
    Failed,    // the client gave up; the parts are gone
    Printed,
};

const char *jobStateName(JobState state);

// A copy of a job's public facts, safe to read without locks.
struct JobSnapshot
{
    std::uint64_t id = 0;
    std::string name; // "file_to_print" as the client sent it
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::uint64_t parts = 0;
    JobState state = JobState::Uploading;
    std::string releasedBy; // empty until a user releases the job
};

// The outcome of one operation: ok, or refused with a short reason for the log.
struct Outcome
{
    bool ok = false;
    std::string reason;
    static Outcome success() { return {true, {}}; }
    static Outcome refused(std::string why) { return {false, std::move(why)}; }
};

struct Job;
class JobStore;

// One part on its way to disk. Holds the job's write lock from creation to destruction, so the
// parts of a job are written one at a time and Finish/Fails/Delete/Print wait for it. Bytes go
// straight into the job's data file; a part that is not committed is cut off again.
class PartWrite
{
public:
    PartWrite(JobStore &store, std::shared_ptr<Job> job, std::uint64_t part);
    ~PartWrite();
    PartWrite(const PartWrite &) = delete;
    PartWrite &operator=(const PartWrite &) = delete;

    // False when the job cannot take any more (refusal recorded, later bytes are ignored).
    bool append(const char *data, std::size_t length);
    // Makes the part count: the job's received size grows by the part's bytes.
    Outcome commit();
    std::uint64_t bytes() const { return m_bytes; }

private:
    bool flush();

    JobStore &m_store;
    std::shared_ptr<Job> m_job;
    std::unique_lock<std::mutex> m_writeLock;
    std::uint64_t m_part;
    std::uint64_t m_offset = 0; // where this part starts in the data file
    std::uint64_t m_room = 0;   // bytes the job may still take
    std::uint64_t m_bytes = 0;  // bytes of this part seen so far
    std::string m_buffer;
    int m_fd = -1;
    Outcome m_failure;
    bool m_failed = false;
    bool m_committed = false;
};

// All jobs of the server and their files: <root>/jobs/<id>/data holds the bytes received so
// far, in order, and <root>/jobs/<id>/token the job's token (mode 0600). Thread-safe.
class JobStore
{
public:
    explicit JobStore(std::filesystem::path root);
    ~JobStore();

    // Creates the folders and picks the first free job number.
    bool open(std::string &error);
    const std::filesystem::path &root() const { return m_root; }
    std::filesystem::path dataPath(std::uint64_t id) const;

    // "UploadInitiate": name, the decimal size text and its digest as the client sent them.
    Outcome initiate(const std::optional<std::string> &name,
                     const std::optional<std::string> &sizeText,
                     const std::optional<std::string> &digest, JobSnapshot &created,
                     std::string &token);

    // "UploadPartial", before its bytes: checks job, token and part number and takes the
    // job's write lock. Null with `refusal` set when the part is not acceptable.
    std::unique_ptr<PartWrite> beginPart(const std::string &idText, const std::string &token,
                                         const std::string &partText, Outcome &refusal);

    Outcome finish(const std::string &idText, const std::string &token, JobSnapshot &job);
    Outcome fail(const std::string &idText, const std::string &token, JobSnapshot &job);
    Outcome discard(const std::string &idText, const std::string &token, JobSnapshot &job);
    // Prints a received and released job; `detail` tells where it went.
    Outcome print(const std::string &idText, const std::string &token, Printer &printer,
                  JobSnapshot &job, std::string &detail);

    // Release page: a logged-in user releases the job for printing.
    Outcome release(std::uint64_t id, const std::string &user, JobSnapshot &job);
    std::optional<JobSnapshot> snapshot(std::uint64_t id) const;

private:
    friend class PartWrite;
    // Finds the job named by id and token; fills `refusal` when there is none.
    std::shared_ptr<Job> authorised(const std::string &idText, const std::string &token,
                                    Outcome &refusal) const;
    JobSnapshot snapshotLocked(const Job &job) const;

    std::filesystem::path m_root;
    mutable std::mutex m_mutex; // guards m_jobs, m_nextId and the state fields of every Job
    std::map<std::uint64_t, std::shared_ptr<Job>> m_jobs;
    std::uint64_t m_nextId = 1;
};

} // namespace ferulo
