#pragma once

#include "JobStarter.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <functional>

// How many connections the service keeps, and for how long an idle one may hold its place.
struct IntakeLimits
{
    // Above this many open connections, those idle for at least IdleMilliseconds are closed,
    // longest idle first. The descriptor limit of the process may set a lower ceiling.
    int MaxConnections = 64;
    int IdleMilliseconds = 30000;
    // A longer announcement is refused and its connection closed.
    qsizetype MaxAnnouncement = 0; // 0: the wire contract's limit
};

// The service's listener: accepts backends' connections on 127.0.0.1:8584 (any number at once),
// takes all bytes that arrived together on a connection as one job announcement, writes its
// trace line and hands the job to the job starter. Nothing is ever written back to a connection;
// a connection stays open until its peer closes it, or until it has been idle long while others
// need its place.
// How long the listener waits after its failures-th failed listen in a row.
int ListenRetryMilliseconds(int failures);

class CustomServerSocket : public QTcpServer
{
    Q_OBJECT

public:
    using LineWriter = std::function<void(QByteArrayView)>;

    // Hands announced jobs to starter, which the caller shares with the spool watcher.
    CustomServerSocket(JobStarter &starter, LineWriter writeLine, IntakeLimits limits = {},
                       QObject *parent = nullptr);
    ~CustomServerSocket() override;

    // Starts listening. While the port is held by another program the listener tries again
    // after 1 s, then twice as long each time up to 5 minutes, and says so once on standard
    // error.
    void Listen(const QHostAddress &address, quint16 port);

    // Stops listening and retrying; open connections are closed.
    void Stop();

    // One announcement: trace line 1, then either the launch command and its status line, or
    // one status line saying why nothing was launched.
    void HandleAnnouncement(const QByteArray &announcement);

private:
    void acceptPending();
    void adopt(QTcpSocket *connection);
    void Event_DataAvailable(QTcpSocket *connection);
    void Event_Error();
    void tryListen();
    void dropConnection(QTcpSocket *connection);
    void connectionClosed(QTcpSocket *connection);
    void makeRoom();
    bool roomNeeded() const;

    JobStarter &m_starter;
    LineWriter m_writeLine;
    IntakeLimits m_limits;
    QHostAddress m_address;
    quint16 m_port = 0;
    QTimer m_retry;
    bool m_stopped = false;
    int m_listenFailures = 0;
    bool m_acceptErrorShown = false;

    // When each open connection last brought bytes (or was accepted).
    QHash<QTcpSocket *, QElapsedTimer> m_lastActive;
    QTimer m_sweep;
    // No more connections are taken while the newest one's descriptor reaches this ceiling, so
    // that launches still find descriptors and accept() never fails with "too many open files".
    qintptr m_descriptorCeiling = 0;
    bool m_full = false;
    bool m_fullShown = false;
};
