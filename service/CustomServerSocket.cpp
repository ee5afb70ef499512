#include "CustomServerSocket.h"

#include "Announcement.h"
#include "KestrovaWire.h"
#include "ServiceLog.h"
#include "TraceText.h"

#include <QTcpSocket>
#include <climits>
#include <exception>
#include <sys/resource.h>

Q_LOGGING_CATEGORY(lcService, "kestrova.service", QtWarningMsg)

namespace {

constexpr int kRetryMilliseconds = 1000;
// While another program holds the port (another session's service under fast user switching)
// the listener asks ever less often, up to this; the spool folder brings the jobs meanwhile.
constexpr int kLongestListenRetryMilliseconds = 5 * 60 * 1000;
// Descriptors kept free for launching (pipes) and the framework.
constexpr qintptr kSpareDescriptors = 8;

qintptr descriptorCeiling()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return qMax<qintptr>(qintptr(limit.rlim_cur) - kSpareDescriptors, 4);
}

} // namespace

CustomServerSocket::CustomServerSocket(JobStarter &starter, LineWriter writeLine,
                                       IntakeLimits limits, QObject *parent)
    : QTcpServer(parent), m_starter(starter), m_writeLine(std::move(writeLine)), m_limits(limits),
      m_descriptorCeiling(descriptorCeiling())
{
    if (m_limits.MaxAnnouncement <= 0)
        m_limits.MaxAnnouncement = qsizetype(kestrova::wire::MaxAnnouncement);
    // Accept one connection at a time, so that the descriptor ceiling is checked for each.
    setMaxPendingConnections(1);
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMilliseconds);
    connect(&m_retry, &QTimer::timeout, this, &CustomServerSocket::tryListen);
    m_sweep.setSingleShot(true);
    connect(&m_sweep, &QTimer::timeout, this, [this] {
        makeRoom();
        acceptPending();
    });
    connect(this, &QTcpServer::newConnection, this, &CustomServerSocket::acceptPending);
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Out of descriptors or similar: accepting is paused; say so once, try again shortly.
        if (!m_acceptErrorShown)
            m_writeLine("Error: cannot accept a connection: " + errorString().toLocal8Bit());
        m_acceptErrorShown = true;
        Event_Error();
    });
}

CustomServerSocket::~CustomServerSocket()
{
    // Sockets still open are children of the servers; only our bookkeeping goes first.
    for (QTcpSocket *connection : m_lastActive.keys())
        connection->disconnect(this);
}

void CustomServerSocket::Listen(const QHostAddress &address, quint16 port)
{
    m_address = address;
    m_port = port;
    m_stopped = false;
    m_listenFailures = 0;
    tryListen();
}

void CustomServerSocket::Stop()
{
    m_stopped = true;
    m_retry.stop();
    m_sweep.stop();
    close();
    const auto connections = m_lastActive.keys();
    for (QTcpSocket *connection : connections)
        dropConnection(connection);
}

void CustomServerSocket::tryListen()
{
    if (m_stopped)
        return;
    if (isListening()) {
        resumeAccepting();
        return;
    }
    if (!listen(m_address, m_port)) {
        qCDebug(lcService) << "listen failed:" << errorString();
        ++m_listenFailures;
        if (m_listenFailures == 1)
            qCWarning(lcService).noquote()
                << "cannot listen on" << m_address.toString() + ':' + QString::number(m_port)
                << '(' + errorString() + ")"
                << "- jobs still come through the spool folder; trying again less and less often";
        if (!m_stopped)
            m_retry.start(ListenRetryMilliseconds(m_listenFailures));
        return;
    }
    m_listenFailures = 0;
}

void CustomServerSocket::Event_Error()
{
    // Not an immediate retry: that would spin while accepting fails.
    if (!m_stopped)
        m_retry.start(kRetryMilliseconds);
}

int ListenRetryMilliseconds(int failures)
{
    int wait = kRetryMilliseconds;
    for (int i = 1; i < failures && wait < kLongestListenRetryMilliseconds; ++i)
        wait *= 2;
    return qMin(wait, kLongestListenRetryMilliseconds);
}

void CustomServerSocket::acceptPending()
{
    // The framework accepts more connections only while fewer than maxPendingConnections()
    // wait to be taken. Near the descriptor limit the next one is left waiting: the framework
    // then stops accepting (instead of retrying a failing accept() without end), later peers
    // wait in the backlog, and a closing connection makes room again.
    while (!m_full && !m_stopped && hasPendingConnections()) {
        QTcpSocket *connection = nextPendingConnection();
        qCDebug(lcService) << "connection from port" << connection->peerPort();
        adopt(connection);
    }
    if (roomNeeded())
        makeRoom();
}

