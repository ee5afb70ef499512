#pragma once

#include "ClientLauncher.h"

// macOS: asks the application launcher `open` to start the client bundle and waits for `open`
// (not for the client) to return.
class OpenLauncher : public ClientLauncher
{
public:
    OpenLauncher(QByteArray openProgram, QByteArray clientPath);

    // open -a <client> --args "<path>"
    QByteArray commandText(const QByteArray &jobPath) const override;
    // Runs <openProgram> -a <client> --args <path>; its exit code and its collected output.
    LaunchResult launch(const QByteArray &jobPath) override;

private:
    QByteArray m_openProgram;
    QByteArray m_clientPath;
};
