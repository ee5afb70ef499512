// The message window, the Options window, the menus and the layout of the print window.

#include "BusyIndicator.h"
#include "DeskLanguage.h"
#include "JobFlow.h"
#include "KestrovaOptions.h"
#include "KestrovaPrint.h"
#include "LoginScript.h"
#include "MainMenuBar.h"
#include "SettingsKeys.h"
#include "SiteSettingsFolder.h"
#include "StoredPassword.h"
#include "TestFiles.h"
#include "UiTestSupport.h"

#include <QAccessible>
#include <QAction>
#include <QCloseEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QWebEngineView>

using UiTest::MessageAnswerer;

namespace {

using TestFiles::ReadAll;
using TestFiles::WriteFile;

// The message expected after a save that stores no password of the user's. Tests compare the
// answerer's whole text list to it, so the window's sentence must match character for character.
const QString kSaved =
    QStringLiteral("Configuración guardada. Sus cambios tendrán efecto en la siguiente impresión");
// The tests run without a session bus, so without a keychain: a password goes into the file.
const QString kSavedInFile =
    kSaved +
    QStringLiteral("\nLa contraseña se ha guardado cifrada en el archivo de configuración.");
// Expected both when the settings folder cannot be written and when the settings path is a link to
// another file. In both cases the Options window stays open with what was typed.
const QString kSaveFailed = QStringLiteral("No se ha podido guardar la Configuración. Debe ser "
                                           "administrador para poder cambiar los datos.");
// Expected for a 200-character password. The window stays open, and the file and the loaded
// settings keep their earlier values.
const QString kPasswordTooLong =
    QStringLiteral("La contraseña es demasiado larga. No se ha guardado la Configuración.");
// Expected when the existing settings file is not JSON, or is larger than 1 MiB. The file is left
// byte for byte as it was.
const QString kUnreadableFile =
    QStringLiteral("No se ha podido guardar la Configuración. El archivo de configuración "
                   "actual no se puede leer: corríjalo o bórrelo y vuelva a intentarlo.");
// Marks a table cell where no file is written.
const QByteArray kNoFile = "<no file>";

// Where a control lies in its window's coordinates.
QRect InWindow(const QWidget *control)
{
    // Maps the control's top-left corner onto the window's child named KestrovaPrintContent when
    // there is one, and otherwise onto the window itself. The rectangles in the controlGeometry
    // table are measured in these coordinates.
    const QWidget *window = control->window();
    const QWidget *content = window->findChild<QWidget *>(QStringLiteral("KestrovaPrintContent"));
    const QWidget *origin = content ? content : window;
    return QRect(control->mapTo(origin, QPoint(0, 0)), control->size());
}

// This test's own site folder in the build tree.
QString SiteFile()
{
    // init removes this file before every test, so a test sees site settings only when it writes
    // them itself.
    return QDir(SiteSettingsFolder()).filePath(QStringLiteral("KestrovaOptions.pref"));
}

// Runs action once on the first visible Options window, from the event loop (the menu opens
// the window and returns before it is shown).
void WhenOptionsOpen(QObject *context, std::function<void(KestrovaOptions *)> action)
{
    // The timer is parented to context, so it is freed with the test object if no Options window
    // ever becomes visible.
    auto *timer = new QTimer(context);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action] {
        // Polls every 10 ms. It waits while Current() is null or the window is not yet shown,
        // because the action may inspect modality or close the window.
        KestrovaOptions *window = KestrovaOptions::Current();
        if (!window || !window->isVisible())
            return;
        // The timer is stopped as well as scheduled for deletion, so no second timeout can run the
        // action again before deletion happens. The action therefore runs exactly once.
        timer->deleteLater();
        timer->stop();
        action(window);
    });
    timer->start();
}

} // namespace

// Every slot runs between init and cleanup. Each test starts with no site file, no user settings,
// a reset job and a fresh answerer, and no window is left behind for the next test.
class TestUiWindows : public QObject
{
    Q_OBJECT

private slots:
    // Clears the state that the Options window and the job flow read, so each test sets only the
    // settings it needs.
    void init();
    // Deletes any Options or print window and waits until no message window remains, before
    // dropping the answerer.
    void cleanup();

    // Each slot ending in _data fills the table that QtTest uses to run the slot of the same name
    // once per row.
    void messageShowsTextUntilClosed_data();
    void messageShowsTextUntilClosed();
    void messageEscapeDoesNotClose();
    void messagesComeOneAtATime();
    void messageResizeKeepsControls();

    void optionsWindowSettings();
    void optionsFirstRun();
    void optionsShowStoredSettings();
    void optionsUndecryptablePasswordShowsEmpty();
    void optionsFailedSaveKeepsWindowOpen();
    void optionsCloseWithoutSaving_data();
    void optionsCloseWithoutSaving();
    void optionsReturnPressesButton();
    void optionsPasswordTooLongSavesNothing();
    void optionsEmptyFieldsSave();
    void optionsRefusesToSave_data();
    void optionsRefusesToSave();
    void optionsPortIsANumber_data();
    void optionsPortIsANumber();
    void optionsOverSiteSettings_data();
    void optionsOverSiteSettings();
    void optionsLockedFieldsAreReadOnly();
    void optionsShowSiteNotes_data();
    void optionsShowSiteNotes();
    void optionsTabOrder();

    void menuItems_data();
    void menuItems();
    void aboutShowsVersion();
    void optionsShortcutOpensModalWindow();

    void printWindowSettings();
    void printWindowKeyboard();
    void printWindowTextsFit_data();
    void printWindowTextsFit();
    void controlGeometry_data();
    void controlGeometry();

    void loginOnlyOnServerPages_data();
    void loginOnlyOnServerPages();

    void nothingClipped_data();
    void nothingClipped();
    void accessibleControls_data();
    void accessibleControls();
    void languageChoosesTexts_data();
    void languageChoosesTexts();

    void screenshots();

private:
    // Made anew in init, so its Texts() starts empty. Its Texts() lists the message texts shown
    // since then, and OnNext hands it a callback for the next message window. Tests compare
    // Texts() with the k* strings above.
    std::unique_ptr<MessageAnswerer> m_answerer;
};

void TestUiWindows::init()
{
    // A fresh answerer per test means that a message shown by an earlier test never appears in
    // this test's Texts().
    m_answerer = std::make_unique<MessageAnswerer>();
    // Tests delete and write SiteFile(). This check stops them unless the site folder is the build
    // tree's own "site-settings" folder.
    QVERIFY(SiteSettingsFolder().contains(QLatin1String("site-settings")));
    QFile::remove(SiteFile());
    UiTest::RemoveSettings();
    UiTest::ResetJob();
}

void TestUiWindows::cleanup()
{
    // Deleting the windows makes the next Instance() call build new ones, which read the settings
    // again.
    delete KestrovaOptions::Current();
    delete KestrovaPrint::Current();
    // Waits, rather than checking once, because a message asked for by a closing window may still
    // be queued or open.
    QTRY_VERIFY(!KestrovaMessage::Current());
    // The answerer is dropped only after every message window has gone. A message still open after
    // a failed test is therefore answered first, so the next test does not block behind it.
    m_answerer.reset();
}

// ---- Message window ----

void TestUiWindows::messageShowsTextUntilClosed_data()
{
    // The text shown and how the window is closed: "button", "return" or "closebox".
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("closeBy");

    // A short text and the plain close. The callback does nothing for "button", so it touches no
    // key and calls no close.
    QTest::newRow("short text, Aceptar") << "Kestrova Print v 2.0.0"
                                         << "button";
    // An empty text must still give a window of the same title, size and button.
    QTest::newRow("empty text") << ""
                                << "button";
    // About 370 characters on one line. The window keeps its fixed 442x106 size, so the label must
    // wrap the text.
    QTest::newRow("long text, Return key")
        << "La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde. " +
               QString(300, QLatin1Char('x'))
        << "return";
    // The label must hold the markup characters exactly as they were given.
    QTest::newRow("markup shown as text, close box") << "<b>no</b> & <i>html</i>"
                                                     << "closebox";
}

