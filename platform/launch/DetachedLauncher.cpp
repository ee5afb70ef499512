/*
 * Starts the client program itself through StartDetached, with the job path as its one argument,
 * and maps an application bundle path to the program inside it.
 */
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

QByteArray BundleProgram(const QByteArray &clientPath)
{
    QByteArray bundle = clientPath;
    while (bundle.size() > 1 && bundle.endsWith('/'))
        bundle.chop(1);
    if (!bundle.endsWith(".app"))
        return clientPath;
    // "/Apps/Viewer.app/" trims to "/Apps/Viewer.app" and gives "Viewer"; "/.app" gives an empty
    // name, so the path stays as given.
    const QByteArray name = bundle.mid(bundle.lastIndexOf('/') + 1).chopped(4);
    if (name.isEmpty())
        return clientPath;
    return bundle + "/Contents/MacOS/" + name;
}