void CustomServerSocket::adopt(QTcpSocket *connection)
{
    const qintptr descriptor = connection->socketDescriptor();
    m_acceptErrorShown = false;
    m_lastActive[connection].start();
    // One byte more than an announcement may have, so that a longer one shows.
    connection->setReadBufferSize(m_limits.MaxAnnouncement + 1);
    connect(connection, &QTcpSocket::disconnected, this, [this, connection] {
        // Bytes that came just before the end are still an announcement.
        if (connection->bytesAvailable() > 0)
            Event_DataAvailable(connection);
        connectionClosed(connection);
    });
    connect(connection, &QTcpSocket::readyRead, this,
            [this, connection] { Event_DataAvailable(connection); });

    // A connection that waited to be taken may have brought its bytes, or even closed,
    // before anybody listened to its signals.
    if (connection->bytesAvailable() > 0)
        Event_DataAvailable(connection);
    if (!m_lastActive.contains(connection))
        return; // refused and closed
    if (connection->state() == QAbstractSocket::UnconnectedState) {
        connectionClosed(connection);
        return;
    }
    if (descriptor >= m_descriptorCeiling) {
        m_full = true;
        if (!m_fullShown)
            m_writeLine("Busy: " + QByteArray::number(m_lastActive.size()) +
                        " connections open; new connections wait until one closes");
        m_fullShown = true;
    }
}

bool CustomServerSocket::roomNeeded() const
{
    return m_full || m_lastActive.size() > m_limits.MaxConnections;
}

void CustomServerSocket::makeRoom()
{
    // Connections idle for the whole idle time give their place, all of them at once, so that a
    // crowd of idle peers is cleared in one pass instead of one per newcomer.
    QList<QTcpSocket *> idle;
    qint64 nextDue = -1;
    for (auto it = m_lastActive.cbegin(); it != m_lastActive.cend(); ++it) {
        const qint64 elapsed = it.value().elapsed();
        if (elapsed >= m_limits.IdleMilliseconds)
            idle.append(it.key());
        else if (nextDue < 0 || m_limits.IdleMilliseconds - elapsed < nextDue)
            nextDue = m_limits.IdleMilliseconds - elapsed;
    }
    if (!idle.isEmpty()) {
        for (QTcpSocket *connection : idle)
            dropConnection(connection);
        m_writeLine("Closed " + QByteArray::number(idle.size()) + " connections idle for " +
                    QByteArray::number(m_limits.IdleMilliseconds / 1000.0) +
                    " s or more to make room");
    }
    // Nobody idle long enough yet: look again when the first one will be.
    if (roomNeeded() && nextDue >= 0 && !m_sweep.isActive() && !m_stopped)
        m_sweep.start(int(nextDue) + 1);
}

void CustomServerSocket::dropConnection(QTcpSocket *connection)
{
    connection->disconnect(this);
    connection->abort();
    connectionClosed(connection);
}

void CustomServerSocket::connectionClosed(QTcpSocket *connection)
{
    if (!m_lastActive.remove(connection))
        return;
    connection->disconnect(this);
    connection->deleteLater();
    if (m_lastActive.isEmpty())
        m_fullShown = false;
    if (m_full && !m_stopped) {
        m_full = false;
        // Not from inside the handler that closed it: the caller may be walking the list.
        QMetaObject::invokeMethod(this, &CustomServerSocket::acceptPending, Qt::QueuedConnection);
    }
}

void CustomServerSocket::Event_DataAvailable(QTcpSocket *connection)
{
    auto last = m_lastActive.find(connection);
    if (last == m_lastActive.end())
        return;
    last->start();
    const QByteArray announcement = connection->readAll();
    if (announcement.isEmpty())
        return;
    if (announcement.size() > m_limits.MaxAnnouncement) {
        m_writeLine(TraceText(announcement));
        m_writeLine("Not launched: the announcement is longer than " +
                    QByteArray::number(m_limits.MaxAnnouncement) + " bytes; connection closed");
        dropConnection(connection);
        return;
    }
    try {
        HandleAnnouncement(announcement);
    } catch (const std::exception &error) {
        m_writeLine("Error: " + TraceText(error.what()));
    } catch (...) {
        m_writeLine("Error: unknown failure while handling an announcement");
    }
}

void CustomServerSocket::HandleAnnouncement(const QByteArray &announcement)
{
    m_writeLine(TraceText(announcement));

    const std::optional<Announcement> fields = SplitAnnouncement(announcement);
    if (!fields) {
        m_writeLine("Not launched: no job path (fewer than two \"-**-\" separators)");
        return;
    }
    m_starter.StartAnnounced(fields->JobPath);
}
