#pragma once

#include "JobStore.h"
#include "Options.h"
#include "Printer.h"
#include "Sessions.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

namespace ferulo {

// One line per request on standard output, written whole and flushed at once:
//   <endpoint> job=<id> part=<n> bytes=<n> <outcome>
// endpoint: UploadInitiate, UploadPartial, UploadFinish, UploadFails, UploadDelete, UploadPrint,
//           page (release page), login, release, status, other (no such endpoint)
// id, n:    decimal, or "-" when the request gave none that could be read
// bytes:    UploadInitiate the announced size, UploadPartial the part's bytes, the others the
//           bytes the job holds
// outcome:  "ok", "ok: <detail>", "refused: <reason>", "fault: <kind>"; a delay fault adds
//           " (delayed <ms> ms)" after it
class RequestLog
{
public:
    void write(const std::string &line);

private:
    std::mutex m_mutex;
};

// The HTTP side: routes, forms, faults and the release page over one JobStore.
class FeruloServer
{
public:
    FeruloServer(const Options &options, JobStore &store, Printer &printer, Sessions &sessions,
                 RequestLog &log);
    ~FeruloServer();

    // Binds the listening socket; returns the port (the free one picked for port 0), or -1.
    int bind(std::string &error);
    // Serves until stop(). Blocks.
    bool run();
    // Ends run() and wakes requests that wait on a delay or hang fault. Thread-safe.
    void stop();

private:
    void handleUpload(const std::string &endpoint, const httplib::Request &req,
                      httplib::Response &res, const httplib::ContentReader &reader);
    void handlePartial(const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &reader);
    void handlePage(const httplib::Request &req, httplib::Response &res);
    void handleLogin(const httplib::Request &req, httplib::Response &res);
    void handleRelease(const httplib::Request &req, httplib::Response &res);
    void handleStatus(const httplib::Request &req, httplib::Response &res);

    // The fault that takes over the answer of this request, if any.
    const Fault *answeringFault(const std::string &endpoint, const std::string &partText) const;
    std::uint64_t delayOf(const std::string &endpoint) const;
    // Sends what the fault says instead of the real answer.
    void applyFault(const Fault &fault, const httplib::Request &req, httplib::Response &res);
    // Waits `ms` milliseconds, or less when the server stops.
    void pause(std::uint64_t ms);

    Options m_options;
    JobStore &m_store;
    Printer &m_printer;
    Sessions &m_sessions;
    RequestLog &m_log;
    std::unique_ptr<httplib::Server> m_http;
    std::string m_host;
    std::atomic<bool> m_stopping{false};
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
};

} // namespace ferulo
