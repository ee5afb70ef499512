#include "App.h"
#include "JobLog.h"
#include "KestrovaPrint.h"
#include "LogSink.h"

#include <QMetaObject>
#include <QPointer>

int main(int argc, char **argv)
{
    // Before anything logs: the journal where there is one, else standard error.
    LogSink::Install("KestrovaPrint");
    // The web view shares its rendering context; this must be set before the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    App app(argc, argv);
    app.SetSpoolFolder(QByteArrayLiteral(KESTROVA_SPOOL_DIR));
    app.Event_Open();

    QPointer<KestrovaPrint> window = KestrovaPrint::Instance();
    window->show();
    // The job runs inside the event loop, so that a quit during it ends the loop as well.
    QMetaObject::invokeMethod(window, &KestrovaPrint::Event_Open, Qt::QueuedConnection);
    const int status = app.exec();
    JobLog::Step(QStringLiteral("exit, status %1").arg(status));
    // The web view goes before the application and its web engine.
    delete window;
    return status;
}
