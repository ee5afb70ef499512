// The backend's texts: field safety, log lines, the device line, job names, spool file names,
// and the site's "spool_days"; and the check of the folders above the spool folder.
#include "Announcement.h"
#include "Spool.h"

#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestrova::backend;

namespace {

// What the service does with an announcement: the third field, between the second separator
// and a third one or the end.
QByteArray ThirdField(const QByteArray &announcement)
{
    const QByteArray sep(FieldSeparator.data(), qsizetype(FieldSeparator.size()));
    qsizetype from = 0;
    for (int i = 0; i < 2; ++i) {
        const qsizetype at = announcement.indexOf(sep, from);
        if (at < 0) {
            return {};
        }
        from = at + sep.size();
    }
    const qsizetype end = announcement.indexOf(sep, from);
    return announcement.mid(from, end < 0 ? -1 : end - from);
}

QByteArray Bytes(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

class TestBackendFields : public QObject
{
    Q_OBJECT

private slots:
    void safeField_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain name") << QByteArray("ana") << QByteArray("ana");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("separator inside")
            << QByteArray("ana-**-lopez") << QByteArray("ana-*-lopez");
        QTest::newRow("separator only") << QByteArray("-**-") << QByteArray("-*-");
        QTest::newRow("separators that re-form") << QByteArray("-**-**-") << QByteArray("-*-*-");
        QTest::newRow("ends in -** (joins the next separator)")
            << QByteArray("ana-**") << QByteArray("ana-*");
        QTest::newRow("ends in -* is harmless") << QByteArray("ana-*") << QByteArray("ana-*");
        QTest::newRow("starts with **-") << QByteArray("**-ana") << QByteArray("**-ana");
        QTest::newRow("line feed and tab") << QByteArray("a\nb\tc") << QByteArray("a?b?c");
        QTest::newRow("utf-8 kept") << QByteArray("jos\xc3\xa9") << QByteArray("jos\xc3\xa9");
    }
    void safeField()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, expected);
        const std::string out = SafeField(std::string_view(field.constData(), field.size()));
        QCOMPARE(Bytes(out), expected);
        QVERIFY(out.find(FieldSeparator) == std::string::npos);
    }

    // stderr lines go to cupsd, which acts on prefixes such as "ATTR:" and "PPD:" at a line start.
    void logSafe_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("ana") << QByteArray("ana");
        QTest::newRow("line feed cannot start a PPD line")
            << QByteArray("x\nPPD: *Foo: bar") << QByteArray("x\\nPPD: *Foo: bar");
        QTest::newRow("carriage return") << QByteArray("x\ry") << QByteArray("x\\ry");
        QTest::newRow("UTF-8 kept") << QByteArray("jos\xc3\xa9") << QByteArray("jos\xc3\xa9");
        QTest::newRow("bytes that are not UTF-8")
            << QByteArray("jos\xe9") << QByteArray("jos\\xe9");
        QTest::newRow("right-to-left override")
            << QByteArray("a\xe2\x80\xae") << QByteArray("a\\u202e");
        QTest::newRow("long text is cut")
            << QByteArray(300, 'a') << QByteArray(200, 'a') + "\xe2\x80\xa6 (300 bytes)";
    }
    void logSafe()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(Bytes(LogSafe(std::string_view(text.constData(), text.size()))), expected);
    }

    void deviceLine_data()
    {
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("installed name") << QByteArray("/usr/lib/cups/backend/kestrova")
                                        << QByteArray("network kestrova://localhost \"Kestrova\" "
                                                      "\"Kestrova print release\"");
        QTest::newRow("name without folder")
            << QByteArray("kestrova")
            << QByteArray("network kestrova://localhost "
                          "\"Kestrova\" \"Kestrova print release\"");
        QTest::newRow("renamed copy keeps its own scheme")
            << QByteArray("/x/kestrova-test-42")
            << QByteArray("network kestrova-test-42://localhost \"Kestrova\" \"Kestrova print "
                          "release\"");
        QTest::newRow("unusable name falls back") << QByteArray("/x/bad name\"")
                                                  << QByteArray("network kestrova://localhost "
                                                                "\"Kestrova\" \"Kestrova print "
                                                                "release\"");
        QTest::newRow("empty name falls back") << QByteArray("/x/")
                                               << QByteArray("network kestrova://localhost "
                                                             "\"Kestrova\" \"Kestrova print "
                                                             "release\"");
    }
    void deviceLine()
    {
        QFETCH(QByteArray, program);
        QFETCH(QByteArray, expected);
        QCOMPARE(Bytes(DeviceLine(program.toStdString())), expected);
    }

    void jobNamePart_data()
    {
        QTest::addColumn<QByteArray>("jobId");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("number") << QByteArray("17") << QByteArray("17");
        QTest::newRow("separator and slashes dropped")
            << QByteArray("1-**-/../2") << QByteArray("12");
        QTest::newRow("nothing usable") << QByteArray("-**-") << QByteArray("x");
        QTest::newRow("empty") << QByteArray() << QByteArray("x");
        QTest::newRow("long id is cut") << QByteArray(40, '9') << QByteArray(16, '9');
    }
    void jobNamePart()
    {
        QFETCH(QByteArray, jobId);
        QFETCH(QByteArray, expected);
        QCOMPARE(Bytes(JobNamePart(std::string_view(jobId.constData(), jobId.size()))), expected);
    }

    void spoolFileName_data()
    {
        QTest::addColumn<QByteArray>("title");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("name");

        QTest::newRow("title and PDF")
            << QByteArray("Informe trimestral") << QByteArray("application/pdf")
            << QByteArray("Informe trimestral-AJ6Vx5sW.pdf");
        QTest::newRow("title already ends in the extension")
            << QByteArray("Informe trimestral.PDF") << QByteArray("application/pdf")
            << QByteArray("Informe trimestral-AJ6Vx5sW.pdf");
        QTest::newRow("title's own extension kept when the type is unknown")
            << QByteArray("Plano.odg") << QByteArray("application/vnd.cups-raw")
            << QByteArray("Plano-AJ6Vx5sW.odg");
        QTest::newRow("type wins over another extension in the title")
            << QByteArray("carta.odt") << QByteArray("application/pdf")
            << QByteArray("carta.odt-AJ6Vx5sW.pdf");
        QTest::newRow("type with parameters")
            << QByteArray("notas") << QByteArray("text/plain; charset=utf-8")
            << QByteArray("notas-AJ6Vx5sW.txt");
        QTest::newRow("no type, no extension")
            << QByteArray("notas") << QByteArray() << QByteArray("notas-AJ6Vx5sW");
        QTest::newRow("slashes") << QByteArray("/home/ana/Informe.pdf") << QByteArray()
                                 << QByteArray("_home_ana_Informe-AJ6Vx5sW.pdf");
        QTest::newRow("control characters")
            << QByteArray("a\nb\tc\x1b[2J\x7f") << QByteArray("application/postscript")
            << QByteArray("a_b_c_[2J_-AJ6Vx5sW.ps");
        QTest::newRow("C1 control and bytes that are not UTF-8")
            << QByteArray("x\xc2\x9by\xff") << QByteArray() << QByteArray("x_y_-AJ6Vx5sW");
        QTest::newRow("right-to-left override hides the real extension")
            << QByteArray("\xe2\x80\xae"
                          "FDP-Gkh3ym8S.exe")
            << QByteArray("application/pdf") << QByteArray("_FDP-Gkh3ym8S.exe-AJ6Vx5sW.pdf");
        QTest::newRow("UTF-8 kept") << QByteArray("A\xc3\xb1o \xe2\x82\xac") << QByteArray()
                                    << QByteArray("A\xc3\xb1o \xe2\x82\xac-AJ6Vx5sW");
        QTest::newRow("leading dots and blanks")
            << QByteArray(" ..hidden") << QByteArray() << QByteArray("hidden-AJ6Vx5sW");
        QTest::newRow("only dots")
            << QByteArray("...") << QByteArray() << QByteArray("job42-AJ6Vx5sW");
        QTest::newRow("empty title")
            << QByteArray() << QByteArray("application/pdf") << QByteArray("job42-AJ6Vx5sW.pdf");
        QTest::newRow("separator in the title")
            << QByteArray("a-**-b-**-/etc/passwd") << QByteArray()
            << QByteArray("a-*-b-*-_etc_passwd-AJ6Vx5sW");
        QTest::newRow("title ending in half a separator")
            << QByteArray("a-**") << QByteArray() << QByteArray("a-*-AJ6Vx5sW");
        QTest::newRow("long title cut to 100 bytes")
            << QByteArray(300, 'x') << QByteArray("application/pdf")
            << QByteArray(87, 'x') + "-AJ6Vx5sW.pdf";
        QTest::newRow("cut on a character boundary")
            << QByteArray(86, 'x') + "\xc3\xb1\xc3\xb1" << QByteArray("application/pdf")
            << QByteArray(86, 'x') + "-AJ6Vx5sW.pdf";
        QTest::newRow("cut leaving half a separator")
            << QByteArray(84, 'x') + "-**-yyyyy" << QByteArray("application/pdf")
            << QByteArray(84, 'x') + "-*-AJ6Vx5sW.pdf";
    }
    void spoolFileName()
    {
        QFETCH(QByteArray, title);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, name);
        const QByteArray made =
            Bytes(SpoolFileName(title.toStdString(), "42", contentType.toStdString(), "AJ6Vx5sW"));
        QCOMPARE(made, name);
        QVERIFY(made.size() <= qsizetype(MaxSpoolNameBytes));
        QVERIFY(!made.contains('/') && !made.startsWith('.'));
        // Announced by another backend, it stays whole as the third field.
        const QByteArray path = "/var/spool/kestrova/1000/" + made;
        QCOMPARE(ThirdField("42-**-ana-**-" + path), path);
    }

    // "spool_days" of the site settings: written by hand, so anything may be there.
    void expiryDays_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<int>("days");
        QTest::newRow("no key: two weeks") << QByteArray("{\"ip\": \"print\"}") << 14;
        QTest::newRow("number") << QByteArray("{\"spool_days\": 3}") << 3;
        QTest::newRow("digits as text") << QByteArray("{\"spool_days\": \"30\"}") << 30;
        QTest::newRow("zero") << QByteArray("{\"spool_days\": 0}") << 14;
        QTest::newRow("negative") << QByteArray("{\"spool_days\": -2}") << 14;
        QTest::newRow("fraction") << QByteArray("{\"spool_days\": 1.5}") << 14;
        QTest::newRow("words") << QByteArray("{\"spool_days\": \"two\"}") << 14;
        QTest::newRow("huge") << QByteArray("{\"spool_days\": 99999999999}") << 14;
        QTest::newRow("not json") << QByteArray("spool_days=3") << 14;
        QTest::newRow("not an object") << QByteArray("[3]") << 14;
        QTest::newRow("nested 100000 deep")
            << QByteArray(100000, '[') + QByteArray(100000, ']') << 14;
        QTest::newRow("brackets inside a text do not count")
            << QByteArray("{\"user\": \"") + QByteArray(200, '[') + "\", \"spool_days\": 5}" << 5;
    }
    void expiryDays()
    {
        QFETCH(QByteArray, settings);
        QFETCH(int, days);
        QCOMPARE(ExpiryDaysFromSettings(settings.toStdString()), days);
    }

    void spoolParents_data()
    {
        // The spool folder is <temp>/parent/spool. "parent" is a folder with this mode and
        // owner, or (link) a link with this owner to such a folder at <temp>/real.
        QTest::addColumn<int>("mode");
        QTest::addColumn<uint>("owner");
        QTest::addColumn<bool>("link");
        QTest::addColumn<uint>("linkOwner");
        QTest::addColumn<bool>("safe");
        const uint other = 54321;
        QTest::newRow("root's, writable by root alone") << 0755 << 0u << false << 0u << true;
        QTest::newRow("world-writable, not sticky") << 0777 << 0u << false << 0u << false;
        QTest::newRow("group-writable") << 0775 << 0u << false << 0u << false;
        QTest::newRow("sticky and world-writable, root's (as /Users/Shared)")
            << 01777 << 0u << false << 0u << true;
        QTest::newRow("another user's") << 0755 << other << false << 0u << false;
        QTest::newRow("another user's sticky folder") << 01777 << other << false << 0u << false;
        QTest::newRow("root's link to a safe folder") << 0755 << 0u << true << 0u << true;
        QTest::newRow("another user's link to a safe folder")
            << 0755 << 0u << true << other << false;
        QTest::newRow("root's link to a world-writable folder")
            << 0777 << 0u << true << 0u << false;
    }
    void spoolParents()
    {
        QFETCH(int, mode);
        QFETCH(uint, owner);
        QFETCH(bool, link);
        QFETCH(uint, linkOwner);
        QFETCH(bool, safe);
        if ((owner != 0 || linkOwner != 0) && ::geteuid() != 0)
            QSKIP("giving a folder to another user needs root");
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        // The temporary folder's own parents may be anyone's here: only root's are ours.
        const std::string base = QFile::encodeName(temp.path()).toStdString();
        const std::string folder = base + (link ? "/real" : "/parent");
        QCOMPARE(::mkdir(folder.c_str(), 0700), 0);
        QCOMPARE(::chmod(folder.c_str(), mode_t(mode)), 0);
        QCOMPARE(::chown(folder.c_str(), owner, owner), 0);
        if (link) {
            QCOMPARE(::symlink(folder.c_str(), (base + "/parent").c_str()), 0);
            QCOMPARE(::lchown((base + "/parent").c_str(), linkOwner, linkOwner), 0);
        }
        std::string baseError;
        std::string error;
        // The test's own temporary folder must pass, or the rows say nothing.
        QVERIFY2(SpoolParentsSafe(base + "/x", baseError), baseError.c_str());
        QCOMPARE(SpoolParentsSafe(base + "/parent/spool", error), safe);
        QCOMPARE(error.empty(), safe);
        // The same with a trailing slash.
        error.clear();
        QCOMPARE(SpoolParentsSafe(base + "/parent/spool/", error), safe);
    }
    void spoolParentsOfRelativePath()
    {
        std::string error;
        QVERIFY(!SpoolParentsSafe("spool/kestrova", error));
        QVERIFY(!error.empty());
    }
};

QTEST_APPLESS_MAIN(TestBackendFields)
#include "tst_backend_fields.moc"
