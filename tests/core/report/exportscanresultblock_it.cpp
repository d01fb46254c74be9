// The per-file scan report block against the real scan database, with the
// test converter in a library folder of the test's own: the page it was
// given, the pieces sent and the work folder left behind.

#include "core/report/exportscanresultblock.h"

#include "../ownscandb.h"
#include "../recordingdownload.h"
#include "fakeconverter.h"

#include "common/foundation/logtestsupport.h"
#include "core/storage/sanitizedstorage.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

// Outside any namespace, as the resource macros must be.
static void dropScanResultTemplates()
{
    // Unregisters the resource collection compiled in under this name, so the next run finds no
    // page template. The removal holds for the whole process until restoreScanResultTemplates()
    // registers it again, so the two calls must stay paired.
    Q_CLEANUP_RESOURCE(scanresult);
}
static void restoreScanResultTemplates()
{
    Q_INIT_RESOURCE(scanresult);
}

namespace tesk::core {

// Reaches the block's two wait fields, so a test can bound how long a hanging converter holds up
// the run.
class ExportScanResultBlockTestAccess
{
public:
    static void setConverterWaits(ExportScanResultBlock& block, int waits, int waitMs)
    {
        block.m_converterWaits = waits;
        block.m_converterWaitMs = waitMs;
    }
};

} // namespace tesk::core

