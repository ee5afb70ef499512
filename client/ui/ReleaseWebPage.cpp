/*
 * Logs the release page's JavaScript console on lcPageConsole at the matching level, each message
 * built into one line by ConsoleLine. The first MaxConsoleLines enabled messages are logged. Later
 * ones are counted in m_dropped, announced once when dropping begins and totalled by the
 * destructor.
 */
#include "ReleaseWebPage.h"

#include "LineText.h"

Q_LOGGING_CATEGORY(lcPageConsole, "js", QtWarningMsg)

namespace {

// A page may log megabytes; a line of the log holds a short look at it.
constexpr std::size_t MaxConsoleBytes = 1000;

} // namespace

QByteArray ReleaseWebPage::ConsoleLine(const QString &message, int lineNumber,
                                       const QString &sourceID)
{
    // Source and message are each limited to MaxConsoleBytes on their own, so a long source name
    // cannot crowd out the message.
    std::string line = kestrova::text::OneLine(sourceID.toStdString(), MaxConsoleBytes);
    line += ':';
    line += std::to_string(lineNumber);
    line += ": ";
    line += kestrova::text::OneLine(message.toStdString(), MaxConsoleBytes);
    return QByteArray::fromStdString(line);
}

ReleaseWebPage::~ReleaseWebPage()
{
    if (m_dropped > 0)
        qCWarning(lcPageConsole,
                  "%lld lines of the release page's console dropped (at most %d "
                  "per job)",
                  static_cast<long long>(m_dropped), MaxConsoleLines);
}

void ReleaseWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                              const QString &message, int lineNumber,
                                              const QString &sourceID)
{
    // Only lines that would be written count against the limit.
    const QLoggingCategory &category = lcPageConsole();
    // Error, the only other level, maps to critical.
    const bool enabled = level == InfoMessageLevel      ? category.isInfoEnabled()
                         : level == WarningMessageLevel ? category.isWarningEnabled()
                                                        : category.isCriticalEnabled();
    if (!enabled)
        return;
    if (m_logged >= MaxConsoleLines) {
        // Post-increment: only the first dropped line, when m_dropped goes from 0 to 1, writes the
        // notice.
        if (m_dropped++ == 0)
            qCWarning(lcPageConsole,
                      "the release page's console wrote %d lines; its further "
                      "lines are dropped",
                      MaxConsoleLines);
        return;
    }
    // Counted only after the enabled check, so disabled console.log lines never use up the 200.
    ++m_logged;
    switch (level) {
    case InfoMessageLevel:
        qCInfo(lcPageConsole, "%s", ConsoleLine(message, lineNumber, sourceID).constData());
        break;
    case WarningMessageLevel:
        qCWarning(lcPageConsole, "%s", ConsoleLine(message, lineNumber, sourceID).constData());
        break;
    case ErrorMessageLevel:
        qCCritical(lcPageConsole, "%s", ConsoleLine(message, lineNumber, sourceID).constData());
        break;
    }
}
