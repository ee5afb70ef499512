#pragma once

#include "SettingsFile.h"

#include <QByteArrayView>
#include <QString>

#include <optional>

// Site settings from managed preferences: on macOS an administrator's configuration profile
// (MDM) puts the keys of the client's domain into /Library/Managed Preferences/<bundle id>.plist,
// an XML property list with the site file's keys. Each key set there is laid over the site
// file's value and locked, as a key the site file lists under "locked".
namespace ManagedPreferences {

// Property lists hold a few settings; anything larger, deeper or busier is not read.
constexpr qint64 kMaxSize = SettingsFile::kMaxSize;
constexpr int kMaxElements = 10000;

// The managed-preferences file of this build; empty where the system has none (Linux).
QString File();

// An XML property list whose top value is a dict, as a JSON object: dict as object, array as
// array, string, date and data (base64) as text, integer and real as numbers, true and false.
// The reason it is not read for anything else (binary property lists included).
Result<ConfigValue> Parse(QByteArrayView xml);

// Parse() of the file at path, read as the site file is (bounded, never blocking): nullopt
// when nothing is there or path is empty.
Result<std::optional<ConfigValue>> Read(const QString &path);

// Lays every key of managed over site and locks it; the entries of a "locked" array in managed
// are locked too. Nothing changes when managed holds nothing.
void Overlay(ConfigValue &site, const ConfigValue &managed);

} // namespace ManagedPreferences
