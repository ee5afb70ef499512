#include "JobLog.h"

#include "KS_Init.h"
#include "LineText.h"
#include "Utiles.h"

#include <QUrl>

Q_LOGGING_CATEGORY(lcJob, "kestrova.job", QtInfoMsg)

namespace JobLog {

namespace {

QByteArray Line(const QString &text)
{
    return (QStringLiteral("job ") + Quote(CurrentJob()) + QStringLiteral(": ") + text).toUtf8();
}

} // namespace

void Step(const QString &text)
{
    qCInfo(lcJob, "%s", Line(text).constData());
}

void Failure(const QString &text)
{
    qCWarning(lcJob, "%s", Line(text).constData());
}

QString CurrentJob()
{
    return Utiles::Init ? Utiles::Init->PrintFile : QString();
}

QString Quote(const QString &text)
{
    return QString::fromStdString(kestrova::text::Quoted(text.toStdString()));
}

QString ServerForLog(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("(not a usable address)");
    return parsed.adjusted(QUrl::RemoveUserInfo).toString();
}

} // namespace JobLog
