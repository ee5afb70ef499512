#pragma once

#include <QtGlobal>

// How much of what a TCP socket was given the peer has not acknowledged yet. The kernel takes
// a whole part into its send buffer at once, so bytes written to the socket say little about
// a slow link; the bytes still unacknowledged shrink as the peer really takes them.

// Bytes in the socket's send queue (not yet sent or not yet acknowledged), or -1 where the
// platform cannot tell.
qint64 UnacknowledgedBytes(qintptr socketDescriptor);
