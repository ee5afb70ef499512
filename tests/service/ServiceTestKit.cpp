#include "ServiceTestKit.h"

#include "KestrovaWire.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <csignal>
#include <unistd.h>

std::optional<QList<QByteArray>> ReadStubRecord(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = f.readAll();
    QList<QByteArray> arguments;
    qsizetype start = 0;
    while (start < bytes.size()) {
        // An empty file yields an empty list, while trailing bytes with no closing NUL reject the
        // whole record; for example "a\0b" yields nothing.
        const qsizetype end = bytes.indexOf('\0', start);
        if (end < 0)
            return std::nullopt; // every argument ends with a NUL byte
        arguments.append(bytes.sliced(start, end - start));
        start = end + 1;
    }
    return arguments;
}

QStringList StubRecordFiles(const QString &dir)
{
    QStringList files;
    const auto names = QDir(dir).entryList({"*.args"}, QDir::Files, QDir::Name);
    for (const QString &name : names)
        files.append(QDir(dir).filePath(name));
    return files;
}

bool ListenerOwnedBy(qint64 pid, quint16 port)
{
    // /proc/net/tcp: "sl local_address rem_address st ... inode"; 0A is LISTEN, 127.0.0.1 is
    // written 0100007F.
    QFile table("/proc/net/tcp");
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // The port is written in upper-case hex, padded to four digits; for example, port 631 gives
    // "0100007F:0277".
    const QByteArray local =
        "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QList<QByteArray> inodes;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        // simplified() drops the leading blanks, so cols[9] is the inode column and cols[3] is the
        // state.
        if (cols.size() > 9 && cols[1] == local && cols[3] == "0A")
            inodes.append("socket:[" + cols[9] + "]");
    }
    if (inodes.isEmpty())
        return false;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    const auto entries = fds.entryList(QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : entries) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        // readlink does not add a NUL, so n is the length of a target such as "socket:[12345]".
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n > 0 && inodes.contains(QByteArray(target, n)))
            return true;
    }
    return false;
}

ServiceProcess::~ServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool ServiceProcess::start(const QString &program, const QStringList &environment,
                           const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing of whoever runs the tests reaches the service.
    env.remove("XDG_RUNTIME_DIR");
    for (const QString &entry : environment) {
        // The entry is split at its first '=', so a value may itself contain '='.
        const qsizetype eq = entry.indexOf('=');
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    m_process.setProcessEnvironment(env);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(program, arguments);
    return m_process.waitForStarted(20000);
}

bool ServiceProcess::waitUntilListening(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (m_process.state() != QProcess::Running)
            return false;
        if (ListenerOwnedBy(pid(), kestrova::wire::ServicePort))
            return true;
        // Wait for something from the process, at most 20 ms, then look at /proc again.
        m_process.waitForReadyRead(20);
        // Draining stdout here keeps the child from blocking on a full pipe while it starts up.
        output();
    }
    return false;
}

bool ServiceProcess::waitForOutputSize(qsizetype size, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (output().size() < size) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running)
            return output().size() >= size;
        // The wait is at least 1 ms, so a deadline that has just run out still does one short
        // wait.
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return true;
}

int ServiceProcess::terminate(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return -1;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(timeoutMs))
        return -1;
    // This collects whatever the process wrote before it exited.
    output();
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QByteArray ServiceProcess::errorOutput()
{
    m_errors.append(m_process.readAllStandardError());
    return m_errors;
}

QByteArray ServiceProcess::output()
{
    m_output.append(m_process.readAllStandardOutput());
    return m_output;
}

qint64 ServiceProcess::pid() const
{
    return m_process.processId();
}
