// The reports' PDF step with the test converter in a library folder of the
// test's own: the pieces a whole PDF goes out in, the PDFs that are refused,
// the converter's arguments and environment, the failures before it runs,
// and the work files, which are gone afterwards in every case.

#include "core/report/reportpdf.h"

#include "fakeconverter.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "core/coreconstants.h"

#include "support/qtprinters.h"
#include "support/scopedenvironment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace reportpdf_it {

namespace {

using namespace tesk::core::report;
using reporttest::FakeConverter;
using testsupport::ScopedEnvironment;

// A mebibyte is the largest piece the first test expects, and the sizes in its cases are built
// from it.
constexpr qint64 MiB = 1048576;
const QString HTML_NAME = QStringLiteral("page_0123.html");
const QString PDF_NAME = QStringLiteral("page.0123");

// One call of the send callback, kept as it came, so a test can check order, end mark and total
// after the run is over.
struct Piece
{
    QByteArray data;
    bool last = false;
    qint64 total = 0;
};

// Whether the process is gone or a zombie within a few seconds: whoever
// adopted it reaps it in its own time.
bool endsSoon(qint64 pid)
{
    // 500 rounds with a pause of 10 ms give the process about five seconds. A stat file that
    // cannot be opened counts as a process that is gone.
    for (int i = 0; i < 500; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        // The state follows the process name, which stands in parentheses and may hold parentheses
        // or spaces itself, so the search runs from the end. In "42 (a) b) Z 1" the last ')' is at
        // 8 and the state at 10. An empty read gives position 1, which the size check below turns
        // into another round.
        const qsizetype state = line.lastIndexOf(')') + 2;
        if (state < line.size() && line.at(state) == 'Z')
            return true;
        QThread::msleep(10);
    }
    return false;
}

class ReportPdfIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_data.isValid());
        ASSERT_TRUE(m_converter.isValid());
    }

    // The starting point of every test: each takes a copy and changes just the fields its case is
    // about.
    ReportPdfJob job() const
    {
        ReportPdfJob job;
        job.dataDirectory = m_data.path();
        job.libraryPath = m_converter.libraryPath();
        job.htmlFileName = HTML_NAME;
        job.pdfFileName = PDF_NAME;
        // Five different ids let a test tell the failures apart: 101 for the work folder, 102 for
        // the page, 103 for a timeout, 104 for no whole PDF and 105 for a failed send.
        job.log = {101, 102, 103, 104, 105, QStringLiteral("TestReport")};
        job.converterWaits = 3;
        job.converterWaitMs = 200;
        job.removeAttempts = 3;
        job.removePauseMs = 10;
        return job;
    }

    // Runs the job with a callback that stores the pieces in the fixture. They add up over several
    // calls, so a test with more than one run clears them in between.
    bool convert(const ReportPdfJob& job, const QString& html = QStringLiteral("<p>page</p>"))
    {
        return convertAndSendReport(job, html, [this](const QByteArray& piece, bool last, qint64 total) {
            // The number of pieces already kept is the index of the one arriving. With failAt at 1
            // the first piece is stored and the second throws before it is appended; the default
            // of -1 matches no size, so nothing throws.
            if (pieces.size() == failAt)
                throw tesk::Exception(QStringLiteral("Cannot send message to Frontend"), 1);
            pieces.append({piece, last, total});
        });
    }

    QString workFolder() const { return QDir(m_data.path()).filePath(tesk::core::REPORT_PDF_DIR_NAME); }
    // Lists files, not folders. A work folder that does not exist gives an empty list too, so an
    // empty result says that nothing was left behind, not that the folder was made.
    QStringList workFiles() const { return QDir(workFolder()).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    QTemporaryDir m_data;
    FakeConverter m_converter;
    QList<Piece> pieces;
    qsizetype failAt = -1;
};

