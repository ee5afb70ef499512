// Benchmark of KestrovaService with the stub client (not run by CTest; needs port 8584 free).
//
//   bench_service [N] [TOTAL]
//
// Prints the service's CPU time while another program holds its port, the median and 99th
// percentile time from sending an announcement to the stub client's record being in place
// (N announcements over one connection, then N over a new connection each), the same from a job
// appearing in the user's spool folder (quiet, then while 1000 connections crowd the port), and
// the service's RSS and peak RSS as the announcements add up to TOTAL. Defaults: N = 1000,
// TOTAL = 10000.
#include "KestrovaWire.h"
#include "ServiceTestKit.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr quint16 kPort = kestrova::wire::ServicePort;
constexpr int kTimeout = 20000;

struct Figures
{
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Figures summarize(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[size_t(q * double(ms.size() - 1) + 0.5)]; };
    return {at(0.5), at(0.99), ms.back()};
}

// "VmRSS" or "VmHWM" of a process, in KiB.
qint64 memoryKiB(qint64 pid, const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// User plus system CPU time of a process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// Waits for the stub to move one record into place, then removes it.
class RecordWatch
{
public:
    explicit RecordWatch(const QString &dir) : m_dir(dir)
    {
        m_fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_MOVED_TO);
    }
    ~RecordWatch() { ::close(m_fd); }

    bool waitForOne()
    {
        for (;;) {
            if (m_pending > 0) {
                --m_pending;
                break;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, kTimeout) <= 0)
                return false;
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            for (ssize_t off = 0; off < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + off);
                if (event->len > 0 && QByteArray(event->name).endsWith(".args")) {
                    ++m_pending;
                    QFile::remove(m_dir + '/' + QFile::decodeName(event->name));
                }
                off += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return true;
    }

private:
    QString m_dir;
    int m_fd = -1;
    int m_pending = 0;
};

bool send(QTcpSocket &socket, const QByteArray &bytes)
{
    return socket.write(bytes) == bytes.size() && socket.waitForBytesWritten(kTimeout);
}

