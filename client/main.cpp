#include "App.h"
#include "KestrovaPrint.h"

#include <QMetaObject>
#include <QPointer>

int main(int argc, char **argv)
{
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
    // The web view goes before the application and its web engine.
    delete window;
    return status;
}
