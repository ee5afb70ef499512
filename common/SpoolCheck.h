#pragma once

#include <QByteArray>
#include <sys/types.h>

// Why a job path may or may not be handed to the client.
enum class SpoolVerdict
{
    Spooled,         // a regular file inside the spool folder
    NotAbsolute,     // relative paths depend on the service's working folder
    Missing,         // names no file (also a path holding a NUL byte)
    SymbolicLink,    // the path itself is a link
    NotRegularFile,  // a folder, a device, a pipe...
    OutsideSpool,    // resolves outside the spool folder (also through a linked parent)
    SpoolUnreadable, // the spool folder itself cannot be resolved
    NotOwnJob,       // not a job of the user's own folder, or not the user's alone
};

struct SpoolCheck
{
    SpoolVerdict Verdict = SpoolVerdict::Missing;
    QByteArray Reason; // one line for the trace; empty when Spooled
};

// Anyone on this machine can reach the service's port, and the client uploads and then deletes
// the file it is given, so only files the print backend spooled may be launched. The path is
// taken byte for byte as given (no trimming, no decoding); both it and spoolDir are resolved to
// their canonical form before they are compared.
SpoolCheck CheckSpooledJob(const QByteArray &jobPath, const QByteArray &spoolDir);

// Only the jobs of the service's own user may start a client that logs in with that user's
// credentials: jobFile must name an entry directly in ownFolder (<spool>/<uid>, no deeper), with a
// job's name (not a hidden one), and the folder and the file must be owned by `owner` and
// writable by nobody else. The folder is opened and the file looked at without following a
// final link. Call after CheckSpooledJob.
SpoolCheck CheckOwnJob(const QByteArray &jobPath, const QByteArray &ownFolder, uid_t owner);
