/*
 * Serves the upload-and-release endpoints of a print service over HTTP, or HTTPS when a
 * certificate is configured. The upload calls read multipart forms and drive a JobStore: initiate,
 * send parts, finish, fail, print and delete. A session cookie guards the HTML login and release
 * pages and a JSON status query. Each handler first looks for a configured fault that replaces the
 * real answer, otherwise it asks the store. It then writes one RequestLog line, waits for any
 * configured delay through pause, and answers. stop sets the flag that pause and the hang wait
 * watch, so these end early, and bind must succeed before run.
 */
#include "FeruloServer.h"

#include "ReleasePage.h"
#include "TextRules.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cstdio>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace ferulo {

namespace {

// Small form fields (ids, tokens, numbers, a path) never need more than this.
constexpr std::size_t maxFieldBytes = 8192;
// A part whose bytes come before the fields that name its job waits in memory up to this.
constexpr std::size_t maxHeldPart = 16 * 1024 * 1024;
// Longest request body: far above the client's 1,000,000-byte parts.
constexpr std::size_t maxRequestBytes = 256 * 1024 * 1024;
// A "hang" gives up after this, so that a forgotten client cannot hold a thread for ever.
constexpr auto hangLimit = std::chrono::minutes(10);
// Hung requests each hold a worker; keep plenty for everybody else.
constexpr std::size_t workerThreads = 64;

// This is the one form field that handlePartial streams instead of keeping as a small field;
// readForm treats it specially only when contentData is set.
constexpr const char *contentField = "file_content";
constexpr const char *jsonType = "application/json";

// An absent value is written as "-" so every log line keeps the same layout, e.g. job=- when
// file_id does not parse.
std::string number(const std::optional<std::uint64_t> &n)
{
    return n ? std::to_string(*n) : std::string("-");
}

// Builds one log line per request, e.g. ("UploadPartial", 7, 3, 1000000, "ok") gives
// "UploadPartial job=7 part=3 bytes=1000000 ok".
std::string lineFor(const std::string &endpoint, const std::optional<std::uint64_t> &job,
                    const std::optional<std::uint64_t> &part,
                    const std::optional<std::uint64_t> &bytes, const std::string &outcome)
{
    return endpoint + " job=" + number(job) + " part=" + number(part) + " bytes=" + number(bytes) +
           " " + outcome;
}

// A refusal shows its reason through logText with 200 as the limit; a success shows "ok", or "ok:
// " plus the detail when there is one.
std::string outcomeText(const Outcome &outcome, const std::string &detail = {})
{
    if (!outcome.ok)
        return "refused: " + logText(outcome.reason, 200);
    return detail.empty() ? std::string("ok") : "ok: " + detail;
}

// Every JSON answer goes out with status 200 and no-store, error answers included, so clients tell
// failure by the "error" member and not by the status.
void answerJson(httplib::Response &res, const nlohmann::json &body)
{
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    // Client-given names need not be UTF-8: replace what is not, instead of failing.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), jsonType);
}

// The answer carries only {"error": true}; the reason for the refusal appears only in the log.
void answerError(httplib::Response &res)
{
    answerJson(res, {{"error", true}});
}

// This is the shape of a job in release and status answers; the state is sent by name through
// jobStateName.
nlohmann::json jobJson(const JobSnapshot &job)
{
    return {{"id", job.id},
            {"name", job.name},
            {"size", job.size},
            {"received", job.received},
            {"parts", job.parts},
            {"state", jobStateName(job.state)},
            {"released_by", job.releasedBy}};
}

// The fields of one multipart form. Small fields are kept; "file_content" is handed on as
// it arrives when the caller asks for it.
struct FormRead
{
    // Holds each small field's text, filled chunk by chunk and capped at maxFieldBytes;
    // file_content also lands here when contentData is not set.
    std::map<std::string, std::string> fields;
    // Empty means no problem so far. Every setter checks that it is still empty, so later problems
    // never overwrite the first one.
    std::string refusal; // first problem with the form itself
    // This becomes true once a file_content part header has been seen, even if its data was then
    // refused.
    bool sawContent = false;
    // readForm calls this without checking it, so it must be set whenever contentData is set.
    std::function<void()> contentBegins;
    // When set, file_content chunks go here instead of into fields, and only while no refusal is
    // recorded.
    std::function<void(const char *, std::size_t)> contentData;