namespace exportscanresultblock_it {

namespace {

// A data id in the form the block looks up: 32 lower-case hex digits. It also becomes part of the
// work file names and of the name of the PDF sent.
const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString ERROR_VARIABLE = QStringLiteral("report.error");
// Ties together the rows of one scan: the file row, the engine result and the stored sanitized
// output carry this id.
constexpr quint64 REQUEST_ID = 41;

using RecordingReport = coretest::RecordingDownload<tesk::core::ExportScanResultBlock>;

// Test fixture that runs real report blocks against the scan database. The registry and the
// context hold plain pointers to objects owned elsewhere, so a test that swaps a service or a
// loader changes what the next run sees without building a new context.
class ExportScanResultBlockIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("exportscanresult_it"), QStringLiteral("scan-report-core"));
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(converter.isValid());
        ASSERT_TRUE(work.isValid());
        // Only the data folder is made here. The report_pdf folder below it is left to the block,
        // which lets a test check that a refused request does not create it.
        ASSERT_TRUE(QDir().mkdir(dataDirectory()));
        useFolders(dataDirectory(), converter.libraryPath());
        registry.add(db.get());
        context.m_services = &registry;
        // A small valid PDF is the default; tests that care about size or failure set their own
        // mode afterwards.
        ASSERT_TRUE(converter.setMode("pdf 100"));
        // The tests share one request id, so a sanitized output left by an earlier test would
        // belong to this test's file as well.
        sql(QStringLiteral("DELETE FROM sanitized.file"));
    }

    // A loader of the suite's core whose data and library folders are these.
    void useFolders(const QString& data, const QString& library)
    {
        // The settings go through a real ini file because the loader takes a QSettings and its
        // path. The folder names are written as encoded file names, while the core name is written
        // as UTF-8.
        const QString path = files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=1\ninstance_name="
                                            + coreName.toUtf8() + "\n[internal]\ndata_directory="
                                            + QFile::encodeName(data) + "\nlibrary_path=" + QFile::encodeName(library)
                                            + "\n");
        // The assignment destroys the previous loader, whose address the registry may still hold.
        // The registration that follows must therefore come before any block runs.
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(loader.get());
    }

    QString dataDirectory() const { return work.filePath(QStringLiteral("data")); }
    // Hidden entries count too, so a dot file left behind would be noticed. A folder that does not
    // exist also gives an empty list, so an empty result does not prove that the folder was made.
    QStringList leftInWorkFolder() const
    {
        return QDir(QDir(dataDirectory()).filePath(QStringLiteral("report_pdf")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // A finished, allowed file of the owner, with the further columns.
    static void insertReport(quint32 owner = 0, const QString& columns = {}, const QString& values = {})
    {
        // Verdict 0 with a duration of 12 makes the request count as finished. The extra columns
        // and values must agree in number and order, and the values are raw SQL, so strings bring
        // their own quotes. The owner is filled in before they are appended, so a percent sign in
        // them is not taken as a placeholder.
        insertFile(REQUEST_ID, DATA_ID,
                   QStringLiteral("request_type, display_name, user_id, verdict, duration, blocked")
                       + (columns.isEmpty() ? QString() : QStringLiteral(", ") + columns),
                   QStringLiteral("'rest', 'report.txt', %1, 0, 12, false").arg(owner)
                       + (values.isEmpty() ? QString() : QStringLiteral(", ") + values));
    }

    // Runs a fresh block with the options over the defaults; its pieces stay
    // in `pieces`.
    bool report(const QVariantMap& more = {}, int converterWaitMs = 30000)
    {
        // The context outlives the run, so an old code is removed first; afterwards error() speaks
        // of this run alone.
        context.m_variables.remove(ERROR_VARIABLE);
        context.insert(QStringLiteral("level"), 3);
        // A leading ampersand makes the option refer to a context variable, here level and id. The
        // output and error options carry plain variable names instead.
        QVariantMap options{{"visibility", "&level"}, {"input", "&id"}, {"output", "report.out"},
                            {"error", ERROR_VARIABLE}};
        context.insert(QStringLiteral("id"), DATA_ID);
        // A valid value overrides or adds an option, an invalid QVariant takes the option away.
        // With {"visibility", 2}, the 2 is stored as given.visibility and the option becomes
        // &given.visibility. The variable keeps its type, so the string "3" and the number 3 are
        // tested as different inputs.
        for (auto it = more.cbegin(); it != more.cend(); ++it) {
            const QString variable = QStringLiteral("given.") + it.key();
            // An earlier case may have set the same variable; it must not survive into a case that
            // gives no value.
            context.m_variables.remove(variable);
            if (it.value().isValid()) {
                context.insert(variable, it.value());
                options.insert(it.key(), QString(QLatin1Char('&') + variable));
            } else {
                options.remove(it.key());
            }
        }
        RecordingReport block(context);
        tesk::core::ExportScanResultBlockTestAccess::setConverterWaits(block, 3, converterWaitMs);
        const bool done = block.go(options);
        // The block ends with this function, so its pieces are copied out. A run that sent nothing
        // leaves an empty list, not the pieces of the run before.
        pieces = block.pieces;
        return done;
    }

    // An absent variable reads as an empty string. Empty therefore means that no code was set,
    // which holds for success but also for failures that only the return value and the log reveal.
    QString error() const { return context.m_variables.value(ERROR_VARIABLE).toString(); }

    // The section titles of the page the converter was given, in order.
    QStringList sectionsShown() const
    {
        // The titles come from the page as converted, so a section the block left out is missing
        // here. Without a page, as after forget() and a refused run, the list is empty.
        QStringList titles;
        QRegularExpressionMatchIterator it =
            QRegularExpression(QStringLiteral("<h2>([^<]*)</h2>")).globalMatch(converter.html());
        while (it.hasNext())
            titles.append(it.next().captured(1));
        return titles;
    }

    // The ids of the block's log lines since the last call, in order.
    QList<int> newLogIds()
    {
        // Reads on from where the last call stopped: with 10 lines seen and 12 captured, only the
        // lines at index 10 and 11 are looked at. Calling it and dropping the result skips
        // whatever was logged so far.
        QList<int> ids;
        const QRegularExpression tag(QStringLiteral("\\[msgid: (\\d+)\\]$"));
        const QList<QString> lines = log.sync();
        for (qsizetype i = seenLogLines; i < lines.size(); ++i) {
            // A line without a tag gives an empty capture and so the id 0, which the filter below
            // drops together with ids that do not concern the report.
            const int id = tag.match(lines[i]).captured(1).toInt();
            if ((id >= 4483 && id <= 4487) || id == 4184 || id == 4186)
                ids.append(id);
        }
        seenLogLines = lines.size();
        return ids;
    }

    testsupport::LogCapture log;
    // Index of the first captured line that newLogIds() has not looked at yet.
    qsizetype seenLogLines = 0;
    reporttest::FakeConverter converter;
    // Temporary root of the data folder. Paths below it that are never created serve as the
    // missing library and the missing data folder.
    QTemporaryDir work;
    // Owns the loader the registry points to; useFolders() replaces it.
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    tesk::workflow::WorkflowContext context;
    // Pieces of the latest report() call, replaced by each further call.
    std::vector<RecordingReport::Piece> pieces;
};

// What the lowest visibility shows. The order counts, because the tests compare whole lists.
const QStringList BASIC_SECTIONS{"File Details", "Process Result", "Quarl CDR"};
// From visibility 3 on, after the extraction section when there is one.
const QStringList DETECTION_SECTIONS{"Wardex DLP", "Vulnerability", "Yara"};
// The sections at visibility 3 for a file without extraction details. It is built from the two
// lists above, which must stay defined before it in this file to be filled when it is initialized.
const QStringList FULL_SECTIONS = BASIC_SECTIONS + QStringList{"Veltrix"} + DETECTION_SECTIONS;

// Follows one successful run through all its results: the piece sent, the command line of the
// converter, the page it read and the emptied work folder.
TEST_F(ExportScanResultBlockIT, AFinishedFileIsSentAsOnePdfAndItsWorkFilesAreRemoved)
{
    // The hash holds markup characters on purpose, so the page shows whether stored values are
    // escaped before they enter the HTML.
    insertReport(0, QStringLiteral("md5, size"), QStringLiteral("'a<b>&c', 1024"));
    ASSERT_TRUE(converter.setMode("pdf 2000"));
    ASSERT_TRUE(report());
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].data.size(), 2000);
    EXPECT_TRUE(pieces[0].last);
    EXPECT_EQ(pieces[0].fileName, QStringLiteral("scan_result_%1.pdf").arg(DATA_ID));
    EXPECT_EQ(pieces[0].size, 2000);
    EXPECT_EQ(pieces[0].contentType, QStringLiteral("application/pdf;charset=UTF-8"));
    EXPECT_EQ(error(), QString());
    EXPECT_EQ(leftInWorkFolder(), QStringList());

    const QStringList arguments = converter.arguments();
    // Three option words come first, then the page to read and the file to write.
    ASSERT_EQ(arguments.size(), 5) << arguments.join(' ').toStdString();
    EXPECT_EQ(arguments.mid(0, 3), (QStringList{"--load-error-handling", "skip", "--disable-javascript"}));
    const QString folder = QDir(dataDirectory()).filePath(QStringLiteral("report_pdf"));
    // The folder is a temporary path and may hold characters with a meaning in patterns, so it is
    // escaped. The anchored pattern makes the whole argument match, including the 32 hex digits
    // that follow the data id.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(QRegularExpression::escape(folder + "/" + DATA_ID)
                                                                       + "_report_[0-9a-f]{32}\\.html"))
                    .match(arguments[3])
                    .hasMatch())
        << arguments.join(' ').toStdString();
    // Builds the expected output path from the input path: the folder is kept, the part after the
    // last "_report_" is taken and its ".html" of 5 characters cut off. A page named
    // ID_report_TOKEN.html thus goes with an output named ID_report.TOKEN, so both files of a run
    // share one token.
    EXPECT_EQ(arguments[4], arguments[3].section(QLatin1Char('/'), 0, -2) + QLatin1Char('/') + DATA_ID + "_report."
                                + arguments[3].section(QStringLiteral("_report_"), -1).chopped(5));

    const QString page = converter.html();
    EXPECT_TRUE(page.contains(QStringLiteral("<td>MD5</td><td>a&lt;b&gt;&amp;c</td>"))) << page.toStdString();
    EXPECT_TRUE(page.contains(QStringLiteral("<td>Size</td><td>1024 bytes</td>")));
    EXPECT_TRUE(page.contains(DATA_ID));
    // The placeholder must have been replaced by the style sheet, not passed on to the converter.
    EXPECT_FALSE(page.contains(QStringLiteral("%SCAN_RESULT_STYLE%")));
}