void TestUiWindows::messageShowsTextUntilClosed()
{
    QFETCH(QString, text);
    QFETCH(QString, closeBy);

    QString shown, title, button;
    QSize size;
    bool modal = false, onTop = false, wraps = false;
    // The window is modal and exists only while ShowMessage waits. Its properties are therefore
    // copied out inside the callback and checked after it returns.
    m_answerer->OnNext([&](KestrovaMessage *window) {
        shown = window->LabelText()->text();
        title = window->windowTitle();
        button = window->PushButton1()->text();
        size = window->size();
        modal = window->isModal();
        onTop = window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        wraps = window->LabelText()->wordWrap();
        if (closeBy == QLatin1String("return"))
            QTest::keyClick(window, Qt::Key_Return);
        else if (closeBy == QLatin1String("closebox"))
            window->close();
    });
    // Returns only once the window has been closed by one of the three ways.
    QVERIFY(UiTest::ShowMessage(text));

    QCOMPARE(shown, text);
    QCOMPARE(m_answerer->Texts(), QStringList{text});
    QCOMPARE(title, QStringLiteral("Kestrova Message"));
    QCOMPARE(button, QStringLiteral("Aceptar"));
    // The fixed design size holds for every row, the long text included.
    QCOMPARE(size, QSize(442, 106));
    QVERIFY(modal);
    QVERIFY(onTop);
    QVERIFY(wraps);
    // Once closed, no message window is left current.
    QVERIFY(!KestrovaMessage::Current());
}

// Escape must not close the message window. Only the button, the Return key or the close box do
// that.
void TestUiWindows::messageEscapeDoesNotClose()
{
    bool openAfterEscape = false;
    m_answerer->OnNext([&](KestrovaMessage *window) {
        QTest::keyClick(window, Qt::Key_Escape);
        // Checked right after the key press, while the callback still holds the window. Both
        // visibility and Current() must still point at this window.
        openAfterEscape = window->isVisible() && KestrovaMessage::Current() == window;
    });
    QVERIFY(UiTest::ShowMessage(QStringLiteral("texto")));
    QVERIFY(openAfterEscape);
}

