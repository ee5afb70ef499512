#include "App.h"

#include "JobQueue.h"
#include "JobStarter.h"
#include "KestrovaWire.h"
#include "ProcessSpawn.h"
#include "QuitSignals.h"
#include "SiteSettings.h"
#include "SpoolWatcher.h"
#include "StandardOutput.h"

#include <QCoreApplication>
#include <QTimer>
#include <unistd.h>

namespace {

constexpr QByteArrayView kGreeting{"Bienvenido al servicio de KestrovaPrint:"};
// How often ended clients are collected (each launch collects too).
constexpr int kReapMilliseconds = 2000;

} // namespace

QByteArray UserSpoolFolder(const QByteArray &spoolDir, uid_t uid)
{
    return QByteArray::fromStdString(kestrova::wire::UserFolderPath(
        std::string_view(spoolDir.constData(), std::size_t(spoolDir.size())), uid));
}

App::App(QByteArray clientPath, QByteArray spoolDir, IntakeLimits limits, ServiceOptions options)
    : m_clientPath(std::move(clientPath)), m_spoolDir(std::move(spoolDir)), m_limits(limits),
      m_options(std::move(options))
{}

int App::Event_Run(const QStringList &arguments)
{
    Q_UNUSED(arguments);

    // Announced jobs and jobs found in the folder are started the same way.
    JobStarter starter(MakePlatformLauncher(m_clientPath), m_spoolDir, &WriteStandardOutputLine);
    JobQueue::Settings settings;
    if (m_options.OverdueMilliseconds > 0)
        settings.OverdueMilliseconds = m_options.OverdueMilliseconds;
    if (!m_options.SiteSettingsFile.isEmpty()) {
        const ClientsAtOnceSetting clients = ReadClientsAtOnce(m_options.SiteSettingsFile);
        if (!clients.Problem.isEmpty())
            WriteStandardOutputLine("Site settings: " + clients.Problem);
        settings.ClientsAtOnce = clients.Value;
    }
    JobQueue jobs(starter, &WriteStandardOutputLine, settings);
    starter.SetAnnouncedHandler([&jobs](const QByteArray &path) { jobs.Announced(path); });
    CustomServerSocket listener(starter, &WriteStandardOutputLine, m_limits);
    // The user's queue: the backend leaves each job of this user in this folder, whether or not
    // this service runs at that moment.
    SpoolWatcher queue(
        UserSpoolFolder(m_spoolDir, ::getuid()),
        {[&jobs](const QByteArray &name, qint64 modified) { jobs.Appeared(name, modified); },
         [&jobs](const QByteArray &name) { jobs.Vanished(name); }});
    QuitSignals quitSignals([&listener, &queue, &jobs] {
        queue.Stop();
        jobs.Stop();
        listener.Stop();
        QCoreApplication::exit(0);
    });

    // The clients are the service's children while they run: none may stay a zombie. Looked for
    // only while some run, so that a service with nothing to do never wakes.
    QTimer reaper;
    reaper.setInterval(kReapMilliseconds);
    QObject::connect(&reaper, &QTimer::timeout, [&reaper] {
        if (ReapEndedChildren() == 0)
            reaper.stop();
    });
    starter.SetLaunchedHandler([&reaper] {
        if (!reaper.isActive())
            reaper.start();
    });

    // The greeting follows the listen request whatever its outcome.
    listener.Listen(
        QHostAddress(QString::fromLatin1(kestrova::wire::ServiceHost.data(),
                                         qsizetype(kestrova::wire::ServiceHost.size()))),
        kestrova::wire::ServicePort);
    WriteStandardOutputLine(kGreeting);
    // Jobs that waited while no service ran start now.
    if (m_options.WatchSpoolFolder)
        queue.Start();

    return QCoreApplication::exec();
}
