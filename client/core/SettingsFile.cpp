#include "SettingsFile.h"

#include "CoreLog.h"
#include "JsonDepth.h"
#include "SmallFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace SettingsFile {

namespace {

bool LinkStat(const QString &path, struct stat *st)
{
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), st) == 0;
}

Failure<Reason> Unreadable(QString why)
{
    return Fail(std::move(why));
}

} // namespace

bool IsLink(const QString &path)
{
    struct stat st;
    return LinkStat(path, &st) && S_ISLNK(st.st_mode);
}

bool Exists(const QString &path)
{
    struct stat st;
    return LinkStat(path, &st);
}

Result<std::optional<std::string>> ReadBytes(const QString &path)
{
    if (path.isEmpty() || !Exists(path))
        return std::optional<std::string>();
    // Never waits on a FIFO, and never reads more than kMaxSize bytes.
    using kestrova::files::SmallFile;
    SmallFile file =
        kestrova::files::ReadSmallFile(QFile::encodeName(path).constData(), std::size_t(kMaxSize),
                                       kestrova::files::FinalLink::Follow);
    switch (file.outcome) {
    case SmallFile::Outcome::Read:
        break;
    case SmallFile::Outcome::Failed:
        return Unreadable(QString::fromLocal8Bit(std::strerror(file.error)));
    case SmallFile::Outcome::NotRegular:
        return Unreadable(QStringLiteral("not a regular file"));
    case SmallFile::Outcome::TooLarge:
        return Unreadable(QStringLiteral("larger than %1 bytes").arg(kMaxSize));
    }
    return std::optional<std::string>(std::move(file.bytes));
}

Result<std::optional<ConfigValue>> Read(const QString &path)
{
    // The rule every reader of a settings file shares, the backend's included.
    using kestrova::files::SettingsText;
    const SettingsText file =
        kestrova::files::ReadSettingsFile(QFile::encodeName(path).constData());
    switch (file.state) {
    case SettingsText::State::Missing:
        return std::optional<ConfigValue>();
    case SettingsText::State::Unreadable:
        return Unreadable(QString::fromStdString(file.error));
    case SettingsText::State::Read:
        break;
    }
    const QByteArray bytes =
        QByteArray::fromRawData(file.bytes.data(), qsizetype(file.bytes.size()));

    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return Unreadable(QStringLiteral("not UTF-8 text"));
    if (text.trimmed().isEmpty())
        return std::optional<ConfigValue>(ConfigValue()); // read, holding nothing

    if (!JsonNestingWithin(bytes.constData(), bytes.constData() + bytes.size()))
        return Unreadable(QStringLiteral("JSON nested deeper than %1").arg(MaxJsonDepth));
    ConfigValue parsed =
        ConfigValue::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    // Only an object can hold settings by key.
    if (parsed.is_discarded())
        return Unreadable(QStringLiteral("not JSON"));
    if (!parsed.is_object())
        return Unreadable(QStringLiteral("not a JSON object"));
    return std::optional<ConfigValue>(std::move(parsed));
}

State StateOf(const Result<std::optional<ConfigValue>> &read)
{
    if (!read)
        return State::Unreadable;
    return read->has_value() ? State::Read : State::Missing;
}

ConfigValue ObjectOf(Result<std::optional<ConfigValue>> read)
{
    if (read && read->has_value() && (*read)->is_object())
        return std::move(**read);
    return ConfigValue::object();
}

Done Write(const QString &path, const ConfigValue &data, QFileDevice::Permissions permissions)
{
    const auto fail = [](WriteError kind, const QString &why) {
        qCDebug(lcCore) << "settings not saved:" << why;
        return Fail(Reason(why, int(kind)));
    };
    // QSaveFile would resolve the link and replace the file it names, whoever owns that file.
    if (IsLink(path))
        return fail(WriteError::Link, QStringLiteral("%1 is a symbolic link").arg(path));
    // A settings folder linked elsewhere by its own user is that user's choice; a link made
    // by anybody else could point the write at a folder they cannot write themselves.
    const QString folder = QFileInfo(path).absolutePath();
    struct stat st;
    if (LinkStat(folder, &st) && S_ISLNK(st.st_mode) && st.st_uid != ::geteuid())
        return fail(WriteError::Link,
                    QStringLiteral("%1 is a symbolic link made by another user").arg(folder));

    const std::string text = data.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    // Written beside the old file and renamed over it, so a failure never leaves half a file.
    QSaveFile file(path);
    // Unbuffered, so that a short write (disk full) shows in write()'s count: a buffered
    // QSaveFile can commit a truncated file and report success.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(WriteError::Failed, file.errorString());
    file.setPermissions(permissions);
    const qint64 size = static_cast<qint64>(text.size());
    if (file.write(text.data(), size) != size) {
        const QString why = file.errorString();
        file.cancelWriting();
        return fail(WriteError::Failed, why);
    }
    if (!file.commit())
        return fail(WriteError::Failed, file.errorString());
    return {};
}

} // namespace SettingsFile
