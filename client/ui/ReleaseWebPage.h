#pragma once

#include <QLoggingCategory>
#include <QWebEnginePage>

// The page's own console, on the logging category "js" like the web engine's default: warnings
// and errors on by default, console.log and console.info only when enabled
// (QT_LOGGING_RULES="js.info=true").
Q_DECLARE_LOGGING_CATEGORY(lcPageConsole)

// The release page's web page: its console messages are the page's own words, so they reach
// the log escaped to one line like every other text from outside (a page cannot write a line
// that looks like one of the job log's, nor terminal commands).
class ReleaseWebPage : public QWebEnginePage
{
    Q_OBJECT

public:
    using QWebEnginePage::QWebEnginePage;

    // The line logged for a console message: "<source>:<line>: <message>", escaped and cut.
    static QByteArray ConsoleLine(const QString &message, int lineNumber, const QString &sourceID);

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int lineNumber, const QString &sourceID) override;
};
