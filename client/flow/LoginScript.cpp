/*
 * Builds the JavaScript statements the flow runs on the release page: FillUser and FillPassword
 * set the form fields' values and Submit sends the form, with the element ids taken from
 * ReleasePageForm. Every value passes through StringLiteral, so it reaches the page as data.
 * IsServerPage decides whether a page belongs to the configured server, which is what lets
 * credentials go into it.
 */
#include "LoginScript.h"

#include "ReleasePageForm.h"

#include <nlohmann/json.hpp>
#include <string>

namespace LoginScript {

QString StringLiteral(const QString &text)
{
    // JSON string syntax is JavaScript string syntax; ASCII-only output also escapes the
    // line separators U+2028 and U+2029.
    const std::string json =
        nlohmann::json(text.toStdString())
            .dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    // Since ensure_ascii leaves only ASCII in json, each byte maps to one QLatin1Char with nothing
    // lost.
    QString literal;
    literal.reserve(qsizetype(json.size()));
    for (const char c : json) {
        switch (c) {
        case '<':
            literal += QLatin1String("\\u003c");
            break;
        case '>':
            literal += QLatin1String("\\u003e");
            break;
        case '&':
            literal += QLatin1String("\\u0026");
            break;
        default:
            literal += QLatin1Char(c);
        }
    }
    return literal;
}

namespace {

QString Element(const char *id)
{
    return QStringLiteral("document.getElementById('%1')").arg(QLatin1String(id));
}

} // namespace

QString FillUser(const QString &user)
{
    return Element(ReleasePageForm::UserId) + QStringLiteral(".value=") + StringLiteral(user) +
           QLatin1Char(';');
}

QString FillPassword(const QString &password)
{
    return Element(ReleasePageForm::PasswordId) + QStringLiteral(".value=") +
           StringLiteral(password) + QLatin1Char(';');
}

QString Submit()
{
    return Element(ReleasePageForm::FormId) + QStringLiteral(".submit();");
}

bool IsServerPage(const QUrl &pageUrl, const QUrl &serverBaseUrl)
{
    if (!pageUrl.isValid() || !serverBaseUrl.isValid() || pageUrl.host().isEmpty())
        return false;
    const QString scheme = serverBaseUrl.scheme().toLower();
    // An address without a port means the scheme's own port.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    return pageUrl.scheme().compare(scheme, Qt::CaseInsensitive) == 0 &&
           pageUrl.host().compare(serverBaseUrl.host(), Qt::CaseInsensitive) == 0 &&
           pageUrl.port(defaultPort) == serverBaseUrl.port(defaultPort);
}

} // namespace LoginScript
