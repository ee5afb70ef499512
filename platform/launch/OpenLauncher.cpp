/*
 * Starts the client through the `open` program and waits for it, passing on open's exit code and
 * output; no client pid is known.
 */
#include "OpenLauncher.h"

#include "ProcessSpawn.h"

OpenLauncher::OpenLauncher(QByteArray openProgram, QByteArray clientPath)
    : m_openProgram(std::move(openProgram)), m_clientPath(std::move(clientPath))
{}

QByteArray OpenLauncher::commandText(const QByteArray &jobPath) const
{
    return "open -a " + m_clientPath + " --args \"" + jobPath + '"';
}

LaunchResult OpenLauncher::launch(const QByteArray &jobPath)
{
    const SpawnResult ran = RunAndWait({m_openProgram, "-a", m_clientPath, "--args", jobPath});
    return {ran.ExitCode, ran.Output, 0};
}
