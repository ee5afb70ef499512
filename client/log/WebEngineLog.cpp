/*
 * Quiets the web engine before it starts. Install turns off two Qt logging categories and rewrites
 * the Chromium flags variable through QuietFlags, which adds a fatal-only log level only when the
 * flags choose none.
 */
#include "WebEngineLog.h"

#include <QLoggingCategory>
#include <QtGlobal>

namespace WebEngineLog {

namespace {

constexpr char kSwitch[] = "KESTROVA_WEB_ENGINE_LOG";
constexpr char kChromiumFlags[] = "QTWEBENGINE_CHROMIUM_FLAGS";

} // namespace

QByteArray QuietFlags(const QByteArray &flags)
{
    for (const QByteArray &flag : flags.split(' ')) {
        if (flag.startsWith("--log-level"))
            return flags;
    }
    // Chromium's levels: 0 info, 1 warning, 2 error, 3 fatal.
    return flags.trimmed().isEmpty() ? QByteArray("--log-level=3") : flags + " --log-level=3";
}

void Install()
{
    // Only the exact value 1 keeps the chatter: unset, 0, 2 or text that is not a number all quiet
    // it.
    if (qEnvironmentVariableIntValue(kSwitch) == 1)
        return;
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.debug=false\n"
                                                    "qt.webenginecontext.info=false"));
    qputenv(kChromiumFlags, QuietFlags(qgetenv(kChromiumFlags)));
}

} // namespace WebEngineLog
