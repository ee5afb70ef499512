// Passwords and the system's credential store, against a real Secret Service (GNOME Keyring on
// a session bus of the test's own). The same cases run three times, as run-with-keyring.sh
// sets the scene: an unlocked keyring, a locked one (its unlock prompt cannot be shown) and no
// Secret Service on the bus at all. In every scene the automatic login gets the password.

#include "CredentialStore.h"
#include "JobContext.h"
#include "JobFlow.h"
#include "JobLog.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KS_Upload.h"
#include "KeyringScene.h"
#include "LoginScript.h"
#include "SettingsFile.h"
#include "StoredPassword.h"
#include "TestFiles.h"
#include "Utiles.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kIp = QStringLiteral("127.0.0.1");
const QString kPuerto = QStringLiteral("18584");
const QString kServer = kIp + QLatin1Char(':') + kPuerto;

// The store's password for the user, or the empty text when it has none or cannot answer.
QString StoredText(const QString &user)
{
    const CredentialStore::ReadAnswer read = CredentialStore::Read(kServer, user);
    return read && *read ? **read : QString();
}

} // namespace

class TestKeychain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void savedPasswordGoesWhereTheSceneAllows();
    void oldFilePasswordIsUsedAndMoved();
    void emptyPasswordForgetsTheStoredOne();
    void eachServerAndUserHasItsOwn();
    void settingsToolSaysWhereThePasswordWent();
    // Last: it locks the keyring for good.
    void keyringLockedAfterSaving();

private:
    bool Unlocked() const { return m_scene == "unlocked"; }
    void WriteOwnSettings(const QString &password);
    ConfigValue FileData() const;
    // A client starting afresh: reads the settings and logs in on the release page.
    QStringList LoginScripts();

    QByteArray m_scene;
    QTemporaryDir m_home;
};

void TestKeychain::initTestCase()
{
    m_scene = KeyringScene();
    QVERIFY2(!m_scene.isEmpty(), "run through run-with-keyring.sh");
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
    Utiles::Initialize(
        [] { return new KS_Upload(*Utiles::Init, *Utiles::Config, *Utiles::Common); });
}

