#pragma once

// The job files of the spool folder as the backend, the service and the client see them. Plain
// C++ and POSIX: the backend, which runs as root and links no Qt, uses the same code.
namespace kestrova::spool {

// Opens the job file `name` (relative to dirFd; AT_FDCWD for a path) read-only, without
// following a final symbolic link and without blocking on a pipe, and takes its exclusive lock
// (flock) without waiting. Returns the descriptor that holds the lock, or -1: then *busy says
// whether another process holds the lock (false when the file could not be opened).
int TryLockJobFileAt(int dirFd, const char *name, bool *busy);

} // namespace kestrova::spool
