#include "KS_Config.h"

#include "CoreLog.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

Q_LOGGING_CATEGORY(lcCore, "kestrova.core", QtWarningMsg)

KS_Config::KS_Config() : ConfigData(ConfigValue::object()) {}

bool KS_Config::Load()
{
    // A settings file we cannot use must never stop the client: every failure is "not loaded".
    try {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (base.isEmpty())
            return false;
        const QString folder = QDir(base).filePath(ConfigApp);
        QDir().mkpath(folder);
        ConfigFile = QDir(folder).filePath(ConfigApp + QStringLiteral(".pref"));

        const QFileInfo info(ConfigFile);
        if (!info.exists())
            return false;
        if (!info.isFile()) {
            qCDebug(lcCore) << "settings path is not a file:" << ConfigFile;
            return false;
        }
        QFile file(ConfigFile);
        if (!file.open(QIODevice::ReadOnly)) {
            qCDebug(lcCore) << "cannot open settings:" << file.errorString();
            return false;
        }
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            return false;
        file.close();

        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(bytes);
        if (utf8.hasError()) {
            qCDebug(lcCore) << "settings file is not UTF-8";
            return false;
        }
        if (text.trimmed().isEmpty())
            return true;

        ConfigValue parsed =
            ConfigValue::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
        // Only an object can hold settings by key.
        if (parsed.is_discarded() || !parsed.is_object())
            return false;
        ConfigData = std::move(parsed);
        return true;
    } catch (const std::exception &e) {
        qCDebug(lcCore) << "settings not loaded:" << e.what();
        return false;
    }
}

bool KS_Config::Save()
{
    if (ConfigFile.isEmpty())
        return false;
    const std::string text =
        ConfigData.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);

    // Written beside the old file and renamed over it, so a failure never leaves half a file.
    QSaveFile file(ConfigFile);
    // Unbuffered, so that a short write (disk full) shows in write()'s count: a buffered
    // QSaveFile can commit a truncated file and report success.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    // The file holds the (encrypted) password: the owner alone may read it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const qint64 size = static_cast<qint64>(text.size());
    if (file.write(text.data(), size) != size) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

ConfigValue KS_Config::Get(const QString &key) const
{
    if (!ConfigData.is_object())
        return nullptr;
    const auto it = ConfigData.find(key.toStdString());
    return it == ConfigData.end() ? ConfigValue() : *it;
}

void KS_Config::Set(const QString &key, ConfigValue value)
{
    if (!ConfigData.is_object())
        ConfigData = ConfigValue::object();
    ConfigData[key.toStdString()] = std::move(value);
}

void KS_Config::Remove(const QString &key)
{
    if (!ConfigData.is_object())
        return;
    const auto it = ConfigData.find(key.toStdString());
    if (it != ConfigData.end() && !it->is_null())
        ConfigData.erase(it);
}

QString KS_Config::TextOf(const ConfigValue &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    return QString::fromStdString(
        value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}