// Two queued messages must show one at a time, each with its own closing callback.
void TestUiWindows::messagesComeOneAtATime()
{
    // Two messages asked for in a row: the second opens only after the first has been closed,
    // and each one's closed follows its own window.
    const auto openWindows = [] {
        int open = 0;
        for (QWidget *widget : QApplication::topLevelWidgets())
            open += qobject_cast<KestrovaMessage *>(widget) && widget->isVisible();
        return open;
    };
    // -1 stays if the second window is never shown, so the final comparison with 1 also fails in
    // that case.
    int openWhenSecondShown = -1;
    // Outlives a failed run: cleanup still answers the windows.
    auto closed = std::make_shared<QStringList>();
    // Holding keeps the first window open, so the test can see that the second is queued and not
    // yet open.
    m_answerer->Hold(true);
    // The first window's callback registers the second one, so the inner callback runs when the
    // second message window appears. It counts how many message windows are open at that moment.
    m_answerer->OnNext([&](KestrovaMessage *) {
        m_answerer->OnNext([&](KestrovaMessage *) { openWhenSecondShown = openWindows(); });
    });
    // Both calls return at once. Each lambda copies the shared list, which stays alive even if the
    // test fails before the windows are answered.
    Utiles::Common->Msg(QStringLiteral("first"), [closed] { *closed << QStringLiteral("first"); });
    Utiles::Common->Msg(QStringLiteral("second"),
                        [closed] { *closed << QStringLiteral("second"); });
    // Both were asked for; only the first is open.
    QTRY_VERIFY(KestrovaMessage::Current() && KestrovaMessage::Current()->isVisible());
    QCOMPARE(KestrovaMessage::Current()->LabelText()->text(), QStringLiteral("first"));
    // The second message is asked for but not yet open.
    QCOMPARE(openWindows(), 1);
    // Releasing lets the answerer close the first window. Closing it opens the second, which the
    // answerer then closes too.
    m_answerer->Hold(false);
    // Waits for both closing callbacks. Their order shows that each callback followed its own
    // window.
    QTRY_COMPARE(closed->size(), 2);
    QCOMPARE(m_answerer->Texts(), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    QCOMPARE(*closed, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    // 1 means the first window had already gone when the second was shown.
    QCOMPARE(openWhenSecondShown, 1);
}

// The message window accepts a resize, but its controls keep their design rectangles instead of
// following the new size.
void TestUiWindows::messageResizeKeepsControls()
{
    QRect label, button;
    QSize minimum, maximum;
    m_answerer->OnNext([&](KestrovaMessage *window) {
        minimum = window->minimumSize();
        maximum = window->maximumSize();
        // Resizing to 700x300 is allowed (the window's minimum and maximum size, read just above,
        // permit it). The label and button must stay where the design put them.
        window->resize(700, 300);
        label = window->LabelText()->geometry();
        button = window->PushButton1()->geometry();
    });
    QVERIFY(UiTest::ShowMessage(QStringLiteral("texto")));
    QCOMPARE(minimum, QSize(64, 64));
    QCOMPARE(maximum, QSize(32000, 32000));
    // The label keeps its design rectangle; 404 pixels wide is also the width to which the long
    // text wraps.
    QCOMPARE(label, QRect(27, 11, 404, 42));
    // The button keeps its design rectangle, not moved toward the corner of the 700x300 window.
    QCOMPARE(button, QRect(355, 75, 80, 22));
}

// ---- Options window ----

void TestUiWindows::optionsWindowSettings()
{
    // Instance() returns the current Options window or makes one that reads the settings.
    // Current(), used elsewhere, only returns an existing one.
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrova Options"));
    QCOMPARE(window->size(), QSize(280, 252));
    // Equal minimum and maximum sizes fix the window at its design size.
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(window->PushButton1()->text(), QStringLiteral("Guardar Opciones"));
    // The default button is the one Return presses from a field, as optionsReturnPressesButton
    // checks.
    QVERIFY(window->PushButton1()->isDefault());
    QCOMPARE(window->Options_Password()->echoMode(), QLineEdit::Password);
    QCOMPARE(window->findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->title(),
             QStringLiteral("Servidor Kestrova"));
    auto *credentials = window->findChild<QGroupBox *>(QStringLiteral("GroupBox2"));
    QCOMPARE(credentials->title(), QStringLiteral("Credenciales por defecto"));
    QVERIFY(credentials->toolTip().startsWith(
        QStringLiteral("Las Credenciales por defecto son parámetros opcionales.")));
    auto *label1 = window->findChild<QLabel *>(QStringLiteral("Label1"));
    // Label1 belongs to the window, not to GroupBox1, although its rectangle lies within the
    // box's.
    QCOMPARE(label1->parentWidget(), window);
    QCOMPARE(label1->text(), QStringLiteral("Dirección IP:"));

    // Tab moves through the fields in this order, then to the button.
    const QList<QWidget *> order{window->Options_IP(), window->Options_Puerto(),
                                 window->Options_User(), window->Options_Password(),
                                 window->PushButton1()};
    // Checks the static focus chain pair by pair, from each field to the next one in the list.
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        QWidget *next = order[i]->nextInFocusChain();
        // Skips widgets that take no Tab focus, such as labels and group boxes, which also sit in
        // the focus chain.
        while (next && !(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        QCOMPARE(next, order[i + 1]);
    }
}

void TestUiWindows::optionsFirstRun()
{
    // With no settings file, PrintConfig is false and all four fields are empty.
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    QVERIFY(!Utiles::Init->PrintConfig);
    for (QLineEdit *field : {window->Options_IP(), window->Options_Puerto(), window->Options_User(),
                             window->Options_Password()})
        QVERIFY(field->text().isEmpty());

    window->Options_IP()->setText(QStringLiteral("10.0.0.5"));
    window->Options_Puerto()->setText(QStringLiteral("8080"));
    window->Options_User()->setText(QStringLiteral("ana"));
    // A password with a single quote, a double quote and a backslash shows that the file stores it
    // without breaking the JSON or losing a character.
    window->Options_Password()->setText(QStringLiteral("s3cr'et\"\\"));
    window->PushButton1()->click();

    // kSavedInFile, because the tests run without a keychain and a password was typed.
    QTRY_COMPARE(m_answerer->Texts(), QStringList{kSavedInFile});
    // A successful save closes the window by itself.
    QTRY_VERIFY(!KestrovaOptions::Current());
    QVERIFY(Utiles::Init->PrintConfig);

    const ConfigValue file = ConfigValue::parse(ReadAll(UiTest::SettingsFile()).toStdString());
    QCOMPARE(file.value("ip", ""), std::string("10.0.0.5"));
    QCOMPARE(file.value("puerto", ""), std::string("8080"));
    QCOMPARE(file.value("user", ""), std::string("ana"));
    // The file must not hold the password in clear; the search for its first four letters would
    // find a plain copy.
    QVERIFY(file.value("password", "").find("s3cr") == std::string::npos);
    // Decrypting the stored value gives back the exact text, quotes and backslash included.
    QCOMPARE(UiTest::Decrypted(file["password"]), QStringLiteral("s3cr'et\"\\"));

    // Opened again, it shows what was saved.
    KestrovaOptions *again = KestrovaOptions::Instance();
    QCOMPARE(again->Options_IP()->text(), QStringLiteral("10.0.0.5"));
    QCOMPARE(again->Options_Puerto()->text(), QStringLiteral("8080"));
    QCOMPARE(again->Options_User()->text(), QStringLiteral("ana"));
    QCOMPARE(again->Options_Password()->text(), QStringLiteral("s3cr'et\"\\"));
}

void TestUiWindows::optionsShowStoredSettings()
{
    // Writes a settings file through the test support. The window built next must show its four
    // values and set PrintConfig.
    UiTest::WriteSettings(QStringLiteral("print.example"), QStringLiteral("81"),
                          QStringLiteral("luis"), QStringLiteral("clave"));
    KestrovaOptions *window = KestrovaOptions::Instance();
    QCOMPARE(window->Options_IP()->text(), QStringLiteral("print.example"));
    QCOMPARE(window->Options_Puerto()->text(), QStringLiteral("81"));
    QCOMPARE(window->Options_User()->text(), QStringLiteral("luis"));
    QCOMPARE(window->Options_Password()->text(), QStringLiteral("clave"));
    QVERIFY(Utiles::Init->PrintConfig);
}

void TestUiWindows::optionsUndecryptablePasswordShowsEmpty()
{
    // The password field is written empty and then overwritten below with a stored value that the
    // tests' Encrypted never produced.
    UiTest::WriteSettings(QStringLiteral("h"), QString(), QStringLiteral("u"), QString());
    (*Utiles::Config)[QStringLiteral("password")] = std::string("bm58WA55qrBfyRFrNML=");
    QVERIFY(Utiles::Config->Save());
    KestrovaOptions *window = KestrovaOptions::Instance();
    QCOMPARE(window->Options_User()->text(), QStringLiteral("u"));
    // A password that cannot be decrypted is shown as empty. The other fields still load, as the
    // user name shows.
    QVERIFY(window->Options_Password()->text().isEmpty());
}

void TestUiWindows::optionsFailedSaveKeepsWindowOpen()
{
    // A plain file where the settings folder belongs: nothing can be written, even as root.
    const QString folder = QFileInfo(UiTest::SettingsFile()).absolutePath();
    // Removes the folder so that a plain file can take its name.
    QVERIFY(QDir(folder).removeRecursively());
    QFile blocker(folder);
    // An empty regular file now sits where the folder must be created, so the settings file cannot
    // be made under it.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->Options_IP()->setText(QStringLiteral("10.0.0.9"));
    window->PushButton1()->click();

    // The failure is reported once, and the window is neither closed nor reset.
    QTRY_COMPARE(m_answerer->Texts(), QStringList{kSaveFailed});
    // The same window object stays current; no new window was built.
    QCOMPARE(KestrovaOptions::Current(), window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->Options_IP()->text(), QStringLiteral("10.0.0.9"));

    window->close();
    QTRY_VERIFY(!KestrovaOptions::Current());
    // A failed save loads nothing, so the job still counts as unconfigured after the window
    // closes.
    QVERIFY(!Utiles::Init->PrintConfig);
    // Nothing was written under the blocking file.
    QVERIFY(!QFileInfo(UiTest::SettingsFile()).exists());
}

void TestUiWindows::optionsCloseWithoutSaving_data()
{
    // True closes with Escape in the IP field; false closes through close().
    QTest::addColumn<bool>("escapeKey");
    QTest::newRow("close box") << false;
    QTest::newRow("Escape key") << true;
}

void TestUiWindows::optionsCloseWithoutSaving()
{
    QFETCH(bool, escapeKey);
    UiTest::WriteSettings(QStringLiteral("10.1.1.1"), QStringLiteral("80"), QStringLiteral("u"),
                          QStringLiteral("p"));
    const QByteArray before = ReadAll(UiTest::SettingsFile());
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    // An edited but unsaved value must be discarded by either way of closing.
    window->Options_IP()->setText(QStringLiteral("changed"));
    if (escapeKey)
        QTest::keyClick(window->Options_IP(), Qt::Key_Escape);
    else
        window->close();

    QTRY_VERIFY(!KestrovaOptions::Current());
    // The file is unchanged byte for byte, and the loaded settings still hold the old address.
    QCOMPARE(ReadAll(UiTest::SettingsFile()), before);
    QCOMPARE(Utiles::Config->Text(QStringLiteral("ip")), QStringLiteral("10.1.1.1"));
    // PrintConfig stays true from the settings written before the window opened.
    QVERIFY(Utiles::Init->PrintConfig);
    // Closing without saving shows no message at all.
    QVERIFY(m_answerer->Texts().isEmpty());
}

void TestUiWindows::optionsReturnPressesButton()
{
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    // Waits for the window to be active before focusing a field and typing into it.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    window->Options_User()->setFocus();
    QTest::keyClicks(window->Options_User(), QStringLiteral("pepe"));
    // Return in a field presses the default button, PushButton1, and saves.
    QTest::keyClick(window->Options_User(), Qt::Key_Return);

    // kSaved: no password was typed, so none was stored.
    QTRY_COMPARE(m_answerer->Texts(), QStringList{kSaved});
    QTRY_VERIFY(!KestrovaOptions::Current());
    QCOMPARE(Utiles::Config->Text(QStringLiteral("user")), QStringLiteral("pepe"));
}

void TestUiWindows::optionsPasswordTooLongSavesNothing()
{
    // Saving is all or nothing. A valid new address is not saved either when the password is
    // refused.
    UiTest::WriteSettings(QStringLiteral("10.1.1.1"), QStringLiteral("80"), QStringLiteral("u"),
                          QStringLiteral("p"));
    const QByteArray before = ReadAll(UiTest::SettingsFile());
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->Options_IP()->setText(QStringLiteral("10.2.2.2"));
    // 200 characters are over the limit that the save enforces.
    window->Options_Password()->setText(QString(200, QLatin1Char('x')));
    window->PushButton1()->click();

    QTRY_COMPARE(m_answerer->Texts(), QStringList{kPasswordTooLong});
    QCOMPARE(KestrovaOptions::Current(), window);
    // The file is unchanged byte for byte.
    QCOMPARE(ReadAll(UiTest::SettingsFile()), before);
    // The loaded settings still give the old address, so nothing was applied in memory either.
    QCOMPARE(Utiles::Config->Text(QStringLiteral("ip")), QStringLiteral("10.1.1.1"));
}

void TestUiWindows::optionsEmptyFieldsSave()
{
    // Saving with every field empty succeeds and still writes a file, which makes PrintConfig
    // true.
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->PushButton1()->click();
    // kSaved, not kSavedInFile: an empty password counts as no password stored.
    QTRY_COMPARE(m_answerer->Texts(), QStringList{kSaved});
    QVERIFY(Utiles::Init->PrintConfig);
    QCOMPARE(Utiles::Config->Text(QStringLiteral("ip")), QString());
    // The password reads back as empty after decryption.
    QCOMPARE(UiTest::Decrypted(Utiles::Config->Get(QStringLiteral("password"))), QString());
}

void TestUiWindows::optionsRefusesToSave_data()
{
    // Whether the settings path is a plain "file" or a "link" to a file elsewhere.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("content"); // of the file, or of the file the link names
    QTest::addColumn<QString>("message");

    // Text that is not JSON. Saving over it would lose the user's values, so the save is refused.
    QTest::newRow("settings file that cannot be read")
        << "file" << QByteArray("ip=10.0.0.5\nuser=luis\n") << kUnreadableFile;
    // A JSON object padded with 1 MiB of 'x'. The file is valid JSON but larger than 1 MiB, and is
    // refused all the same.
    QByteArray large = R"({"ip": "10.0.0.5", "pad": ")";
    large += QByteArray(1024 * 1024, 'x') + "\"}";
    QTest::newRow("settings file larger than 1 MiB") << "file" << large << kUnreadableFile;
    // The settings path is a link to another file. The save must neither write through the link
    // nor replace it, and shows kSaveFailed.
    QTest::newRow("link to a file we must not touch")
        << "link" << QByteArray("root:x:0:0::/root:/bin/sh\n") << kSaveFailed;
}

void TestUiWindows::optionsRefusesToSave()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, message);

    // The link's target lives in its own temporary folder, outside the settings folder.
    QTemporaryDir elsewhere;
    // For a link row the content is written into the target; for a file row it goes straight into
    // the settings path.
    const QString target =
        kind == "link" ? elsewhere.filePath(QStringLiteral("shadow")) : UiTest::SettingsFile();
    WriteFile(target, content);
    if (kind == "link") {
        // The settings folder must exist before the link can be made inside it.
        QVERIFY(QDir().mkpath(QFileInfo(UiTest::SettingsFile()).absolutePath()));
        QVERIFY(QFile::link(target, UiTest::SettingsFile()));
    }

    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->Options_IP()->setText(QStringLiteral("10.6.6.6"));
    window->Options_Password()->setText(QStringLiteral("clave"));
    window->PushButton1()->click();

    // Each refusal shows its own reason, and the window stays open with the typed address.
    QTRY_COMPARE(m_answerer->Texts(), QStringList{message});
    QCOMPARE(KestrovaOptions::Current(), window);
    QCOMPARE(window->Options_IP()->text(), QStringLiteral("10.6.6.6"));
    // The content is untouched, whether it was reached directly or through the link.
    QCOMPARE(ReadAll(target), content);
    if (kind == "link")
        QCOMPARE(QFileInfo(UiTest::SettingsFile()).symLinkTarget(), target);
    window->close();
    QTRY_VERIFY(!KestrovaOptions::Current());
    // Closing without a save leaves the content as it was too.
    QCOMPARE(ReadAll(target), content);
}