TEST_F(ExportScanResultBlockIT, TheVisibilityDecidesTheSections)
{
    // Extraction details are stored so that the extraction section has something to show; it then
    // stands between Veltrix and the detection sections, but only from visibility 3 on.
    insertReport(0, QStringLiteral("extraction_details"), QStringLiteral(R"('{"err_category": "c", "err_details": "d"}')"));
    sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_name, verdict) VALUES (%1, %2, "
                       "'Alpha', 0)")
            .arg(OWN)
            .arg(REQUEST_ID));
    const QStringList full = BASIC_SECTIONS + QStringList{"Veltrix", "Extraction Result"} + DETECTION_SECTIONS;
    struct Case
    {
        QVariant level;
        QString error;
        QStringList sections;
        // Whether the engine table has its time columns.
        bool times;
    };
    // A level below 1, here -1, shows what 1 shows, and 7 shows what 3 shows. A number given as a
    // string counts as that number. Level 2 adds the engine table without its time columns.
    const Case cases[] = {
        {1, {}, BASIC_SECTIONS, false},
        {-1, {}, BASIC_SECTIONS, false},
        {2, {}, BASIC_SECTIONS + QStringList{"Veltrix"}, false},
        {3, {}, full, true},
        {"3", {}, full, true},
        {7, {}, full, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level.toString().toStdString());
        // Without this, a run that never reached the converter would be judged by the page of the
        // previous case.
        converter.forget();
        EXPECT_TRUE(report({{"visibility", c.level}}));
        EXPECT_EQ(sectionsShown(), c.sections);
        const QString page = converter.html();
        EXPECT_EQ(page.contains(QStringLiteral("<td>Alpha</td><td>No Threat Detected</td>")),
                  c.sections.contains("Veltrix"));
        EXPECT_EQ(page.contains(QStringLiteral("<td>Definition Time</td>")), c.times);
    }
}

