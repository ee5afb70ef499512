#include "App.h"

#include "KestrovaWire.h"
#include "QuitSignals.h"
#include "StandardOutput.h"
#include "TraceText.h"

#include <QCoreApplication>
#include <cstdio>

namespace {

constexpr QByteArrayView kGreeting{"Bienvenido al servicio de KestrovaPrint:"};

// Notes about the service itself go to standard error, so that standard output stays the trace.
void writeNote(const QByteArray &text)
{
    std::fprintf(stderr, "KestrovaService: %s\n", text.constData());
    std::fflush(stderr);
}

} // namespace

App::App(QByteArray clientPath, QByteArray spoolDir, IntakeLimits limits)
    : m_clientPath(std::move(clientPath)), m_spoolDir(std::move(spoolDir)), m_limits(limits)
{}

int App::Event_Run(const QStringList &arguments)
{
    Q_UNUSED(arguments);

    CustomServerSocket listener(MakePlatformLauncher(m_clientPath), m_spoolDir,
                                &WriteStandardOutputLine, m_limits);
    QuitSignals quitSignals([&listener] {
        listener.Stop();
        QCoreApplication::exit(0);
    });

    // The greeting follows the listen request whatever its outcome.
    listener.Listen(
        QHostAddress(QString::fromLatin1(kestrova::wire::ServiceHost.data(),
                                         qsizetype(kestrova::wire::ServiceHost.size()))),
        kestrova::wire::ServicePort);

    // The per-user intake lives in the user's runtime folder; the print backend prefers it,
    // since only this user can listen there.
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    if (!runtimeDir.startsWith('/')) {
        writeNote("XDG_RUNTIME_DIR is not set; jobs are taken on 127.0.0.1:8584 only");
    } else {
        QByteArray reason;
        if (!listener.ListenLocal(runtimeDir, &reason))
            writeNote(TraceText(reason) + "; trying again while jobs are taken on "
                                          "127.0.0.1:8584");
    }
    WriteStandardOutputLine(kGreeting);

    return QCoreApplication::exec();
}