void TestUiWindows::optionsPortIsANumber_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<bool>("saved");

    // Accepted: plain decimal numbers from 1 to 65535, and the empty field.
    for (const char *port : {"1", "8080", "65535", ""})
        QTest::newRow(qPrintable(QStringLiteral("port \"%1\"").arg(QLatin1String(port))))
            << QString::fromLatin1(port) << true;
    // Refused: text that could name another host or a path once placed in an address, "@", "/",
    // "#", "?" and ":", a leading blank, 0, 65536, a plus sign and a leading zero.
    for (const char *port : {"18080@127.0.0.2:18080", "80/x", "80#x", "80?x", "80:81", " 80", "0",
                             "65536", "+80", "080"})
        QTest::newRow(qPrintable(QStringLiteral("port \"%1\"").arg(QLatin1String(port))))
            << QString::fromLatin1(port) << false;
}

void TestUiWindows::optionsPortIsANumber()
{
    QFETCH(QString, port);
    QFETCH(bool, saved);
    // The reason expected for every refused port.
    const QString kBadPort = QStringLiteral("El puerto debe ser un número entre 1 y 65535, o "
                                            "quedar vacío. No se ha guardado la Configuración.");

    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->Options_IP()->setText(QStringLiteral("10.0.0.5"));
    window->Options_Puerto()->setText(port);
    window->PushButton1()->click();

    if (saved) {
        // An accepted port is stored exactly as it was typed; an empty one is stored as an empty
        // string.
        QTRY_COMPARE(m_answerer->Texts(), QStringList{kSaved});
        QTRY_VERIFY(!KestrovaOptions::Current());
        const ConfigValue file = ConfigValue::parse(ReadAll(UiTest::SettingsFile()).toStdString());
        QCOMPARE(file.value("puerto", ""), port.toStdString());
        return;
    }
    // Refused with its reason; the window stays open with what was typed, and nothing is saved.
    QTRY_COMPARE(m_answerer->Texts(), QStringList{kBadPort});
    QCOMPARE(KestrovaOptions::Current(), window);
    // The refused text stays in the field so the user can correct it.
    QCOMPARE(window->Options_Puerto()->text(), port);
    // init removed the settings, and a refused save writes no file at all.
    QVERIFY(!QFileInfo::exists(UiTest::SettingsFile()));
}

void TestUiWindows::optionsLockedFieldsAreReadOnly()
{
    // The site locks the address, the port and the user name. Only locks on the address and port
    // take effect.
    WriteFile(SiteFile(),
              R"({"ip": "site.example", "puerto": "81", "locked": ["ip", "puerto", "user"]})");
    // The user's file has its own address, which the site's lock hides but does not delete.
    WriteFile(UiTest::SettingsFile(), R"({"ip": "user.example", "user": "ana"})");

    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    // The site's values, not to be edited; a lock on the credentials counts for nothing.
    QCOMPARE(window->Options_IP()->text(), QStringLiteral("site.example"));
    QVERIFY(window->Options_IP()->isReadOnly());
    QVERIFY(window->Options_Puerto()->isReadOnly());
    // A read-only field carries a tooltip that explains the lock.
    QVERIFY(!window->Options_IP()->toolTip().isEmpty());
    // The user's own name shows, and its field stays editable, despite "user" in the lock list.
    QCOMPARE(window->Options_User()->text(), QStringLiteral("ana"));
    QVERIFY(!window->Options_User()->isReadOnly());
    QVERIFY(!window->Options_Password()->isReadOnly());

    // Typing is refused; even a text set behind the field's back is not saved.
    window->Options_IP()->setFocus();
    // Typing into a read-only field changes nothing.
    QTest::keyClicks(window->Options_IP(), QStringLiteral("x"));
    QCOMPARE(window->Options_IP()->text(), QStringLiteral("site.example"));
    // setText bypasses read-only. The save must still ignore a locked field's text.
    window->Options_Puerto()->setText(QStringLiteral("99"));
    window->Options_User()->setText(QStringLiteral("luis"));
    window->PushButton1()->click();
    QTRY_COMPARE(m_answerer->Texts(), QStringList{kSaved});
    QTRY_VERIFY(!KestrovaOptions::Current());
    // The file keeps the user's own address, does not gain the port 99 and takes the new user
    // name.
    QCOMPARE(ConfigValue::parse(ReadAll(UiTest::SettingsFile()).toStdString()),
             ConfigValue::parse(R"({"ip": "user.example", "user": "luis"})"));
    // The effective values stay the site's locked address and port.
    QCOMPARE(Utiles::Config->Text(SettingsKey::Ip), QStringLiteral("site.example"));
    QCOMPARE(Utiles::Config->Text(SettingsKey::Puerto), QStringLiteral("81"));
}

void TestUiWindows::optionsOverSiteSettings_data()
{
    // The user's file before the save; kNoFile means none is written.
    QTest::addColumn<QByteArray>("userFile");
    QTest::addColumn<QString>("field"); // the field the user changes, empty: none
    QTest::addColumn<QString>("text");
    // The password is given in clear here; the test decrypts the written value before comparing.
    QTest::addColumn<QByteArray>("saved"); // the user's file afterwards, password in clear

    // With nothing changed, the file written holds an empty object: the site's values are not
    // copied into it.
    QTest::newRow("nothing changed: nothing of the site's is copied") << kNoFile << ""
                                                                      << "" << QByteArray("{}");
    QTest::newRow("a changed user name is the user's own")
        << kNoFile << "Options_User"
        << "luis" << QByteArray(R"({"user": "luis"})");
    QTest::newRow("a changed password is the user's own")
        << kNoFile << "Options_Password"
        << "otra" << QByteArray(R"({"password": "otra"})");
    // Emptying a field that shows a site value writes nothing for it, so the site's address still
    // applies.
    QTest::newRow("an emptied address is not written: the site's applies")
        << kNoFile << "Options_IP"
        << "" << QByteArray("{}");
    // Emptying the user name removes the user's own value. The address stays in the file although
    // it equals the site's.
    QTest::newRow("an emptied field removes the user's own value")
        << QByteArray(R"({"ip": "site.example", "user": "ana"})") << "Options_User"
        << "" << QByteArray(R"({"ip": "site.example"})");
    // A key already in the user's file is kept, even with the same value as the site's.
    QTest::newRow("a value the user's file holds stays, even when it equals the site's")
        << QByteArray(R"({"puerto": "81"})") << "Options_User"
        << "luis" << QByteArray(R"({"puerto": "81", "user": "luis"})");
}

