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
    std::string line = kestrova::text::OneLine(sourceID.toStdString(), MaxConsoleBytes);
    line += ':';
    line += std::to_string(lineNumber);
    line += ": ";
    line += kestrova::text::OneLine(message.toStdString(), MaxConsoleBytes);
    return QByteArray::fromStdString(line);
}

void ReleaseWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level,
                                              const QString &message, int lineNumber,
                                              const QString &sourceID)
{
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
