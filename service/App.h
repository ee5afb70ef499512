#pragma once

#include <QByteArray>
#include <QStringList>

// The service process: one listener on 127.0.0.1:8584, the greeting, then the event loop until
// SIGTERM or SIGINT.
class App
{
public:
    // clientPath: the client the service launches; spoolDir: the only folder whose jobs it
    // launches.
    App(QByteArray clientPath, QByteArray spoolDir);

    // Run entry; the arguments are not read. Needs a QCoreApplication. Returns the exit code:
    // 0 after an orderly stop.
    int Event_Run(const QStringList &arguments);

private:
    QByteArray m_clientPath;
    QByteArray m_spoolDir;
};
