// The executive report block on a workflow context of its own, with the
// test converter in a library folder of the test's own: the reply pieces
// and their headers, the page it hands the converter, the period it reads,
// its refusals and failures, and its work files.

#include "core/report/exportexecutivereportblock.h"

#include "../config/coreconfigcallers.h"
#include "../recordingblock.h"
#include "fakeconverter.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/coreconstants.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "workflow/workflowcontext.h"

#include "support/qtprinters.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tesk::core {

// Reaches members of the block that its users do not set, so a test can shorten the waits or point
// one block at a file that does not exist. The setters have to be called before run().
class ExportExecutiveReportBlockTestAccess
{
public:
    static void shortenWaits(ExportExecutiveReportBlock& block)
    {
        // The case of the hanging converter waits this long in full, so the limit is kept small. A
        // converter slower than 200 ms would count as hanging in these tests.
        block.m_converterWaitMs = 200;
        block.m_removePauseMs = 10;
    }
    static void setArrowUpPath(ExportExecutiveReportBlock& block, const QString& path) { block.m_arrowUpPath = path; }
    static void setTemplatePath(ExportExecutiveReportBlock& block, const QString& path)
    {
        block.m_templatePath = path;
    }
};

} // namespace tesk::core

namespace exportexecutivereportblock_it {

namespace {

using tesk::core::ExportExecutiveReportBlockTestAccess;

// The size of a full piece of the reply, which the expected piece sizes below are built from.
constexpr qint64 MiB = 1048576;

using Frame = coretest::Frame;

// The block with its frames recorded and its waits shortened.
class RecordingBlock : public coretest::RecordingBlock<tesk::core::ExportExecutiveReportBlock>
{
public:
    // The waits are shortened once the block itself is built, so each block made by a test has
    // them before it runs.
    explicit RecordingBlock(tesk::workflow::WorkflowContext& context)
        : coretest::RecordingBlock<tesk::core::ExportExecutiveReportBlock>(context)
    {
        ExportExecutiveReportBlockTestAccess::shortenWaits(*this);
    }

    // Runs with the options, letting what run() throws pass.
    bool go(const QVariantMap& options)
    {
        // The options are stored first because run() reads them from the member and takes no
        // arguments.
        m_options = options;
        return run();
    }
};

// Holds the start of the period and the number of scanned files only. Sizes and vendors are
// absent, so the report is made from nearly empty statistics.
QVariantMap statistics(quint64 scanned)
{
    return {{QStringLiteral("from_time"), qint64(1700000000000)},
            {QStringLiteral("statistics"),
             QVariantMap{{QStringLiteral("veltrix"), QVariantMap{{QStringLiteral("total_scanned_files"), scanned}}}}}};
}

// Each test gets its own folders, configuration, registry and context. A test makes its blocks on
// the shared context, so variables set for one block are still there for the next one in the same
// test.
class ExportExecutiveReportBlockIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(converter.isValid());
        useFolders(data.path(), converter.libraryPath());
        backendConfiguration.prefix = QStringLiteral("/opt/front");
        backend = std::make_unique<tesk::rest::RestBackend>(backendtest::package, &backendConfiguration, nullptr,
                                                            nullptr, nullptr, nullptr);
        services.add(backend.get());
        context.m_services = &services;
        // 48 objects in the period and 60 in the doubled one leave 12 for the time before. The
        // sentences expected below are worked out from the 48.
        context.m_variables.insert(QStringLiteral("stat"), statistics(48));
        context.m_variables.insert(QStringLiteral("double_stat"), statistics(60));
        // Empty values are enough here, but the variables have to be there, as the options refer
        // to them by name.
        context.m_variables.insert(QStringLiteral("perf"), QVariantMap());
        context.m_variables.insert(QStringLiteral("engine_status"), QVariantList());
        context.m_variables.insert(QStringLiteral("level"), 3);
    }

    // Writes a new ini file and registers a new loader for it. A test may call this again after
    // SetUp() to give its next block a folder that cannot be used.
    void useFolders(const QString& dataDirectory, const QString& library)
    {
        const QString ini = iniFiles.writeNew("[internal]\ndata_directory=" + QFile::encodeName(dataDirectory)
                                              + "\nlibrary_path=" + QFile::encodeName(library) + '\n');
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(loader.get());
    }

