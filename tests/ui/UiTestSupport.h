#pragma once

// Shared by the client's window tests: an App for the whole test process with its settings
// in a temporary folder, the process's one job context (made as main makes it), an answerer
// for the message window, and a fresh job flow for each test.

#include "App.h"
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "KestrovaMessage.h"
#include "TestFiles.h"
#include "Utiles.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QtTest>
#include <memory>

namespace UiTest {

// Presses "Aceptar" on every message window that opens while it is armed, and records the
// texts in order. It looks from a timer, so a test sees an answered message only once the
// event loop has run (QTRY_*).
class MessageAnswerer : public QObject
{
public:
    MessageAnswerer()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start();
    }

    QStringList Texts() const { return m_texts; }
    void Clear() { m_texts.clear(); }
    // While holding, windows stay open (for a test that looks at an open window).
    void Hold(bool hold) { m_hold = hold; }
    // Runs once on the next message window, before it is answered.
    void OnNext(std::function<void(KestrovaMessage *)> action) { m_onNext = std::move(action); }

private:
    void Poll()
    {
        KestrovaMessage *window = KestrovaMessage::Current();
        if (!window || !window->isVisible() || m_hold || window == m_answered)
            return;
        m_answered = window;
        m_texts << window->LabelText()->text();
        if (auto action = std::exchange(m_onNext, {}))
            action(window);
        if (KestrovaMessage::Current() == window)
            window->PushButton1()->click();
    }

    QTimer m_timer;
    QStringList m_texts;
    bool m_hold = false;
    QPointer<KestrovaMessage> m_answered;
    std::function<void(KestrovaMessage *)> m_onNext;
};

// Records the end of the process (the flow's closing logic has run) instead of ending the test
// process. A new recorder takes over from the one before it.
struct TerminateRecorder
{
    int count = 0;
    TerminateRecorder()
    {
        App::Instance()->SetTerminate([this] { ++count; });
    }
    TerminateRecorder(const TerminateRecorder &) = delete;
    TerminateRecorder &operator=(const TerminateRecorder &) = delete;
};

// The test process's one job: the Utiles objects, its log, the spool folder whose job files the
// client may delete, and the flow of the test that runs now.
struct TestJob
{
    std::unique_ptr<JobLog> log;
    QByteArray spoolFolder;
    std::unique_ptr<JobFlow> flow;
};

inline TestJob &Job()
{
    static TestJob job;
    return job;
}

inline JobContext Context()
{
    return {*Utiles::Init, *Utiles::Config, *Utiles::Common,
            *Job().log,    *Utiles::Upload, Job().spoolFolder};
}

