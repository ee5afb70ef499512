#include "CustomServerSocket.h"

#include "Announcement.h"
#include "ServiceLog.h"
#include "SpoolCheck.h"

#include <QTcpSocket>
#include <climits>
#include <exception>
#include <sys/resource.h>

Q_LOGGING_CATEGORY(lcService, "kestrova.service", QtWarningMsg)

namespace {

constexpr int kRetryMilliseconds = 1000;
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

QByteArray statusLine(const LaunchResult &result)
{
    if (result.ExitCode == 0)
        return "ok";
    QByteArray output = result.Output;
    // The output becomes the end of one line; its own last line end would only add a blank one.
    while (output.endsWith('\n') || output.endsWith('\r'))
        output.chop(1);
    return "Error Code: " + QByteArray::number(result.ExitCode) + ": " + output;
}

} // namespace

CustomServerSocket::CustomServerSocket(std::unique_ptr<ClientLauncher> launcher,
                                       QByteArray spoolDir, LineWriter writeLine, QObject *parent)
    : QTcpServer(parent), m_launcher(std::move(launcher)), m_spoolDir(std::move(spoolDir)),
      m_writeLine(std::move(writeLine)), m_descriptorCeiling(descriptorCeiling())
{
    // Accept one connection at a time, so that the descriptor ceiling is checked for each.
    setMaxPendingConnections(1);
    m_retry.setSingleShot(true);
    m_retry.setInterval(kRetryMilliseconds);
    connect(&m_retry, &QTimer::timeout, this, &CustomServerSocket::tryListen);
    connect(this, &QTcpServer::newConnection, this, &CustomServerSocket::acceptPending);
    connect(this, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        // Out of descriptors or similar: accepting is paused; say so once, try again shortly.
        if (!m_acceptErrorShown)
            m_writeLine("Error: cannot accept a connection: " + errorString().toLocal8Bit());
        m_acceptErrorShown = true;
        Event_Error();
    });
}

CustomServerSocket::~CustomServerSocket() = default;

void CustomServerSocket::Listen(const QHostAddress &address, quint16 port)
{
    m_address = address;
    m_port = port;
    m_stopped = false;
    tryListen();
}

void CustomServerSocket::Stop()
{
    m_stopped = true;
    m_retry.stop();
    close();
    const auto connections = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *connection : connections) {
        connection->disconnect(this);
        connection->abort();
        connection->deleteLater();
    }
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
        Event_Error();
    }
}

void CustomServerSocket::Event_Error()
{
    // Not an immediate retry: that would spin while another program holds the port.
    if (!m_stopped)
        m_retry.start();
}

void CustomServerSocket::acceptPending()
{
    // The framework accepts more connections only while fewer than maxPendingConnections()
    // wait to be taken. Near the descriptor limit the next one is left waiting: the framework
    // then stops accepting (instead of retrying a failing accept() without end), later peers
    // wait in the backlog, and a closing connection makes room again.
    while (!m_full && hasPendingConnections()) {
        QTcpSocket *connection = nextPendingConnection();
        m_acceptErrorShown = false;
        ++m_openConnections;
        qCDebug(lcService) << "connection from port" << connection->peerPort();
        connect(connection, &QTcpSocket::readyRead, this,
                [this, connection] { Event_DataAvailable(connection); });
        connect(connection, &QTcpSocket::disconnected, this, [this, connection] {
            // Bytes that came just before the end are still an announcement.
            if (connection->bytesAvailable() > 0)
                Event_DataAvailable(connection);
            connection->deleteLater();
            connectionClosed();
        });
        // A connection that waited to be taken may have brought its bytes, or even closed,
        // before anybody listened to its signals.
        if (connection->bytesAvailable() > 0)
            Event_DataAvailable(connection);
        if (connection->state() == QAbstractSocket::UnconnectedState) {
            connection->disconnect(this);
            connection->deleteLater();
            --m_openConnections;
            continue;
        }
        if (connection->socketDescriptor() >= m_descriptorCeiling) {
            m_full = true;
            if (!m_fullShown)
                m_writeLine("Busy: " + QByteArray::number(m_openConnections) +
                            " connections open; new connections wait until one closes");
            m_fullShown = true;
        }
    }
}

void CustomServerSocket::connectionClosed()
{
    --m_openConnections;
    if (m_openConnections == 0)
        m_fullShown = false;
    if (m_full && !m_stopped) {
        m_full = false;
        acceptPending();
    }
}

void CustomServerSocket::Event_DataAvailable(QTcpSocket *connection)
{
    const QByteArray announcement = connection->readAll();
    if (announcement.isEmpty())
        return;
    try {
        HandleAnnouncement(announcement);
    } catch (const std::exception &error) {
        m_writeLine(QByteArray("Error: ") + error.what());
    } catch (...) {
        m_writeLine("Error: unknown failure while handling an announcement");
    }
}

void CustomServerSocket::HandleAnnouncement(const QByteArray &announcement)
{
    m_writeLine(announcement);

    const std::optional<Announcement> fields = SplitAnnouncement(announcement);
    if (!fields) {
        m_writeLine("Not launched: no job path (fewer than two \"-**-\" separators)");
        return;
    }
    const SpoolCheck check = CheckSpooledJob(fields->JobPath, m_spoolDir);
    if (check.Verdict != SpoolVerdict::Spooled) {
        m_writeLine("Not launched: " + check.Reason);
        return;
    }
    m_writeLine(m_launcher->commandText(fields->JobPath));
    m_writeLine(statusLine(m_launcher->launch(fields->JobPath)));
}
