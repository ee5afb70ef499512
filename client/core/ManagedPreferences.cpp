/*
 * Reads an XML property list into a JSON object and lays it over the site settings, locking each
 * key it sets. Parse rejects binary lists and oversized input before PlistParser walks the XML.
 * Document requires a plist root whose one child is a dict. Value then recurses by element name
 * under a depth limit and a whole-document element limit. The first error found is kept for Error.
 * Overlay copies each top-level key into the site data and adds it to the "locked" array, merging
 * any "locked" list the managed file carries.
 */
#include "ManagedPreferences.h"

#include "JsonDepth.h"
#include "SettingsKeys.h"

#include <QXmlStreamReader>
#include <optional>

#ifndef KESTROVA_MANAGED_PREFERENCES_FILE
// Without the build definition File gives the empty text.
#define KESTROVA_MANAGED_PREFERENCES_FILE ""
#endif

namespace ManagedPreferences {

namespace {

// Reads one value of a property list, the reader standing on its start element.
class PlistParser
{
public:
    // toByteArray copies the bytes, so the reader does not depend on the caller's buffer.
    explicit PlistParser(QByteArrayView xml) : m_reader(xml.toByteArray()) {}

    std::optional<ConfigValue> Document()
    {
        if (!m_reader.readNextStartElement() || m_reader.name() != QLatin1String("plist"))
            return fail(QStringLiteral("not a property list"));
        if (!m_reader.readNextStartElement())
            return fail(QStringLiteral("an empty property list"));
        if (m_reader.name() != QLatin1String("dict"))
            return fail(QStringLiteral("the property list does not hold a dict"));
        // The top dict counts as depth 1 and each nested value one more.
        std::optional<ConfigValue> top = Value(1);
        if (!top)
            return std::nullopt;
        // Nothing but the end may follow, and the whole text must be well-formed.
        if (m_reader.readNextStartElement())
            return fail(QStringLiteral("more than one value in the property list"));
        while (!m_reader.atEnd() && !m_reader.hasError())
            m_reader.readNext();
        if (m_reader.hasError())
            return fail(m_reader.errorString());
        return top;
    }

    QString Error() const { return m_error; }

private:
    // Only the first error is kept, and a reader error is preferred over the given reason because
    // it may be what caused that reason.
    std::nullopt_t fail(const QString &why)
    {
        if (m_error.isEmpty())
            m_error = m_reader.hasError() ? m_reader.errorString() : why;
        return std::nullopt;
    }

    std::optional<QString> text()
    {
        // Reads up to the element's end; for true and false the text is read only to move past the
        // element.
        const QString value = m_reader.readElementText();
        if (m_reader.hasError())
            return fail(m_reader.errorString());
        return value;
    }

    std::optional<ConfigValue> Value(int depth)
    {
        if (depth > MaxJsonDepth)
            return fail(QStringLiteral("nested deeper than %1").arg(MaxJsonDepth));
        // The count runs over the whole document, not per container.
        if (++m_elements > kMaxElements)
            return fail(QStringLiteral("more than %1 values").arg(kMaxElements));
        const QString name = m_reader.name().toString();
        if (name == QLatin1String("dict"))
            return Dict(depth);
        if (name == QLatin1String("array")) {
            ConfigValue array = ConfigValue::array();
            while (m_reader.readNextStartElement()) {
                std::optional<ConfigValue> item = Value(depth + 1);
                if (!item)
                    return std::nullopt;
                array.push_back(std::move(*item));
            }
            return ended(std::move(array));
        }
        if (name == QLatin1String("true") || name == QLatin1String("false")) {
            if (!text())
                return std::nullopt;
            return ConfigValue(name == QLatin1String("true"));
        }
        const std::optional<QString> content = text();
        if (!content)
            return std::nullopt;
        // Dates and data stay as trimmed, undecoded strings.
        if (name == QLatin1String("string") || name == QLatin1String("date") ||
            name == QLatin1String("data"))
            return ConfigValue(content->trimmed().toStdString());
        bool ok = false;
        if (name == QLatin1String("integer")) {
            // For example " 42 " gives 42, while "4.2" fails.
            const qlonglong number = content->trimmed().toLongLong(&ok);
            if (!ok)
                return fail(QStringLiteral("not an integer: %1").arg(content->left(40)));
            return ConfigValue(number);
        }
        if (name == QLatin1String("real")) {
            const double number = content->trimmed().toDouble(&ok);
            // Values such as inf or nan are rejected because they are not finite.
            if (!ok || !qIsFinite(number))
                return fail(QStringLiteral("not a number: %1").arg(content->left(40)));
            return ConfigValue(number);
        }
        return fail(QStringLiteral("not a property list value: <%1>").arg(name.left(40)));
    }

