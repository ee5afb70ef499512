#include "DetachedLauncher.h"

#include "ProcessSpawn.h"

DetachedLauncher::DetachedLauncher(QByteArray clientPath) : m_clientPath(std::move(clientPath)) {}

QByteArray DetachedLauncher::commandText(const QByteArray &jobPath) const
{
    return m_clientPath + " \"" + jobPath + '"';
}

LaunchResult DetachedLauncher::launch(const QByteArray &jobPath)
{
    const SpawnResult spawned = StartDetached({m_clientPath, jobPath});
    return {spawned.ExitCode, spawned.Output, spawned.Pid};
}
