#pragma once

#include <QtGlobal>

// How long one request may take. Two limits apply together:
// - waiting without progress: the step's limit (5 s, 180 s for "UploadPrint"), started again
//   whenever the connection is made, the peer takes more of the request or more of the reply
//   arrives;
// - an overall deadline, so that a peer that keeps something moving (one byte every few
//   seconds) cannot hold the client for ever: the larger of the floor and the step's limit,
//   plus the time the body needs on the slowest link we serve.

// The floor of the deadline; tests make it shorter.
inline constexpr qint64 DefaultDeadlineFloorMs = 60'000;

// The slowest link a job should still go through: about 16 KB/s.
inline constexpr qint64 SlowestLinkBytesPerSecond = 16'000;

// The deadline of a request with a body of bodyBytes, in milliseconds.
constexpr qint64 RequestDeadlineMs(qint64 bodyBytes, qint64 stallLimitMs, qint64 floorMs)
{
    const qint64 floor = stallLimitMs > floorMs ? stallLimitMs : floorMs;
    const qint64 bytes = bodyBytes > 0 ? bodyBytes : 0;
    return floor + (bytes * 1000 + SlowestLinkBytesPerSecond - 1) / SlowestLinkBytesPerSecond;
}
