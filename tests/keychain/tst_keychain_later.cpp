// Reading the credential store without waiting, against a real Secret Service (GNOME Keyring on
// a session bus of the test's own), in each scene of run-with-keyring.sh: an unlocked keyring,
// a locked one and none at all. The answer comes once, from the event loop, and never to a
// receiver that is gone; the settings take it only while they still ask for it.

#include "CredentialStore.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KeyPair.h"
#include "KeyringScene.h"
#include "SettingsFile.h"
#include "StoredPassword.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

const QString kServer = QStringLiteral("127.0.0.1:18585");
// The store's answer may take its own time (10 s at most); this only catches a hang.
constexpr int kAnswerWaitMs = 30000;

// Every answer ReadLater gave one receiver.
struct Answers
{
    int count = 0;
    std::optional<CredentialStore::ReadAnswer> last;
};

std::shared_ptr<Answers> ReadLater(const QString &user, QObject *receiver)
{
    auto answers = std::make_shared<Answers>();
    CredentialStore::ReadLater(kServer, user, receiver,
                               [answers](CredentialStore::ReadAnswer read) {
                                   ++answers->count;
                                   answers->last = std::move(read);
                               });
    return answers;
}

QString Decrypted(const ConfigValue &value)
{
    return KS_Common::DecryptWithKey(QString::fromLatin1(KeyPair::PrivateHex), value)
        .value_or(QStringLiteral("(undecryptable)"));
}

ConfigValue Sealed(const QString &password)
{
    return KS_Common::EncryptWithKey(QString::fromLatin1(KeyPair::PublicHex), password)
        .value_or(QString())
        .toStdString();
}

// What a save left behind: its answer, where it says the password went, the file and the store.
// The file's password is compared in the clear (each encryption differs).
struct SaveResult
{
    bool saved = false;
    StoredPassword::Place place = StoredPassword::Place::None;
    bool why = false; // a reason was given why the store did not take the password
    QStringList fileKeys;
    QString filePassword;
    QString stored;

    bool operator==(const SaveResult &) const = default;
};

char *toString(const SaveResult &result)
{
    return QTest::toString(
        QStringLiteral("saved=%1 place=%2 why=%3 keys=%4 file=%5 store=%6")
            .arg(result.saved)
            .arg(int(result.place))
            .arg(result.why)
            .arg(result.fileKeys.join(QLatin1Char(',')), result.filePassword, result.stored));
}

} // namespace

class TestKeychainLater : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void readLaterAnswersOnce_data();
    void readLaterAnswersOnce();
    void readLaterNeverAnswersAGoneReceiver();
    void fetchLaterPutsThePasswordInMemory_data();
    void fetchLaterPutsThePasswordInMemory();
    void fetchLaterDropsAnAnswerForOtherSettings();
    void loadLeavesTheStoreForLater();
    void reloadLaterTellsOnceThePasswordIsIn();
    void saveLaterAnswersOnceAsSaveDoes_data();
    void saveLaterAnswersOnceAsSaveDoes();
    void saveLaterRefusesFromTheEventLoop();

private:
    bool Unlocked() const { return m_scene == "unlocked"; }
    // Settings that name kServer and user, with no password of the user's own.
    void SetSettings(KS_Config &config, const QString &user);

    QByteArray m_scene;
    QTemporaryDir m_home;
};

void TestKeychainLater::initTestCase()
{
    m_scene = KeyringScene();
    QVERIFY2(!m_scene.isEmpty(), "run through run-with-keyring.sh");
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", m_home.path().toUtf8());
}

void TestKeychainLater::init()
{
    QDir(m_home.filePath(QStringLiteral("KestrovaOptions"))).removeRecursively();
    (void)CredentialStore::Remove(kServer, QStringLiteral("demo"));
    (void)CredentialStore::Remove(kServer, QStringLiteral("otra"));
    if (Unlocked())
        QVERIFY(CredentialStore::Write(kServer, QStringLiteral("demo"), QStringLiteral("clave ñ")));
}

void TestKeychainLater::SetSettings(KS_Config &config, const QString &user)
{
    config.ConfigData = ConfigValue::object();
    const qsizetype colon = kServer.indexOf(QLatin1Char(':'));
    config[QStringLiteral("ip")] = kServer.left(colon).toStdString();
    config[QStringLiteral("puerto")] = kServer.mid(colon + 1).toStdString();
    config[QStringLiteral("user")] = user.toStdString();
}

void TestKeychainLater::readLaterAnswersOnce_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected"); // unlocked: the password, or "" for no entry
    QTest::newRow("entry found") << "demo"
                                 << "clave ñ";
    QTest::newRow("no entry") << "otra"
                              << "";
}

