#include "SiteSettings.h"

#include "JsonDepth.h"
#include "KestrovaWire.h"
#include "SmallFile.h"
#include "TraceText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cerrno>
#include <cstring>

namespace {

// Far more windows than any desk shows; a larger number is a typing error.
constexpr qint64 kMostClientsAtOnce = 1000;

ClientsAtOnceSetting fallback(const QByteArray &why)
{
    return {kestrova::wire::DefaultClientsAtOnce,
            "clients_at_once: " + why + "; using " +
                QByteArray::number(kestrova::wire::DefaultClientsAtOnce)};
}

} // namespace

ClientsAtOnceSetting ClientsAtOnceFromSettings(const QByteArray &settingsText)
{
    if (!JsonNestingWithin(settingsText.constBegin(), settingsText.constEnd()))
        return fallback("the site settings nest too deep");
    const QJsonDocument document = QJsonDocument::fromJson(settingsText);
    if (!document.isObject())
        return fallback("the site settings are not a JSON object");
    const QString key = QString::fromLatin1(kestrova::wire::ClientsAtOnceKey.data(),
                                            qsizetype(kestrova::wire::ClientsAtOnceKey.size()));
    const QJsonObject settings = document.object();
    if (!settings.contains(key))
        return {kestrova::wire::DefaultClientsAtOnce, {}};
    const QJsonValue value = settings.value(key);
    qint64 number = 0;
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The range first: a huge number does not fit the integer it is compared with.
        if (!(d >= 1 && d <= double(kMostClientsAtOnce)) || d != double(qint64(d)))
            return fallback("not a whole number from 1 to " +
                            QByteArray::number(kMostClientsAtOnce));
        number = qint64(d);
    } else if (value.isString()) {
        const QByteArray text = value.toString().toUtf8();
        bool ok = false;
        number = text.size() <= 6 && !text.isEmpty() &&
                         std::strspn(text.constData(), "0123456789") == size_t(text.size())
                     ? text.toLongLong(&ok)
                     : 0;
        if (!ok || number < 1 || number > kMostClientsAtOnce)
            return fallback("\"" + TraceText(text, 40) + "\" is not a whole number from 1 to " +
                            QByteArray::number(kMostClientsAtOnce));
    } else {
        return fallback("not a whole number from 1 to " + QByteArray::number(kMostClientsAtOnce));
    }
    return {int(number), {}};
}

ClientsAtOnceSetting ReadClientsAtOnce(const QByteArray &siteSettingsFile)
{
    // The clients' and the backend's rule for the site file, so that all take the same file.
    using kestrova::files::SettingsText;
    const SettingsText file = kestrova::files::ReadSettingsFile(siteSettingsFile.constData());
    if (file.state == SettingsText::State::Missing)
        return {kestrova::wire::DefaultClientsAtOnce, {}};
    if (file.state == SettingsText::State::Unreadable)
        return fallback("site file " + TraceText(siteSettingsFile) +
                        " unreadable: " + QByteArray::fromStdString(file.error));
    return ClientsAtOnceFromSettings(QByteArray::fromStdString(file.bytes));
}