    // Returns nullptr when the field never appeared; the pointer points into fields, so it is only
    // good while fields is unchanged.
    const std::string *get(const std::string &name) const
    {
        const auto it = fields.find(name);
        return it == fields.end() ? nullptr : &it->second;
    }
    std::optional<std::string> value(const std::string &name) const
    {
        const auto *v = get(name);
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }
};

// Reads the whole body through the library's content reader and sorts it into fields as it
// streams. Every callback returns true even after a problem, so the body is always read to its end
// and the problem is kept in form.refusal. Only a failure of the reader itself becomes "malformed
// form".
void readForm(const httplib::Request &req, const httplib::ContentReader &reader, FormRead &form)
{
    if (!req.is_multipart_form_data()) {
        // A body that is not a multipart form is still drained, with a reader that discards every
        // byte, before it is refused.
        reader([](const char *, std::size_t) { return true; });
        form.refusal = "not a multipart form";
        return;
    }
    std::string current;
    bool currentIsContent = false;
    const bool ok = reader(
        [&](const httplib::MultipartFormData &part) {
            current = part.name;
            // file_content is streamed only for a caller that supplied contentData; otherwise it
            // is read like any small field.
            currentIsContent = form.contentData && current == contentField;
            if (currentIsContent) {
                // A second file_content is refused, and contentBegins is not called for it because
                // the refusal is now set.
                if (form.sawContent && form.refusal.empty())
                    form.refusal = "duplicate field file_content";
                form.sawContent = true;
                if (form.refusal.empty())
                    form.contentBegins();
                return true;
            }
            // A repeated small field is refused, and its old value is cleared so that later data
            // starts from empty.
            if (form.fields.count(current) && form.refusal.empty())
                form.refusal = "duplicate field " + logText(current, 40);
            // operator[] also creates the entry, so a field with an empty body still counts as
            // present for get.
            form.fields[current].clear();
            return true;
        },
        [&](const char *data, std::size_t length) {
            if (currentIsContent) {
                if (form.refusal.empty())
                    form.contentData(data, length);
                return true;
            }
            std::string &value = form.fields[current];
            // The size is checked before appending. For example, 8000 bytes held plus a 500-byte
            // chunk exceeds 8192, so the chunk is dropped, the field keeps its 8000 bytes and the
            // form is refused.
            if (value.size() + length > maxFieldBytes) {
                if (form.refusal.empty())
                    form.refusal = "field " + logText(current, 40) + " too long";
                return true;
            }
            value.append(data, length);
            return true;
        });
    if (!ok && form.refusal.empty())
        form.refusal = "malformed form";
}

// Gives the port in host order for IPv4 and IPv6, and -1 for any other family, which then matches
// no request port.
int portOf(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET)
        return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port));
    if (a.ss_family == AF_INET6)
        return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port));
    return -1;
}

// Calls `visit(fd, localPort, peerPort)` for every connected socket of this process until it
// returns true. The library does not hand its connections out, so they are found by their ends.
template <typename Visit> void forEachConnection(Visit visit)
{
    // Open descriptors are listed through procfs; if the directory cannot be opened, nothing is
    // visited.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const auto fd = parseDecimal(entry->d_name);
        // Skips names that do not parse as numbers, such as "." and "..", values above one
        // million, and the directory's own descriptor.
        if (!fd || *fd > 1000000 || static_cast<int>(*fd) == ::dirfd(dir))
            continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        const int s = static_cast<int>(*fd);
        // A descriptor that is not a connected socket fails one of these calls and is skipped.
        if (::getsockname(s, reinterpret_cast<sockaddr *>(&local), &localLength) != 0 ||
            ::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
            continue;
        if (visit(s, portOf(local), portOf(peer)))
            break;
    }
    ::closedir(dir);
}

