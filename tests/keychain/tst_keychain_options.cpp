// The Options window with a real Secret Service (GNOME Keyring on a session bus of the test's
// own), in each scene of run-with-keyring.sh: the window never waits for the store. It shows the
// store's password once the store answers (unless the user typed one meanwhile), and a save
// tells where the password went, once, however often the button is pressed.

#include "CredentialStore.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KestrovaOptions.h"
#include "KeyringScene.h"
#include "Utiles.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kIp = QStringLiteral("127.0.0.1");
const QString kPuerto = QStringLiteral("18586");
const QString kServer = kIp + QLatin1Char(':') + kPuerto;
const QString kUser = QStringLiteral("demo");
// The store's answer may take its own time (10 s at most); this only catches a hang.
constexpr int kAnswerWaitMs = 30000;

const QString kSaved =
    QStringLiteral("Configuración guardada. Sus cambios tendrán efecto en la siguiente impresión");
const QString kInStore = QStringLiteral("La contraseña se ha guardado en el llavero del sistema.");
const QString kInFile =
    QStringLiteral("La contraseña se ha guardado cifrada en el archivo de configuración.");

} // namespace

class TestKeychainOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void passwordComesFromTheStoreLater_data();
    void passwordComesFromTheStoreLater();
    void saveAnswersOnceAndThenReloads_data();
    void saveAnswersOnceAndThenReloads();

private:
    bool Unlocked() const { return m_scene == "unlocked"; }

    QByteArray m_scene;
    QTemporaryDir m_home;
    QStringList m_messages;
};

void TestKeychainOptions::initTestCase()
{
    m_scene = KeyringScene();
    QVERIFY2(!m_scene.isEmpty(), "run through run-with-keyring.sh");
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    Utiles::Create();
    KS_Common::SetMessageHandler([this](const QString &text, std::function<void()> closed) {
        m_messages << text;
        if (closed)
            QTimer::singleShot(0, this, std::move(closed));
    });
}

void TestKeychainOptions::init()
{
    m_messages.clear();
    QDir(m_home.filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    (void)CredentialStore::Remove(kServer, kUser);
    if (Unlocked())
        QVERIFY(CredentialStore::Write(kServer, kUser, QStringLiteral("clave ñ")));
    // The user's file names the server and the user; the password is the store's.
    KS_Config &config = *Utiles::Config;
    config.ConfigData = ConfigValue::object();
    config.Load(KS_Config::Folder::Create, KS_Config::Password::Later);
    config[QStringLiteral("ip")] = kIp.toStdString();
    config[QStringLiteral("puerto")] = kPuerto.toStdString();
    config[QStringLiteral("user")] = kUser.toStdString();
    QVERIFY(config.Save());
    Utiles::Init->PrintConfig = false;
}

void TestKeychainOptions::cleanup()
{
    delete KestrovaOptions::Current();
}

void TestKeychainOptions::passwordComesFromTheStoreLater_data()
{
    QTest::addColumn<QString>("typed"); // what the user types before the store answers
    QTest::newRow("nothing typed: the store's password") << "";
    QTest::newRow("typed meanwhile: kept") << "propia";
}

void TestKeychainOptions::passwordComesFromTheStoreLater()
{
    if (!Unlocked())
        QSKIP("needs an unlocked keyring with an entry");
    QFETCH(QString, typed);
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    // Everything but the password is there at once; the store has not answered yet.
    QCOMPARE(window->Options_IP()->text(), kIp);
    QCOMPARE(window->Options_User()->text(), kUser);
    QVERIFY(window->Options_Password()->text().isEmpty());
    if (!typed.isEmpty())
        QTest::keyClicks(window->Options_Password(), typed);

    // The store's answer is in memory once the window has heard it.
    QTRY_VERIFY_WITH_TIMEOUT(!Utiles::Config->PasswordFromStore.sealed.empty(), kAnswerWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(window->Options_Password()->text(),
             typed.isEmpty() ? QStringLiteral("clave ñ") : typed);
}

void TestKeychainOptions::saveAnswersOnceAndThenReloads_data()
{
    QTest::addColumn<bool>("closedMeanwhile"); // the close box before the store has answered
    QTest::newRow("closed by the save") << false;
    QTest::newRow("closed while saving") << true;
}

void TestKeychainOptions::saveAnswersOnceAndThenReloads()
{
    QFETCH(bool, closedMeanwhile);
    KestrovaOptions *window = KestrovaOptions::Instance();
    window->show();
    window->Options_Password()->setText(QStringLiteral("nueva"));
    // The password each reader following the settings found when told of a change.
    QStringList atChanged;
    const QMetaObject::Connection following =
        connect(Utiles::Config, &KS_Config::Changed, this, [&atChanged] {
            atChanged << Utiles::Common->Desencripta(Utiles::Config->Get(SettingsKey::Password))
                             .value_or(QString());
        });
    // Pressed again while the store is writing: still one save.
    window->PushButton1()->click();
    window->PushButton1()->click();
    if (closedMeanwhile)
        window->close();
    QVERIFY(m_messages.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(!m_messages.isEmpty(), kAnswerWaitMs);
    QTRY_VERIFY(!KestrovaOptions::Current());
    // A window closed before the save has reloaded once then, and again once it was written.
    const qsizetype reloads = closedMeanwhile ? 2 : 1;
    QTRY_VERIFY_WITH_TIMEOUT(atChanged.size() >= reloads, kAnswerWaitMs);
    QCoreApplication::processEvents();
    disconnect(following);
    QCOMPARE(m_messages,
             QStringList{kSaved + QLatin1Char('\n') + (Unlocked() ? kInStore : kInFile)});
    QCOMPARE(atChanged.size(), reloads);
    QCOMPARE(atChanged.last(), QStringLiteral("nueva"));
    QVERIFY(Utiles::Init->PrintConfig);
    if (Unlocked()) {
        const CredentialStore::ReadAnswer stored = CredentialStore::Read(kServer, kUser);
        QVERIFY(stored && *stored);
        QCOMPARE(**stored, QStringLiteral("nueva"));
    }
}

QTEST_MAIN(TestKeychainOptions)
#include "tst_keychain_options.moc"
