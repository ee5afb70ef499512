#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <memory>

struct LaunchResult
{
    int ExitCode = 0;     // 0: the client was started
    QByteArray Output;    // what the launcher reported when it failed
    qint64 ClientPid = 0; // the started client, where the launcher knows it (else 0)
};

// Starts the desktop client with one job path as its one argument. The path is handed over as an
// argument-list entry, never through a shell, so no byte in it can run anything.
class ClientLauncher
{
public:
    virtual ~ClientLauncher() = default;

    // The launch as a person would type it, for trace line 2.
    virtual QByteArray commandText(const QByteArray &jobPath) const = 0;
    // Starts the client; blocks only as long as the platform's launcher runs.
    virtual LaunchResult launch(const QByteArray &jobPath) = 0;
};

// The launcher of the platform the service was built for.
std::unique_ptr<ClientLauncher> MakePlatformLauncher(const QByteArray &clientPath);