TEST_F(ReportPdfIT, AWholePdfGoesOutInPiecesOfOneMebibyteOnlyTheLastMarkedLast)
{
    struct Case
    {
        QByteArray mode;
        qint64 size;
        // 2621440 bytes are two and a half mebibytes, hence two full pieces and a half one. The
        // next two sizes sit on the boundary: exactly one mebibyte must not be followed by an
        // empty piece, and one byte more makes a last piece of one byte.
        QList<qint64> pieceSizes;
    };
    // Status 1: a page resource failed to load, and the PDF is still whole.
    const QList<Case> cases = {
        {"pdf 2621440", 2621440, {MiB, MiB, MiB / 2}},
        {"pdf 1048576", MiB, {MiB}},
        {"pdf 1048577", MiB + 1, {MiB, 1}},
        {"pdf 100 1", 100, {100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.constData());
        pieces.clear();
        ASSERT_TRUE(m_converter.setMode(c.mode));
        EXPECT_TRUE(convert(job()));
        QList<qint64> sizes;
        QByteArray whole;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            sizes.append(pieces[i].data.size());
            whole += pieces[i].data;
            EXPECT_EQ(pieces[i].last, i == pieces.size() - 1);
            // The total is that of the whole PDF and is the same with each piece, not a running
            // count.
            EXPECT_EQ(pieces[i].total, c.size);
        }
        EXPECT_EQ(sizes, c.pieceSizes);
        EXPECT_TRUE(whole.startsWith("%PDF-") && whole.endsWith("%%EOF\n"));
        EXPECT_EQ(workFiles(), QStringList());
    }
}

TEST_F(ReportPdfIT, NoWholePdfSendsNothingLogsAndRemovesTheWorkFiles)
{
    struct Case
    {
        QByteArray mode;
        // A timeout is logged in addition to the missing PDF: the hanging case expects one line of
        // 103 and one of 104, the others 104 alone.
        bool timedOut;
    };
    const QList<Case> cases = {
        {"crash 4096", false},
        {"noeof 4096", false},
        {"empty", false},
        {"pdf 4096 2", false},
        {"hang", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.constData());
        pieces.clear();
        m_converter.forget();
        ASSERT_TRUE(m_converter.setMode(c.mode));
        testsupport::LogCapture capture;
        EXPECT_FALSE(convert(job()));
        EXPECT_TRUE(pieces.isEmpty());
        const QList<QString> lines = capture.sync();
        const QString pdfPath = QDir(workFolder()).filePath(PDF_NAME);
        EXPECT_EQ(testsupport::linesOf(lines, 103, pdfPath).size(), c.timedOut ? 1 : 0);
        EXPECT_EQ(testsupport::linesOf(lines, 104, pdfPath).size(), 1);
        EXPECT_EQ(workFiles(), QStringList());
        // The kill ends the converter's whole group, also what it started.
        if (c.timedOut) {
            const qint64 child = m_converter.childPid();
            // Without this check a pid of 0 would pass unnoticed, because /proc/0/stat cannot be
            // opened and endsSoon takes that for a process that has ended.
            ASSERT_GT(child, 0);
            EXPECT_TRUE(endsSoon(child));
        }
    }
}

TEST_F(ReportPdfIT, AConverterThatCannotStartTimesOutAtOnceAndFails)
{
    ReportPdfJob missing = job();
    missing.libraryPath = m_data.filePath(QStringLiteral("no-library"));
    // A wait of a minute makes a mistake visible: if the step waited for a process that never
    // started, the test would hang for minutes instead of returning at once.
    missing.converterWaitMs = 60000;
    testsupport::LogCapture capture;
    EXPECT_FALSE(convert(missing));
    const QList<QString> lines = capture.sync();
    EXPECT_EQ(testsupport::linesOf(lines, 103).size(), 1);
    EXPECT_EQ(testsupport::linesOf(lines, 104).size(), 1);
    EXPECT_TRUE(pieces.isEmpty());
    EXPECT_EQ(workFiles(), QStringList());
}