void TestKeychain::init()
{
    QDir(m_home.filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    Utiles::Config->ConfigData = ConfigValue::object();
    (void)CredentialStore::Remove(kServer, QStringLiteral("demo"));
    (void)CredentialStore::Remove(kServer, QStringLiteral("otra"));
}

void TestKeychain::WriteOwnSettings(const QString &password)
{
    KS_Config &config = *Utiles::Config;
    config.Load();
    config[QStringLiteral("ip")] = kIp.toStdString();
    config[QStringLiteral("puerto")] = kPuerto.toStdString();
    config[QStringLiteral("user")] = "demo";
    config[QStringLiteral("password")] =
        Utiles::Common->Encripta(password).value_or(QString()).toStdString();
    QVERIFY(config.Save());
}

ConfigValue TestKeychain::FileData() const
{
    const Result<std::optional<ConfigValue>> read = SettingsFile::Read(Utiles::Config->ConfigFile);
    return read && read->has_value() ? **read : ConfigValue();
}

QStringList TestKeychain::LoginScripts()
{
    Utiles::Config->ConfigData = ConfigValue::object();
    Utiles::Init->PrintConfig = Utiles::Config->Load();
    Utiles::Init->FirstAccess = true;
    JobLog log(*Utiles::Init);
    const JobContext context{*Utiles::Init, *Utiles::Config, *Utiles::Common,
                             log,           *Utiles::Upload, {}};
    JobFlow flow(context);
    QStringList scripts;
    connect(&flow, &JobFlow::RunScript, this,
            [&scripts](const QString &script) { scripts << script; });
    flow.PageLoaded(QUrl(QStringLiteral("http://%1/ferulo/index/index/7").arg(kServer)));
    return scripts;
}

void TestKeychain::savedPasswordGoesWhereTheSceneAllows()
{
    WriteOwnSettings(QStringLiteral("clave ñ \"1\""));
    const ConfigValue file = FileData();
    if (Unlocked()) {
        QCOMPARE(Utiles::Config->PasswordPlace, StoredPassword::Place::Keychain);
        QVERIFY(!file.contains("password"));
        const CredentialStore::ReadAnswer stored = CredentialStore::Read(kServer, "demo");
        QVERIFY(stored && *stored);
        QCOMPARE(**stored, QStringLiteral("clave ñ \"1\""));
    } else {
        QCOMPARE(Utiles::Config->PasswordPlace, StoredPassword::Place::SettingsFile);
        QVERIFY(!Utiles::Config->PasswordWhy.isEmpty());
        QCOMPARE(Utiles::Common->Desencripta(file["password"]).value_or(QString()),
                 QStringLiteral("clave ñ \"1\""));
        // Locked: the store lists nothing it would have to unlock; absent: no store at all.
        const CredentialStore::ReadAnswer stored = CredentialStore::Read(kServer, "demo");
        QVERIFY(!stored || !*stored);
    }
    // The file never holds the password in clear.
    QVERIFY(!TestFiles::ReadAll(Utiles::Config->ConfigFile).contains("clave"));

    QCOMPARE(LoginScripts(),
             (QStringList{LoginScript::FillUser(QStringLiteral("demo")),
                          LoginScript::FillPassword(QStringLiteral("clave ñ \"1\"")),
                          LoginScript::Submit()}));
}

void TestKeychain::oldFilePasswordIsUsedAndMoved()
{
    // A file as every earlier client wrote it: the password RSA-encrypted in "password".
    KS_Config &config = *Utiles::Config;
    config.Load();
    ConfigValue old = ConfigValue::object();
    old["ip"] = kIp.toStdString();
    old["puerto"] = kPuerto.toStdString();
    old["user"] = "demo";
    old["password"] =
        Utiles::Common->Encripta(QStringLiteral("antigua")).value_or(QString()).toStdString();
    QVERIFY(SettingsFile::Write(config.ConfigFile, old,
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    const QStringList loginBefore = LoginScripts();
    QCOMPARE(loginBefore.value(1), LoginScript::FillPassword(QStringLiteral("antigua")));

    // The next save, of anything, moves it where the scene allows.
    config[QStringLiteral("ca_file")] = "";
    QVERIFY(config.Save());
    if (Unlocked()) {
        QVERIFY(!FileData().contains("password"));
        QCOMPARE(StoredText("demo"), QStringLiteral("antigua"));
    } else {
        QCOMPARE(Utiles::Common->Desencripta(FileData()["password"]).value_or(QString()),
                 QStringLiteral("antigua"));
    }
    QCOMPARE(LoginScripts().value(1), LoginScript::FillPassword(QStringLiteral("antigua")));
}

void TestKeychain::emptyPasswordForgetsTheStoredOne()
{
    WriteOwnSettings(QStringLiteral("vieja"));
    WriteOwnSettings(QString());
    QCOMPARE(Utiles::Config->PasswordPlace, StoredPassword::Place::None);
    if (Unlocked()) {
        const CredentialStore::ReadAnswer stored = CredentialStore::Read(kServer, "demo");
        QVERIFY(stored && !*stored);
    }
    // Only the user is filled in; the form is left to the user.
    QCOMPARE(LoginScripts(), QStringList{LoginScript::FillUser(QStringLiteral("demo"))});
}

void TestKeychain::eachServerAndUserHasItsOwn()
{
    if (!Unlocked())
        QSKIP("needs an unlocked keyring");
    WriteOwnSettings(QStringLiteral("de demo"));
    KS_Config &config = *Utiles::Config;
    // Another user on the same server has none yet.
    config[QStringLiteral("user")] = "otra";
    config.Remove(QStringLiteral("password"));
    QVERIFY(config.Save());
    QCOMPARE(LoginScripts(), QStringList{LoginScript::FillUser(QStringLiteral("otra"))});
    QCOMPARE(StoredText("demo"), QStringLiteral("de demo"));
}

void TestKeychain::settingsToolSaysWhereThePasswordWent()
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.path());
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(KESTROVA_SETTINGS_PATH),
               {QStringLiteral("--ip"), kIp, QStringLiteral("--puerto"), kPuerto,
                QStringLiteral("--user"), QStringLiteral("demo"),
                QStringLiteral("--password-stdin")});
    QVERIFY(tool.waitForStarted());
    tool.write("desde la consola\n");
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);
    const QByteArray out = tool.readAllStandardOutput();
    Utiles::Config->Load();
    if (Unlocked()) {
        QCOMPARE(out, QByteArray("password stored in the Secret Service\n"));
        QVERIFY(!FileData().contains("password"));
    } else {
        QVERIFY2(out.startsWith("password stored encrypted in " +
                                Utiles::Config->ConfigFile.toUtf8() + " (the Secret Service: "),
                 out.constData());
        QVERIFY(FileData().contains("password"));
    }
    QCOMPARE(LoginScripts().value(1),
             LoginScript::FillPassword(QStringLiteral("desde la consola")));
}

void TestKeychain::keyringLockedAfterSaving()
{
    if (!Unlocked())
        QSKIP("needs an unlocked keyring to begin with");
    WriteOwnSettings(QStringLiteral("en el llavero"));
    QCOMPARE(Utiles::Config->PasswordPlace, StoredPassword::Place::Keychain);

    QProcess lock;
    lock.start(QStringLiteral("dbus-send"),
               {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.secrets"),
                QStringLiteral("/org/freedesktop/secrets"),
                QStringLiteral("org.freedesktop.Secret.Service.Lock"),
                QStringLiteral("array:objpath:/org/freedesktop/secrets/collection/login")});
    QVERIFY(lock.waitForFinished(30000));
    QCOMPARE(lock.exitCode(), 0);

    // The password cannot be had now: the user name is filled in, the password left to the
    // user, and nothing waits for an unlock that nobody can give.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(LoginScripts(), QStringList{LoginScript::FillUser(QStringLiteral("demo"))});
    QVERIFY(timer.elapsed() < 15000);

    // Saved again while locked: the file keeps it, and the next start logs in with it.
    WriteOwnSettings(QStringLiteral("en el archivo"));
    QCOMPARE(Utiles::Config->PasswordPlace, StoredPassword::Place::SettingsFile);
    QCOMPARE(LoginScripts().value(1), LoginScript::FillPassword(QStringLiteral("en el archivo")));
}

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
