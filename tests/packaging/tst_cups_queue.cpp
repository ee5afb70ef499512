// The Kestrova queue as the README adds it (the shipped PPD, not shared), on a private cupsd:
// whatever is printed reaches the backend as a PDF of the chosen paper size. The backend hands
// each job to KestrovaService built with the stub client, whose record names the job file.
#include "PackagingTestFiles.h"
#include "PrivateCups.h"
#include "ServiceTestKit.h"
#include "TestProcess.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <unistd.h>

namespace {

using TestFiles::TryWriteFile;

// The backend, spool folder, service program and PPD come from compile definitions. Backend is
// what the private cupsd is started with, Spool is where handed-over jobs must land, and Service
// is launched once the queue exists.
const QString Backend = QStringLiteral(KESTROVA_TEST_BACKEND);
const QString Spool = QStringLiteral(KESTROVA_TEST_SPOOL);
const QString Service = QStringLiteral(KESTROVA_TEST_SERVICE);
const QString Ppd = QStringLiteral(KESTROVA_PPD);
const QString Queue = QStringLiteral("KestrovaQueue");
const QString Scheme = QStringLiteral("kestrova-test");

// "Pages" and "Page size" of a PDF, as pdfinfo reports them.
struct PdfInfo
{
    // pages stays 0 and size stays empty when pdfinfo prints no matching line, so a missing or
    // broken PDF fails the comparisons in everyJobArrivesAsPdf rather than the parse.
    int pages = 0;
    QString size; // "595 x 842"
};

PdfInfo ReadPdfInfo(const QString &path)
{
    // Only standard output is read, so pdfinfo warnings on its error stream do not disturb the
    // line matching.
    const QString out = QString::fromUtf8(TestProcess::RunProgram("pdfinfo", {path}).out);
    PdfInfo info;
    const auto pages =
        QRegularExpression("^Pages:\\s+(\\d+)$", QRegularExpression::MultilineOption).match(out);
    if (pages.hasMatch())
        info.pages = pages.captured(1).toInt();
    // Keeps just the "W x H" part before " pts". For example, "Page size: 595 x 842 pts (A4)"
    // gives "595 x 842". Decimals are captured as printed, so "595.28 x 841.89" would not equal
    // "595 x 842".
    const auto size = QRegularExpression("^Page size:\\s+([\\d.]+ x [\\d.]+) pts",
                                         QRegularExpression::MultilineOption)
                          .match(out);
    if (size.hasMatch())
        info.size = size.captured(1);
    return info;
}

QByteArray PngImage()
{
    // A 200x120 white image with a dark blue rectangle inset 20 px on every side gives the PNG row
    // real raster content to convert.
    QImage image(200, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(20, 20, 160, 80, Qt::darkBlue);
    // Painting is ended before the image is encoded, so the rectangle is in the saved pixels.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The PNG bytes go into an in-memory buffer, so no image file is written until the test writes
    // the job.
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

class TestCupsQueue : public QObject
{
    Q_OBJECT

private:
    // Holds the private cupsd's folders. QTemporaryDir fills in the XXXXXX and, by default,
    // removes the folder when the test object goes away.
    QTemporaryDir m_root{QDir::tempPath() + "/kestrova-cups-XXXXXX"};
    PrivateCups m_cups{Queue, Scheme};
    // The pointer stays null until initTestCase reaches the service start, which lets
    // cleanupTestCase tell whether there is anything to terminate.
    std::unique_ptr<ServiceProcess> m_service;
    // Handed to the service as KESTROVA_STUB_DIR. The stub client writes one record here per
    // launch.
    QString m_stubDir;

    // The job file of the next launch of the client after the records in `before`, or empty
    // when none comes.
    QString nextHandedOverJob(const QStringList &before)
    {
        QStringList added;
        // Polls for up to 30 s and rebuilds the list of new records on every try. For example,
        // with before {a} and the folder now holding {a, b}, added is {b}.
        const bool launched = QTest::qWaitFor(
            [&] {
                added.clear();
                for (const QString &record : StubRecordFiles(m_stubDir)) {
                    if (!before.contains(record))
                        added << record;
                }
                return !added.isEmpty();
            },
            30000);
        // A timeout or two new records at once both give an empty result. A stray extra launch
        // therefore fails the test instead of one of the records being picked.
        if (!launched || added.size() != 1)
            return {};
        const auto args = ReadStubRecord(added.first());
        // The record must hold exactly one argument, the job's path, decoded with the local
        // file-name encoding.
        return args && args->size() == 1 ? QFile::decodeName(args->first()) : QString();
    }

private slots:
    void initTestCase()
    {
        // A missing root account or a missing cupsd skips the test. Missing cups-filters, pdfinfo
        // or ipptool fail it instead, because then the PDF conversion could not be checked.
        if (::geteuid() != 0)
            QSKIP("cupsd runs backends of mode 0700 as root only when it runs as root itself");
        if (!QFileInfo::exists("/usr/sbin/cupsd"))
            QSKIP("cupsd is not installed (package cups)");
        if (!QFileInfo::exists("/usr/lib/cups/filter/texttopdf"))
            QFAIL(
                "cups-filters is not installed: the queue cannot make PDF (scripts/install-deps)");
        for (const char *tool : {"pdfinfo", "ipptool"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QString("%1 is not installed (scripts/install-deps)").arg(tool)));
        }

        QVERIFY(m_root.isValid());
        const PrivateCups::Started started = m_cups.start(m_root.path(), Backend);
        if (started.skip)
            QSKIP(qPrintable(started.why));
        QVERIFY2(started.ok, qPrintable(started.why));
        // The README's line, with the test backend's scheme.
        const auto add = m_cups.client("lpadmin", {"-p", Queue, "-E", "-v", Scheme + "://localhost",
                                                   "-P", Ppd, "-o", "printer-is-shared=false"});
        // lpadmin's output is shown when it fails.
        QVERIFY2(add.exitCode == 0, add.out.constData());

        // The spool folder is rebuilt empty with mode 0711. Other accounts can reach entries by
        // name but cannot list the folder.
        QDir(Spool).removeRecursively();
        QVERIFY(QDir().mkpath(Spool));
        QVERIFY(::chmod(QFile::encodeName(Spool).constData(), 0711) == 0);
        QVERIFY(QDir().mkpath(m_cups.path("jobs")));
        m_stubDir = m_cups.path("stub");
        QVERIFY(QDir().mkpath(m_stubDir));
        m_service = std::make_unique<ServiceProcess>();
        // The service runs from the start of the test case, so every job row finds it listening.
        QVERIFY(m_service->start(Service, {"KESTROVA_STUB_DIR=" + m_stubDir}));
        // The service waits while another program holds its port.
        QVERIFY2(m_service->waitUntilListening(120000),
                 "the service did not come up on 127.0.0.1:8584");
    }

    void cleanupTestCase()
    {
        if (m_service)
            m_service->terminate();
        // cupsd is stopped after the service, and the spool folder is removed last.
        m_cups.stop();
        QDir(Spool).removeRecursively();
    }

    // What print dialogs are offered: the usual paper sizes, A4 by default; and the queue is
    // not shared with other machines.
    void queueAttributes_data()
    {
        QTest::addColumn<QByteArray>("attribute");
        // Each row is one whole line of the attribute output, including its type and newline. For
        // media-supported, the order of the sizes is part of the match.
        QTest::newRow("paper sizes") << QByteArray("media-supported (1setOf keyword) = "
                                                   "iso_a4_210x297mm,na_letter_8.5x11in,"
                                                   "na_legal_8.5x14in,iso_a3_297x420mm,"
                                                   "iso_a5_148x210mm\n");
        QTest::newRow("default paper")
            << QByteArray("media-default (keyword) = iso_a4_210x297mm\n");
        QTest::newRow("not shared") << QByteArray("printer-is-shared (boolean) = false\n");
    }
    void queueAttributes()
    {
        QFETCH(QByteArray, attribute);
        const auto attributes = m_cups.printerAttributes(Queue);
        QVERIFY2(attributes.exitCode == 0, attributes.out.constData());
        // The leading space ties the match to the start of the attribute name, so a longer name
        // that ends in the same words does not count.
        QVERIFY2(attributes.out.contains(" " + attribute), attributes.out.constData());
    }

    void everyJobArrivesAsPdf_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("job");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("size");
        const QByteArray postscript = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n"
                                      "/Helvetica findfont 24 scalefont setfont\n"
                                      "72 720 moveto (Kestrova) show showpage\n%%EOF\n";
        const QByteArray text = "Informe de prueba\nSegunda linea\n";
        // Expected sizes are in points: A4 is 595 x 842, Letter is 612 x 792 and A5 is 420 x 595.
        QTest::newRow("plain text on the default paper (A4)")
            << "informe.txt" << text << QStringList{} << 1 << "595 x 842";
        QTest::newRow("plain text on Letter")
            << "letter.txt" << text << QStringList{"-o", "media=Letter"} << 1 << "612 x 792";
        QTest::newRow("plain text on A5")
            << "a5.txt" << text << QStringList{"-o", "media=A5"} << 1 << "420 x 595";
        // "-n 2" asks for two copies, and both must arrive as two pages of the one handed-over
        // PDF.
        QTest::newRow("two copies are two pages")
            << "copies.txt" << text << QStringList{"-n", "2"} << 2 << "595 x 842";
        QTest::newRow("PostScript") << "page.ps" << postscript << QStringList{} << 1 << "595 x 842";
        QTest::newRow("PNG image")
            << "image.png" << PngImage() << QStringList{} << 1 << "595 x 842";
    }
    void everyJobArrivesAsPdf()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, job);
        QFETCH(QStringList, options);
        QFETCH(int, pages);
        QFETCH(QString, size);
        const QString file = m_cups.path("jobs/" + fileName);
        QVERIFY(TryWriteFile(file, job));