void TestUiWindows::optionsOverSiteSettings()
{
    QFETCH(QByteArray, userFile);
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QByteArray, saved);

    // The site file carries an encrypted password too, so the window shows "sitio" in its password
    // field.
    ConfigValue site =
        ConfigValue::parse(R"({"ip": "site.example", "puerto": "81", "user": "ana"})");
    site["password"] = UiTest::Encrypted(QStringLiteral("sitio"));
    // Written as indented JSON; the last check compares the site file with this exact text to
    // prove the save never touched it.
    WriteFile(SiteFile(), QByteArray::fromStdString(site.dump(2)));
    if (userFile != kNoFile)
        WriteFile(UiTest::SettingsFile(), userFile);

    // The window shows the effective values.
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    // Site settings alone are enough for PrintConfig.
    QVERIFY(Utiles::Init->PrintConfig);
    QCOMPARE(window->Options_IP()->text(), QStringLiteral("site.example"));
    QCOMPARE(window->Options_Puerto()->text(), QStringLiteral("81"));
    QCOMPARE(window->Options_User()->text(), QStringLiteral("ana"));
    QCOMPARE(window->Options_Password()->text(), QStringLiteral("sitio"));

    // Finds the field by its object name, so each table row names the control it edits.
    if (!field.isEmpty())
        window->findChild<QLineEdit *>(field)->setText(text);
    window->PushButton1()->click();
    // kSavedInFile only for the password row. The site's password shown in the field is not stored
    // as the user's.
    QTRY_COMPARE(m_answerer->Texts(),
                 QStringList{field == QLatin1String("Options_Password") ? kSavedInFile : kSaved});
    QTRY_VERIFY(!KestrovaOptions::Current());

    ConfigValue written = ConfigValue::parse(ReadAll(UiTest::SettingsFile()).toStdString());
    // The encrypted value is replaced by its decryption so the comparison can use the table's
    // clear text.
    if (written.contains("password"))
        written["password"] = UiTest::Decrypted(written["password"]).toStdString();
    QCOMPARE(written, ConfigValue::parse(saved.toStdString()));
    // The site file is unchanged byte for byte.
    QCOMPARE(ReadAll(SiteFile()), QByteArray::fromStdString(site.dump(2)));
}

// ---- Menus ----

void TestUiWindows::menuItems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QKeySequence>("shortcut");

    // The "&" marks the mnemonic letter; the caption is compared with it included.
    QTest::newRow("File/Quit") << "FileQuit"
                               << "&File"
                               << "&Quit" << QKeySequence("Ctrl+Q");
    QTest::newRow("Edit/Options") << "EditOptions"
                                  << "&Edit"
                                  << "&Options" << QKeySequence("Ctrl+O");
    // About has no shortcut, which is an empty QKeySequence.
    QTest::newRow("Edit/About") << "EditAbout"
                                << "&Edit"
                                << "About" << QKeySequence();
}

void TestUiWindows::menuItems()
{
    QFETCH(QString, name);
    QFETCH(QString, menu);
    QFETCH(QString, caption);
    QFETCH(QKeySequence, shortcut);

    KestrovaPrint *window = KestrovaPrint::Instance();
    // The print window's menu bar is the single MainMenuBar.
    QCOMPARE(window->menuWidget(), MainMenuBar::Instance());
    QAction *item = MainMenuBar::Instance()->Item(name);
    QVERIFY(item);
    // Each item's parent is the menu that holds it, whose title is compared.
    QCOMPARE(qobject_cast<QMenu *>(item->parent())->title(), menu);
    QCOMPARE(item->text(), caption);
    QCOMPARE(item->shortcut(), shortcut);
    QVERIFY(item->isEnabled());
}

void TestUiWindows::aboutShowsVersion()
{
    // Triggering About shows the version as one message.
    KestrovaPrint::Instance()->EditAbout()->trigger();
    QTRY_COMPARE(m_answerer->Texts(), QStringList{QStringLiteral("Kestrova Print v 2.0.0")});
}

void TestUiWindows::optionsShortcutOpensModalWindow()
{
    // A settings file exists, so reloading it when Options closes sets PrintConfig again.
    UiTest::WriteSettings(QStringLiteral("10.1.1.1"), QString(), QString(), QString());
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Cleared by hand, so the final check proves that closing Options reloaded the settings.
    Utiles::Init->PrintConfig = false;

    bool modal = false;
    // Registered before the key press, because the shortcut returns before the window is shown.
    WhenOptionsOpen(this, [&](KestrovaOptions *options) {
        // The window must be modal and also be the application's active modal widget.
        modal = options->isModal() && QApplication::activeModalWidget() == options;
        options->close();
    });
    // The menu opens Options and returns at once; the window answers from the event loop.
    QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
    QTRY_VERIFY(modal);
    // Closing ends the window, so Current() becomes null.
    QTRY_VERIFY(!KestrovaOptions::Current());
    // Closing reloaded the settings.
    QVERIFY(Utiles::Init->PrintConfig);
}

// ---- Print window ----

void TestUiWindows::printWindowSettings()
{
    // Checks the print window as created, before any job starts.
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kestrova Print"));
    // The central widget's size is fixed at 336x422. The window's minimum and maximum sizes are
    // equal.
    QCOMPARE(window->centralWidget()->size(), QSize(336, 422));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    QVERIFY(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QVERIFY(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    // As created, before the job starts.
    QCOMPARE(window->LabelUpload()->text(), QStringLiteral("Imprimiendo a Servidor Kestrova:"));
    QCOMPARE(window->ProgressUpload()->minimum(), 0);
    QCOMPARE(window->ProgressUpload()->maximum(), 100);
    QCOMPARE(window->ProgressUpload()->value(), 0);
    QVERIFY(window->KSWeb()->isVisible());
    // LabelMain is hidden and the spinning Loader shows until the job flow changes them.
    QVERIFY(!window->LabelMain()->isVisible());
    QVERIFY(window->Loader()->isVisible());
    QVERIFY(window->Loader()->IsSpinning());
}

void TestUiWindows::printWindowKeyboard()
{
    // The release page (its login form and its print button) is reached with Tab alone.
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    const auto inPage = [window] {
        const QWidget *focus = QApplication::focusWidget();
        // Focus counts as in the page when it is on KSWeb or on any widget below it.
        return focus && (focus == window->KSWeb() || window->KSWeb()->isAncestorOf(focus));
    };
    if (!inPage())
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window,
                        Qt::Key_Tab);
    QTRY_VERIFY(inPage());
}

void TestUiWindows::printWindowTextsFit_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");

    // Each row puts a text into its label and checks that it fits there as the label lays it out.
    QTest::newRow("retry line while the server is away")
        << "LabelRetry" << QStringLiteral("Se reintentará automáticamente cada 15 segundos");
    // 120 is one digit longer than 15, so this row is the wider retry line.
    QTest::newRow("retry line with a longer interval")
        << "LabelRetry" << QStringLiteral("Se reintentará automáticamente cada 120 segundos");
    QTest::newRow("retry line while trying") << "LabelRetry" << QStringLiteral("Reintentando...");
    QTest::newRow("no communication")
        << "LabelMain" << QStringLiteral("Sin comunicación con servidor Kestrova");
    QTest::newRow("upload failed")
        << "LabelMain"
        << QStringLiteral("La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde");
}

void TestUiWindows::printWindowTextsFit()
{
    QFETCH(QString, control);
    QFETCH(QString, text);

    // The window has a fixed size: a text must fit its label as the label lays it out.
    KestrovaPrint *window = KestrovaPrint::Instance();
    window->show();
    auto *label = window->findChild<QLabel *>(control);
    QVERIFY(label);
    label->setText(text);
    // Combines the label's alignment with word wrap so the measurement breaks lines as the label
    // does.
    const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    // A height of 10000 leaves room for any number of lines, so the measured height shows how many
    // lines the wrapped text takes.
    const QRect needed = label->fontMetrics().boundingRect(
        QRect(0, 0, label->contentsRect().width(), 10000), flags, text);
    QVERIFY2(needed.width() <= label->contentsRect().width(),
             qPrintable(QStringLiteral("%1 wide, room for %2")
                            .arg(needed.width())
                            .arg(label->contentsRect().width())));
    QVERIFY2(needed.height() <= label->contentsRect().height(),
             qPrintable(QStringLiteral("%1 high, room for %2")
                            .arg(needed.height())
                            .arg(label->contentsRect().height())));
    // Inside the window, clear of the status line at the bottom.
    QVERIFY(InWindow(label).bottom() < window->LabelUpload()->geometry().top());
}

