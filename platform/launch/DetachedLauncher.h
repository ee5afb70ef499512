#pragma once

#include "ClientLauncher.h"

// Linux and other desktops: runs the client itself in a session of its own, detached from the
// service (the service neither waits for it nor becomes a zombie's parent).
class DetachedLauncher : public ClientLauncher
{
public:
    explicit DetachedLauncher(QByteArray clientPath);

    // <client> "<path>"
    QByteArray commandText(const QByteArray &jobPath) const override;
    // Exit code 0 once the client program is running; 127 when it does not exist, 126 when it
    // cannot be run, with the reason as output.
    LaunchResult launch(const QByteArray &jobPath) override;

private:
    QByteArray m_clientPath;
};
