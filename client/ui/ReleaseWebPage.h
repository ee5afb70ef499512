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
    // A page that loops on console.error would otherwise fill the journal (and make it drop
    // the job's own lines): one job's page writes at most this many lines.
    static constexpr int MaxConsoleLines = 200;

    using QWebEnginePage::QWebEnginePage;
    // Says how many of the page's lines were dropped, if any.
    ~ReleaseWebPage() override;

    // The line logged for a console message: "<source>:<line>: <message>", escaped and cut.
    static QByteArray ConsoleLine(const QString &message, int lineNumber, const QString &sourceID);

    // The console lines not logged because of MaxConsoleLines.
    qint64 DroppedLines() const { return m_dropped; }

protected:
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int lineNumber, const QString &sourceID) override;

private:
    int m_logged = 0;
    qint64 m_dropped = 0;
};