void TestUiWindows::controlGeometry_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("geometry");

    // Expected rectangles in InWindow coordinates. The bar (y 416 to 418) lies inside
    // LabelUpload's band (y 400 to 419); nothingClipped checks that the text ends above the bar.
    QTest::newRow("print LabelUpload") << "print"
                                       << "LabelUpload" << QRect(9, 400, 319, 20);
    QTest::newRow("print ProgressUpload") << "print"
                                          << "ProgressUpload" << QRect(9, 416, 319, 3);
    QTest::newRow("print Line1") << "print"
                                 << "Line1" << QRect(0, 400, 336, 1);
    // The page fills the full 336 width and ends at y 400, where Line1 and LabelUpload begin.
    QTest::newRow("print KSWeb") << "print"
                                 << "KSWeb" << QRect(0, 0, 336, 400);
    QTest::newRow("print LabelMain") << "print"
                                     << "LabelMain" << QRect(20, 106, 289, 74);
    // The 16x16 loader starts at x 160, so its centre at 168 is half of 336.
    QTest::newRow("print Loader") << "print"
                                  << "Loader" << QRect(160, 192, 16, 16);
    QTest::newRow("options GroupBox1") << "options"
                                       << "GroupBox1" << QRect(8, 7, 262, 100);
    // The fields are measured in window coordinates, not within their group box.
    QTest::newRow("options Options_IP") << "options"
                                        << "Options_IP" << QRect(111, 40, 139, 22);
    QTest::newRow("options Options_Puerto") << "options"
                                            << "Options_Puerto" << QRect(111, 71, 139, 22);
    QTest::newRow("options Label4") << "options"
                                    << "Label4" << QRect(19, 69, 81, 20);
    QTest::newRow("options GroupBox2") << "options"
                                       << "GroupBox2" << QRect(8, 108, 262, 100);
    QTest::newRow("options Label2") << "options"
                                    << "Label2" << QRect(19, 140, 81, 20);
    QTest::newRow("options Label3") << "options"
                                    << "Label3" << QRect(19, 171, 81, 20);
    // The user and password fields start one pixel further right than the address fields, at 112
    // instead of 111.
    QTest::newRow("options Options_User") << "options"
                                          << "Options_User" << QRect(112, 141, 139, 22);
    QTest::newRow("options Options_Password") << "options"
                                              << "Options_Password" << QRect(112, 172, 139, 22);
    QTest::newRow("options PushButton1") << "options"
                                         << "PushButton1" << QRect(74, 215, 132, 30);
    QTest::newRow("options Label1") << "options"
                                    << "Label1" << QRect(19, 38, 81, 20);
}

void TestUiWindows::controlGeometry()
{
    QFETCH(QString, window);
    QFETCH(QString, control);
    QFETCH(QRect, geometry);

    // The cast gives both branches of the conditional the same type, QWidget*.
    QWidget *top = window == QLatin1String("print")
                       ? static_cast<QWidget *>(KestrovaPrint::Instance())
                       : KestrovaOptions::Instance();
    auto *widget = top->findChild<QWidget *>(control);
    QVERIFY(widget);
    // Compared in the same coordinates the table uses.
    QCOMPARE(InWindow(widget), geometry);
}

void TestUiWindows::loginOnlyOnServerPages_data()
{
    QTest::addColumn<QUrl>("page");
    QTest::addColumn<bool>("fillIn");

    // Same scheme, host and port as the server: the login is filled in.
    QTest::newRow("release page") << QUrl("http://10.0.0.5:8080/ferulo/index/index/7") << true;
    // The host comparison ignores case.
    QTest::newRow("host in capitals") << QUrl("http://PRINT.example:8080/x") << true;
    QTest::newRow("another port") << QUrl("http://10.0.0.5:8081/ferulo/index/index/7") << false;
    QTest::newRow("another host") << QUrl("http://10.0.0.6:8080/ferulo/index/index/7") << false;
    QTest::newRow("another scheme") << QUrl("https://10.0.0.5:8080/") << false;
    QTest::newRow("empty page") << QUrl("about:blank") << false;
    // A page without a port matches an https server on its default port 443.
    QTest::newRow("https server, page without port")
        << QUrl("https://print.example.org/ferulo/index/index/7") << true;
    QTest::newRow("https server, page with 443")
        << QUrl("https://print.example.org:443/ferulo/index/index/7") << true;
    // A page over http is refused even on the server's host, and so is http on 443.
    QTest::newRow("https server, page over http (downgrade)")
        << QUrl("http://print.example.org/ferulo/index/index/7") << false;
    QTest::newRow("https server, page over http on 443")
        << QUrl("http://print.example.org:443/ferulo/index/index/7") << false;
    // https on port 80 is not the server's port.
    QTest::newRow("https server, page on 80") << QUrl("https://print.example.org:80/") << false;
}

void TestUiWindows::loginOnlyOnServerPages()
{
    QFETCH(QUrl, page);
    QFETCH(bool, fillIn);
    QUrl server("http://10.0.0.5:8080/");
    if (page.host() == QLatin1String("print.example.org"))
        server = QUrl("https://print.example.org/");
    else if (page.host().startsWith(QLatin1String("print"), Qt::CaseInsensitive))
        server = QUrl("http://print.example:8080/");
    QCOMPARE(LoginScript::IsServerPage(page, server), fillIn);
}

void TestUiWindows::optionsShowSiteNotes_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QStringList>("lockedNote"); // parts the note holds; empty: no note
    QTest::addColumn<QString>("caNote");         // empty: no note

    // Without locks or a CA file, neither note shows and the window keeps its design size.
    QTest::newRow("nothing locked, no CA: the design's window")
        << QByteArray(R"({"ip": "site.example"})") << QByteArray() << QStringList() << QString();
    // Each part listed must appear in the lock note.
    QTest::newRow("address and port locked")
        << QByteArray(R"({"ip": "site.example", "locked": ["ip", "puerto"]})") << QByteArray()
        << QStringList{"Fijado por el administrador: ", "Dirección IP", "Puerto"} << QString();
    // A locked CA file is shown with "(fijada)", and its tooltip names the site file.
    QTest::newRow("CA of the site, locked")
        << QByteArray(
               R"({"ip": "s", "ca_file": "/etc/kestrova/site-ca.pem", "locked": ["ca_file"]})")
        << QByteArray() << QStringList() << "CA del servidor (fijada): /etc/kestrova/site-ca.pem";
    // A user's CA file is shown without "(fijada)"; its long path tests that the note still fits.
    QTest::newRow("CA of the user")
        << QByteArray(R"({"ip": "s"})")
        << QByteArray(R"({"ca_file": "/home/ana/ca de la empresa con un nombre muy largo.pem"})")
        << QStringList()
        << "CA del servidor: /home/ana/ca de la empresa con un nombre muy largo.pem";
}

void TestUiWindows::optionsShowSiteNotes()
{
    QFETCH(QByteArray, site);
    QFETCH(QByteArray, user);
    QFETCH(QStringList, lockedNote);
    QFETCH(QString, caNote);
    WriteFile(SiteFile(), site);
    if (!user.isEmpty())
        WriteFile(UiTest::SettingsFile(), user);

    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    auto *locked = window->findChild<QLabel *>(QStringLiteral("LabelLocked"));
    auto *ca = window->findChild<QLabel *>(QStringLiteral("LabelCaFile"));
    QVERIFY(locked && ca);
    // The lock note is visible exactly when the table expects parts of it.
    QCOMPARE(locked->isVisible(), !lockedNote.isEmpty());
    for (const QString &part : lockedNote)
        QVERIFY2(locked->text().contains(part), qPrintable(locked->text()));
    // The site file's path is where the lock is written.
    if (!lockedNote.isEmpty())
        QVERIFY(locked->toolTip().contains(SiteFile()));
    QCOMPARE(ca->isVisible(), !caNote.isEmpty());
    if (!caNote.isEmpty())
        QCOMPARE(ca->text(), caNote);
    // The CA note's tooltip names the site file exactly when the note says the CA is fixed.
    QCOMPARE(ca->toolTip().contains(SiteFile()), caNote.contains(QLatin1String("fijada")));

    // The notes push the button down; without them the window keeps its design.
    const QWidget *lowest = ca->isVisible() ? ca : locked->isVisible() ? locked : nullptr;
    if (lowest) {
        QVERIFY(window->PushButton1()->geometry().top() > lowest->geometry().bottom());
        // The window grows past its design height of 252 to make room for the notes.
        QVERIFY(window->height() > 252);
    } else {
        QCOMPARE(window->size(), QSize(280, 252));
    }
    // The button always stays inside the window.
    QVERIFY(window->PushButton1()->geometry().bottom() < window->height());
}