// The socket of the connection that carries `req`.
int connectionSocket(const httplib::Request &req)
{
    // Matches on the local and remote ports only, not on addresses, and stops at the first socket
    // whose ports match.
    int found = -1;
    forEachConnection([&](int s, int localPort, int peerPort) {
        if (localPort == req.local_port && peerPort == req.remote_port)
            found = s;
        return found >= 0;
    });
    return found;
}

void dropConnection(const httplib::Request &req)
{
    // shutdown, not close: the library still owns the descriptor and closes it itself.
    const int s = connectionSocket(req);
    // A result of -1 means no socket matched the request, and then nothing is shut down.
    if (s >= 0)
        ::shutdown(s, SHUT_RDWR);
}

} // namespace

// The mutex keeps lines from concurrent workers whole, and the flush puts each line out at once.
void RequestLog::write(const std::string &line)
{
    std::lock_guard lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// An empty certificate path gives plain HTTP; otherwise an SSL server is built from the
// certificate and key paths, and bind reports it if these were unusable.
FeruloServer::FeruloServer(const Options &options, JobStore &store, Printer &printer,
                           Sessions &sessions, RequestLog &log)
    : m_options(options), m_store(store), m_printer(printer), m_sessions(sessions), m_log(log),
      m_http(options.tlsCert.empty() ? std::make_unique<httplib::Server>()
                                     : std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(),
                                                                            options.tlsKey.c_str()))
{
    auto &http = *m_http;
    // Replaces the library's task queue with a pool of workerThreads threads, sized so that hung
    // requests leave workers for other clients.
    http.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // Without it each answer waits on the peer's delayed ACK.
    http.set_tcp_nodelay(true);
    // Address reuse for quick restarts, but no SO_REUSEPORT: a second server on a busy port
    // must fail instead of silently sharing its connections.
    http.set_socket_options([](socket_t s) {
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // One kept-alive connection may carry up to 100000 requests, so a client sending many parts
    // need not reconnect.
    http.set_keep_alive_max_count(100000);
    // The library rejects bodies longer than maxRequestBytes before any handler runs.
    http.set_payload_max_length(maxRequestBytes);

    // These five endpoints share one handler, which tells them apart by name; the lambda copies
    // the name so it outlives the loop variable.
    for (const char *endpoint :
         {"UploadInitiate", "UploadFinish", "UploadFails", "UploadPrint", "UploadDelete"}) {
        const std::string name = endpoint;
        http.Post("/ferulo/index/" + name,
                  [this, name](const httplib::Request &req, httplib::Response &res,
                               const httplib::ContentReader &reader) {
                      handleUpload(name, req, res, reader);
                  });
    }
    http.Post("/ferulo/index/UploadPartial",
              [this](const httplib::Request &req, httplib::Response &res,
                     const httplib::ContentReader &reader) { handlePartial(req, res, reader); });
    // The captured group is the job id text, read back as req.matches[1]. A GET shows the page,
    // and a POST to the same path logs in.
    http.Get(R"(/ferulo/index/index/([^/]*))",
             [this](const httplib::Request &req, httplib::Response &res) { handlePage(req, res); });
    http.Post(
        R"(/ferulo/index/index/([^/]*))",
        [this](const httplib::Request &req, httplib::Response &res) { handleLogin(req, res); });
    http.Post(
        R"(/ferulo/index/release/([^/]*))",
        [this](const httplib::Request &req, httplib::Response &res) { handleRelease(req, res); });
    http.Get(
        R"(/ferulo/index/status/([^/]*))",
        [this](const httplib::Request &req, httplib::Response &res) { handleStatus(req, res); });

    // Runs for answers that carry an error status. Only a 404 is logged, as an unknown endpoint,
    // and any error answer without a body gets the usual {"error": true}.
    http.set_error_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (res.status == 404) {
            m_log.write(lineFor("other", {}, {}, {},
                                "refused: no such endpoint " + logText(req.method, 10) + " " +
                                    logText(req.path, 100)));
        }
        if (res.body.empty())
            res.set_content(nlohmann::json({{"error", true}}).dump(), jsonType);
    });
    // An exception that escapes a handler becomes a 500 with the error JSON and one log line.
    // Anything not derived from std::exception is logged as "unexpected error".
    http.set_exception_handler(
        [this](const httplib::Request &req, httplib::Response &res, std::exception_ptr ep) {
            std::string what = "unexpected error";
            try {
                if (ep)
                    std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                what = e.what();
            } catch (...) {
            }
            m_log.write(lineFor("other", {}, {}, {},
                                "refused: " + logText(what, 120) + " in " + logText(req.path)));
            res.status = 500;
            res.set_content(nlohmann::json({{"error", true}}).dump(), jsonType);
        });
}

