/*
 * Turns the "ip" and "puerto" settings into the server's base URL, with every port checked through
 * PortFromText. FromSettings strips the typed address in order: the scheme, then any path, query
 * or fragment, then user information, then a bracketed or single-colon port. It then has QUrl
 * check the host strictly and takes the port from "ip" or from "puerto". PortProblem turns a
 * failed port check into a message.
 */
#include "ServerAddress.h"

#include <QRegularExpression>

namespace ServerAddress {

std::optional<int> PortFromText(const QString &text)
{
    // The empty text means the scheme's default port, which FromSettings leaves out of the URL.
    if (text.isEmpty())
        return 0;
    // Five characters keep the value at or below 99999, so the sum below cannot overflow an int;
    // the leading-zero test refuses "0" and "080" alike.
    if (text.size() > 5 || text.front() == QLatin1Char('0'))
        return std::nullopt;
    int port = 0;
    for (const QChar c : text) {
        // Only ASCII digits: QChar::isDigit would take other scripts' digits too.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        port = port * 10 + (c.unicode() - '0');
    }
    if (port > 65535)
        return std::nullopt;
    return port;
}

QString PortProblem(const QString &text)
{
    if (PortFromText(text))
        return {};
    return QStringLiteral("a port is a number from 1 to 65535, written without a sign, blanks "
                          "or leading zero");
}

Result<QUrl> FromSettings(const QString &ip, const QString &puerto)
{
    QString scheme = QStringLiteral("http");
    // Blanks around a host are never part of it.
    const QString typed = ip.trimmed();
    QString rest = typed;
    const qsizetype schemeEnd = typed.indexOf(QStringLiteral("://"));
    if (schemeEnd >= 0) {
        const QString given = typed.left(schemeEnd).toLower();
        if (given != QLatin1String("http") && given != QLatin1String("https"))
            return Fail(QStringLiteral("the address \"ip\" names a scheme other than http:// "
                                       "or https://"));
        scheme = given;
        rest = typed.mid(schemeEnd + 3);
    }
    // Only the host and its port count.
    static const QRegularExpression pathStart(QStringLiteral("[/?#]"));
    const qsizetype pathAt = rest.indexOf(pathStart);
    if (pathAt >= 0)
        rest.truncate(pathAt);

    // User information before the host ("ana@host") is dropped, as a browser would take the
    // host after it; the client never sends it.
    const qsizetype userInfoEnd = rest.lastIndexOf(QLatin1Char('@'));
    // The last "@" counts, so in "a@b@host" only "host" is kept.
    if (userInfoEnd >= 0)
        rest = rest.mid(userInfoEnd + 1);

    QString host = rest;
    QString portInIp;
    bool hasPortInIp = false;
    // Example: "[::1]:8443" gives host "::1" and port text "8443", while "[::1]x" is refused.
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return Fail(QStringLiteral("the address \"ip\" opens an IPv6 address with [ "
                                       "but does not close it"));
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return Fail(QStringLiteral("the address \"ip\" is not a host name or address"));
            hasPortInIp = true;
            portInIp = after.mid(1);
        }
    } else if (rest.count(QLatin1Char(':')) == 1) {
        // Exactly one colon marks a port; an unbracketed IPv6 address has several, so the whole
        // text stays the host.
        const qsizetype colon = rest.indexOf(QLatin1Char(':'));
        host = rest.left(colon);
        hasPortInIp = true;
        portInIp = rest.mid(colon + 1);
    }
    if (host.isEmpty())
        return Fail(QStringLiteral("no server address (\"ip\")"));

    QUrl url;
    url.setScheme(scheme);
    // Strict: a host holding "@", blanks or other characters no host name has is refused,
    // never read as user information or a second host.
    url.setHost(host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return Fail(QStringLiteral("the address \"ip\" is not a host name or address"));

    if (hasPortInIp) {
        const std::optional<int> port = PortFromText(portInIp);
        // A port written in "ip" must be from 1 to 65535: "host:" gives the empty text, which is
        // read as 0 and refused like "host:0".
        if (!port || *port == 0)
            return Fail(QStringLiteral("the port in the address \"ip\" is not usable (%1)")
                            .arg(PortProblem(QStringLiteral("0"))));
        if (!puerto.isEmpty())
            return Fail(QStringLiteral("a port is given both in \"ip\" and in \"puerto\""));
        url.setPort(*port);
    } else {
        const std::optional<int> port = PortFromText(puerto);
        if (!port)
            return Fail(
                QStringLiteral("the port \"puerto\" is not usable (%1)").arg(PortProblem(puerto)));
        // An empty "puerto" reads as 0 and sets no port, so the URL uses the scheme's default.
        if (*port != 0)
            url.setPort(*port);
    }
    url.setPath(QStringLiteral("/"));
    if (!url.isValid())
        return Fail(QStringLiteral("the address \"ip\" is not a host name or address"));
    return url;
}

} // namespace ServerAddress
