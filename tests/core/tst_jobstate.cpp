/*
 * Checks how KS_Init takes a print job's path from a command line or from arguments, the defaults
 * a fresh KS_Init holds, the order in which Utiles::Initialize creates its shared objects, and how
 * OpenedJob opens, locks, judges, removes and renames a job file. Each OpenedJob test builds its
 * own temporary spool tree, opens the job with OpenedJob::Open and then changes the tree under it,
 * checking that Remove and Rename act only on the file that was opened and never on whatever now
 * stands at its name. An open job holds a lock, so a second Open of the same file reports Busy
 * until the first OpenedJob goes out of scope.
 */
#include "JobFiles.h"
#include "KS_Common.h"
#include "KS_Config.h"
#include "KS_Init.h"
#include "KestrovaWire.h"
#include "OpenedJob.h"
#include "TestFiles.h"
#include "Utiles.h"

#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using kestrova::spool::OpenedJob;

namespace {

// OpenedJob takes paths as byte strings; QFile::encodeName gives the bytes the file system sees
// for the QString, blanks included.
std::string Bytes(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

class TestJobState : public QObject
{
    Q_OBJECT

private slots:
    void jobPath_data();
    void jobPath();
    void argumentsBecomeOneCommandLine();
    void oneArgumentIsThePath_data();
    void oneArgumentIsThePath();
    void initialState();
    void initializeCreatesInOrder();
    void jobIsOpenedOnce_data();
    void jobIsOpenedOnce();
    void removalKeepsToTheOpenedFile_data();
    void removalKeepsToTheOpenedFile();
    void printSentNameNeverReplaces_data();
    void printSentNameNeverReplaces();

private:
    // Data folder for initializeCreatesInOrder; it lives as long as the test object, so
    // XDG_DATA_HOME keeps naming an existing folder afterwards.
    QTemporaryDir m_data;
};

static const QString kExe = QStringLiteral("/opt/Kestrova/KestrovaPrint");

void TestJobState::jobPath_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("expected");

    // Command lines start with the executable in double quotes; JobPathFromCommandLine takes
    // everything after it and the following blank as one path.
    const QString quoted = QLatin1Char('"') + kExe + QLatin1Char('"');
    QTest::newRow("one path") << quoted + " /tmp/job17.ps"
                              << "/tmp/job17.ps";
    // Trailing blanks, tab and line end are trimmed, while blanks inside the path stay, as the
    // next rows show.
    QTest::newRow("blanks and line end after the path") << quoted + " /tmp/job17.ps  \t\r\n"
                                                        << "/tmp/job17.ps";
    QTest::newRow("two arguments are one path") << quoted + " a b"
                                                << "a b";
    QTest::newRow("path with blanks") << quoted + " /tmp/job 17.ps"
                                      << "/tmp/job 17.ps";
    // Only the leading quoted executable is removed; the same text later in the path stays.
    QTest::newRow("executable path inside the job path") << quoted + " /spool" + kExe + ".ps"
                                                         << "/spool" + kExe + ".ps";
    // Quotes after the executable are not parsed as quoting: they belong to the path.
    QTest::newRow("quotes inside the argument stay") << quoted + " \"a b\""
                                                     << "\"a b\"";
    QTest::newRow("no argument") << quoted << "";
    QTest::newRow("only blanks after the executable") << quoted + "   "
                                                      << "";
}

void TestJobState::jobPath()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, expected);
    // The static parser and the constructor's PrintFile must agree for every row.
    QCOMPARE(KS_Init::JobPathFromCommandLine(commandLine, kExe), expected);
    QCOMPARE(KS_Init(commandLine, kExe).PrintFile, expected);
}

void TestJobState::argumentsBecomeOneCommandLine()
{
    // CommandLineFromArguments is the inverse step: it quotes the executable and appends the
    // argument, so a path with a blank survives the round trip.
    const QString line =
        KS_Init::CommandLineFromArguments(kExe, {QStringLiteral("/tmp/job 17.ps")});
    QCOMPARE(line, QLatin1Char('"') + kExe + "\" /tmp/job 17.ps");
    QCOMPARE(KS_Init::JobPathFromCommandLine(line, kExe), QStringLiteral("/tmp/job 17.ps"));
    // No arguments give a command line that parses back to an empty path.
    QCOMPARE(KS_Init::JobPathFromCommandLine(KS_Init::CommandLineFromArguments(kExe, {}), kExe),
             QString());
}