FeruloServer::~FeruloServer() = default;

// Returns the listening port, or -1 with error filled in. A configured port of 0 lets the library
// pick any free port, and that port is what is returned.
int FeruloServer::bind(std::string &error)
{
    if (!m_http->is_valid()) {
        error = "cannot use the certificate " + m_options.tlsCert + " with the key " +
                m_options.tlsKey + " (unreadable, not PEM, or not a pair)";
        return -1;
    }
    m_host = m_options.host;
    int port = m_options.port;
    if (port == 0) {
        port = m_http->bind_to_any_port(m_host);
    } else if (!m_http->bind_to_port(m_host, port)) {
        port = -1;
    }
    if (port < 0) {
        // The message names the configured port, so with port 0 it reads host:0.
        error = "cannot listen on " + m_host + ":" + std::to_string(m_options.port) +
                " (address in use or not available)";
        return -1;
    }
    return port;
}

// Blocks while serving requests until stop is called, and needs bind to have succeeded first.
bool FeruloServer::run()
{
    return m_http->listen_after_bind();
}

// The flag is set under m_stopMutex before notify_all, so a pause that is evaluating its predicate
// cannot miss the wake-up.
void FeruloServer::stop()
{
    {
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopped.notify_all();
    m_http->stop();
    // Idle kept-alive connections would hold their workers until their time-out: end the
    // reading side of every connection so that the workers finish now.
    forEachConnection([](int s, int, int) {
        ::shutdown(s, SHUT_RD);
        return false;
    });
}

// Sleeps up to ms milliseconds but returns as soon as stop has been called; 0 returns at once.
void FeruloServer::pause(std::uint64_t ms)
{
    std::unique_lock lock(m_stopMutex);
    m_stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

// Returns the first configured fault for the endpoint that replaces the answer. Delays are skipped
// here and summed by delayOf instead. A fault with an argument matches only when partText parses
// to that number; a fault without one matches every request to the endpoint.
const Fault *FeruloServer::answeringFault(const std::string &endpoint,
                                          const std::string &partText) const
{
    for (const auto &fault : m_options.faults) {
        if (fault.endpoint != endpoint || fault.kind == FaultKind::Delay)
            continue;
        if (fault.arg && parseDecimal(partText) != fault.arg)
            continue;
        return &fault;
    }
    return nullptr;
}

// Delays for the same endpoint add up; for example, delays of 300 and 200 give a 500 ms wait.
std::uint64_t FeruloServer::delayOf(const std::string &endpoint) const
{
    std::uint64_t total = 0;
    for (const auto &fault : m_options.faults) {
        if (fault.endpoint == endpoint && fault.kind == FaultKind::Delay)
            total += *fault.arg;
    }
    return total;
}

void FeruloServer::applyFault(const Fault &fault, const httplib::Request &req,
                              httplib::Response &res)
{
    // answeringFault never returns a Delay, so its case, answered like Error, is reached only when
    // a caller passes a delay fault in directly.
    switch (fault.kind) {
    case FaultKind::Error:
    case FaultKind::Delay:
        answerError(res);
        return;
    case FaultKind::Html:
        res.status = 500;
        res.set_content(ReleasePage::faultPage(), "text/html; charset=utf-8");
        return;
    case FaultKind::Scalar:
        res.status = 200;
        res.set_content("true", jsonType);
        return;
    case FaultKind::NoField:
        answerJson(res, {{"status", "ok"}});
        return;
    case FaultKind::Empty:
        res.status = 200;
        res.set_content("", jsonType);
        return;
    // Holds the request without answering until the peer hangs up, stop is called or hangLimit
    // passes, then ends the connection.
    case FaultKind::Hang: {
        const int s = connectionSocket(req);
        const auto until = std::chrono::steady_clock::now() + hangLimit;
        // Wait for the peer to hang up; data it sends meanwhile does not wake us.
        while (s >= 0 && !m_stopping && std::chrono::steady_clock::now() < until) {
            // POLLRDHUP reports that the peer closed its side. The 200 ms time-out makes the loop
            // re-check m_stopping and the time limit five times a second.
            pollfd p{s, POLLRDHUP, 0};
            const int ready = ::poll(&p, 1, 200);
            if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
                break;
        }
        dropConnection(req);
        return;
    }
    case FaultKind::Drop:
        // The connection is shut down without any answer, so the client sees its request end with
        // no reply.
        dropConnection(req);
        return;
    }
}

// Fault checks come before the form's own refusal, so a configured fault answers even a malformed
// form. UploadInitiate needs no id or token, and the other four need both. Any name not matched
// earlier ends in print.
void FeruloServer::handleUpload(const std::string &endpoint, const httplib::Request &req,
                                httplib::Response &res, const httplib::ContentReader &reader)
{
    FormRead form;
    readForm(req, reader, form);
    const std::string idText = form.value("file_id").value_or("");
    const std::string token = form.value("file_secure").value_or("");
    const auto delay = delayOf(endpoint);
    const std::string delayed =
        delay ? " (delayed " + std::to_string(delay) + " ms)" : std::string();

    // Upload endpoints have no part number, so the empty text is passed as partText.
    if (const Fault *fault = answeringFault(endpoint, {})) {
        std::optional<std::uint64_t> bytes;
        if (endpoint == "UploadInitiate")
            bytes = parseDecimal(form.value("file_size").value_or(""));
        m_log.write(lineFor(endpoint, parseDecimal(idText), {}, bytes,
                            std::string("fault: ") + faultKindName(fault->kind) + delayed));
        // The log line is written before the delay, so the log shows the request as soon as it is
        // handled.
        pause(delay);
        applyFault(*fault, req, res);
        return;
    }

    Outcome outcome;
    JobSnapshot job;
    std::string detail;
    nlohmann::json answer = {{"error", false}};
    std::optional<std::uint64_t> jobId = parseDecimal(idText);
    std::optional<std::uint64_t> bytes;
    if (!form.refusal.empty()) {
        outcome = Outcome::refused(form.refusal);
    } else if (endpoint == "UploadInitiate") {
        std::string newToken;
        bytes = parseDecimal(form.value("file_size").value_or(""));
        // The raw optional fields are passed on, so the store decides how to treat absent or bad
        // ones.
        outcome = m_store.initiate(form.value("file_to_print"), form.value("file_size"),
                                   form.value("file_to_secure"), job, newToken);
        if (outcome.ok) {
            jobId = job.id;
            answer["id"] = job.id;
            answer["secure"] = newToken;
            detail = "name \"" + logText(job.name, 80) + "\"";
        }
    } else if (!form.get("file_id") || !form.get("file_secure")) {
        outcome = Outcome::refused(!form.get("file_id") ? "missing field file_id"
                                                        : "missing field file_secure");
    } else {
        if (endpoint == "UploadFinish")
            outcome = m_store.finish(idText, token, job);
        else if (endpoint == "UploadFails")
            outcome = m_store.fail(idText, token, job);
        else if (endpoint == "UploadDelete")
            outcome = m_store.discard(idText, token, job);
        else
            outcome = m_store.print(idText, token, m_printer, job, detail);
        // A non-zero job.id means the store filled the snapshot, and its received count is logged
        // as bytes.
        if (job.id)
            bytes = job.received;
    }
    m_log.write(lineFor(endpoint, jobId, {}, bytes, outcomeText(outcome, detail) + delayed));
    pause(delay);
    if (!outcome.ok) {
        answerError(res);
        return;
    }
    answerJson(res, answer);
}

// Handles one part upload. If file_id, file_secure and file_part arrived before file_content, the
// choice between a fault and a store write is made when the content begins, and bytes are written
// as they stream. Otherwise the bytes are held in memory and the choice waits until the whole form
// is read. The part is committed only after the form was read without a refusal or fault.
void FeruloServer::handlePartial(const httplib::Request &req, httplib::Response &res,
                                 const httplib::ContentReader &reader)
{
    FormRead form;
    std::unique_ptr<PartWrite> write;
    Outcome refusal;
    bool refused = false;
    const Fault *fault = nullptr;
    std::string held; // bytes that came before the fields naming their job
    bool holding = false;
    std::uint64_t contentBytes = 0;

    auto fieldsPresent = [&] {
        return form.get("file_id") && form.get("file_secure") && form.get("file_part");
    };
    auto decide = [&] {
        // The fields are dereferenced unchecked, so decide runs only after fieldsPresent or the
        // missing-field checks below.
        fault = answeringFault("UploadPartial", *form.get("file_part"));
        if (fault)
            return;
        // On a store refusal, beginPart returns null and refusal holds the reason.
        write = m_store.beginPart(*form.get("file_id"), *form.get("file_secure"),
                                  *form.get("file_part"), refusal);
        refused = !write;
    };
    form.contentBegins = [&] {
        if (fieldsPresent())
            decide();
        else
            holding = true;
    };
    form.contentData = [&](const char *data, std::size_t length) {
        // contentBytes counts every byte received, whether it was written, held or dropped, for
        // the log line.
        contentBytes += length;
        // Chunks that arrive after a refusal, or after a fault was chosen, are dropped.
        if (write && !refused) {
            write->append(data, length);
        } else if (holding) {
            // Held bytes are capped at maxHeldPart. Going past it frees them and refuses the
            // request, but the rest of the body is still read.
            if (held.size() + length > maxHeldPart) {
                holding = false;
                held.clear();
                held.shrink_to_fit();
                refused = true;
                refusal = Outcome::refused("file_content before file_id and too large to hold");
            } else {
                held.append(data, length);
            }
        }
    };
    readForm(req, reader, form);

    // A problem with the form overrides any fault already chosen, so a malformed form is refused,
    // not faulted.
    if (!form.refusal.empty()) {
        refused = true;
        refusal = Outcome::refused(form.refusal);
        fault = nullptr;
    } else if (!refused && !fault) {
        for (const char *name : {"file_id", "file_secure", "file_part"}) {
            if (!form.get(name) && !refused) {
                refused = true;
                refusal = Outcome::refused(std::string("missing field ") + name);
            }
        }
        if (!refused && !form.sawContent) {
            refused = true;
            refusal = Outcome::refused("missing field file_content");
        }
        // This is the late decision for held bytes, which are appended in one go; if decide picks
        // a fault, write stays null and nothing is appended.
        if (!refused && holding) {
            decide();
            if (write)
                write->append(held.data(), held.size());
        }
    }

    const auto jobId = parseDecimal(form.value("file_id").value_or(""));
    const auto part = parseDecimal(form.value("file_part").value_or(""));
    const auto delay = delayOf("UploadPartial");
    const std::string delayed =
        delay ? " (delayed " + std::to_string(delay) + " ms)" : std::string();

    if (fault) {
        write.reset();
        m_log.write(lineFor("UploadPartial", jobId, part, contentBytes,
                            std::string("fault: ") + faultKindName(fault->kind) + delayed));
        pause(delay);
        applyFault(*fault, req, res);
        return;
    }
    // On this path, with no refusal and no fault, decide has run and opened a write, so write is
    // non-null.
    Outcome outcome = refused ? refusal : write->commit();
    // The write lock goes before any wait, so that Fails or Delete are not held up.
    write.reset();
    m_log.write(
        lineFor("UploadPartial", jobId, part, contentBytes, outcomeText(outcome) + delayed));
    pause(delay);
    if (!outcome.ok)
        answerError(res);
    else
        answerJson(res, {{"error", false}});
}

namespace {

// Sets the headers of each HTML page, with a fresh nonce in the content security policy; the same
// nonce must be handed to ReleasePage when the body is built.
struct PageAnswer
{
    std::string nonce;
    explicit PageAnswer(httplib::Response &res) : nonce(randomHex(16))
    {
        res.set_header("Content-Security-Policy", ReleasePage::contentSecurityPolicy(nonce));
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
    }
};

constexpr const char *htmlType = "text/html; charset=utf-8";

} // namespace

// Without a session, shows the login form for this id, or for id 0 when the text does not parse.
// With a session, shows the job or a 404 page. The configured delay applies to both paths.
void FeruloServer::handlePage(const httplib::Request &req, httplib::Response &res)
{
    const std::string idText = req.matches[1];
    const auto id = parseDecimal(idText);
    if (const Fault *fault = answeringFault("index", {})) {
        m_log.write(
            lineFor("page", id, {}, {}, std::string("fault: ") + faultKindName(fault->kind)));
        pause(delayOf("index"));
        applyFault(*fault, req, res);
        return;
    }
    pause(delayOf("index"));
    PageAnswer page(res);
    const auto session = m_sessions.find(req.get_header_value("Cookie"));
    if (!session) {
        m_log.write(lineFor("page", id, {}, {}, "ok: login form"));
        res.set_content(ReleasePage::login(id.value_or(0), false, page.nonce), htmlType);
        return;
    }
    // An id that does not parse is treated like an unknown job.
    const auto job = id ? m_store.snapshot(*id) : std::nullopt;
    if (!job) {
        m_log.write(lineFor("page", id, {}, {}, "refused: unknown job"));
        res.status = 404;
        res.set_content(ReleasePage::notFound(idText, page.nonce), htmlType);
        return;
    }
    m_log.write(lineFor("page", id, {}, job->received,
                        std::string("ok: ") + jobStateName(job->state) +
                            (job->releasedBy.empty() ? "" : ", released")));
    res.set_content(ReleasePage::job(*job, session->csrf, page.nonce), htmlType);
}

// Reads user and password from the form. On success it opens a session, releases the job at once
// when autoRelease is set and the id parses, sets the cookie and redirects with 303.
void FeruloServer::handleLogin(const httplib::Request &req, httplib::Response &res)
{
    const std::string idText = req.matches[1];
    const auto id = parseDecimal(idText);
    const std::string user = req.get_param_value("user");
    const std::string password = req.get_param_value("password");
    PageAnswer page(res);
    if (!m_sessions.checkLogin(user, password)) {
        m_log.write(lineFor("login", id, {}, {},
                            "refused: wrong user or password for \"" + logText(user, 40) + "\""));
        res.set_content(ReleasePage::login(id.value_or(0), true, page.nonce), htmlType);
        return;
    }
    const std::string session = m_sessions.open(user);
    // An empty session id means none could be made, so the form is shown again with status 500 and
    // without the wrong-password mark.
    if (session.empty()) {
        m_log.write(lineFor("login", id, {}, {}, "refused: no random session id available"));
        res.status = 500;
        res.set_content(ReleasePage::login(id.value_or(0), false, page.nonce), htmlType);
        return;
    }
    std::string detail = "user \"" + logText(user, 40) + "\"";
    if (m_options.autoRelease && id) {
        JobSnapshot job;
        const Outcome released = m_store.release(*id, user, job);
        detail += released.ok ? ", released" : ", not released: " + released.reason;
    }
    m_log.write(lineFor("login", id, {}, {}, "ok: " + detail));
    res.set_header("Set-Cookie", Sessions::cookieFor(session));
    // Back to the page with a GET, so that a reload does not post the password again.
    res.set_redirect("/ferulo/index/index/" + (id ? std::to_string(*id) : std::string("0")), 303);
}

// A release needs a session and a CSRF token equal to the session's. The token is taken from the
// X-Ferulo-Csrf header, or from the csrf parameter when that header is empty. Callers whose Accept
// header names application/json get JSON; others get a redirect to the job page or an error page.
void FeruloServer::handleRelease(const httplib::Request &req, httplib::Response &res)
{
    const std::string idText = req.matches[1];
    const auto id = parseDecimal(idText);
    const bool wantsJson = req.get_header_value("Accept").find(jsonType) != std::string::npos;
    const auto session = m_sessions.find(req.get_header_value("Cookie"));
    std::string csrf = req.get_header_value("X-Ferulo-Csrf");
    if (csrf.empty())
        csrf = req.get_param_value("csrf");

    Outcome outcome;
    JobSnapshot job;
    if (!session)
        outcome = Outcome::refused("not logged in");
    else if (!secretsEqual(csrf, session->csrf))
        outcome = Outcome::refused("request not from the release page");
    else if (!id)
        outcome = Outcome::refused("unknown job");
    else
        outcome = m_store.release(*id, session->user, job);
    m_log.write(lineFor("release", id, {}, {},
                        outcome.ok ? "ok: by \"" + logText(session->user, 40) + "\""
                                   : outcomeText(outcome)));
    if (wantsJson) {
        if (outcome.ok)
            answerJson(res, {{"error", false}, {"job", jobJson(job)}});
        else
            answerError(res);
        return;
    }
    if (!session || !outcome.ok) {
        PageAnswer page(res);
        // The status is 403 without a session and 400 for any other refusal, and both show the
        // not-found page.
        res.status = session ? 400 : 403;
        res.set_content(ReleasePage::notFound(idText, page.nonce), htmlType);
        return;
    }
    res.set_redirect("/ferulo/index/index/" + std::to_string(*id), 303);
}

// Needs a session. Without one, or for an unknown or unparsable id, it answers with the error
// JSON, and the log line says which case applied.
void FeruloServer::handleStatus(const httplib::Request &req, httplib::Response &res)
{
    const auto id = parseDecimal(std::string(req.matches[1]));
    const auto session = m_sessions.find(req.get_header_value("Cookie"));
    const auto job = (session && id) ? m_store.snapshot(*id) : std::nullopt;
    if (!job) {
        m_log.write(lineFor("status", id, {}, {},
                            session ? "refused: unknown job" : "refused: not logged in"));
        answerError(res);
        return;
    }
    m_log.write(
        lineFor("status", id, {}, job->received, std::string("ok: ") + jobStateName(job->state)));
    answerJson(res, {{"error", false}, {"job", jobJson(*job)}});
}

} // namespace ferulo
