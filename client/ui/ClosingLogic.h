#pragma once

#include <functional>

// What the client does when it quits, once per run: print or delete the job on the server,
// delete the job file, end the process.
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

    // The closing logic. A second call, while it runs or after it ran, does nothing. The
    // quit is never cancelled: returns false.
    bool Run();

    State CurrentState() const { return m_state; }

private:
    std::function<void()> m_terminate;
    State m_state = State::Open;
};
