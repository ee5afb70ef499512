#include "JobLog.h"

#include "KS_Init.h"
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
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            quoted += QStringLiteral("\\\"");
            break;
        case '\\':
            quoted += QStringLiteral("\\\\");
            break;
        case '\n':
            quoted += QStringLiteral("\\n");
            break;
        case '\r':
            quoted += QStringLiteral("\\r");
            break;
        case '\t':
            quoted += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Format ||
                c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
                quoted += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return quoted;
}

QString ServerForLog(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("(not a usable address)");
    return parsed.adjusted(QUrl::RemoveUserInfo).toString();
}

} // namespace JobLog
