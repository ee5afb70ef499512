// The backend's texts: field safety, the announcement, log lines, the device line, job names.
#include "Announcement.h"

#include <QTest>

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

    // Whatever the job id and user are, the service finds the spooled path as the third field.
    void announcementKeepsPathThird_data()
    {
        QTest::addColumn<QByteArray>("jobId");
        QTest::addColumn<QByteArray>("user");
        const QByteArray awkward[] = {"",       "-**-", "a-**",   "-**-**-",  "**-",    "-*",
                                      "x-**-y", "-",    "--**--", "a\n-**-b", "*-**-*", "-**-x-**"};
        QTest::newRow("plain") << QByteArray("17") << QByteArray("ana");
        int i = 0;
        for (const QByteArray &a : awkward) {
            const QByteArray tag =
                "awkward " + QByteArray::number(i++) + " '" + a.toPercentEncoding("*-") + "'";
            QTest::newRow((tag + " as user").constData()) << QByteArray("17") << a;
            QTest::newRow((tag + " as job id").constData()) << a << QByteArray("ana");
            QTest::newRow((tag + " as both").constData()) << a << a;
        }
    }
    void announcementKeepsPathThird()
    {
        QFETCH(QByteArray, jobId);
        QFETCH(QByteArray, user);
        const QByteArray path = "/var/spool/kestrova/1000/job17-AbCd1234";
        const QByteArray announcement = Bytes(
            BuildAnnouncement(std::string_view(jobId.constData(), jobId.size()),
                              std::string_view(user.constData(), user.size()), path.toStdString()));
        QCOMPARE(ThirdField(announcement), path);
        QVERIFY(!announcement.endsWith('\n'));
    }

    void announcementText()
    {
        QCOMPARE(Bytes(BuildAnnouncement("17", "ana", "/s/1000/job17-x")),
                 QByteArray("17-**-ana-**-/s/1000/job17-x"));
    }

    // stderr lines go to cupsd, which acts on prefixes such as "ATTR:" and "PPD:" at a line start.
    void logSafe_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("ana") << QByteArray("ana");
        QTest::newRow("line feed cannot start a PPD line")
            << QByteArray("x\nPPD: *Foo: bar") << QByteArray("x?PPD: *Foo: bar");
        QTest::newRow("carriage return") << QByteArray("x\ry") << QByteArray("x?y");
        QTest::newRow("non-ascii bytes") << QByteArray("jos\xc3\xa9") << QByteArray("jos??");
        QTest::newRow("long text is cut") << QByteArray(300, 'a') << QByteArray(200, 'a') + "...";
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
};

QTEST_APPLESS_MAIN(TestBackendFields)
#include "tst_backend_fields.moc"
