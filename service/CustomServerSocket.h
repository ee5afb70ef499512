#pragma once

#include "ClientLauncher.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QLocalServer>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

class QIODevice;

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

// The service's listener: accepts the print backend's connections on 127.0.0.1:8584 and on the
// user's own local socket (any number at once), takes all bytes that arrived together on a
// connection as one job announcement, writes the trace and launches the client for a spooled
// job. Nothing is ever written back to a connection; a connection stays open until its peer
// closes it, or until it has been idle long while others need its place.
class CustomServerSocket : public QTcpServer
{
    Q_OBJECT

public:
    using LineWriter = std::function<void(QByteArrayView)>;

    CustomServerSocket(std::unique_ptr<ClientLauncher> launcher, QByteArray spoolDir,
                       LineWriter writeLine, IntakeLimits limits = {}, QObject *parent = nullptr);
    ~CustomServerSocket() override;

    // Starts listening. While the port is held by another program the listener tries again
    // about once a second, silently.
    void Listen(const QHostAddress &address, quint16 port);

    // Starts the per-user intake at <runtimeDir>/kestrova/intake; the folder is made (0700) when
    // missing. A socket file left by a service that ended is replaced; one that a running
    // service answers on is left to it, and this listener tries again about once a second.
    // False with the reason when the intake cannot be opened now (the TCP listener is not
    // affected).
    bool ListenLocal(const QByteArray &runtimeDir, QByteArray *reason);
    // The local socket's path, once ListenLocal was called.
    QByteArray localPath() const { return m_localPath; }

    // Stops listening and retrying; open connections are closed and the local socket removed.
    void Stop();

    // One announcement: trace line 1, then either the launch command and its status line, or
    // one status line saying why nothing was launched.
    void HandleAnnouncement(const QByteArray &announcement);

private:
    enum class LocalOutcome
    {
        Listening,
        HeldByOther,
        Failed
    };

    void acceptPending();
    void adopt(QIODevice *connection, qintptr descriptor);
    void Event_DataAvailable(QIODevice *connection);
    void Event_Error();
    void tryListen();
    LocalOutcome tryListenLocal(QByteArray *reason);
    void retryLocal();
    void dropConnection(QIODevice *connection);
    void connectionClosed(QIODevice *connection);
    void makeRoom();
    bool roomNeeded() const;

    std::unique_ptr<ClientLauncher> m_launcher;
    QByteArray m_spoolDir;
    LineWriter m_writeLine;
    IntakeLimits m_limits;
    QHostAddress m_address;
    quint16 m_port = 0;
    QTimer m_retry;
    bool m_stopped = false;
    bool m_acceptErrorShown = false;

    QLocalServer m_local;
    QByteArray m_localPath;
    QTimer m_localRetry;

    // When each open connection last brought bytes (or was accepted).
    QHash<QIODevice *, QElapsedTimer> m_lastActive;
    QTimer m_sweep;
    // No more connections are taken while the newest one's descriptor reaches this ceiling, so
    // that launches still find descriptors and accept() never fails with "too many open files".
    qintptr m_descriptorCeiling = 0;
    bool m_full = false;
    bool m_fullShown = false;
};
