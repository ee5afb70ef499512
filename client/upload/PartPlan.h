#pragma once

#include <QtGlobal>

// How a job file is cut into parts and how far the progress bar moves per part.

inline constexpr qint64 PartSize = 1000000;

// floor(L / PartSize) + 1: one more than the parts sent when L is a multiple of PartSize
// (the bar then jumps to 100 at the end), and 1 for an empty file.
constexpr qint64 ProgressPartCount(qint64 length)
{
    return (length < 0 ? 0 : length / PartSize) + 1;
}

// The bar after part k (counted from 1) of a file of the given length: k x 100 / N, never
// above 100 (a file that grows while it is sent would otherwise run past the end).
constexpr double ProgressAfterPart(qint64 part, qint64 length)
{
    const double value =
        static_cast<double>(part) * (100.0 / static_cast<double>(ProgressPartCount(length)));
    return value > 100.0 ? 100.0 : value;
}
