#pragma once

#include "KestrovaWire.h"

#include <cstddef>
#include <string>
#include <string_view>

// Texts the backend sends or prints. Plain functions over text so that they can be checked
// without a socket or a scheduler.
namespace kestrova::backend {

// The separator of announcement fields: kept out of spool file names, since other backends
// announce paths with it.
using kestrova::wire::FieldSeparator;

// Makes a job field safe to place between separators: the separator never appears in the
// result, not even across the boundary with the separator that follows it, and control
// characters become '?' so that a field cannot start a new line in the service's trace.
std::string SafeField(std::string_view field);

// Text for the scheduler's log (stderr lines of a backend are read by cupsd line by line, and
// some prefixes change printer attributes): one line by the rules every program of ours follows
// (kestrova::text::OneLine), cut after maxLength bytes.
std::string LogSafe(std::string_view text, std::size_t maxLength = 200);

// The device line printed when the backend runs without arguments. The URI scheme is the
// backend's file name, as CUPS derives it, or "kestrova" when that name is unusable.
std::string DeviceLine(std::string_view programPath);

// Part of a spool file name that stands for the job: letters and digits of the job id only,
// at most 16 of them, "x" when none is left.
std::string JobNamePart(std::string_view jobId);

// The longest spool file name, in bytes.
inline constexpr std::size_t MaxSpoolNameBytes = 100;

// The extension (".pdf") for a MIME type the backend may receive; empty when unknown.
std::string_view ExtensionForContentType(std::string_view contentType);

// The spool file's name, so that what the user printed is recognisable on the release page:
// "<title>-<random><extension>". The title loses "/", control characters, hidden Unicode
// characters (U+202E and the like) and bytes that are not UTF-8 (each becomes "_"), leading dots
// and blanks, and anything that would form the field separator; it is cut (on a character boundary)
// so that the whole name has at most MaxSpoolNameBytes bytes. The extension comes from the content
// type when it is known (a title ending in it does not repeat it), otherwise the title's own
// extension is kept. An empty title gives "job<id>". The random part is always there, so names
// never collide.
std::string SpoolFileName(std::string_view title, std::string_view jobId,
                          std::string_view contentType, std::string_view randomPart);

} // namespace kestrova::backend
