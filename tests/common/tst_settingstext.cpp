// The one rule by which the client, kestrova-settings and the root backend read a settings file:
// what is read, what is refused and why, and that nothing at the path can make the reader wait.
#include "SmallFile.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using kestrova::files::ReadSettingsFile;
using kestrova::files::SettingsText;

class TestSettingsText : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
};

void TestSettingsText::read_data()
{
    QTest::addColumn<QString>("kind"); // what stands at the path
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("state"); // SettingsText::State
    QTest::addColumn<QString>("error");

    const QByteArray settings = R"({"ip": "print.example", "spool_days": 3})";
    const int read = int(SettingsText::State::Read);
    const int unreadable = int(SettingsText::State::Unreadable);
    QTest::newRow("a settings file") << "file" << settings << read << "";
    QTest::newRow("an empty file") << "file" << QByteArray() << read << "";
    QTest::newRow("a link to a settings file") << "link" << settings << read << "";
    QTest::newRow("nothing there")
        << "none" << QByteArray() << int(SettingsText::State::Missing) << "";
    // A parser stops at a NUL and would take the object before it.
    QTest::newRow("NUL after the object")
        << "file" << settings + '\0' + "garbage" << unreadable << "holds a NUL byte";
    QTest::newRow("NUL through a link")
        << "link" << '\0' + settings << unreadable << "holds a NUL byte";
    QTest::newRow("one byte over 1 MiB")
        << "file" << QByteArray(1024 * 1024 + 1, ' ') << unreadable << "larger than 1048576 bytes";
    QTest::newRow("exactly 1 MiB") << "file" << QByteArray(1024 * 1024, ' ') << read << "";
    QTest::newRow("a link to nothing") << "dangling link" << QByteArray() << unreadable
                                       << "a symbolic link to a file that does not exist";
    QTest::newRow("a folder") << "folder" << QByteArray() << unreadable << "not a regular file";
    // Opening it for reading would wait for a writer for ever.
    QTest::newRow("a FIFO") << "fifo" << QByteArray() << unreadable << "not a regular file";
}

void TestSettingsText::read()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(int, state);
    QFETCH(QString, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("KestrovaOptions.pref"));
    const QString elsewhere = dir.filePath(QStringLiteral("managed/site.pref"));
    if (kind == "file") {
        TestFiles::WriteFile(path, content);
    } else if (kind == "link") {
        TestFiles::WriteFile(elsewhere, content);
        QVERIFY(QFile::link(elsewhere, path));
    } else if (kind == "dangling link") {
        QVERIFY(QFile::link(elsewhere, path));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    }

    const SettingsText text = ReadSettingsFile(QFile::encodeName(path).constData());
    QCOMPARE(int(text.state), state);
    QCOMPARE(QString::fromStdString(text.error), error);
    if (text.state == SettingsText::State::Read)
        QCOMPARE(QByteArray::fromStdString(text.bytes), content);
    else
        QVERIFY(text.bytes.empty());
}

QTEST_GUILESS_MAIN(TestSettingsText)
#include "tst_settingstext.moc"