// Refused before the scan database is asked: there is none here.
TEST_F(ExportScanResultBlockIT, AVisibilityOfNothingIsRefusedBeforeAnythingIsLookedUp)
{
    registry.add<tesk::core::ScanDb>(nullptr);
    // Text that is no number is refused just like 0. A negative level is not among these, since it
    // is served as the lowest visibility.
    for (const QVariant& level : {QVariant(0), QVariant("x"), QVariant("0")}) {
        SCOPED_TRACE(level.toString().toStdString());
        EXPECT_FALSE(report({{"visibility", level}}));
        EXPECT_EQ(error(), QStringLiteral("PERMISSION"));
        EXPECT_TRUE(pieces.empty());
    }
    EXPECT_FALSE(converter.ran());
}

TEST_F(ExportScanResultBlockIT, TheSettingsHideSectionsAndFieldsOrAreRefused)
{
    insertReport(0, QStringLiteral("md5"), QStringLiteral("'m5'"));
    struct Case
    {
        const char* settings;
        QString error;
        QStringList sections;
        bool md5Shown;
    };
    // Sections and fields are shown unless the settings say false or 0; an entry that is not an
    // object, such as 5, changes nothing. Hiding "Result" removes the Quarl CDR section, which has
    // no other field for this file, while Wardex DLP stays. An empty object, an array and
    // unparsable text are refused with FORMAT.
    const Case cases[] = {
        {nullptr, {}, FULL_SECTIONS, true},
        {R"({"File Details": {"MD5": false}})", {}, FULL_SECTIONS, false},
        {R"({"File Details": {"MD5": 0, "visible": true}})", {}, FULL_SECTIONS, false},
        {R"({"File Details": 5, "Process Result": {"visible": false}})", {},
         QStringList{"File Details", "Quarl CDR", "Veltrix"} + DETECTION_SECTIONS, true},
        {R"({"Quarl CDR": {"Result": false}})", {},
         QStringList{"File Details", "Process Result", "Veltrix"} + DETECTION_SECTIONS, true},
        {R"({"Veltrix": {"visible": false}, "Yara": {"visible": 0}, "Wardex DLP": {"Result": false}})", {},
         BASIC_SECTIONS + QStringList{"Wardex DLP", "Vulnerability"}, true},
        {"{}", "FORMAT", {}, false},
        {"[1]", "FORMAT", {}, false},
        {"xyz", "FORMAT", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "none");
        converter.forget();
        // A null entry becomes an invalid QVariant, which makes report() leave the option out.
        // That shows everything, unlike the empty object, which is refused.
        const bool done = report({{"settings", c.settings ? QVariant(QString::fromUtf8(c.settings)) : QVariant()}});
        EXPECT_EQ(done, c.error.isEmpty());
        EXPECT_EQ(error(), c.error);
        EXPECT_EQ(sectionsShown(), c.sections);
        // In the refused cases no page was made after forget(), so the field is expected to be
        // absent there too.
        EXPECT_EQ(converter.html().contains(QStringLiteral("<td>MD5</td>")), c.md5Shown);
    }
}