void TestJobState::oneArgumentIsThePath_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");

    // A single argument is taken exactly as given; quotes in it are not treated as quoting.
    QTest::newRow("two quotes inside the name") << QStringList{"docs/a\"\"b"} << "docs/a\"\"b";
    QTest::newRow("quotes and blanks around the name")
        << QStringList{"\"docs/job \""} << "\"docs/job \"";
    // Unlike the command-line form, which trims trailing blanks, a single argument keeps blanks at
    // both ends and even the line feed.
    QTest::newRow("blanks at both ends") << QStringList{" /tmp/job 1.pdf\n"} << " /tmp/job 1.pdf\n";
    QTest::newRow("the executable's path inside the name")
        << QStringList{"/spool" + kExe + ".ps"} << "/spool" + kExe + ".ps";
    // Several arguments are joined with one blank, giving the same path as the command line a b.
    QTest::newRow("two arguments: one path, as before") << QStringList{"a", "b"} << "a b";
    QTest::newRow("no argument") << QStringList() << "";
}

void TestJobState::oneArgumentIsThePath()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QCOMPARE(KS_Init::JobPathFromArguments(kExe, arguments), expected);
}

void TestJobState::initialState()
{
    const KS_Init init(QStringLiteral("\"x\" /tmp/a"), QStringLiteral("x"));
    QVERIFY(init.FirstAccess);
    QVERIFY(!init.PrintConfig);
    QVERIFY(init.PrintDelete);
    QVERIFY(!init.PrintFinished);
    QCOMPARE(init.PrintID, 0);
    QVERIFY(init.PrintSecure.isEmpty());
    QVERIFY(!init.PrintBinary);

    static const QRegularExpression upperHex(QStringLiteral("^[0-9A-F]+$"));
    // Both keys are upper-case hex, two characters per byte, so the 316 to 330 characters checked
    // below mean 158 to 165 bytes.
    QVERIFY(upperHex.match(init.KeyPublic).hasMatch());
    QVERIFY(upperHex.match(init.KeyPrivate).hasMatch());
    // A 1024-bit SubjectPublicKeyInfo is about 160 bytes of DER.
    QVERIFY(init.KeyPublic.size() >= 316 && init.KeyPublic.size() <= 330);
}

void TestJobState::initializeCreatesInOrder()
{
    QVERIFY(m_data.isValid());
    // Set before Initialize so the KestrovaOptions folder it makes goes into the temporary data
    // folder.
    qputenv("XDG_DATA_HOME", m_data.path().toLocal8Bit());

    // Upload comes last, so that its factory can hand it the other three.
    bool othersExistedBeforeUpload = false;
    // The factory runs after Common, Config and Init already exist; returning nullptr means no
    // upload object is built, and start-up still completes.
    Utiles::Initialize([&]() -> KS_Upload * {
        othersExistedBeforeUpload = Utiles::Common && Utiles::Config && Utiles::Init;
        return nullptr;
    });
    QVERIFY(othersExistedBeforeUpload);
    QVERIFY(Utiles::Common);
    QVERIFY(Utiles::Config);
    QVERIFY(Utiles::Init);
    // No settings file: not configured, but start-up goes on.
    QVERIFY(!Utiles::Init->PrintConfig);
    // Initialize creates the KestrovaOptions folder even when no settings file is found.
    QVERIFY(QFileInfo(m_data.filePath("KestrovaOptions")).isDir());

    KS_Init *const first = Utiles::Init;
    // A second Initialize keeps the objects of the first: Init is still the same pointer.
    Utiles::Initialize();
    QCOMPARE(Utiles::Init, first);
}

