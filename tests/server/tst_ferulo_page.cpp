// The release page in a real web engine, driven the way the print client drives it: fill in
// the login fields by script, submit the form by script, watch the title.
#include "DevServer.h"
#include "HttpHelpers.h"

#include <QApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QProcess>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtTest>
#include <cstdio>

namespace {

// Timeout in milliseconds for every wait on the page or the server in this file.
constexpr int generous = 30000;

// Runs a script in the page and returns its result as text.
QString evaluate(QWebEnginePage *page, const QString &script)
{
    // Shared with the callback, which may come after we stopped waiting.
    struct Answer
    {
        QString text;
        bool done = false;
    };
    // Held through shared_ptr so a late callback still writes to live memory after evaluate has
    // returned.
    auto answer = std::make_shared<Answer>();
    QEventLoop loop;
    // The QPointer turns null once loop is destroyed on return, so a late callback skips quit
    // instead of touching a dead object.
    QPointer<QEventLoop> waiting(&loop);
    page->runJavaScript(script, [answer, waiting](const QVariant &value) {
        answer->text = value.toString();
        answer->done = true;
        if (waiting)
            waiting->quit();
    });
    // The timer is a child of loop and dies with it; on timeout evaluate returns an empty string.
    QTimer::singleShot(generous, &loop, &QEventLoop::quit);
    // The callback may already have run, so the loop starts only while no answer is in.
    if (!answer->done)
        loop.exec();
    return answer->text;
}

// What the client does on the first completed load.
void clientLogin(QWebEnginePage *page, const QString &user, const QString &password)
{
    // No result of the three scripts is awaited; the function returns as soon as they are queued.
    page->runJavaScript(QStringLiteral("document.getElementById('user').value='") + user +
                        QStringLiteral("';"));
    page->runJavaScript(QStringLiteral("document.getElementById('password').value='") + password +
                        QStringLiteral("';"));
    page->runJavaScript(QStringLiteral("document.getElementById('formulario').submit();"));
}

// The release page path ends in the job's decimal id.
QUrl pageUrl(const DevServer &server, const AnnouncedJob &job)
{
    return server.url(QStringLiteral("ferulo/index/index/") + QString::fromLatin1(job.id));
}

} // namespace

class TestFeruloPage : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void scriptedLoginWithAutoReleaseCloses();
    void imprimirReleasesAndSetsTheCloseTitle();
    void pageFollowsTheUpload();
    void wrongPasswordKeepsTheForm();

private:
    // One view per process, as in the client.
    std::unique_ptr<QWebEngineView> m_view;
};

// Runs before each test function; the view is made on the first call and kept for the rest of the
// process.
void TestFeruloPage::init()
{
    if (!m_view) {
        m_view = std::make_unique<QWebEngineView>();
        m_view->show();
    }
    // Each test starts logged out.
    m_view->page()->profile()->cookieStore()->deleteAllCookies();
}

// Destroys the view once all test functions of the process have run.
void TestFeruloPage::cleanupTestCase()
{
    m_view.reset();
}

void TestFeruloPage::scriptedLoginWithAutoReleaseCloses()
{
    // With --auto-release a successful login releases the job at once, so the close title comes
    // without any upload.
    DevServer server({QStringLiteral("--auto-release")});
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = announce(client, server.baseUrl(), 3);
    QVERIFY(job.ok);

    QWebEngineView &view = *m_view;
    QSignalSpy loads(&view, &QWebEngineView::loadFinished);
    QSignalSpy titles(&view, &QWebEngineView::titleChanged);
    view.load(pageUrl(server, job));
    QVERIFY(loads.wait(generous));
    // loadFinished carries true only for a successful load.
    QVERIFY(loads.first().first().toBool());
    clientLogin(view.page(), QStringLiteral("demo"), QStringLiteral("demo"));
    // QTRY re-reads the title until it matches or the timeout passes.
    QTRY_COMPARE_WITH_TIMEOUT(view.title(), QStringLiteral("cerrar_ferulo"), generous);
    // The server's log line ties the login to this job id and to user demo.
    QVERIFY(server.waitForLine(
        QRegularExpression(QStringLiteral("^login job=%1 .* ok: user \"demo\", released$")
                               .arg(QString::fromLatin1(job.id)))));
}

void TestFeruloPage::imprimirReleasesAndSetsTheCloseTitle()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = announce(client, server.baseUrl(), 3);
    // The single part "abc" fills the announced size of 3, and UploadFinish closes the upload.
    QVERIFY(sendPart(client, server.baseUrl(), job, 1, "abc").errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false));

    QWebEngineView &view = *m_view;
    QSignalSpy loads(&view, &QWebEngineView::loadFinished);
    view.load(pageUrl(server, job));
    QVERIFY(loads.wait(generous));
    clientLogin(view.page(), QStringLiteral("demo"), QStringLiteral("demo"));
    // The form post makes the second load; without auto-release the title must not change yet.
    QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 2, generous);
    QVERIFY(view.title() != QLatin1String("cerrar_ferulo"));
    // The page shows the client path that announce sent by default.
    QCOMPARE(evaluate(view.page(), QStringLiteral("document.getElementById('name').textContent")),
             QStringLiteral("/tmp/kestrova/job.pdf"));

    // Ending the script with true gives evaluate a result to wait for.
    evaluate(view.page(), QStringLiteral("document.getElementById('print').click(); true"));
    QTRY_COMPARE_WITH_TIMEOUT(view.title(), QStringLiteral("cerrar_ferulo"), generous);
    QVERIFY(server.waitForLine(QRegularExpression(
        QStringLiteral("^release job=%1 .* ok: by \"demo\"$").arg(QString::fromLatin1(job.id)))));
    // The release was recorded before the title changed: printing is allowed now.
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadPrint"), job).errorIs(false));
    // Still two loads: the release set the title without navigating.
    QCOMPARE(loads.count(), 2);
}

