#pragma once

#include "Result.h"
#include "SmallFile.h"

#include <QFileDevice>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Settings values are JSON values; member order is kept so that a save changes nothing
// the user did not change.
using ConfigValue = nlohmann::ordered_json;

// Reading and writing one settings file (the user's or the site's), with the limits that keep
// a hostile or broken file from hurting the client.
namespace SettingsFile {

// Settings are a few short texts; anything larger is not read, and never saved over.
constexpr qint64 kMaxSize = qint64(kestrova::files::MaxSettingsBytes);

// What KS_Config keeps of a read, for the tools and the flow to tell the cases apart.
enum class State
{
    Missing,    // nothing at the path
    Read,       // read; the object, or null for an empty (white-space) file
    Unreadable, // something is there but it is not usable settings
};

// Reads a JSON object from path by the rule of kestrova::files::ReadSettingsFile (links
// followed, never blocking on a special file, never more than kMaxSize bytes, no NUL byte):
// nullopt when nothing is there, the object (null for an empty, white-space file), or why an
// existing file is not usable. Never throws.
Result<std::optional<ConfigValue>> Read(const QString &path);

// The State of a read of Read()'s shape.
State StateOf(const Result<std::optional<ConfigValue>> &read);

// The object a read of Read()'s shape holds; an empty object when it holds none (nothing
// there, an empty file, or an unusable one).
ConfigValue ObjectOf(Result<std::optional<ConfigValue>> read);

// The bounded reading alone (links followed, never blocking, at most kMaxSize bytes), for a
// file that is not JSON settings and may hold NUL bytes (a binary property list): the file's
// bytes, nullopt when nothing is there, or why it was not read.
Result<std::optional<std::string>> ReadBytes(const QString &path);

// Write's failure code (Reason::code).
enum class WriteError
{
    None,
    Link,   // a symbolic link at the path, or a folder link that is not the user's own
    Failed, // the folder or the file could not be written
};

// Replaces the whole file with data in the indented form, through a temporary file renamed
// over it. Refuses to write through a symbolic link at path (it would replace whatever file
// the link names) and through a settings folder that is a link made by someone else.
Done Write(const QString &path, const ConfigValue &data, QFileDevice::Permissions permissions);

// True when path itself (not what it names) is a symbolic link.
bool IsLink(const QString &path);
// True when anything at all is at path, a dangling link included.
bool Exists(const QString &path);

} // namespace SettingsFile