    // A value with a leading "&" names a context variable, and one without it is plain text. The
    // same empty performance map serves both periods. A test that needs other options changes a
    // copy.
    static QVariantMap options()
    {
        return {{QStringLiteral("visibility"), QStringLiteral("&level")},
                {QStringLiteral("statistics"), QStringLiteral("&stat")},
                {QStringLiteral("activePerformance"), QStringLiteral("&perf")},
                {QStringLiteral("doubleStatistics"), QStringLiteral("&double_stat")},
                {QStringLiteral("doubleActivePerformance"), QStringLiteral("&perf")},
                {QStringLiteral("engines"), QStringLiteral("&engine_status")},
                {QStringLiteral("output"), QStringLiteral("report")},
                {QStringLiteral("error"), QStringLiteral("report_error")}};
    }

    // An absent folder also gives an empty list, so this checks that no file is left and not that
    // the folder was made.
    QStringList workFiles() const
    {
        return QDir(QDir(data.path()).filePath(tesk::core::REPORT_PDF_DIR_NAME)).entryList(QDir::Files);
    }

    QTemporaryDir data;
    reporttest::FakeConverter converter;
    testsupport::IniFiles iniFiles;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    // Declared before the backend, which is given a pointer to it. Members are destroyed in
    // reverse order, so the configuration outlives the backend. The registry stands before the
    // context for the same reason.
    backendtest::TestRestConfiguration backendConfiguration;
    std::unique_ptr<tesk::rest::RestBackend> backend;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ExportExecutiveReportBlockIT, ThePdfGoesOutInPiecesWithTheDownloadHeadersAndTheWorkFilesGo)
{
    // 2.5 MiB go out as two full pieces and a half one. Exactly 1 MiB goes out as a single piece,
    // with no empty one after it to mark the end.
    const struct
    {
        qint64 size;
        QList<qint64> pieces;
    } cases[] = {{MiB * 5 / 2, {MiB, MiB, MiB / 2}}, {MiB, {MiB}}};
    // The hour is written without a leading zero, so it may be one digit or two, while minutes and
    // seconds always take two. The name therefore varies in length.
    const QRegularExpression name(
        QStringLiteral("^attachment; filename=CorvaneCore_ExecutiveReport_20[0-9]{6}([0-9]|1[0-9]|2[0-3])[0-5][0-9][0-5][0-9]\\.pdf$"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_TRUE(converter.setMode("pdf " + QByteArray::number(c.size)));
        RecordingBlock block(context);
        EXPECT_TRUE(block.go(options()));
        QList<qint64> sizes;
        for (qsizetype i = 0; i < block.frames.size(); ++i) {
            const Frame& frame = block.frames.at(i);
            sizes.append(frame.body.size());
            EXPECT_EQ(frame.code, 200);
            // The front end learns from this flag that the reply is complete, so it may be set on
            // the final piece alone.
            EXPECT_EQ(frame.last, i == block.frames.size() - 1);
            EXPECT_EQ(frame.headers.value(QStringLiteral("Content-Type")),
                      QStringLiteral("application/pdf;charset=UTF-8"));
            // The length is that of the whole PDF in each piece, not that of the piece, because
            // the client sees one download.
            EXPECT_EQ(frame.headers.value(QStringLiteral("Content-Length")), QString::number(c.size));
            EXPECT_TRUE(name.match(frame.headers.value(QStringLiteral("Content-Disposition"))).hasMatch())
                << frame.headers.value(QStringLiteral("Content-Disposition")).toStdString();
        }
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(workFiles(), QStringList());
    }

    // The page: the template filled with the style (the front end's root in
    // it) and the report, converted with local files allowed and no scripts.
    const QString page = converter.html();
    EXPECT_TRUE(page.contains(QLatin1String("EXECUTIVE REPORT")));
    EXPECT_TRUE(page.contains(QLatin1String("All workflows")));
    EXPECT_TRUE(page.contains(QLatin1String("file:///opt/front/")));
    EXPECT_FALSE(page.contains(QLatin1String("%MAIN_HTML_STYLE%")));
    EXPECT_FALSE(page.contains(QLatin1String("%REPORT_CONTENT%")));
    EXPECT_FALSE(page.contains(QLatin1String("%ROOT_PATH%")));
    const QStringList arguments = converter.arguments();
    // Four switches and two paths. The assertion keeps at(4) and at(5) below within the list.
    ASSERT_EQ(arguments.size(), 6);
    EXPECT_EQ(arguments.mid(0, 4),
              (QStringList{QStringLiteral("--load-error-handling"), QStringLiteral("skip"),
                           QStringLiteral("--disable-javascript"), QStringLiteral("--enable-local-file-access")}));
    // The page ends in an underscore, 32 hex digits and .html, the PDF in a dot and 32 hex digits.
    // Digits of their own keep the files of reports made at the same time apart in the one folder.
    const QRegularExpression work(QStringLiteral("/report_pdf/executive_report(_[0-9a-f]{32}\\.html|\\.[0-9a-f]{32})$"));
    EXPECT_TRUE(work.match(arguments.at(4)).hasMatch()) << arguments.at(4).toStdString();
    EXPECT_TRUE(work.match(arguments.at(5)).hasMatch()) << arguments.at(5).toStdString();
    EXPECT_TRUE(arguments.at(4).startsWith(data.path()));
}

TEST_F(ExportExecutiveReportBlockIT, TheRequestedPeriodWordsTheSummaryAndOneThatIsNoWholeNumberStopsTheReport)
{
    ASSERT_TRUE(converter.setMode("pdf 100"));
    // 48 objects over 24 hours are 48 per day, over 72 hours 48 / 3 = 16 per day, and over 12
    // hours 48 / 12 = 4 per hour. A refused period has no sentence, as no page is made for it.
    const struct
    {
        QVariant hours;
        bool reported;
        const char* sentence;
    } cases[] = {
        {QVariant(), true, "An average of 48 objects per day"},
        {QStringLiteral("72"), true, "An average of 16 objects per day"},
        {QStringLiteral("12"), true, "An average of 4 objects per hour"},
        {QStringLiteral("0"), false, nullptr},
        {QStringLiteral("abc"), false, nullptr},
        {QStringLiteral("10001"), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours.toString().toStdString());
        // Drops what the previous case left behind, as ran() would otherwise still answer for an
        // earlier run.
        converter.forget();
        // The context is shared by the cases, so the variable is removed first. Otherwise a case
        // without a period would read the one before it.
        context.m_variables.remove(QStringLiteral("rest.query.hours_range"));
        if (c.hours.isValid())
            context.m_variables.insert(QStringLiteral("rest.query.hours_range"), c.hours);
        RecordingBlock block(context);
        EXPECT_EQ(block.go(options()), c.reported);
        EXPECT_EQ(converter.ran(), c.reported);
        // A refused period shows only in the false result: the block sends no frame of its own,
        // not even one with an error.
        EXPECT_EQ(block.frames.isEmpty(), !c.reported);
        if (c.sentence) {
            EXPECT_TRUE(converter.html().contains(QLatin1String(c.sentence)));
        }
    }
}

TEST_F(ExportExecutiveReportBlockIT, TheOptionsItDoesNotUseChangeNothingAndNoVariableIsWritten)
{
    ASSERT_TRUE(converter.setMode("pdf 100"));
    context.m_variables.insert(QStringLiteral("rest.query.rule_name"), QStringLiteral("a<b"));
    RecordingBlock plain(context);
    ASSERT_TRUE(plain.go(options()));
    // Taken before the second block runs, since html() gives the page of the latest conversion.
    const QString page = converter.html();
    EXPECT_TRUE(page.contains(QLatin1String("a&lt;b workflows")));

    context.m_variables.insert(QStringLiteral("level1"), 1);
    context.m_variables.insert(QStringLiteral("uid"), 7);
    context.m_variables.insert(QStringLiteral("rights"), QStringList{QStringLiteral("selfonly")});
    context.m_variables.insert(QStringLiteral("engines2"), QVariantList{QVariantMap{{"eng_id", "x"}}});
    context.m_variables.insert(QStringLiteral("settings_text"), QStringLiteral("{\"x\": 1}"));
    // Starts from the same options and then points the visibility, the engines and both result
    // names elsewhere, and adds a user, rights and settings. The statistics stay the same, so a
    // difference in the page could only come from these.
    QVariantMap others = options();
    others.insert(QStringLiteral("visibility"), QStringLiteral("&level1"));
    others.insert(QStringLiteral("userId"), QStringLiteral("&uid"));
    others.insert(QStringLiteral("fetch"), QStringLiteral("&rights"));
    others.insert(QStringLiteral("engines"), QStringLiteral("&engines2"));
    others.insert(QStringLiteral("output"), QStringLiteral("elsewhere"));
    others.insert(QStringLiteral("error"), QStringLiteral("elsewhere_error"));
    others.insert(QStringLiteral("settings"), QStringLiteral("&settings_text"));
    RecordingBlock other(context);
    ASSERT_TRUE(other.go(others));
    EXPECT_EQ(converter.html(), page);
    // Neither the usual result names nor the changed ones may turn up in the context: the report
    // leaves through the frames and the outcome through the return value.
    for (const char* name : {"report", "report_error", "elsewhere", "elsewhere_error"})
        EXPECT_FALSE(context.m_variables.contains(QLatin1String(name))) << name;
}

TEST_F(ExportExecutiveReportBlockIT, AResourceThatCannotBeReadStopsTheReportBeforeAnythingElse)
{
    ASSERT_TRUE(converter.setMode("pdf 100"));
    {
        testsupport::LogCapture capture;
        RecordingBlock block(context);
        // The path is changed on this one block, so the built-in picture stays as it is for the
        // others.
        ExportExecutiveReportBlockTestAccess::setArrowUpPath(block, QStringLiteral(":executive_report/missing.svg"));
        // No options at all: reading any would throw.
        EXPECT_FALSE(block.go({}));
        EXPECT_TRUE(block.frames.isEmpty());
        // Exactly one line with this number has to name the path, so the log tells which file
        // could not be read and does not repeat it.
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 4861, QStringLiteral(":executive_report/missing.svg")).size(), 1);
    }
    {
        // A capture of its own for each block keeps the lines of the first failure out of the
        // count for the second.
        testsupport::LogCapture capture;
        RecordingBlock block(context);
        // Nothing was written under this name in the data folder, so opening the template fails.
        ExportExecutiveReportBlockTestAccess::setTemplatePath(block, data.filePath(QStringLiteral("none.html")));
        EXPECT_FALSE(block.go(options()));
        EXPECT_TRUE(block.frames.isEmpty());
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 4861, QStringLiteral("none.html")).size(), 1);
    }
    // Covers both blocks: neither got as far as starting the converter.
    EXPECT_FALSE(converter.ran());
}

