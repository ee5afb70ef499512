#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// How the print backend hands a job to KestrovaService. Other backends and the macOS side speak
// the same bytes and use the same folders, so these values never change on their own.
namespace kestrova::wire {

// The loopback listener every service keeps open.
inline constexpr std::string_view ServiceHost = "127.0.0.1";
inline constexpr std::uint16_t ServicePort = 8584;

// Between the fields of an announcement: "<job-id>-**-<user>-**-<path>".
inline constexpr std::string_view FieldSeparator = "-**-";

// The queue: every job waits as a file in its user's own folder of the spool folder,
// <spool>/<uid>/, until that user's service starts a client for it. The backend writes a job
// under a name starting with IncomingPrefix and renames it when it is complete, so a job seen
// under any name not starting with '.' is whole.
inline constexpr std::string_view IncomingPrefix = ".incoming-";
// Before a client asks the server to print a spooled job, it renames the job to this prefix plus
// its name (and syncs the folder): a job so named may already have been printed, so nobody ever
// starts it again; it is only removed, with a line in the system log.
inline constexpr std::string_view PrintSentPrefix = ".print-sent-";
inline constexpr bool IsPrintSentName(std::string_view name)
{
    return name.substr(0, PrintSentPrefix.size()) == PrintSentPrefix;
}
// True for the names of complete jobs in a user's folder.
inline constexpr bool IsWaitingJobName(std::string_view name)
{
    return !name.empty() && name.front() != '.';
}

// The spool folder as configured, without trailing slashes ("/" stays "/").
inline std::string_view SpoolFolderPath(std::string_view spoolDir)
{
    while (spoolDir.size() > 1 && spoolDir.back() == '/')
        spoolDir.remove_suffix(1);
    return spoolDir;
}
// The name of user uid's folder in the spool folder: the uid in decimal.
inline std::string UserFolderName(unsigned long long uid)
{
    return std::to_string(uid);
}
// <spool>/<uid>.
inline std::string UserFolderPath(std::string_view spoolDir, unsigned long long uid)
{
    std::string path(SpoolFolderPath(spoolDir));
    path += '/';
    path += UserFolderName(uid);
    return path;
}

// A job nobody takes (its user never logs in on this desk) is removed after this many days;
// sites set it with the key "spool_days" of the site settings file.
inline constexpr std::string_view ExpiryDaysKey = "spool_days";
inline constexpr int DefaultExpiryDays = 14;

// How many clients a user's service runs at once (key of the site settings file); further jobs
// wait their turn, oldest first. Whole numbers from 1 up.
inline constexpr std::string_view ClientsAtOnceKey = "clients_at_once";
inline constexpr int DefaultClientsAtOnce = 3;
// The service gives each client it runs at once a place number (0, 1, ...) in this environment
// variable, so that the client puts its window where no other one of them is.
inline constexpr const char *WindowSlotVariable = "KESTROVA_WINDOW_SLOT";

// The longest announcement a service takes: a path of 64 KiB and room for the two fields before
// it. Anything longer is refused.
inline constexpr std::size_t MaxAnnouncement = 64 * 1024 + 4 * 1024;

} // namespace kestrova::wire
