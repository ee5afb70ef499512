#pragma once

#include "ClientLauncher.h"

// Runs the client program itself in a session of its own, detached from the service: the
// service does not wait for it, and collects it once it ends (ReapEndedChildren).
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

// The program inside an application bundle ("<dir>/Name.app" gives
// "<dir>/Name.app/Contents/MacOS/Name"); any other path names the program itself.
QByteArray BundleProgram(const QByteArray &clientPath);