bool connectTo(QTcpSocket &socket)
{
    socket.connectToHost(QHostAddress::LocalHost, kPort);
    // Each announcement leaves at once instead of waiting for the previous one's ACK.
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket.waitForConnected(kTimeout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Room for the crowd of connections below.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int total = argc > 2 ? std::max(2 * n, atoi(argv[2])) : std::max(2 * n, 10000);

    QTemporaryDir stubDir;
    const QString spool = BENCH_SPOOL_DIR;
    QDir(spool).removeRecursively();
    QDir().mkpath(spool);
    const QString job = QDir(spool).canonicalPath() + "/job 1.ps";
    QFile jobFile(job);
    if (!stubDir.isValid() || !jobFile.open(QIODevice::WriteOnly) || jobFile.write("%!PS\n") != 5)
        return std::fprintf(stderr, "cannot prepare the spool folder\n"), 1;
    jobFile.close();
    const QByteArray announcement = "17-**-user-**-" + QFile::encodeName(job);

    // Port held by another program: the service must wait for it without burning CPU.
    QTcpServer holder;
    if (!holder.listen(QHostAddress::LocalHost, kPort))
        return std::fprintf(stderr, "port %d is in use; run the benchmark alone\n", kPort), 1;
    ServiceProcess service;
    service.process().setStandardOutputFile(QProcess::nullDevice());
    if (!service.start(BENCH_SERVICE, {"KESTROVA_STUB_DIR=" + stubDir.path()}))
        return std::fprintf(stderr, "cannot start the service\n"), 1;
    QElapsedTimer held;
    held.start();
    const qint64 ticksBefore = cpuTicks(service.pid());
    while (held.elapsed() < 3000)
        QThread::msleep(100);
    const qint64 ticks = cpuTicks(service.pid()) - ticksBefore;
    holder.close();
    if (!service.waitUntilListening())
        return std::fprintf(stderr, "the service did not take the port\n"), 1;
    std::printf("port held for %.1f s: service CPU time %.0f ms\n", double(held.elapsed()) / 1000,
                double(ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK)));

    RecordWatch records(stubDir.path());
    QElapsedTimer clock;
    clock.start();
    const auto timeOne = [&](QTcpSocket &socket) -> double {
        const qint64 start = clock.nsecsElapsed();
        if (!send(socket, announcement) || !records.waitForOne())
            return -1;
        return double(clock.nsecsElapsed() - start) / 1e6;
    };

    int sent = 0;
    std::vector<double> oneConnection;
    {
        QTcpSocket socket;
        if (!connectTo(socket))
            return std::fprintf(stderr, "cannot connect\n"), 1;
        for (int i = 0; i < n; ++i, ++sent) {
            const double ms = timeOne(socket);
            if (ms < 0)
                return std::fprintf(stderr, "no launch for announcement %d\n", sent), 1;
            oneConnection.push_back(ms);
        }
    }
    std::vector<double> manyConnections;
    for (int i = 0; i < n; ++i, ++sent) {
        QTcpSocket socket;
        if (!connectTo(socket))
            return std::fprintf(stderr, "cannot connect\n"), 1;
        const double ms = timeOne(socket);
        if (ms < 0)
            return std::fprintf(stderr, "no launch for announcement %d\n", sent), 1;
        manyConnections.push_back(ms);
        socket.disconnectFromHost();
    }
    const Figures one = summarize(oneConnection);
    const Figures many = summarize(manyConnections);
    std::printf("send -> stub started, %d over one connection: median %.2f ms, p99 %.2f ms, "
                "max %.2f ms\n",
                n, one.median, one.p99, one.max);
    std::printf("send -> stub started, %d over %d connections: median %.2f ms, p99 %.2f ms, "
                "max %.2f ms\n",
                n, n, many.median, many.p99, many.max);

    // Jobs that appear in the user's spool folder, as the backend leaves them (renamed into
    // place): quiet, then while another program holds 1000 connections to the port.
    const QString queue = spool + "/" + QString::number(::getuid());
    QDir().mkpath(queue);
    int folderJobs = 0;
    const auto timeFolderJob = [&]() -> double {
        const QString incoming = queue + "/.incoming-bench";
        QFile file(incoming);
        if (!file.open(QIODevice::WriteOnly) || file.write("%!PS\n") != 5)
            return -1;
        file.close();
        const QByteArray target =
            QFile::encodeName(queue + "/job-" + QString::number(folderJobs++));
        const qint64 start = clock.nsecsElapsed();
        if (::rename(QFile::encodeName(incoming).constData(), target.constData()) != 0 ||
            !records.waitForOne())
            return -1;
        return double(clock.nsecsElapsed() - start) / 1e6;
    };
    const int folderRounds = std::min(n, 200);
    for (const int crowdSize : {0, 1000}) {
        std::vector<std::unique_ptr<QTcpSocket>> crowd;
        for (int i = 0; i < crowdSize; ++i) {
            crowd.push_back(std::make_unique<QTcpSocket>());
            crowd.back()->connectToHost(QHostAddress::LocalHost, kPort);
        }
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        std::vector<double> folder;
        for (int i = 0; i < folderRounds; ++i) {
            const double ms = timeFolderJob();
            if (ms < 0)
                return std::fprintf(stderr, "no launch for spooled job %d\n", folderJobs), 1;
            folder.push_back(ms);
        }
        const Figures f = summarize(folder);
        std::printf("job in the spool folder -> stub started, %d jobs, %d connections crowding "
                    "the port: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    folderRounds, crowdSize, f.median, f.p99, f.max);
    }

    // Memory as announcements add up (half on one connection, half on new connections).
    std::printf("%8s %10s %10s\n", "sent", "RSS KiB", "peak KiB");
    std::printf("%8d %10lld %10lld\n", sent, memoryKiB(service.pid(), "VmRSS"),
                memoryKiB(service.pid(), "VmHWM"));
    QTcpSocket kept;
    if (!connectTo(kept))
        return std::fprintf(stderr, "cannot connect\n"), 1;
    int nextReport = sent * 2;
    while (sent < total) {
        if (sent % 2 == 0) {
            if (timeOne(kept) < 0)
                return std::fprintf(stderr, "no launch for announcement %d\n", sent), 1;
        } else {
            QTcpSocket socket;
            if (!connectTo(socket) || timeOne(socket) < 0)
                return std::fprintf(stderr, "no launch for announcement %d\n", sent), 1;
        }
        ++sent;
        if (sent == nextReport || sent == total) {
            std::printf("%8d %10lld %10lld\n", sent, memoryKiB(service.pid(), "VmRSS"),
                        memoryKiB(service.pid(), "VmHWM"));
            nextReport = std::min(total, nextReport * 2);
        }
    }
    std::fflush(stdout);
    return service.terminate() == 0 ? 0 : 1;
}