void TestKeychainLater::readLaterAnswersOnce()
{
    QFETCH(QString, user);
    QFETCH(QString, expected);
    QObject receiver;
    const std::shared_ptr<Answers> answers = ReadLater(user, &receiver);
    // Never from inside the call: the caller's own code runs to its end first.
    QCOMPARE(answers->count, 0);
    QTRY_VERIFY_WITH_TIMEOUT(answers->count > 0, kAnswerWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(answers->count, 1);

    const CredentialStore::ReadAnswer &read = *answers->last;
    if (Unlocked()) {
        QVERIFY2(read, qPrintable(read.error().text));
        QCOMPARE(read->value_or(QString()), expected);
        QCOMPARE(read->has_value(), !expected.isEmpty());
    } else if (m_scene == "absent") {
        QVERIFY(!read);
        QVERIFY(!read.error().text.isEmpty());
    } else {
        // Locked: no password, whether the store says "no entry" or refuses.
        QVERIFY(!read || !*read);
    }
}

void TestKeychainLater::readLaterNeverAnswersAGoneReceiver()
{
    auto gone = std::make_unique<QObject>();
    const std::shared_ptr<Answers> toGone = ReadLater(QStringLiteral("demo"), gone.get());
    gone.reset();
    // The store answers in order: once the second is answered, the first was too.
    QObject receiver;
    const std::shared_ptr<Answers> toLiving = ReadLater(QStringLiteral("demo"), &receiver);
    QTRY_VERIFY_WITH_TIMEOUT(toLiving->count > 0, kAnswerWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(toGone->count, 0);
    QCOMPARE(toLiving->count, 1);
}

void TestKeychainLater::fetchLaterPutsThePasswordInMemory_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("ownPassword"); // the user's file holds one: nothing to ask
    QTest::addColumn<QString>("expected"); // the password in memory afterwards
    QTest::newRow("entry in the store") << "demo" << false << (Unlocked() ? "clave ñ" : "");
    QTest::newRow("no entry") << "otra" << false << "";
    QTest::newRow("own password: the store is not asked") << "demo" << true << "propia";
    QTest::newRow("no server: the store is not asked") << "" << false << "";
}

void TestKeychainLater::fetchLaterPutsThePasswordInMemory()
{
    QFETCH(QString, user);
    QFETCH(bool, ownPassword);
    QFETCH(QString, expected);
    KS_Config config;
    SetSettings(config, user);
    if (user.isEmpty()) {
        config.Remove(QStringLiteral("ip"));
        config.Remove(QStringLiteral("puerto"));
    }
    if (ownPassword)
        config[QStringLiteral("password")] =
            KS_Common::EncryptWithKey(QString::fromLatin1(KeyPair::PublicHex),
                                      QStringLiteral("propia"))
                .value_or(QString())
                .toStdString();

    int done = 0;
    StoredPassword::FetchLater(config, [&done] { ++done; });
    QCOMPARE(done, 0);
    QTRY_VERIFY_WITH_TIMEOUT(done > 0, kAnswerWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(done, 1);

    QCOMPARE(Decrypted(config.Get(QStringLiteral("password"))), expected);
    // What came from the store is known as such, so that a save does not write it back.
    const bool fromStore = !ownPassword && !expected.isEmpty();
    QCOMPARE(config.PasswordFromStore.sealed.empty(), !fromStore);
    if (fromStore) {
        QCOMPARE(config.PasswordFromStore.server, kServer);
        QCOMPARE(config.PasswordFromStore.user, user);
    }
}

void TestKeychainLater::fetchLaterDropsAnAnswerForOtherSettings()
{
    if (!Unlocked())
        QSKIP("needs an unlocked keyring with an entry");
    KS_Config config;
    SetSettings(config, QStringLiteral("demo"));
    int done = 0;
    StoredPassword::FetchLater(config, [&done] { ++done; });
    // Another user chosen while the store was asked: demo's password is not hers.
    config[QStringLiteral("user")] = "otra";
    QTRY_VERIFY_WITH_TIMEOUT(done > 0, kAnswerWaitMs);
    QCOMPARE(done, 1);
    QVERIFY(config.Get(QStringLiteral("password")).is_null());
    QVERIFY(config.PasswordFromStore.sealed.empty());
}

void TestKeychainLater::loadLeavesTheStoreForLater()
{
    KS_Config saved;
    SetSettings(saved, QStringLiteral("demo"));
    saved.Load(); // locates the user's file
    SetSettings(saved, QStringLiteral("demo"));
    QVERIFY(saved.Save());

    KS_Config later;
    QVERIFY(later.Load(KS_Config::Folder::Create, KS_Config::Password::Later));
    QVERIFY(later.Get(QStringLiteral("password")).is_null());

    KS_Config now;
    QVERIFY(now.Load());
    QCOMPARE(Decrypted(now.Get(QStringLiteral("password"))),
             Unlocked() ? QStringLiteral("clave ñ") : QString());

    // Reload reads as Load does, and tells whoever listens.
    QSignalSpy changed(&later, &KS_Config::Changed);
    QVERIFY(later.Reload());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(Decrypted(later.Get(QStringLiteral("password"))), Decrypted(now.Get("password")));
}

void TestKeychainLater::reloadLaterTellsOnceThePasswordIsIn()
{
    KS_Config saved;
    saved.Load();
    SetSettings(saved, QStringLiteral("demo"));
    QVERIFY(saved.Save());

    KS_Config later;
    QStringList atChanged;
    connect(&later, &KS_Config::Changed, this,
            [&] { atChanged << Decrypted(later.Get(QStringLiteral("password"))); });
    QVERIFY(later.ReloadLater());
    // Never from inside the call; once, with the store's password already in memory.
    QVERIFY(atChanged.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!atChanged.isEmpty(), kAnswerWaitMs);
    QCoreApplication::processEvents();
    QCOMPARE(atChanged, QStringList{Unlocked() ? QStringLiteral("clave ñ") : QString()});
}

void TestKeychainLater::saveLaterAnswersOnceAsSaveDoes_data()
{
    QTest::addColumn<bool>("server");
    QTest::addColumn<QString>("password"); // the user's own; ignored with fromStore
    QTest::addColumn<bool>("fromStore");   // the password in memory is the one the store gave
    QTest::newRow("new password") << true << "nueva ñ" << false;
    QTest::newRow("empty password: the store forgets") << true << "" << false;
    QTest::newRow("the store's password, unchanged") << true << "" << true;
    QTest::newRow("no server: the file keeps it") << false << "nueva" << false;
}

void TestKeychainLater::saveLaterAnswersOnceAsSaveDoes()
{
    QFETCH(bool, server);
    QFETCH(QString, password);
    QFETCH(bool, fromStore);
    const auto result = [&](bool later) {
        init();
        KS_Config config;
        config.Load(); // locates the user's file
        SetSettings(config, QStringLiteral("demo"));
        if (!server) {
            config.Remove(QStringLiteral("ip"));
            config.Remove(QStringLiteral("puerto"));
        }
        if (fromStore)
            StoredPassword::AfterLoad(config);
        else
            config[QStringLiteral("password")] = Sealed(password);

        SaveResult out;
        if (later) {
            int answers = 0;
            config.SaveLater([&](Done saved) {
                ++answers;
                out.saved = saved.has_value();
            });
            if (answers != 0)
                return std::optional<SaveResult>();
            (void)QTest::qWaitFor([&answers] { return answers > 0; }, kAnswerWaitMs);
            QCoreApplication::processEvents();
            if (answers != 1)
                return std::optional<SaveResult>();
        } else {
            out.saved = config.Save().has_value();
        }
        out.place = config.PasswordPlace;
        out.why = !config.PasswordWhy.isEmpty();
        const Result<std::optional<ConfigValue>> file = SettingsFile::Read(config.ConfigFile);
        if (file && file->has_value()) {
            for (const auto &[key, value] : (*file)->items())
                out.fileKeys << QString::fromStdString(key);
            if ((*file)->contains("password"))
                out.filePassword = Decrypted((**file)["password"]);
        }
        const CredentialStore::ReadAnswer stored = CredentialStore::Read(kServer, "demo");
        out.stored = !stored   ? QStringLiteral("(no answer)")
                     : *stored ? **stored
                               : QStringLiteral("(no entry)");
        return std::optional<SaveResult>(out);
    };
    const std::optional<SaveResult> waited = result(false);
    QVERIFY(waited);
    const std::optional<SaveResult> later = result(true);
    QVERIFY2(later, "SaveLater answered from inside the call or more than once");
    QVERIFY(later->saved);
    QCOMPARE(*later, *waited);
}

void TestKeychainLater::saveLaterRefusesFromTheEventLoop()
{
    // Never loaded: the user's file is not located, and nothing is written.
    KS_Config config;
    SetSettings(config, QStringLiteral("demo"));
    config[QStringLiteral("password")] = Sealed(QStringLiteral("nueva"));
    int answers = 0;
    int code = -1;
    config.SaveLater([&](Done saved) {
        ++answers;
        code = saved ? 0 : saved.error().code;
    });
    QCOMPARE(answers, 0);
    QTRY_COMPARE_WITH_TIMEOUT(answers, 1, kAnswerWaitMs);
    QCOMPARE(code, int(KS_Config::SaveError::NoLocation));
    // The store was not asked either.
    if (Unlocked())
        QCOMPARE(CredentialStore::Read(kServer, QStringLiteral("demo"))->value_or(QString()),
                 QStringLiteral("clave ñ"));
}

QTEST_GUILESS_MAIN(TestKeychainLater)
#include "tst_keychain_later.moc"
