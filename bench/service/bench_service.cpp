// Benchmark of KestrovaService with the stub client (not run by CTest; needs port 8584 free).
//
//   bench_service [N] [TOTAL] [WAITING]
//
// Prints the service's CPU time while another program holds its port, the median and 99th
// percentile time from sending an announcement to the stub client's record being in place
// (N announcements over one connection, then N over a new connection each), the same from a job
// appearing in the user's spool folder (quiet, then while 1000 connections crowd the port), the
// service's RSS and peak RSS as the announcements add up to TOTAL, and a user with WAITING jobs
// queued behind the clients at once: how long the service takes to take them in at start, how
// long it takes to take in one new job then (next to the same with an empty queue), and its
// memory. Defaults: N = 1000, TOTAL = 10000, WAITING = 10000. Every job is a file of its own in
// the user's folder, and each stub client removes its job as it starts (a client done at once).
#include "JobFileLock.h"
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
#include <sys/stat.h>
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

bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("%!PS\n") == 5;
}

// Waits until the service's output, from `from` on, holds `line`; the time it took, in ms, or -1.
double waitForLine(ServiceProcess &service, qsizetype from, const QByteArray &line,
                   int timeoutMs = kTimeout)
{
    QElapsedTimer clock;
    clock.start();
    while (!service.output().mid(from).contains(line)) {
        if (clock.elapsed() > timeoutMs || service.process().state() != QProcess::Running)
            return -1;
        service.process().waitForReadyRead(50);
    }
    return double(clock.nsecsElapsed()) / 1e6;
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
    const int waitingJobs = argc > 3 ? std::max(1, atoi(argv[3])) : 10000;

    QTemporaryDir stubDir;
    const QString spool = BENCH_SPOOL_DIR;
    QDir(spool).removeRecursively();
    QDir().mkpath(spool);
    // The user's own folder: the only one whose jobs the service starts.
    const QString queue = QDir(spool).canonicalPath() + "/" + QString::number(::getuid());
    QDir().mkpath(queue);
    ::chmod(QFile::encodeName(queue).constData(), 0700);
    const QString site = BENCH_SITE_DIR "/KestrovaOptions.pref";
    QDir().mkpath(BENCH_SITE_DIR);
    QFile::remove(site);
    if (!stubDir.isValid())
        return std::fprintf(stderr, "cannot prepare the spool folder\n"), 1;
    const QStringList stubEnvironment{"KESTROVA_STUB_DIR=" + stubDir.path(),
                                      "KESTROVA_STUB_HOLD=finish"};

    // Port held by another program: the service must wait for it without burning CPU. This
    // service takes announced jobs only, so that the folder watch does not race the port.
    QTcpServer holder;
    if (!holder.listen(QHostAddress::LocalHost, kPort))
        return std::fprintf(stderr, "port %d is in use; run the benchmark alone\n", kPort), 1;
    auto service = std::make_unique<ServiceProcess>();
    service->process().setStandardOutputFile(QProcess::nullDevice());
    if (!service->start(BENCH_SERVICE_PORT, stubEnvironment))
        return std::fprintf(stderr, "cannot start the service\n"), 1;
    QElapsedTimer held;
    held.start();
    const qint64 ticksBefore = cpuTicks(service->pid());
    while (held.elapsed() < 3000)
        QThread::msleep(100);
    const qint64 ticks = cpuTicks(service->pid()) - ticksBefore;
    holder.close();
    if (!service->waitUntilListening())
        return std::fprintf(stderr, "the service did not take the port\n"), 1;
    std::printf("port held for %.1f s: service CPU time %.0f ms\n", double(held.elapsed()) / 1000,
                double(ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK)));

    RecordWatch records(stubDir.path());
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    // Each announcement names a job of its own (a job is started once while its client runs).
    const auto timeOne = [&](QTcpSocket &socket) -> double {
        const QString job = queue + "/announced " + QString::number(sent);
        if (!writeFile(job))
            return -1;
        const QByteArray announcement = "17-**-user-**-" + QFile::encodeName(job);
        const qint64 start = clock.nsecsElapsed();
        if (!send(socket, announcement) || !records.waitForOne())
            return -1;
        return double(clock.nsecsElapsed() - start) / 1e6;
    };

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

    // Memory as announcements add up (half on one connection, half on new connections).
    std::printf("%8s %10s %10s\n", "sent", "RSS KiB", "peak KiB");
    std::printf("%8d %10lld %10lld\n", sent, memoryKiB(service->pid(), "VmRSS"),
                memoryKiB(service->pid(), "VmHWM"));
    {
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
                std::printf("%8d %10lld %10lld\n", sent, memoryKiB(service->pid(), "VmRSS"),
                            memoryKiB(service->pid(), "VmHWM"));
                nextReport = std::min(total, nextReport * 2);
            }
        }
    }
    if (service->terminate() != 0)
        return std::fprintf(stderr, "the service did not stop in order\n"), 1;

    // Jobs that appear in the user's spool folder, as the backend leaves them (renamed into
    // place): quiet, then while another program holds 1000 connections to the port.
    service = std::make_unique<ServiceProcess>();
    service->process().setStandardOutputFile(QProcess::nullDevice());
    if (!service->start(BENCH_SERVICE, stubEnvironment) || !service->waitUntilListening())
        return std::fprintf(stderr, "cannot start the watching service\n"), 1;
    int folderJobs = 0;
    const auto timeFolderJob = [&]() -> double {
        const QString incoming = queue + "/.incoming-bench";
        if (!writeFile(incoming))
            return -1;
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
    if (service->terminate() != 0)
        return std::fprintf(stderr, "the service did not stop in order\n"), 1;

    // A desk that must not drown: one client at once, held by a client that asked to print and
    // does not end (this program holds its lock), so every other job waits. A new job is taken
    // in with an empty queue, then with WAITING jobs queued before it.
    QFile siteFile(site);
    if (!siteFile.open(QIODevice::WriteOnly) || siteFile.write(R"({"clients_at_once": 1})") < 0)
        return std::fprintf(stderr, "cannot write %s\n", qPrintable(site)), 1;
    siteFile.close();
    const QString heldJob = queue + "/.print-sent-held";
    if (!writeFile(heldJob))
        return std::fprintf(stderr, "cannot write the held job\n"), 1;
    JobFileLock heldLock = JobFileLock::TryAcquire(QFile::encodeName(heldJob));
    if (!heldLock.IsHeld())
        return std::fprintf(stderr, "cannot lock the held job\n"), 1;
    int newJobs = 0;
    const int intakeRounds = std::min(n, 100);
    const auto timeIntake = [&](ServiceProcess &watched, int queued) -> std::vector<double> {
        std::vector<double> ms;
        for (int i = 0; i < intakeRounds; ++i) {
            const QString incoming = queue + "/.incoming-bench";
            if (!writeFile(incoming))
                return {};
            const QByteArray target =
                QFile::encodeName(queue + "/new-" + QString::number(newJobs++));
            const qsizetype from = watched.output().size();
            const QByteArray line = "Waiting: " + QByteArray::number(queued + i + 1) + " jobs;";
            const qint64 start = clock.nsecsElapsed();
            if (::rename(QFile::encodeName(incoming).constData(), target.constData()) != 0 ||
                waitForLine(watched, from, line) < 0)
                return {};
            ms.push_back(double(clock.nsecsElapsed() - start) / 1e6);
        }
        return ms;
    };
    {
        ServiceProcess empty;
        if (!empty.start(BENCH_SERVICE, stubEnvironment) || !empty.waitUntilListening())
            return std::fprintf(stderr, "cannot start the service\n"), 1;
        const std::vector<double> ms = timeIntake(empty, 0);
        if (ms.empty())
            return std::fprintf(stderr, "a new job was not taken in\n"), 1;
        const Figures f = summarize(ms);
        std::printf("new job taken in, 0 to %d jobs waiting: median %.2f ms, p99 %.2f ms, max "
                    "%.2f ms\n",
                    intakeRounds, f.median, f.p99, f.max);
        if (empty.terminate() != 0)
            return std::fprintf(stderr, "the service did not stop in order\n"), 1;
    }
    // The queue fills while no service runs, as at log-in.
    for (int i = newJobs; i < waitingJobs; ++i) {
        if (!writeFile(queue + "/waiting-" + QString::number(i)))
            return std::fprintf(stderr, "cannot write waiting job %d\n", i), 1;
    }
    const int queued = std::max(waitingJobs, newJobs);
    ServiceProcess crowded;
    const qint64 startAt = clock.nsecsElapsed();
    if (!crowded.start(BENCH_SERVICE, stubEnvironment))
        return std::fprintf(stderr, "cannot start the service\n"), 1;
    if (waitForLine(crowded, 0, "Waiting: " + QByteArray::number(queued) + " jobs;", 120000) < 0)
        return std::fprintf(stderr, "the waiting jobs were not taken in\n"), 1;
    std::printf("service start -> %d waiting jobs taken in: %.1f ms; %d clients started\n", queued,
                double(clock.nsecsElapsed() - startAt) / 1e6,
                int(crowded.output().count("\nok\n")));
    const std::vector<double> ms = timeIntake(crowded, queued);
    if (ms.empty())
        return std::fprintf(stderr, "a new job was not taken in\n"), 1;
    const Figures f = summarize(ms);
    std::printf("new job taken in, %d jobs waiting: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                queued, f.median, f.p99, f.max);
    std::printf("service with %d jobs waiting: RSS %lld KiB, peak %lld KiB\n",
                queued + intakeRounds, memoryKiB(crowded.pid(), "VmRSS"),
                memoryKiB(crowded.pid(), "VmHWM"));
    std::fflush(stdout);
    QFile::remove(site);
    return crowded.terminate() == 0 ? 0 : 1;
}