TEST_F(ExportExecutiveReportBlockIT, AConverterThatHangsOrIsMissingOrAFolderThatCannotBeMadeFailsWithItsLines)
{
    // The dot after the name is that of the PDF. The page's name goes on with an underscore there,
    // so the lines looked for have to name the PDF and not the page.
    const QString pdfTail = QStringLiteral("/report_pdf/executive_report.");
    // A converter that never ends, and one that cannot start.
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing);
        ASSERT_TRUE(converter.setMode("hang"));
        // The converter is looked for in the library folder, so a folder that does not exist makes
        // it impossible to start. The data folder stays usable, which lets the block get as far as
        // the conversion.
        if (missing)
            useFolders(data.path(), data.filePath(QStringLiteral("no-library")));
        testsupport::LogCapture capture;
        RecordingBlock block(context);
        EXPECT_FALSE(block.go(options()));
        const QList<QString> lines = capture.sync();
        // Both cases end in the same two lines, once each, so a converter that never starts is
        // reported like one that never ends.
        EXPECT_EQ(testsupport::linesOf(lines, 4858, pdfTail).size(), 1);
        EXPECT_EQ(testsupport::linesOf(lines, 4859, pdfTail).size(), 1);
        EXPECT_TRUE(block.frames.isEmpty());
        // The page was already written when the conversion failed, so a failed report has to clear
        // its work files as well.
        EXPECT_EQ(workFiles(), QStringList());
    }
    {
        // A data folder that is a file: nothing can be made in it.
        const QString file = data.filePath(QStringLiteral("a-file"));
        // Opening for writing creates the file, and the temporary QFile closes it again at the end
        // of the statement. With a file in the folder's place no report_pdf folder can be made
        // below it.
        ASSERT_TRUE(QFile(file).open(QIODevice::WriteOnly));
        useFolders(file, converter.libraryPath());
        converter.forget();
        testsupport::LogCapture capture;
        RecordingBlock block(context);
        EXPECT_FALSE(block.go(options()));
        EXPECT_EQ(testsupport::linesOf(capture.sync(), 4856, file + QStringLiteral("/report_pdf")).size(), 1);
        EXPECT_FALSE(converter.ran());
    }
}