void TestUiWindows::optionsTabOrder()
{
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    // Starts from the focus the window gives on opening, which must be Options_IP.
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Five Tab presses cover the four fields and the button, and wrap back to the first field.
    for (int step = 0; step < 5; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, (QStringList{"Options_IP", "Options_Puerto", "Options_User",
                                   "Options_Password", "PushButton1", "Options_IP"}));
}

namespace {

// Runs check on the window of a test row: "print", "print received", "options",
// "options notes", "message" or "message long". A message window is checked while it is open
// (it is modal: the check runs from the answerer, inside its wait).
void WithWindow(const QString &which, MessageAnswerer &answerer,
                const std::function<void(QWidget *)> &check)
{
    // Both "print" and "print received" open the print window.
    if (which.startsWith(QLatin1String("print"))) {
        KestrovaPrint *window = KestrovaPrint::Instance();
        window->show();
        // Emits the flow's upload signal, so the window shows its state after a job has been
        // received. Without a flow, the row checks the plain window.
        if (which.endsWith(QLatin1String("received")) && App::Instance()->Flow())
            emit App::Instance()->Flow()->UploadReceived();
        check(window);
        return;
    }
    if (which.startsWith(QLatin1String("options"))) {
        // Writes a site file that locks the address, port and CA file, so both notes appear.
        if (which.endsWith(QLatin1String("notes"))) {
            WriteFile(SiteFile(), R"({"ip": "site.example", "puerto": "81",)"
                                  R"( "ca_file": "/etc/kestrova/site-ca.pem",)"
                                  R"( "locked": ["ip", "puerto", "ca_file"]})");
        }
        KestrovaOptions *window = KestrovaOptions::Instance();
        window->show();
        check(window);
        return;
    }
    // "message long" shows the translated save sentence plus two more lines; "message" shows the
    // one translated word "Aceptar" as its text. Using tr makes each row's language apply.
    const QString text =
        which.endsWith(QLatin1String("long"))
            ? KestrovaOptions::tr("Configuración guardada. Sus cambios tendrán efecto en la "
                                  "siguiente impresión") +
                  QStringLiteral("\nLa contraseña se ha guardado cifrada en el archivo de "
                                 "configuración.\nUna línea más.")
            : KestrovaMessage::tr("Aceptar");
    bool checked = false;
    // The window is modal, so the check must run from the answerer while ShowMessage waits.
    answerer.OnNext([&](KestrovaMessage *window) {
        check(window);
        checked = true;
    });
    QVERIFY(UiTest::ShowMessage(text));
    // Fails the row if no message window was ever checked.
    QVERIFY(checked);
}

// Where a widget lies in its parent, and what its text needs: empty when it fits.
QString ClippedPart(QWidget *widget)
{
    // Returns a description of the first problem found, or an empty string when the widget fits.
    const QString name = widget->objectName();
    QWidget *parent = widget->parentWidget();
    // The band of the message window overhangs its edges by design.
    if (name != QLatin1String("Rectangle1") && !parent->rect().contains(widget->geometry()))
        return QStringLiteral("%1 lies outside its parent").arg(name);
    const QFontMetrics metrics = widget->fontMetrics();
    QSize needed;
    QString text;
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        text = label->text();
        // A wrapping label needs the height of its text at its current width; a non-wrapping label
        // needs its size hint.
        needed = label->wordWrap() ? QSize(label->width(), label->heightForWidth(label->width()))
                                   : label->sizeHint();
    } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
        text = button->text();
        // A button needs its text's width plus 8 pixels and one line of height. For example, a
        // text advance of 124 needs 132, which exactly fits PushButton1's 132 pixels.
        needed = QSize(metrics.horizontalAdvance(text) + 8, metrics.height());
    } else if (qobject_cast<QLineEdit *>(widget)) {
        // A field is checked for height only: one line plus 4 pixels.
        needed = QSize(0, metrics.height() + 4);
    } else if (auto *box = qobject_cast<QGroupBox *>(widget)) {
        text = box->title();
        // A group box's title needs its width plus 16 pixels.
        needed = QSize(metrics.horizontalAdvance(text) + 16, metrics.height());
    }
    // Widgets of other types leave needed as an invalid QSize of -1x-1, which never exceeds their
    // size.
    if (needed.width() > widget->width() || needed.height() > widget->height())
        return QStringLiteral("%1 (\"%2\") needs %3x%4, has %5x%6")
            .arg(name, text)
            .arg(needed.width())
            .arg(needed.height())
            .arg(widget->width())
            .arg(widget->height());
    return {};
}

} // namespace

// Two languages by six windows make 12 rows at the platform's font, plus 3 rows at 16 pt, 15 in
// all.
void TestUiWindows::nothingClipped_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("pointSize"); // of a desk's larger font; 0: the platform's default
    for (const char *language : {"es", "en"}) {
        for (const char *window :
             {"print", "print received", "options", "options notes", "message", "message long"}) {
            // 0 keeps the platform's default font.
            QTest::addRow("%s, %s", window, language) << window << language << 0;
        }
    }
    // The windows that grow keep their texts whole with a larger font too.
    for (const char *window : {"print", "print received", "message long"})
        QTest::addRow("%s, 16 pt", window) << window << "es" << 16;
}

void TestUiWindows::nothingClipped()
{
    QFETCH(QString, window);
    QFETCH(QString, language);
    QFETCH(int, pointSize);
    // Only English installs a translator; the Spanish texts are the ones written in the code.
    const auto translation = DeskLanguage::Install(language, *UiTest::Job().log);
    QCOMPARE(translation != nullptr, language == QLatin1String("en"));
    const QFont desk = QApplication::font();
    // The guard restores the application font even when the row fails.
    const auto restoreFont = qScopeGuard([desk] { QApplication::setFont(desk); });
    if (pointSize > 0) {
        QFont larger = desk;
        larger.setPointSize(pointSize);
        QApplication::setFont(larger);
    }

    QStringList clipped;
    QSize size;
    WithWindow(window, *m_answerer, [&](QWidget *top) {
        size = top->size();
        // Checks every named, visible descendant. Qt's own "qt_" children and unnamed widgets are
        // skipped.
        for (QWidget *widget : top->findChildren<QWidget *>()) {
            const QString name = widget->objectName();
            if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) ||
                !widget->isVisibleTo(top))
                continue;
            const QString part = ClippedPart(widget);
            if (!part.isEmpty())
                clipped << part;
        }
        if (auto *print = qobject_cast<KestrovaPrint *>(top)) {
            // The status line's text ends above the bar, and the strip inside the window.
            QLabel *status = print->LabelUpload();
            // The bottom of the status text is the label's top plus the height its text needs at
            // its width.
            const int textBottom = status->y() + status->heightForWidth(status->width());
            // Only checked while the bar is visible.
            if (print->ProgressUpload()->isVisibleTo(print) &&
                textBottom > print->ProgressUpload()->y())
                clipped << QStringLiteral("LabelUpload's text runs into ProgressUpload");
            // A bottom at or past the central widget's height lies outside the window.
            if (status->geometry().bottom() >= print->centralWidget()->height())
                clipped << QStringLiteral("LabelUpload below the window's edge");
        }
    });
    QVERIFY2(clipped.isEmpty(), qPrintable(clipped.join(QStringLiteral("; "))));
    // The design's sizes stay where the texts fit them (at this scale's fonts).
    if (window == QLatin1String("options") && pointSize == 0)
        QCOMPARE(size, QSize(280, 252));
    if (window == QLatin1String("message") && pointSize == 0)
        QCOMPARE(size, QSize(442, 106));
}