TEST_F(ExportScanResultBlockIT, TheFetchRightDecidesWhoseReportsACallerGets)
{
    const QStringList selfOnly{QStringLiteral("selfonly")};
    struct Case
    {
        const char* what;
        quint32 owner;
        QVariant caller;
        QVariant fetch;
        bool granted;
    };
    // An owner needs some fetch right, and selfonly or read will do. Anyone else needs anyone,
    // alone or beside other scopes. A request of owner 0 is open to a caller without a session or
    // with id 0, while user 5 still needs anyone for it. Without a session, an owned request is
    // refused even if anyone is given.
    const Case cases[] = {
        {"the owner with selfonly", 7, 7, selfOnly, true},
        {"another user with selfonly", 7, 8, selfOnly, false},
        {"another user with anyone beside selfonly", 7, 8, QStringList{"selfonly", "anyone"}, true},
        {"another user with read", 7, 8, QStringList{"read"}, false},
        {"another user with two own scopes", 7, 8, QStringList{"selfonly", "read"}, false},
        {"the owner with read", 7, 7, QStringList{"read"}, true},
        {"the owner without a fetch right", 7, 7, QVariant(), false},
        {"no session for an owned request", 7, QVariant(), QStringList{"anyone"}, false},
        {"no session for nobody's request", 0, QVariant(), QVariant(), true},
        {"caller 0 for nobody's request", 0, 0, QStringList(), true},
        {"a user without a fetch right for nobody's request", 0, 5, QStringList(), false},
        {"a user with anyone for nobody's request", 0, 5, QStringList{"anyone"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The owner is part of the row and the cases share one request id, so the row is replaced
        // for each case.
        sql(QStringLiteral("DELETE FROM scan.file"));
        insertReport(c.owner);
        EXPECT_EQ(report({{"userId", c.caller}, {"fetch", c.fetch}}), c.granted);
        EXPECT_EQ(error(), c.granted ? QString() : QStringLiteral("PERMISSION"));
        EXPECT_EQ(pieces.size(), c.granted ? 1u : 0u);
    }
}

TEST_F(ExportScanResultBlockIT, UnknownAndUnfinishedRequestsAreRefusedAndLogged)
{
    insertReport();
    // Two kinds of unfinished request: this one has a duration but verdict 255, the next has
    // verdict 0 but duration -1. Either is enough for ABORT.
    insertFile(42, QStringLiteral("fedcba9876543210fedcba9876543210"), QStringLiteral("request_type, verdict, duration"),
               QStringLiteral("'rest', 255, 10"));
    insertFile(43, QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), QStringLiteral("request_type, verdict, duration"),
               QStringLiteral("'rest', 0, -1"));
    struct Case
    {
        QString dataId;
        QString error;
        int logId;
    };
    const Case cases[] = {
        {QStringLiteral("00000000000000000000000000000000"), "NOT_FOUND", 4186},
        {QStringLiteral("fedcba9876543210fedcba9876543210"), "ABORT", 4184},
        {QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "ABORT", 4184},
        // Data ids name work files: nothing else is looked up.
        {QStringLiteral("../../0123456789abcdef0123456789ab"), "NOT_FOUND", 4186},
        {DATA_ID.toUpper(), "NOT_FOUND", 4186},
        {DATA_ID + QStringLiteral("0"), "NOT_FOUND", 4186},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataId.toStdString());
        // Moves past the lines of earlier steps, so the check below sees this run's ids alone.
        newLogIds();
        context.insert(QStringLiteral("other"), c.dataId);
        RecordingReport block(context);
        // The block resolves its variables when go() runs, so a value inserted after its
        // construction still counts.
        context.insert(QStringLiteral("level"), 3);
        EXPECT_FALSE(block.go({{"visibility", "&level"}, {"input", "&other"}, {"output", "o"}, {"error", ERROR_VARIABLE}}));
        EXPECT_EQ(error(), c.error);
        EXPECT_TRUE(block.pieces.empty());
        EXPECT_EQ(newLogIds(), QList<int>{c.logId});
    }
    EXPECT_FALSE(converter.ran());
    // The work folder is made only after a request has been accepted, so refusals leave no trace
    // on disk.
    EXPECT_FALSE(QFileInfo::exists(QDir(dataDirectory()).filePath(QStringLiteral("report_pdf"))));
}

