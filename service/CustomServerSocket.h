#pragma once

#include "ClientLauncher.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

class QTcpSocket;

// The service's listener: accepts the print backend's connections (any number at once), takes
// all bytes that arrived together on a connection as one job announcement, writes the trace and
// launches the client for a spooled job. Nothing is ever written back to a connection; a
// connection stays open until its peer closes it.
class CustomServerSocket : public QTcpServer
{
    Q_OBJECT

public:
    using LineWriter = std::function<void(QByteArrayView)>;

    CustomServerSocket(std::unique_ptr<ClientLauncher> launcher, QByteArray spoolDir,
                       LineWriter writeLine, QObject *parent = nullptr);
    ~CustomServerSocket() override;

    // Starts listening. While the port is held by another program the listener tries again
    // about once a second, silently.
    void Listen(const QHostAddress &address, quint16 port);
    // Stops listening and retrying; open connections are closed.
    void Stop();

    // One announcement: trace line 1, then either the launch command and its status line, or
    // one status line saying why nothing was launched.
    void HandleAnnouncement(const QByteArray &announcement);

private:
    void acceptPending();
    void Event_DataAvailable(QTcpSocket *connection);
    void Event_Error();
    void tryListen();
    void connectionClosed();

    std::unique_ptr<ClientLauncher> m_launcher;
    QByteArray m_spoolDir;
    LineWriter m_writeLine;
    QHostAddress m_address;
    quint16 m_port = 0;
    QTimer m_retry;
    bool m_stopped = false;
    bool m_acceptErrorShown = false;
    // No more connections are taken while the newest one's descriptor reaches this ceiling, so
    // that launches still find descriptors and accept() never fails with "too many open files".
    qintptr m_descriptorCeiling = 0;
    int m_openConnections = 0;
    bool m_full = false;
    bool m_fullShown = false;
};