void TestFeruloPage::pageFollowsTheUpload()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    // Two parts of 1000000 bytes make the announced 2000000, so the state text can be checked at
    // half and at full.
    const AnnouncedJob job = announce(client, server.baseUrl(), 2000000);

    QWebEngineView &view = *m_view;
    QSignalSpy loads(&view, &QWebEngineView::loadFinished);
    view.load(pageUrl(server, job));
    QVERIFY(loads.wait(generous));
    clientLogin(view.page(), QStringLiteral("demo"), QStringLiteral("demo"));
    QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 2, generous);
    const QString state = QStringLiteral("document.getElementById('state').textContent");
    QCOMPARE(evaluate(view.page(), state),
             QStringLiteral("Recibiendo el archivo: 0 de 2000000 bytes"));

    QVERIFY(sendPart(client, server.baseUrl(), job, 1, QByteArray(1000000, 'k')).errorIs(false));
    // evaluate runs again on every poll, so the text is read fresh from the page each time.
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view.page(), state),
                              QStringLiteral("Recibiendo el archivo: 1000000 de 2000000 bytes"),
                              generous);
    QVERIFY(sendPart(client, server.baseUrl(), job, 2, QByteArray(1000000, 'k')).errorIs(false));
    QVERIFY(
        jobRequest(client, server.baseUrl(), QStringLiteral("UploadFinish"), job).errorIs(false));
    QTRY_COMPARE_WITH_TIMEOUT(evaluate(view.page(), state), QStringLiteral("Archivo recibido"),
                              generous);
    // Updated in place: no reload that would confuse the client's first-load login.
    QCOMPARE(loads.count(), 2);
}

void TestFeruloPage::wrongPasswordKeepsTheForm()
{
    DevServer server;
    QVERIFY2(server.isRunning(), qPrintable(server.errorText()));
    HttpClient client;
    const AnnouncedJob job = announce(client, server.baseUrl(), 3);

    QWebEngineView &view = *m_view;
    QSignalSpy loads(&view, &QWebEngineView::loadFinished);
    view.load(pageUrl(server, job));
    QVERIFY(loads.wait(generous));
    clientLogin(view.page(), QStringLiteral("demo"), QStringLiteral("nope"));
    // The refused post still loads a page, which is the second load.
    QTRY_COMPARE_WITH_TIMEOUT(loads.count(), 2, generous);
    QCOMPARE(
        evaluate(view.page(), QStringLiteral("document.getElementById('message').textContent")),
        QStringLiteral("Usuario o contraseña incorrectos."));
    // String(!!x) turns the form's presence into "true" or "false".
    QCOMPARE(
        evaluate(view.page(), QStringLiteral("String(!!document.getElementById('formulario'))")),
        QStringLiteral("true"));
}

int main(int argc, char **argv)
{
    // Qt WebEngine needs this set before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestFeruloPage test;
    // A child started below passes one function name, so it lands here and runs that function in
    // this process.
    if (argc > 1)
        return QTest::qExec(&test, argc, argv);

    // Without arguments each test function runs in a process of its own, with a fresh web
    // engine, as the client runs one job per process. (In one process, the engine here fails
    // to start the renderer for a new site soon after the previous one went away.)
    QStringList functions;
    const QMetaObject *meta = test.metaObject();
    // Starting at methodOffset lists only this class's methods, not QObject's; the filter keeps
    // private slots that are test functions, dropping _data functions and init, cleanup,
    // initTestCase and cleanupTestCase.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QString name = QString::fromLatin1(method.name());
        if (method.methodType() == QMetaMethod::Slot && method.access() == QMetaMethod::Private &&
            !name.endsWith(QLatin1String("_data")) &&
            !QStringList{"init", "cleanup", "initTestCase", "cleanupTestCase"}.contains(name))
            functions << name;
    }
    int passed = 0;
    int failed = 0;
    for (const QString &function : functions) {
        QProcess child;
        // Forwarded channels show each child's test output on this process's console.
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {function});
        // A child passes only if it exits normally with code 0 within 240 s; qExec returns the
        // number of failed tests as its exit code.
        const bool ok = child.waitForFinished(240000) &&
                        child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
        // A child still running after the timeout is killed and reaped before the next one starts.
        if (child.state() != QProcess::NotRunning) {
            child.kill();
            child.waitForFinished();
        }
        (ok ? passed : failed) += 1;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // With no test functions found this prints 0 passed, 0 failed and returns 0.
    return failed == 0 ? 0 : 1;
}

#include "tst_ferulo_page.moc"