TEST_F(ExportScanResultBlockIT, ThePdfGoesOutInPiecesOfAtMostOneMebibyte)
{
    insertReport();
    struct Case
    {
        QByteArray mode;
        QList<qsizetype> sizes;
    };
    // The sizes sit around the limit of 1048576 bytes. A PDF of exactly that size is one piece
    // with no empty one after it, and one more byte makes a second piece of 1 byte.
    const Case cases[] = {
        {"pdf 1048576", {1048576}},
        {"pdf 1048577", {1048576, 1}},
        {"pdf 2097153", {1048576, 1048576, 1}},
        {"pdf 16", {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        ASSERT_TRUE(converter.setMode(c.mode));
        ASSERT_TRUE(report());
        QList<qsizetype> sizes;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            sizes.append(pieces[i].data.size());
            EXPECT_EQ(pieces[i].last, i + 1 == pieces.size());
            // Each piece announces the size of the whole PDF, not its own. For the sizes 1048576,
            // 1048576 and 1 that is 1048576 * 2 + 1 = 2097153.
            EXPECT_EQ(pieces[i].size, c.sizes.size() == 1 ? c.sizes[0] : 1048576 * (c.sizes.size() - 1) + c.sizes.last());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(leftInWorkFolder(), QStringList());
    }
}

// Only a whole PDF is sent: whatever else the converter leaves is removed
// and the run fails with nothing sent.
TEST_F(ExportScanResultBlockIT, NoPieceLeavesWithoutAWholePdf)
{
    insertReport();
    struct Case
    {
        QByteArray mode;
        QList<int> logIds;
    };
    // Whatever the converter leaves, the missing whole PDF is logged as 4486. A converter that
    // hangs is logged as 4485 before that.
    const Case cases[] = {
        {"empty", {4486}},
        {"noeof 5000", {4486}},
        {"crash 5000", {4486}},
        {"pdf 5000 3", {4486}},
        {"hang", {4485, 4486}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        newLogIds();
        ASSERT_TRUE(converter.setMode(c.mode));
        // The short wait keeps the hanging case brief; the default of 30000 ms would hold up the
        // suite.
        EXPECT_FALSE(report({}, 200));
        // These failures set no code, so a caller learns of them from the return value.
        EXPECT_EQ(error(), QString());
        EXPECT_TRUE(pieces.empty());
        EXPECT_EQ(newLogIds(), c.logIds);
        EXPECT_EQ(leftInWorkFolder(), QStringList());
    }
}

TEST_F(ExportScanResultBlockIT, AMissingConverterTemplateOrFolderFailsWithoutACode)
{
    insertReport();

    // The converter cannot be started from a folder that does not exist. This logs the same two
    // ids as a hanging one, and the work files must be removed here as well.
    useFolders(dataDirectory(), work.filePath(QStringLiteral("nolibrary")));
    EXPECT_FALSE(report());
    EXPECT_EQ(newLogIds(), (QList<int>{4485, 4486}));
    EXPECT_EQ(leftInWorkFolder(), QStringList());

    // Only the work folder itself is made, not a missing data folder.
    useFolders(work.filePath(QStringLiteral("missing/data")), converter.libraryPath());
    EXPECT_FALSE(report());
    // The run ends at the work folder, before the converter, so neither of the converter's ids
    // appears.
    EXPECT_EQ(newLogIds(), QList<int>{4483});
    EXPECT_FALSE(QFileInfo::exists(work.filePath(QStringLiteral("missing"))));

    // Working folders are put back so that the templates are the one thing missing, and forget()
    // makes ran() speak of the next run alone.
    useFolders(dataDirectory(), converter.libraryPath());
    converter.forget();
    dropScanResultTemplates();
    // The result is kept and checked only after the templates are back. A failing assertion in
    // between would leave the function and take the templates from later tests.
    const bool withoutTemplates = report();
    restoreScanResultTemplates();
    EXPECT_FALSE(withoutTemplates);
    EXPECT_EQ(newLogIds(), QList<int>{4487});
    EXPECT_FALSE(converter.ran());
    EXPECT_EQ(error(), QString());
    EXPECT_TRUE(pieces.empty());

    // Succeeds only if the templates were registered again, which confirms that the test leaves
    // the process as it found it.
    EXPECT_TRUE(report());
}

TEST_F(ExportScanResultBlockIT, AStoredSanitizedOutputNamesWhatItWasConvertedTo)
{
    insertReport(0, QStringLiteral("action_ran"), QStringLiteral("'Sanitized'"));
    QTemporaryDir outputs;
    ASSERT_TRUE(outputs.isValid());
    // The storage lives in this function and the registry gets its plain address, so it is
    // registered just for the runs and replaced by null after each.
    tesk::core::SanitizedStorage sanitized(&registry, outputs.path());
    sanitized.init();
    registry.add(&sanitized);
    tesk::core::SanitizedFile output;
    // The request id is what links the stored output to the file row inserted above.
    output.requestId = REQUEST_ID;
    output.signature = QStringLiteral("5a1e0000000000000000000000000000000000000000000000000000000000ff");
    output.fileName = QStringLiteral("report.pdf");
    output.convertedTo = QStringLiteral("pdf");
    bool exists = false;
    // The three steps build on each other under the same signature and second argument: announce
    // the file, append its bytes, then finalize it. The report is run after the last step, when
    // the output is complete.
    ASSERT_TRUE(sanitized.addFile(output, QStringLiteral("1"), exists));
    ASSERT_TRUE(sanitized.addToFile(output.signature, QStringLiteral("1"), "%PDF"));
    ASSERT_TRUE(sanitized.finalizeFile(output.signature, QStringLiteral("1")));

    ASSERT_TRUE(report());
    registry.add<tesk::core::SanitizedStorage>(nullptr);
    // The conversion row must follow the result row directly, in the same table.
    EXPECT_TRUE(converter.html().contains(
        QStringLiteral("<td>Result</td><td>Sanitized</td></tr><tr><td>Converted To</td><td>pdf</td>")))
        << converter.html().toStdString();
    // Even with "Result" hidden, the conversion keeps the section.
    registry.add(&sanitized);
    // The same settings drop the section when no output is stored. Here the "Converted To" row is
    // still there to show, so the full list is expected.
    ASSERT_TRUE(report({{"settings", R"({"Quarl CDR": {"Result": false}})"}}));
    registry.add<tesk::core::SanitizedStorage>(nullptr);
    EXPECT_EQ(sectionsShown(), FULL_SECTIONS);
}

} // namespace

} // namespace exportscanresultblock_it