void TestJobState::jobIsOpenedOnce_data()
{
    QTest::addColumn<QString>("given"); // how the job is given (see below)
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("below"); // reached through the spool folder, without links

    const int opened = int(OpenedJob::State::Opened);
    // below is true only when the path reaches the job through the spool folder, or a link that
    // names the spool folder itself, with no link on the way.
    QTest::newRow("job in the spool folder") << "spool" << opened << true;
    QTest::newRow("job in a user's folder of the spool") << "user folder" << opened << true;
    QTest::newRow("spool folder named through a link of its own")
        << "spool through link" << opened << true;
    QTest::newRow("document elsewhere") << "elsewhere" << opened << false;
    // The link inside the spool is followed and its target opened, but the target lies outside, so
    // it is not below.
    QTest::newRow("link in the spool folder to a document: read, never below")
        << "link" << opened << false;
    QTest::newRow("a folder on the way is a link out of the spool")
        << "linked folder" << opened << false;
    QTest::newRow("relative path") << "relative" << opened << false;
    QTest::newRow("dot-dot out of the spool folder") << "dotdot" << opened << false;
    QTest::newRow("missing") << "missing" << int(OpenedJob::State::Missing) << false;
    QTest::newRow("a folder") << "folder" << int(OpenedJob::State::NotRegular) << false;
    // A FIFO is refused as NotRegular without waiting for a writer to appear.
    QTest::newRow("a pipe: no wait") << "pipe" << int(OpenedJob::State::NotRegular) << false;
    // The test takes the lock itself beforehand, as another process would.
    QTest::newRow("another process holds the lock")
        << "busy" << int(OpenedJob::State::Busy) << false;
}

