#include "App.h"

#include "CustomServerSocket.h"
#include "StandardOutput.h"
#include "StopSignals.h"

#include <QCoreApplication>

namespace {
constexpr quint16 kServicePort = 8584;
constexpr QByteArrayView kGreeting{"Bienvenido al servicio de KestrovaPrint:"};
} // namespace

App::App(QByteArray clientPath, QByteArray spoolDir)
    : m_clientPath(std::move(clientPath)), m_spoolDir(std::move(spoolDir))
{}

int App::Event_Run(const QStringList &arguments)
{
    Q_UNUSED(arguments);

    CustomServerSocket listener(MakePlatformLauncher(m_clientPath), m_spoolDir,
                                &WriteStandardOutputLine);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &listener, [&listener] {
        listener.Stop();
        QCoreApplication::exit(0);
    });

    // The greeting follows the listen request whatever its outcome.
    listener.Listen(QHostAddress(QHostAddress::LocalHost), kServicePort);
    WriteStandardOutputLine(kGreeting);

    return QCoreApplication::exec();
}