    std::optional<ConfigValue> Dict(int depth)
    {
        ConfigValue object = ConfigValue::object();
        while (m_reader.readNextStartElement()) {
            // A dict's children must alternate key, then value; any other element first is an
            // error.
            if (m_reader.name() != QLatin1String("key"))
                return fail(QStringLiteral("a dict value without its key"));
            const std::optional<QString> key = text();
            if (!key)
                return std::nullopt;
            if (!m_reader.readNextStartElement())
                return fail(QStringLiteral("the key %1 has no value").arg(key->left(40)));
            std::optional<ConfigValue> value = Value(depth + 1);
            if (!value)
                return std::nullopt;
            // A repeated key overwrites the earlier value.
            object[key->toStdString()] = std::move(*value);
        }
        return ended(std::move(object));
    }

    // A dict or array is done when its end element was reached without an error.
    std::optional<ConfigValue> ended(ConfigValue value)
    {
        if (m_reader.hasError())
            return fail(m_reader.errorString());
        return value;
    }

    QXmlStreamReader m_reader;
    int m_elements = 0;
    QString m_error;
};

} // namespace

QString File()
{
    return QStringLiteral(KESTROVA_MANAGED_PREFERENCES_FILE);
}

Result<ConfigValue> Parse(QByteArrayView xml)
{
    // A binary list is recognised by its leading "bplist" bytes.
    if (xml.startsWith("bplist"))
        return Fail("a binary property list (only XML ones are read)");
    if (xml.size() > kMaxSize)
        return Fail(QStringLiteral("larger than %1 bytes").arg(kMaxSize));
    // Only nlohmann's non-throwing calls build the value: nothing in the file can throw.
    PlistParser parser(xml);
    std::optional<ConfigValue> data = parser.Document();
    if (!data)
        return Fail(parser.Error());
    return std::move(*data);
}

Result<std::optional<ConfigValue>> Read(const QString &path)
{
    const Result<std::optional<std::string>> bytes = SettingsFile::ReadBytes(path);
    if (!bytes)
        return Fail(bytes.error());
    // An absent file succeeds with no value, which differs from a read failure.
    if (!bytes->has_value())
        return std::optional<ConfigValue>();
    const std::string &text = **bytes;
    Result<ConfigValue> parsed = Parse(QByteArrayView(text.data(), qsizetype(text.size())));
    if (!parsed)
        return Fail(parsed.error());
    return std::optional<ConfigValue>(std::move(*parsed));
}

void Overlay(ConfigValue &site, const ConfigValue &managed)
{
    // Empty or non-object managed data leaves the site data untouched, with no "locked" array
    // added.
    if (!managed.is_object() || managed.empty())
        return;
    if (!site.is_object())
        site = ConfigValue::object();
    const std::string lockedKey = SettingsKeys::kLocked;
    // An existing "locked" array is copied; a non-array value under that name is replaced by a
    // fresh array.
    ConfigValue locked = site.contains(lockedKey) && site[lockedKey].is_array()
                             ? site[lockedKey]
                             : ConfigValue::array();
    // A name is added only when it is not already listed, so no entry appears twice.
    const auto lock = [&locked](const std::string &key) {
        for (const ConfigValue &entry : locked) {
            if (entry.is_string() && entry.get_ref<const std::string &>() == key)
                return;
        }
        locked.push_back(key);
    };
    for (const auto &[key, value] : managed.items()) {
        // The managed "locked" list adds names to the lock list but is not stored as a value;
        // non-string entries are ignored.
        if (key == lockedKey) {
            if (value.is_array()) {
                for (const ConfigValue &entry : value) {
                    if (entry.is_string())
                        lock(entry.get_ref<const std::string &>());
                }
            }
            continue;
        }
        // Example: site {"ip":"a"} with managed {"ip":"b"} becomes {"ip":"b","locked":["ip"]}.
        site[key] = value;
        lock(key);
    }
    site[lockedKey] = std::move(locked);
}

} // namespace ManagedPreferences
