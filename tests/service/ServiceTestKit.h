#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

// Helpers for tests and benchmarks that drive a real KestrovaService process.

// The arguments recorded by kestrova_stub_client in one "<pid>.args" file (see
// stub_client.cpp); nothing when the file cannot be read.
std::optional<QList<QByteArray>> ReadStubRecord(const QString &file);

// The finished records ("*.args") in a stub folder, sorted by name.
QStringList StubRecordFiles(const QString &dir);

// True when the TCP socket listening on 127.0.0.1:<port> belongs to process pid. Read from
// /proc, so a test knows that its own service answers and not some other program.
bool ListenerOwnedBy(qint64 pid, quint16 port);

// One running service process whose standard output is collected.
class ServiceProcess
{
public:
    ServiceProcess() = default;
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    // Starts program with the given extra environment ("K=V") and arguments. XDG_RUNTIME_DIR is
    // not passed on unless given here.
    bool start(const QString &program, const QStringList &environment,
               const QStringList &arguments = {});
    // Waits until the process itself listens on the service port of 127.0.0.1.
    bool waitUntilListening(int timeoutMs = 20000);
    // Waits until the collected output has at least `size` bytes.
    bool waitForOutputSize(qsizetype size, int timeoutMs = 20000);
    // Sends SIGTERM and waits for the end; the exit code, or -1 on a crash or a hang.
    int terminate(int timeoutMs = 20000);

    QByteArray output();
    // What the process wrote to its standard error so far.
    QByteArray errorOutput();
    qint64 pid() const;
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};
