/*
 * Looks keys up in kTable. The static_assert proves that row i describes the key whose value is i,
 * so Info can index the table directly.
 */
#include "SettingsKeys.h"

namespace SettingsKeys {

namespace {

constexpr bool RowsInKeyOrder()
{
    for (std::size_t row = 0; row < kTable.size(); ++row) {
        if (static_cast<std::size_t>(kTable[row].key) != row)
            return false;
    }
    return true;
}
static_assert(RowsInKeyOrder(), "one row per SettingsKey, in the enumeration's order");

} // namespace

const SettingsKeyInfo &Info(SettingsKey key)
{
    return kTable[static_cast<std::size_t>(key)];
}

QString Name(SettingsKey key)
{
    return QString::fromLatin1(Info(key).name);
}

std::optional<SettingsKey> Find(const QString &name)
{
    // A linear, case-sensitive search by the member's name in the file.
    for (const SettingsKeyInfo &info : kTable) {
        if (name == QLatin1String(info.name))
            return info.key;
    }
    return std::nullopt;
}

} // namespace SettingsKeys
