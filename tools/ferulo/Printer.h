#pragma once

#include "JobStore.h"

#include <filesystem>
#include <string>

namespace ferulo {

// Where a released job goes: a CUPS queue through lp, or a copy in the out folder named
// "<id>-<file name>" (the file name reduced to safe characters).
class Printer
{
public:
    Printer(std::filesystem::path outDir, std::string queue);

    // Creates the out folder when copies go there.
    bool prepare(std::string &error);
    Outcome print(const JobSnapshot &job, const std::filesystem::path &data, std::string &detail);
    // One line for the start-up banner.
    std::string describe() const;
    static std::string copyName(const JobSnapshot &job);

private:
    Outcome copyToOut(const JobSnapshot &job, const std::filesystem::path &data,
                      std::string &detail);
    Outcome sendToQueue(const JobSnapshot &job, const std::filesystem::path &data,
                        std::string &detail);

    std::filesystem::path m_outDir;
    std::string m_queue;
};

} // namespace ferulo