namespace {

// Walks a window's accessibility tree: every control that takes input or shows the job's
// state has a name and a description. The release page's own tree is the server's.
void WalkAccessible(QAccessibleInterface *node, QStringList &visited, QStringList &missing,
                    int depth = 0)
{
    // The depth cap of 16 bounds the recursion, and invalid nodes end a branch.
    if (!node || !node->isValid() || depth > 16)
        return;
    // Roles that take input or show progress and grouping; each must have a name and a
    // description.
    static const QList<QAccessible::Role> kControls{
        QAccessible::PushButton, QAccessible::EditableText, QAccessible::ProgressBar,
        QAccessible::Grouping, QAccessible::MenuItem};
    // Labels and the loader are selected by object name, since their roles are not in the list
    // above.
    static const QStringList kStateLabels{"LabelUpload", "LabelMain", "LabelRetry",  "Loader",
                                          "KSWeb",       "LabelText", "LabelLocked", "LabelCaFile"};
    QObject *object = node->object();
    const QString name = object ? object->objectName() : QString();
    if (kControls.contains(node->role()) || kStateLabels.contains(name)) {
        // Controls without an object name are reported by their accessible name.
        const QString shown = name.isEmpty() ? node->text(QAccessible::Name) : name;
        visited << shown;
        // Qt's menu items give no description; the item's help text stands in for it.
        auto *item = qobject_cast<QAction *>(object);
        // For menu items the action's whatsThis stands in for the description.
        const QString description = node->role() == QAccessible::MenuItem && item
                                        ? item->whatsThis()
                                        : node->text(QAccessible::Description);
        // Missing entries name the control and its role number for the failure message.
        if (node->text(QAccessible::Name).isEmpty() || description.isEmpty())
            missing << shown + QStringLiteral(" (role %1)").arg(int(node->role()));
    }
    // KSWeb itself is checked, but the walk does not descend into the page.
    if (name == QLatin1String("KSWeb"))
        return;
    for (int child = 0; child < node->childCount(); ++child)
        WalkAccessible(node->child(child), visited, missing, depth + 1);
}

} // namespace

void TestUiWindows::accessibleControls_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QStringList>("controls"); // found on the walk, among others

    QTest::newRow("print window") << "print"
                                  << QStringList{"LabelUpload", "ProgressUpload", "KSWeb",
                                                 "LabelMain",   "Loader",         "FileQuit",
                                                 "EditOptions", "EditAbout"};
    // "options notes" makes both notes visible, so they are among the controls reached.
    QTest::newRow("options") << "options notes"
                             << QStringList{"GroupBox1",   "Options_IP",   "Options_Puerto",
                                            "GroupBox2",   "Options_User", "Options_Password",
                                            "PushButton1", "LabelLocked",  "LabelCaFile"};
    // The message window's button and text label must be reached too.
    QTest::newRow("message window") << "message" << QStringList{"PushButton1", "LabelText"};
}

void TestUiWindows::accessibleControls()
{
    QFETCH(QString, window);
    QFETCH(QStringList, controls);
    QStringList visited, missing;
    // The walk starts at the window's own accessible interface.
    WithWindow(window, *m_answerer, [&](QWidget *top) {
        WalkAccessible(QAccessible::queryAccessibleInterface(top), visited, missing);
    });
    // Every control found must have a name and a description.
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(", "))));
    // Each listed control must be reached by the walk.
    for (const QString &control : controls)
        QVERIFY2(visited.contains(control), qPrintable(control + QStringLiteral(" not reached: ") +
                                                       visited.join(QStringLiteral(", "))));
}

void TestUiWindows::languageChoosesTexts_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("english");

    // An empty setting keeps the Spanish texts written in the code.
    QTest::newRow("absent: the texts as written") << "" << false;
    QTest::newRow("es") << "es" << false;
    QTest::newRow("en") << "en" << true;
    // The setting is matched without case and with blanks trimmed.
    QTest::newRow("EN with blanks") << " EN " << true;
    // A language without a translation falls back to the written texts, as does a malformed one.
    QTest::newRow("a language without a translation") << "fr" << false;
    QTest::newRow("nonsense") << "x!" << false;
    // "system" follows this desk's locale, so the expected result is computed from it.
    QTest::newRow("system, this desk's")
        << "system" << (QLocale::system().language() == QLocale::English);
}

void TestUiWindows::languageChoosesTexts()
{
    QFETCH(QString, setting);
    QFETCH(bool, english);
    // Installs the translation before any window is built, so every text below is made in that
    // language.
    const auto translation = DeskLanguage::Install(setting, *UiTest::Job().log);
    QCOMPARE(translation != nullptr, english);

    KestrovaPrint *print = KestrovaPrint::Instance();
    KestrovaOptions *options = KestrovaOptions::Instance();
    QString button;
    // Reads the message button's text while the modal window is open.
    m_answerer->OnNext([&](KestrovaMessage *window) { button = window->PushButton1()->text(); });
    QVERIFY(UiTest::ShowMessage(QStringLiteral("texto")));
    // The job flow's texts (no job file, no settings) and the settings' own are shown in these
    // windows too.
    App::Instance()->Flow()->Start();
    const QStringList shown{print->LabelUpload()->text(),
                            options->PushButton1()->text(),
                            options->findChild<QLabel *>(QStringLiteral("Label1"))->text(),
                            button,
                            print->FileQuit()->text(),
                            print->LabelMain()->text(),
                            StoredPassword::Sentence(StoredPassword::Place::Keychain)};
    // The Spanish texts stay byte for byte; the menus are the same in both.
    const QStringList expected =
        english ? QStringList{"Printing to Kestrova server:",
                              "Save Options",
                              "IP address:",
                              "OK",
                              "&Quit",
                              "No Kestrova server is configured! Click Edit -> Options",
                              "The password has been saved in the system keychain."}
                : QStringList{"Imprimiendo a Servidor Kestrova:",
                              "Guardar Opciones",
                              "Dirección IP:",
                              "Aceptar",
                              "&Quit",
                              "No existe configuración de Servidor Kestrova! Haga click en "
                              "Edit -> Options",
                              "La contraseña se ha guardado en el llavero del sistema."};
    // The menu caption "&Quit" is the same in both languages.
    QCOMPARE(shown, expected);
    // English is among the built-in languages, whatever the setting.
    QVERIFY(DeskLanguage::BuiltIn().contains(QStringLiteral("en")));
}

void TestUiWindows::screenshots()
{
    const QString folder = UiTest::ScreenshotFolder();
    // Screenshots are taken only when KESTROVA_SCREENSHOTS names a folder.
    if (folder.isEmpty())
        QSKIP("KESTROVA_SCREENSHOTS names no folder");
    QVERIFY(QDir().mkpath(folder));

    // Settings so the Options window shows filled-in fields in its screenshot.
    UiTest::WriteSettings(QStringLiteral("192.168.10.20"), QStringLiteral("8080"),
                          QStringLiteral("demo"), QStringLiteral("demo"));
    KestrovaOptions *options = KestrovaOptions::Instance();
    options->show();
    QVERIFY(QTest::qWaitForWindowExposed(options));
    // Waiting for the window to be exposed before grab() gives a fully drawn image.
    QVERIFY(
        options->grab().save(UiTest::ScreenshotPath(QStringLiteral("options-window"), options)));
    options->close();

    // The status strip while a job goes up (the page itself is in the job flow's screenshot).
    KestrovaPrint *print = KestrovaPrint::Instance();
    print->show();
    // 40 percent shows the bar partly filled in the status strip.
    print->ProgressUpload()->setValue(40);
    QVERIFY(QTest::qWaitForWindowExposed(print));
    QVERIFY(print->grab().save(
        UiTest::ScreenshotPath(QStringLiteral("print-window-uploading"), print)));
    delete print;

    bool saved = false;
    // The message window is modal, so it is grabbed from the answerer while it is open.
    m_answerer->OnNext([&](KestrovaMessage *message) {
        saved =
            message->grab().save(UiTest::ScreenshotPath(QStringLiteral("message-window"), message));
    });
    QVERIFY(UiTest::ShowMessage(
        QStringLiteral("Configuración guardada. Sus cambios tendrán efecto en la siguiente "
                       "impresión")));
    QVERIFY(saved);
}

KESTROVA_UI_TEST_MAIN(TestUiWindows)
#include "tst_ui_windows.moc"