// Makes the job context once, as main does, and opens the application on it (no job file).
inline void OpenTestJob(App &app)
{
    Utiles::Create([] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
    Job().log = std::make_unique<JobLog>(*Utiles::Init);
    app.Event_Open(Context());
}

// Before the application goes: nothing of the last test's job outlives it.
inline void CloseTestJob(App &app)
{
    app.SetTerminate({});
    app.SetFlow(nullptr);
    Job().flow.reset();
}

// The folder whose job files count as spooled ones (the client deletes them); for the flows
// that ResetJob makes from now on.
inline void SetSpoolFolder(const QString &folder)
{
    Job().spoolFolder = QFile::encodeName(folder);
}

// A new job: fresh job state and a fresh job flow, which the App forwards quit requests to (the
// print window connects to the flow when it is created, so open it after this).
inline JobFlow *ResetJob(const QString &printFile = {})
{
    App::Instance()->SetFlow(nullptr);
    Job().flow.reset();
    KS_Init &job = *Utiles::Init;
    job.FirstAccess = true;
    job.PrintBinary.reset();
    job.PrintJob.reset();
    job.PrintAnnounced = false;
    job.PrintDelete = true;
    job.PrintFinished = false;
    job.PrintID = 0;
    job.PrintSecure.clear();
    job.PrintFile = printFile;
    // As at start-up: the flow asks the credential store itself.
    job.PrintConfig = Utiles::Config->Load(KS_Config::Folder::Create, KS_Config::Password::Later);
    Job().flow = std::make_unique<JobFlow>(Context());
    App::Instance()->SetFlow(Job().flow.get());
    return Job().flow.get();
}

// Shows text in the message window as the client does and waits until it has been closed
// (by the answerer); false when it stays open.
inline bool ShowMessage(const QString &text, int timeoutMs = 10000)
{
    auto closed = std::make_shared<bool>(false);
    Utiles::Common->Msg(text, [closed] { *closed = true; });
    return QTest::qWaitFor([closed] { return *closed; }, timeoutMs);
}

// The stored password in clear; a text that no password equals when it cannot be decrypted.
inline QString Decrypted(const ConfigValue &value)
{
    const Result<QString> clear = Utiles::Common->Desencripta(value);
    return clear ? *clear : QStringLiteral("<undecryptable: %1>").arg(clear.error().text);
}

// The password as the settings file stores it; empty when it cannot be encrypted.
inline std::string Encrypted(const QString &password)
{
    const Result<QString> cipher = Utiles::Common->Encripta(password);
    if (!cipher)
        qWarning() << "cannot encrypt:" << cipher.error().text;
    return cipher.value_or(QString()).toStdString();
}

inline QString SettingsFile()
{
    return QDir(qEnvironmentVariable("XDG_DATA_HOME"))
        .filePath(QStringLiteral("KestrovaOptions/KestrovaOptions.pref"));
}

inline void RemoveSettings()
{
    const QString folder = QFileInfo(SettingsFile()).absolutePath();
    QFile::remove(folder); // a plain file left where the folder belongs
    QDir(folder).removeRecursively();
    Utiles::Config->ConfigData = ConfigValue::object();
}

// Writes the settings file as the Options window would.
inline void WriteSettings(const QString &ip, const QString &puerto, const QString &user,
                          const QString &password)
{
    RemoveSettings();
    KS_Config &config = *Utiles::Config;
    config.Load();
    config[QStringLiteral("ip")] = ip.toStdString();
    config[QStringLiteral("puerto")] = puerto.toStdString();
    config[QStringLiteral("user")] = user.toStdString();
    config[QStringLiteral("password")] = Encrypted(password);
    QVERIFY(config.Save());
    QVERIFY(config.Load());
}

using TestFiles::ReadAll;

// Runs a script in the page's own world and waits for its value.
inline QVariant PageValue(QWebEngineView *view, const QString &script)
{
    QVariant value;
    bool done = false;
    view->page()->runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant &result) {
        value = result;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        qWarning() << "no answer from the page to" << script;
    return value;
}

inline QString ScreenshotFolder()
{
    return qEnvironmentVariable("KESTROVA_SCREENSHOTS");
}

// Where a window's screenshot goes: "<name>.png", or "<name>@2x.png" for a window drawn at 200%
// (QT_SCALE_FACTOR=2).
inline QString ScreenshotPath(const QString &name, const QWidget *window)
{
    const qreal ratio = window->devicePixelRatioF();
    const QString scale = qFuzzyCompare(ratio, 1.0) ? QString() : QStringLiteral("@%1x").arg(ratio);
    return QDir(ScreenshotFolder()).filePath(name + scale + QStringLiteral(".png"));
}

} // namespace UiTest

// A test main that creates the client's App (settings under a temporary XDG_DATA_HOME) and the
// process's job context.
#define KESTROVA_UI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QTemporaryDir data;                                                                        \
        qputenv("XDG_DATA_HOME", data.path().toUtf8());                                            \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                \
        App app(argc, argv);                                                                       \
        UiTest::OpenTestJob(app);                                                                  \
        int status = 0;                                                                            \
        {                                                                                          \
            TestClass test;                                                                        \
            QTEST_SET_MAIN_SOURCE_PATH                                                             \
            status = QTest::qExec(&test, argc, argv);                                              \
        }                                                                                          \
        UiTest::CloseTestJob(app);                                                                 \
        return status;                                                                             \
    }
