#pragma once

// Shared by the client's window tests: an App for the whole test process with its settings
// in a temporary folder, an answerer for the modal message window, and job-state resets.

#include "App.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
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

namespace UiTest {

// Presses "Aceptar" on every message window that opens while it is armed, and records the
// texts in order. It polls from a timer because the window is modal: the code that opened
// it is waiting inside it.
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

// Records the terminate step instead of ending the test process.
struct TerminateRecorder
{
    int count = 0;
    std::unique_ptr<ClosingLogic> MakeClosingLogic()
    {
        return std::make_unique<ClosingLogic>(*Utiles::Init, *Utiles::Common, *Utiles::Upload,
                                              [this] { ++count; });
    }
};

// A new job: fresh job state and a fresh job flow (the print window connects to the flow
// when it is created, so open it after this).
inline void ResetJob(const QString &printFile = {})
{
    App::Instance()->ResetFlow();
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
    job.PrintConfig = Utiles::Config->Load();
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
    config[QStringLiteral("password")] = Utiles::Common->Encripta(password).toStdString();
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

// A test main that creates the client's App (settings under a temporary XDG_DATA_HOME).
#define KESTROVA_UI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QTemporaryDir data;                                                                        \
        qputenv("XDG_DATA_HOME", data.path().toUtf8());                                            \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                \
        App app(argc, argv);                                                                       \
        app.Event_Open();                                                                          \
        TestClass test;                                                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
