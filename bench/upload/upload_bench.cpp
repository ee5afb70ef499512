// Uploads one job file to a print server with the client's own upload operations and
// reports throughput, memory and the longest stall of the event loop, as key=value lines.
// With --cold the file is dropped from the page cache first where the system allows it, so
// that the parts come from the disk, as a job just spooled and evicted would. An https://
// server is checked against the system's store plus the --ca-file given (the site's
// "ca_file"); cpu_seconds is the user plus system time of the whole process (both threads)
// for the parts.
//
//   upload_bench --server http://127.0.0.1:8080/ --file /tmp/job.bin [--cold]
//   upload_bench --server https://127.0.0.1:8443/ --ca-file ca.pem --file /tmp/job.bin
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "Utiles.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// VmRSS or VmHWM of this process in KiB, from /proc/self/status.
qint64 StatusKiB(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A 5 ms timer that records how late it fires: the longest time the event loop was busy.
class StallMeter : public QObject
{
public:
    void Start()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 late = m_clock.nsecsElapsed() - Interval * 1'000'000;
            m_longestNs = std::max(m_longestNs, late);
            m_clock.restart();
        });
        m_clock.start();
        m_timer.start(Interval);
    }
    void Stop() { m_timer.stop(); }
    double LongestMs() const { return static_cast<double>(m_longestNs) / 1e6; }

private:
    static constexpr int Interval = 5;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longestNs = 0;
};

// User plus system time of this process so far, in seconds.
double CpuSeconds()
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Share of the file's pages in the page cache, in percent; -1 when it cannot be told.
double CachedPercent(int descriptor, qint64 size)
{
    if (size <= 0)
        return 0;
    void *map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, descriptor, 0);
    if (map == MAP_FAILED)
        return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(static_cast<size_t>((size + page - 1) / page));
    double percent = -1;
    if (::mincore(map, static_cast<size_t>(size), resident.data()) == 0) {
        qint64 cached = 0;
        for (const unsigned char r : resident)
            cached += r & 1;
        percent = 100.0 * static_cast<double>(cached) / static_cast<double>(resident.size());
    }
    ::munmap(map, static_cast<size_t>(size));
    return percent;
}

// Writes the file's dirty pages out and asks the kernel to drop its cached pages.
bool DropFromPageCache(int descriptor)
{
#ifdef POSIX_FADV_DONTNEED
    ::fdatasync(descriptor);
    return ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
#else
    Q_UNUSED(descriptor);
    return false;
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Upload one job file and measure it."));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("server"), QStringLiteral("Base URL of the print server."),
                      QStringLiteral("url")});
    parser.addOption({QStringLiteral("file"), QStringLiteral("The job file to upload."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("ca-file"),
                      QStringLiteral("PEM file of the site's CA, for an https:// server."),
                      QStringLiteral("path")});
    parser.addOption({QStringLiteral("cold"),
                      QStringLiteral("Drop the file from the page cache before the upload.")});
    parser.process(app);
    const QUrl server(parser.value(QStringLiteral("server")));
    const QString path = parser.value(QStringLiteral("file"));
    const bool https = server.scheme() == QLatin1String("https");
    if (!server.isValid() || server.host().isEmpty() || path.isEmpty() ||
        (!https && server.scheme() != QLatin1String("http"))) {
        std::fputs("upload_bench: --server http(s)://HOST:PORT/ and --file PATH are required\n",
                   stderr);
        return 2;
    }

    // Never read or write the user's own settings.
    QStandardPaths::setTestModeEnabled(true);
    Utiles::Initialize(
        [] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
    (*Utiles::Config)["ip"] =
        ((https ? QStringLiteral("https://") : QString()) + server.host()).toStdString();
    if (parser.isSet(QStringLiteral("ca-file")))
        (*Utiles::Config)["ca_file"] = parser.value(QStringLiteral("ca-file")).toStdString();
    if (server.port() > 0)
        (*Utiles::Config)["puerto"] = QString::number(server.port()).toStdString();

    KS_Init &init = *Utiles::Init;
    init.PrintFile = path;
    init.PrintBinary = std::make_unique<QFile>(path);
    if (!init.PrintBinary->open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "upload_bench: cannot open %s\n", qPrintable(path));
        return 2;
    }
    const qint64 size = init.PrintBinary->size();
    const bool dropped =
        parser.isSet(QStringLiteral("cold")) && DropFromPageCache(init.PrintBinary->handle());
    const double cachedPercent = CachedPercent(init.PrintBinary->handle(), size);

    int rc = 0;
    KS_Upload &upload = *Utiles::Upload;
    qint64 idleKiB = 0;
    qint64 parts = 0;
    StallMeter stalls;
    QElapsedTimer clock;
    double cpuBefore = 0;
    // The steps run from the application's own loop, one after the other's completion.
    const auto report = [&](bool sent, qint64 ns, double cpu) {
        if (!sent) {
            std::fputs("upload_bench: UploadPartial failed\n", stderr);
            rc = 1;
        }
        const double seconds = static_cast<double>(ns) / 1e9;
        QTextStream out(stdout);
        out << "job_id=" << init.PrintID << '\n'
            << "file_bytes=" << size << '\n'
            << "parts=" << (parts > 0 ? parts - 1 : 0) << '\n'
            << "upload_seconds=" << QString::number(seconds, 'f', 3) << '\n'
            << "upload_mb_per_s="
            << QString::number(static_cast<double>(size) / 1e6 / seconds, 'f', 1) << '\n'
            << "cpu_seconds=" << QString::number(cpu, 'f', 3) << '\n'
            << "cpu_seconds_per_gb="
            << QString::number(cpu / (static_cast<double>(size) / 1e9), 'f', 2) << '\n'
            << "rss_idle_kib=" << idleKiB << '\n'
            << "rss_peak_kib=" << StatusKiB("VmHWM") << '\n'
            << "longest_stall_ms=" << QString::number(stalls.LongestMs(), 'f', 2) << '\n'
            << "cache_dropped=" << (dropped ? "yes" : "no") << '\n'
            << "cached_at_start_pct=" << QString::number(cachedPercent, 'f', 1) << '\n'
            << "result=" << (sent ? "ok" : "failed") << '\n';
        app.quit();
    };
    QTimer::singleShot(0, &app, [&] {
        idleKiB = StatusKiB("VmRSS");
        upload.Upload_Initiate([&](Done initiated) {
            if (!initiated) {
                std::fprintf(stderr, "upload_bench: UploadInitiate failed: %s\n",
                             qPrintable(initiated.error().text));
                rc = 1;
                app.quit();
                return;
            }
            QObject::connect(&upload, &KS_Upload::Progress, &app, [&parts] { ++parts; });
            stalls.Start();
            cpuBefore = CpuSeconds();
            clock.start();
            upload.Upload_File([&](Done sent) {
                const qint64 ns = clock.nsecsElapsed();
                const double cpu = CpuSeconds() - cpuBefore;
                stalls.Stop();
                upload.Upload_Finish(
                    [&report, ok = bool(sent), ns, cpu](Done) { report(ok, ns, cpu); });
            });
        });
    });
    app.exec();
    return rc;
}