TEST_F(ReportPdfIT, TheConverterGetsItsArgumentsTheLibraryFolderAloneAndNothingElse)
{
    struct Case
    {
        bool localFileAccess;
        // Optional, so that no value and an empty value are separate cases. Both must lead to the
        // library folder alone, with no colon before it.
        std::optional<QByteArray> inherited;
        QString libraryPath;
    };
    const QString library = m_converter.libraryPath();
    // An empty element would let the loader search the converter's working folder.
    const QList<Case> cases = {
        {true, std::nullopt, library},
        {false, QByteArray(), library},
        {false, QByteArrayLiteral("/opt/a::/opt/b"), QStringLiteral("/opt/a:/opt/b:") + library},
    };
    // The environment is compared as a whole list further down, so this variable would show up
    // there if the converter inherited it.
    const ScopedEnvironment other("QUILLON_TEST_NOT_PASSED", QByteArrayLiteral("1"));
    for (const Case& c : cases) {
        const ScopedEnvironment inherited("LD_LIBRARY_PATH", c.inherited);
        ReportPdfJob asked = job();
        asked.localFileAccess = c.localFileAccess;
        ASSERT_TRUE(m_converter.setMode("pdf 100"));
        EXPECT_TRUE(convert(asked, QStringLiteral("<p>r\u00e9sum\u00e9</p>")));
        const QString folder = workFolder();
        QStringList expected{QStringLiteral("--load-error-handling"), QStringLiteral("skip"),
                             QStringLiteral("--disable-javascript")};
        if (c.localFileAccess)
            expected.append(QStringLiteral("--enable-local-file-access"));
        // The lists are compared in order: options first, then the page to read, then the PDF to
        // write, both as full paths in the work folder.
        expected << QDir(folder).filePath(HTML_NAME) << QDir(folder).filePath(PDF_NAME);
        EXPECT_EQ(m_converter.arguments(), expected);
        EXPECT_EQ(m_converter.environment(), QStringList{QStringLiteral("LD_LIBRARY_PATH=") + c.libraryPath});
        EXPECT_EQ(m_converter.html(), QStringLiteral("<p>r\u00e9sum\u00e9</p>"));
    }
    struct stat folder
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(workFolder()).constData(), &folder), 0);
    // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
    // folder. It is still there after the runs, since just the files in it are removed.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(ReportPdfIT, AFolderOrPageThatCannotBeMadeFailsBeforeTheConverterRuns)
{
    ASSERT_TRUE(m_converter.setMode("pdf 100"));
    // A data folder that is a file: the work folder cannot be made in it.
    const QString file = m_data.filePath(QStringLiteral("a-file"));
    // The temporary QFile creates the file and closes it again at the end of the statement.
    ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
    ReportPdfJob noFolder = job();
    noFolder.dataDirectory = file;
    {
        testsupport::LogCapture capture;
        EXPECT_FALSE(convert(noFolder));
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 101, QDir(file).filePath(tesk::core::REPORT_PDF_DIR_NAME)).size(),
                  1);
    }
    EXPECT_FALSE(m_converter.ran());

    // A folder where the page should go: it cannot be opened for writing.
    ASSERT_TRUE(QDir().mkpath(QDir(workFolder()).filePath(HTML_NAME)));
    {
        testsupport::LogCapture capture;
        EXPECT_FALSE(convert(job()));
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 102, QDir(workFolder()).filePath(HTML_NAME)).size(), 1);
    }
    EXPECT_FALSE(m_converter.ran());
    EXPECT_TRUE(pieces.isEmpty());
}

TEST_F(ReportPdfIT, AFailedSendEndsTheReplyAndStillRemovesTheWorkFiles)
{
    ASSERT_TRUE(m_converter.setMode("pdf 2621440"));
    failAt = 1;
    {
        testsupport::LogCapture capture;
        // The PDF itself was made, so the result stays true although the second of three pieces
        // could not be sent; the failure shows in the log under 105.
        EXPECT_TRUE(convert(job()));
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 105, QStringLiteral("Cannot send message to Frontend")).size(),
                  1);
    }
    EXPECT_EQ(pieces.size(), 1);
    EXPECT_EQ(workFiles(), QStringList());

    // Without an id of its own the failure reaches the caller.
    pieces.clear();
    ReportPdfJob passing = job();
    // An id of 0 means that the send failure is not logged here but thrown on. failAt is still 1,
    // and with the pieces cleared one goes out again before the throw. The work files must be gone
    // on this path as well.
    passing.log.sendFailed = 0;
    EXPECT_THROW(convert(passing), tesk::Exception);
    EXPECT_EQ(pieces.size(), 1);
    EXPECT_EQ(workFiles(), QStringList());
}

} // namespace

} // namespace reportpdf_it
