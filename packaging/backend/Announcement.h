#pragma once

#include <string>
#include <string_view>

// Texts the backend sends or prints. Plain functions over text so that they can be checked
// without a socket or a scheduler.
namespace kestrova::backend {

// The separator of the service's announcement fields.
inline constexpr std::string_view FieldSeparator = "-**-";

// Makes a job field safe to place between separators: the separator never appears in the
// result, not even across the boundary with the separator that follows it, and control
// characters become '?' so that a field cannot start a new line in the service's trace.
std::string SafeField(std::string_view field);

// "<job-id>-**-<user>-**-<path>", with the first two fields made safe; the path is taken as it
// is, since the backend itself chose it.
std::string BuildAnnouncement(std::string_view jobId, std::string_view user, std::string_view path);

// Text for the scheduler's log (stderr lines of a backend are read by cupsd line by line, and
// some prefixes change printer attributes): printable ASCII only, at most maxLength bytes.
std::string LogSafe(std::string_view text, std::size_t maxLength = 200);

// The device line printed when the backend runs without arguments. The URI scheme is the
// backend's file name, as CUPS derives it, or "kestrova" when that name is unusable.
std::string DeviceLine(std::string_view programPath);

// Part of a spool file name that stands for the job: letters and digits of the job id only,
// at most 16 of them, "x" when none is left.
std::string JobNamePart(std::string_view jobId);

} // namespace kestrova::backend
