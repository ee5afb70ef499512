#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// What the client does when it quits, once per run: print or delete the job on the server,
// delete the job file when the print backend spooled it, end the process.
class ClosingLogic
{
public:
    enum class State
    {
        Open,
        Closing,
        Done
    };

    // terminate ends the process (or, in a test, records that it would).
    explicit ClosingLogic(std::function<void()> terminate);

    // How the closing logic shows its text in place of the release page.
    void SetShowText(std::function<void(const QString &)> showText);
    // How an open message window is closed when the user will not wait for it.
    void SetDismissMessages(std::function<void()> dismiss);
    // Only job files inside this folder are deleted; anything else is the user's own file.
    void SetSpoolFolder(const QByteArray &folder) { m_spoolFolder = folder; }
    QByteArray SpoolFolder() const { return m_spoolFolder; }

    // The closing logic. A second call, while it runs or after it ran, does nothing. The
    // quit is never cancelled: returns false.
    bool Run();
    // A second quit request while Run waits (for the print request or in a message window):
    // the wait ends now, no message follows, and the closing logic finishes.
    void Hurry();

    State CurrentState() const { return m_state; }

private:
    void Message(const QString &text);
    // Why the latest server step failed, for the job's log.
    QString LastFailure() const;

    std::function<void()> m_terminate;
    std::function<void(const QString &)> m_showText;
    std::function<void()> m_dismiss;
    QByteArray m_spoolFolder;
    State m_state = State::Open;
    bool m_hurried = false;
};