void TestJobState::jobIsOpenedOnce()
{
    QFETCH(QString, given);
    QFETCH(int, state);
    QFETCH(bool, below);

    QTemporaryDir root;
    const QString spool = root.filePath(QStringLiteral("spool"));
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    // A job directly in the spool, one in a user's folder of it, and a document outside; the
    // different contents tell them apart.
    TestFiles::WriteFile(spool + QStringLiteral("/job 1.pdf"), "spooled");
    TestFiles::WriteFile(spool + QStringLiteral("/1000/job 2.pdf"), "user's");
    TestFiles::WriteFile(elsewhere + QStringLiteral("/job 1.pdf"), "document");
    QString path = spool + QStringLiteral("/job 1.pdf");
    QString spoolSetting = spool;
    // Descriptor holding the lock for the busy row; the scope guard closes it on every exit,
    // including a failed check that returns early.
    int heldFd = -1;
    const auto closeHeld = qScopeGuard([&] {
        if (heldFd >= 0)
            ::close(heldFd);
    });
    if (given == QLatin1String("user folder")) {
        path = spool + QStringLiteral("/1000/job 2.pdf");
    } else if (given == QLatin1String("spool through link")) {
        // The spool setting itself is the link, and the job path runs through that same link.
        spoolSetting = root.filePath(QStringLiteral("spool-link"));
        QVERIFY(QFile::link(spool, spoolSetting));
        path = spoolSetting + QStringLiteral("/1000/job 2.pdf");
    } else if (given == QLatin1String("elsewhere")) {
        path = elsewhere + QStringLiteral("/job 1.pdf");
    } else if (given == QLatin1String("link")) {
        path = spool + QStringLiteral("/link.pdf");
        // The link inside the spool points at the document outside it.
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/job 1.pdf"), path));
    } else if (given == QLatin1String("linked folder")) {
        QVERIFY(QFile::link(elsewhere, spool + QStringLiteral("/d")));
        path = spool + QStringLiteral("/d/job 1.pdf");
    } else if (given == QLatin1String("relative")) {
        // Relative to the current folder, so the path does not start with the spool setting.
        path = QDir::current().relativeFilePath(path);
    } else if (given == QLatin1String("dotdot")) {
        // The path starts with the spool folder, but the .. leads out of it.
        path = spool + QStringLiteral("/../elsewhere/job 1.pdf");
    } else if (given == QLatin1String("missing")) {
        path = spool + QStringLiteral("/gone.pdf");
    } else if (given == QLatin1String("folder")) {
        path = spool + QStringLiteral("/1000");
    } else if (given == QLatin1String("pipe")) {
        path = spool + QStringLiteral("/pipe");
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (given == QLatin1String("busy")) {
        bool busy = false;
        // Locks the job file first, leaving Open to find it Busy.
        heldFd =
            kestrova::spool::TryLockJobFileAt(AT_FDCWD, QFile::encodeName(path).constData(), &busy);
        QVERIFY(heldFd >= 0);
    }

    {
        // The inner block makes this job close before the second Open below; while it is open, its
        // lock would make that Open report Busy.
        const OpenedJob job = OpenedJob::Open(Bytes(path), Bytes(spoolSetting));
        QCOMPARE(int(job.GetState()), state);
        // A descriptor exists exactly when the job is open, and an error text exactly when it is
        // not.
        QCOMPARE(job.IsOpen(), job.FileDescriptor() >= 0);
        QCOMPARE(job.Error().empty(), job.IsOpen());
        // The configured spool path and the real one must give the same answer, so a spool named
        // through a link is judged by where it leads.
        QCOMPARE(job.IsBelow(Bytes(spoolSetting)), below);
        QCOMPARE(job.IsBelow(Bytes(spool)), below);
        if (job.IsOpen()) {
            // The lock is held: nobody else opens the job meanwhile.
            QCOMPARE(int(OpenedJob::Open(Bytes(path), {}).GetState()), int(OpenedJob::State::Busy));
        }
    }
    // Opened without knowing the spool folder (as the closing logic may): judged the same.
    if (given != QLatin1String("spool through link")) {
        // An empty spool setting must give the same state and the same IsBelow answer; the row
        // whose path runs through the spool link is left out here.
        const OpenedJob job = OpenedJob::Open(Bytes(path), {});
        QCOMPARE(int(job.GetState()), state);
        QCOMPARE(job.IsBelow(Bytes(spool)), below);
    }
}

void TestJobState::removalKeepsToTheOpenedFile_data()
{
    QTest::addColumn<QString>("change"); // what happens between the open and the removal
    QTest::addColumn<bool>("removed");

    // removed is true only when the name still leads to the file that was opened.
    QTest::newRow("nothing") << "nothing" << true;
    QTest::newRow("folder swapped for a link to another folder") << "folder link" << true;
    QTest::newRow("folder renamed and another put in its place") << "folder moved" << true;
    QTest::newRow("name given to another file") << "name replaced" << false;
    QTest::newRow("name now a link to another file") << "name linked" << false;
    QTest::newRow("already removed") << "removed" << false;
}

void TestJobState::removalKeepsToTheOpenedFile()
{
    QFETCH(QString, change);
    QFETCH(bool, removed);

    QTemporaryDir root;
    const QString spool = root.filePath(QStringLiteral("spool"));
    // The job sits two folders down in the spool and shares its file name with the file in home,
    // so a path that was followed again after a swap would reach that file.
    const QString folder = spool + QStringLiteral("/1000/d");
    const QString path = folder + QStringLiteral("/precious.txt");
    // The other user's (or the same user's) file that must never be touched.
    const QString home = root.filePath(QStringLiteral("home"));
    const QString precious = home + QStringLiteral("/precious.txt");
    TestFiles::WriteFile(path, "the job");
    TestFiles::WriteFile(precious, "precious");

    // Opened before the changes below; StillNamed and Remove are then judged on this opened file,
    // whatever its path has come to name.
    OpenedJob job = OpenedJob::Open(Bytes(path), Bytes(spool));
    QVERIFY(job.IsOpen());
    QVERIFY(job.IsBelow(Bytes(spool)));
    QVERIFY(job.StillNamed());

    QString opened = path; // where the opened file is afterwards
    if (change == QLatin1String("folder link")) {
        opened = folder + QStringLiteral(".old/precious.txt");
        // The folder holding the job moves to .old and a link to home takes its name; the opened
        // file now lives under .old.
        QVERIFY(QDir().rename(folder, folder + QStringLiteral(".old")));
        QVERIFY(QFile::link(home, folder));
    } else if (change == QLatin1String("folder moved")) {
        opened = folder + QStringLiteral(".old/precious.txt");
        QVERIFY(QDir().rename(folder, folder + QStringLiteral(".old")));
        // home itself is moved into the folder's place, so precious.txt now stands at the job's
        // old path.
        QVERIFY(QDir().rename(home, folder));
    } else if (change == QLatin1String("name replaced")) {
        opened = path + QStringLiteral(".moved");
        // The opened file keeps its content under a new name while a different file takes the
        // job's name.
        QVERIFY(QFile::rename(path, opened));
        TestFiles::WriteFile(path, "another");
    } else if (change == QLatin1String("name linked")) {
        opened = path + QStringLiteral(".moved");
        QVERIFY(QFile::rename(path, opened));
        // The job's name becomes a link to the precious file.
        QVERIFY(QFile::link(precious, path));
    } else if (change == QLatin1String("removed")) {
        QVERIFY(QFile::remove(path));
        // Nothing of the opened file is left to check.
        opened.clear();
    }

    std::string error;
    // StillNamed and Remove agree, and an error text is set exactly when nothing was removed.
    QCOMPARE(job.StillNamed(), removed);
    QCOMPARE(job.Remove(error), removed);
    QCOMPARE(error.empty(), removed);
    // The opened file is gone after a removal and still there otherwise.
    if (!opened.isEmpty())
        QCOMPARE(QFile::exists(opened), !removed);
    // Whatever now stands at the job's path, or was swapped in, is never touched.
    const QString moved = change == QLatin1String("folder moved")
                              ? folder + QStringLiteral("/precious.txt")
                              : precious;
    // In the folder moved row precious.txt is at the job's old path, otherwise still in home;
    // either way its content is unchanged.
    QCOMPARE(TestFiles::ReadAll(moved), QByteArray("precious"));
    if (change == QLatin1String("name replaced"))
        QCOMPARE(TestFiles::ReadAll(path), QByteArray("another"));
}

void TestJobState::printSentNameNeverReplaces_data()
{
    QTest::addColumn<QString>("before"); // what is in the folder before the rename
    QTest::addColumn<bool>("renamed");

    QTest::newRow("nothing in the way") << "" << true;
    // The print-sent name already belongs to another file, which the rename must not replace.
    QTest::newRow("the print-sent name is taken") << "taken" << false;
    // The job's name now belongs to a different file, so the opened job is no longer found under
    // it.
    QTest::newRow("the name was given to another file") << "replaced" << false;
}

void TestJobState::printSentNameNeverReplaces()
{
    QFETCH(QString, before);
    QFETCH(bool, renamed);

    QTemporaryDir spool;
    const QString path = spool.filePath(QStringLiteral("job.pdf"));
    // The target is PrintSentPrefix put before the job's file name, in the same folder.
    const QString sent =
        spool.filePath(QString::fromLatin1(kestrova::wire::PrintSentPrefix.data(),
                                           kestrova::wire::PrintSentPrefix.size()) +
                       QStringLiteral("job.pdf"));
    TestFiles::WriteFile(path, "the job");
    // The job is opened before the folder is changed, so Rename is judged on the opened file.
    OpenedJob job = OpenedJob::Open(Bytes(path), Bytes(spool.path()));
    QVERIFY(job.IsOpen());
    if (before == QLatin1String("taken"))
        TestFiles::WriteFile(sent, "an earlier job");
    if (before == QLatin1String("replaced")) {
        QVERIFY(QFile::remove(path));
        TestFiles::WriteFile(path, "another");
    }

    std::string error;
    // Rename succeeds only when the opened file gets the new name; otherwise an error text is set
    // and the file keeps its name.
    QCOMPARE(job.Rename(kestrova::wire::PrintSentPrefix, error), renamed);
    QCOMPARE(error.empty(), renamed);
    if (renamed) {
        QVERIFY(!QFile::exists(path));
        QCOMPARE(TestFiles::ReadAll(sent), QByteArray("the job"));
        // Name follows the rename, so later steps such as Remove use the print-sent name.
        QCOMPARE(job.Name(), Bytes(QFileInfo(sent).fileName()));
        // The lock stays with the renamed file, and the removal follows the new name.
        QCOMPARE(int(OpenedJob::Open(Bytes(sent), {}).GetState()), int(OpenedJob::State::Busy));
        // Remove deletes the renamed file, not whatever holds the old name.
        QVERIFY(job.Remove(error));
        QVERIFY(!QFile::exists(sent));
    } else {
        QCOMPARE(job.Name(), std::string("job.pdf"));
        // When the target was taken, the job keeps its content under job.pdf; when the name had
        // been replaced, the file now at job.pdf stays untouched.
        QCOMPARE(TestFiles::ReadAll(path),
                 before == QLatin1String("taken") ? QByteArray("the job") : QByteArray("another"));
        if (before == QLatin1String("taken"))
            QCOMPARE(TestFiles::ReadAll(sent), QByteArray("an earlier job"));
    }
}

// Builds main with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestJobState)
#include "tst_jobstate.moc"