        // The snapshot is taken before lp, so nextHandedOverJob sees only the record of this row's
        // job.
        const QStringList before = StubRecordFiles(m_stubDir);
        const auto print =
            m_cups.client("lp", QStringList{"-d", Queue} + options + QStringList{file});
        QVERIFY2(print.exitCode == 0, print.out.constData());
        const QString spooled = nextHandedOverJob(before);
        // On failure the last 4000 bytes of the cupsd error log are shown.
        QVERIFY2(!spooled.isEmpty(), m_cups.errorLog().right(4000).constData());
        QVERIFY2(spooled.startsWith(Spool + "/"), qPrintable(spooled));

        const QByteArray received = TestFiles::ReadAll(spooled);
        // The PDF magic is checked first, so a job that reached the backend unconverted fails here
        // with its first 64 bytes shown.
        QVERIFY2(received.startsWith("%PDF-"), qPrintable(spooled + ": " + received.left(64)));
        const PdfInfo info = ReadPdfInfo(spooled);
        QCOMPARE(info.pages, pages);
        QCOMPARE(info.size, size);
        // Removing the job keeps the spool folder from filling up from row to row.
        QFile::remove(spooled);
    }
};

QTEST_MAIN(TestCupsQueue)
#include "tst_cups_queue.moc"