TEST_F(ExportExecutiveReportBlockIT, APieceTheFrontEndRefusesEndsTheReplyAsSentAndTheWorkFilesGo)
{
    // 2621440 bytes are 2.5 MiB and would go out in three pieces.
    ASSERT_TRUE(converter.setMode("pdf 2621440"));
    testsupport::LogCapture capture;
    RecordingBlock block(context);
    // Pieces count from 0 here, so the first one is taken and the second refused. The third is not
    // tried, which leaves one recorded frame.
    block.failAt = 1;
    // The result is still true: the first piece has carried the status 200 and the headers to the
    // client, so the reply can no longer be turned into an error.
    EXPECT_TRUE(block.go(options()));
    EXPECT_EQ(block.frames.size(), 1);
    EXPECT_EQ(testsupport::linesOf(capture.sync(), 4860, QStringLiteral("Cannot send message to Frontend")).size(), 1);
    EXPECT_EQ(workFiles(), QStringList());
}

TEST_F(ExportExecutiveReportBlockIT, FetchPermissionFollowsTheSelfOnlyRule)
{
    // With "selfonly" as the sole right the user has to be the owner, and another right beside it
    // lifts that. An empty list of rights is as strict as "selfonly". A user who is not given
    // counts as 0, so owner 0 is allowed and owner 5 is not.
    const struct
    {
        QVariant fetch;
        QVariant userId;
        unsigned int owner;
        bool allowed;
    } cases[] = {
        {QStringList{QStringLiteral("selfonly")}, 7, 7, true},
        {QStringList{QStringLiteral("selfonly")}, 7, 8, false},
        {QStringList{QStringLiteral("anyone")}, 7, 8, true},
        {QStringList{QStringLiteral("selfonly"), QStringLiteral("anyone")}, 7, 8, true},
        {QStringList(), QVariant(), 0, true},
        {QStringList(), QVariant(), 5, false},
        {QStringList(), 5, 0, false},
        {QVariant(), QVariant(), 0, true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(row++);
        // The options are made anew for each case. Variables of earlier cases stay in the context,
        // but without an option that refers to them they are not read.
        QVariantMap given = options();
        if (c.fetch.isValid()) {
            context.m_variables.insert(QStringLiteral("fetch_rights"), c.fetch);
            given.insert(QStringLiteral("fetch"), QStringLiteral("&fetch_rights"));
        }
        if (c.userId.isValid()) {
            context.m_variables.insert(QStringLiteral("caller_id"), c.userId);
            given.insert(QStringLiteral("userId"), QStringLiteral("&caller_id"));
        }
        // The permission is not open to callers from outside, so a derived class asks for it. It
        // sets the options itself and never calls run(), so neither the converter nor the work
        // folder is involved.
        class Probe : public tesk::core::ExportExecutiveReportBlock
        {
        public:
            using ExportExecutiveReportBlock::ExportExecutiveReportBlock;
            bool ask(const QVariantMap& with, unsigned int owner)
            {
                m_options = with;
                return getFetchPermission(owner);
            }
        };
        Probe probe(context);
        EXPECT_EQ(probe.ask(given, c.owner), c.allowed);
    }
}

} // namespace

} // namespace exportexecutivereportblock_it
