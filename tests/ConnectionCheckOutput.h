#pragma once

// kestrova-settings --check run in-process, with what it printed.

#include "ConnectionCheck.h"

#include <QByteArray>
#include <QEventLoop>

#include <cstdio>
#include <memory>
#include <optional>

namespace ConnectionCheckOutput {

struct Checked
{
    int exitCode = -1; // -1 when no temporary file could be made for its output
    QByteArray text;
};

// The check prints to a FILE: a temporary one, read back whole once the check has reported
// (the test waits in a loop of its own, as the tool's main runs the application's). Without a
// limit, the check's own.
inline Checked Run(std::optional<int> timeoutMs = std::nullopt)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> out(std::tmpfile(), &std::fclose);
    if (!out)
        return {-1, "no temporary file for the check's output"};
    Checked checked;
    QEventLoop loop;
    bool reported = false;
    const auto finished = [&](int exitCode) {
        checked.exitCode = exitCode;
        reported = true;
        loop.quit();
    };
    if (timeoutMs)
        ConnectionCheck::Start(out.get(), finished, *timeoutMs);
    else
        ConnectionCheck::Start(out.get(), finished);
    if (!reported)
        loop.exec();
    std::rewind(out.get());
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out.get())) > 0;)
        checked.text.append(buffer, qsizetype(n));
    return checked;
}

} // namespace ConnectionCheckOutput
