// The per-file report route as a client meets it: files scanned through the
// scan road, their reports fetched through Debian's nginx in front of the
// shipped definition and turned into PDF by the real converter.

#include "scanharness.h"

#include "report/fakeconverter.h"
#include "report/pdftext.h"
#include "support/samplefiles.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

namespace filereportroute_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// Callers: the owner of the files (role "1": level 1, its own results
// only), one of role "2" (level 2) who may fetch anyone's, one who may fetch
// only its own, one without the fetch right, one of role "3" (level 3) who
// may fetch anyone's.
const QString OWNER = QStringLiteral("o1");
// The first letter of a key has no meaning to the tests; what a caller may do comes from the
// rights and roles that SetUp() gives it.
const QString GRADED = QStringLiteral("g2");
const QString OWN_ONLY = QStringLiteral("s3");
const QString NO_FETCH = QStringLiteral("n4");
const QString FULL = QStringLiteral("f5");
const QString NOBODY;

// One rule with the settings that shows role "2" the engine details, role
// "3" everything and everybody else the basic result.
QVariantMap gradedPolicy(const QVariantMap& settings = {})
{
    // toMap() and toList() hand out copies, so the code goes down through config, the rule table
    // and its items to the one rule, changes it there and puts the levels back from the inside
    // out. Without any one of these inserts the returned policy would lack result_allowed.
    QVariantMap policy = coretest::oneRulePolicy(1, QStringLiteral("graded"), settings);
    QVariantMap config = policy.value(QStringLiteral("config")).toMap();
    QVariantMap rules = config.value(QStringLiteral("policy.rules.rule")).toMap();
    QVariantList items = rules.value(QStringLiteral("items")).toList();
    QVariantMap rule = items.first().toMap();
    // The visibility is the level of the report: a caller with role "2" gets 2, one with role "3"
    // gets 3, and "#" takes in callers with neither role, such as OWNER, who gets 1.
    rule.insert(QStringLiteral("result_allowed"),
                QVariantList{QVariantMap{{"role", "2"}, {"visibility", 2}}, QVariantMap{{"role", "3"}, {"visibility", 3}},
                             QVariantMap{{"role", "#"}, {"visibility", 1}}});
    items.first() = rule;
    rules.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rules.rule"), rules);
    policy.insert(QStringLiteral("config"), config);
    return policy;
}

// Gives a test its own scan road: SetUp() names a fresh data directory and the converter's library
// in the settings, starts the road with the policy and adds the callers. A test then gets a data
// id from road.scanned(), fetches the report with report() as one of the callers and reads the PDF
// back as text.
class FileReportRouteIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip or a failed ASSERT in SetUp() keeps the test body from running, but gtest still
        // calls TearDown(), so road.stop() is also reached when road.start() was not.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        const QString program = QStandardPaths::findExecutable(QStringLiteral("wkhtmltopdf"));
        // pdftotext is required beside the converter because the tests judge a PDF by its text.
        if (program.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
            GTEST_SKIP() << "no wkhtmltopdf or pdftotext: run scripts/setup";
        ASSERT_TRUE(converter.isValid());
        ASSERT_TRUE(converter.runReal(program.toUtf8()));
        ASSERT_TRUE(work.isValid());
        ASSERT_TRUE(QDir().mkdir(dataDirectory()));
        // Both paths go into the settings, so the directory is made and the converter prepared
        // first. The text has to be in place before start(), which is handed just the suite's name
        // and the policy.
        road.internalSettings = "[internal]\ndata_directory=" + QFile::encodeName(dataDirectory())
                                + "\nlibrary_path=" + QFile::encodeName(converter.libraryPath()) + "\n";
        ASSERT_EQ(road.start(QStringLiteral("filereportroute_it"), policy), QString());
        // Files are scanned as OWNER, so "selfonly" is enough for OWNER to fetch their reports,
        // while "read" leaves OWN_ONLY with a 403 for them. The last argument holds the roles that
        // gradedPolicy() maps to levels; a caller added without it falls under "#".
        road.callers->add(OWNER, QStringLiteral("owner"), {{"fetch", QStringList{"selfonly"}}});
        road.callers->add(GRADED, QStringLiteral("graded"), {{"fetch", QStringList{"anyone"}}}, {QStringLiteral("2")});
        road.callers->add(OWN_ONLY, QStringLiteral("ownonly"), {{"fetch", QStringList{"read"}}});
        road.callers->add(NO_FETCH, QStringLiteral("nofetch"), {});
        road.callers->add(FULL, QStringLiteral("full"), {{"fetch", QStringList{"anyone"}}}, {QStringLiteral("3")});
    }

    void TearDown() override
    {
        // The log is printed for a failed test alone, and before stop() ends the road that it
        // belongs to.
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        road.stop();
    }

    QString dataDirectory() const { return work.filePath(QStringLiteral("data")); }
    // Hidden entries count too, so a leftover dot file would show. A folder that was never made
    // also gives an empty list.
    QStringList leftInWorkFolder() const
    {
        return QDir(QDir(dataDirectory()).filePath(QStringLiteral("report_pdf")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // The query has to bring its own "?". Both placeholders are filled in one pass, so percent
    // sequences inside the query, such as %7B, are not taken for further placeholders.
    HttpReply report(const QString& dataId, const QString& key, const QString& query = {}) const
    {
        return road.request(CannedCallers::as(key), QStringLiteral("/file/%1/report%2").arg(dataId, query));
    }

    // The one rule of the road; a fixture may change it before SetUp().
    QVariantMap policy = gradedPolicy();
    // Members are destroyed in reverse order: road goes first, then the temporary directory it
    // works in, then the converter whose library its settings name. Keep road last.
    reporttest::FakeConverter converter;
    QTemporaryDir work;
    coretest::ScanHarness road;
};

// One scan of an infected file is reported at level 1 and at level 2. Both reports must name the
// file and call it blocked, but the engine name Veltrix may appear at level 2 only, so the level
// and not the stored scan decides what is shown.
TEST_F(FileReportRouteIT, AScannedFileComesAsAPdfAttachment)
{
    const QString dataId = road.scanned(testsupport::eicar(), QStringLiteral("eicar.com"), OWNER);
    ASSERT_FALSE(dataId.isEmpty());
    struct Case
    {
        QString caller;
        bool engineDetails;
    };
    for (const Case& c : {Case{OWNER, false}, Case{GRADED, true}}) {
        SCOPED_TRACE(c.caller.toStdString());
        const HttpReply reply = report(dataId, c.caller);
        EXPECT_EQ(reply.curlExit, 0);
        // ASSERT, because the text checks below mean nothing for a body that is no report. It ends
        // the whole test, so a failure for the first caller leaves the second untried.
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(reply.header("content-type"), QByteArray("application/pdf;charset=UTF-8"));
        EXPECT_EQ(reply.header("content-disposition"),
                  QStringLiteral("attachment; filename=scan_result_%1.pdf").arg(dataId).toUtf8());
        EXPECT_TRUE(reply.body.startsWith("%PDF-"));
        const QString text = reporttest::pdfText(reply.body);
        for (const char* title : {"File Details", "Process Result", "Quarl CDR", "eicar.com", "Blocked"})
            EXPECT_TRUE(text.contains(QLatin1String(title))) << title << " in " << text.toStdString();
        if (!c.engineDetails) {
            EXPECT_FALSE(text.contains(QLatin1String("Veltrix"))) << text.toStdString();
        } else {
            EXPECT_TRUE(text.contains(QLatin1String("Veltrix"))) << text.toStdString();
        }
        // The DLP, vulnerability and YARA sections need level 3.
        EXPECT_FALSE(text.contains(QLatin1String("Yara"))) << text.toStdString();
        // Checked after each report, so the message names the caller whose report left files
        // behind.
        EXPECT_EQ(leftInWorkFolder(), QStringList());
    }
    // The page the converter was given names the file it reports.
    EXPECT_TRUE(converter.html().contains(dataId));
}

// Whoever GET "/file/<id>" refuses is refused the report too.
TEST_F(FileReportRouteIT, TheCallersTheResultRouteRefusesAreRefusedTheReport)
{
    const QString dataId = road.scanned("a clean file\n", QStringLiteral("clean.txt"), OWNER);
    ASSERT_FALSE(dataId.isEmpty());
    struct Case
    {
        QString caller;
        int status;
    };
    // The two 200 rows show that the id is good and the scan finished, so a 403 in the other rows
    // comes from the caller's rights. GRADED passes although the file is OWNER's, because its
    // right is "anyone".
    const Case cases[] = {
        {OWNER, 200}, {GRADED, 200}, {OWN_ONLY, 403}, {NO_FETCH, 403}, {NOBODY, 403},
        // No credential: another user's file is not served to nobody.
        {QString(), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller.toStdString());
        // Both routes are asked for the same id as the same caller and held to one expected
        // status, so a change to the rights of one route without the other fails here.
        const HttpReply result = road.request(CannedCallers::as(c.caller), QStringLiteral("/file/") + dataId);
        const HttpReply reply = report(dataId, c.caller);
        EXPECT_EQ(result.status, c.status) << result.body.toStdString();
        EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
        // A refusal must be the JSON error without the attachment header, or a client would save
        // the error text as a PDF.
        if (c.status == 403) {
            EXPECT_EQ(reply.body, QByteArray(R"({"err":"Permission denied"})"));
            EXPECT_EQ(reply.header("content-disposition"), QByteArray());
        }
    }
}

TEST_F(FileReportRouteIT, UnknownUnfinishedAndBadSettingsAnswerWithoutAFile)
{
    const QString dataId = road.scanned("a clean file\n", QStringLiteral("clean.txt"), OWNER);
    ASSERT_FALSE(dataId.isEmpty());
    const QString unfinished = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Makes a file whose scan never ends. The copied user_id makes it OWNER's as well, so the
    // answer is about progress and not about rights; request_id + 1000 gives it a request of its
    // own. Columns not listed take their defaults, so no result of the finished scan comes along.
    testsupport::runSql(road.setup, QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, "
                                                   "request_type, user_id) SELECT instance_id, request_id + 1000, "
                                                   "'%1', 'rest', user_id FROM scan.file WHERE data_id = '%2'")
                                        .arg(unfinished, dataId));
    struct Case
    {
        QString dataId;
        const char* query;
        int status;
        QByteArray body;
    };
    // OWNER asks in each row, so rights play no part. The last two rows differ in kind: xyz is not
    // JSON, while %7B%7D is the percent-encoded empty object {}. Both get the same error, so being
    // valid JSON is not enough.
    const Case cases[] = {
        {QStringLiteral("fedcba9876543210fedcba9876543210"), "", 404, R"({"err":"Not found"})"},
        {unfinished, "", 400, R"({"err":"File is still in progress"})"},
        {dataId, "?settings=xyz", 400, R"({"err":"Invalid value type for option 'settings'"})"},
        {dataId, "?settings=%7B%7D", 400, R"({"err":"Invalid value type for option 'settings'"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataId.toStdString() + c.query);
        const HttpReply reply = report(c.dataId, OWNER, QString::fromLatin1(c.query));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-disposition"), QByteArray());
    }
    // Has to stand before the next request, which does run the converter. The converter is new for
    // each test, so false here means that none of the refusals above got as far as making a PDF.
    EXPECT_FALSE(converter.ran());

    // Settings that hide a section leave it out of the PDF.
    const HttpReply hidden =
        report(dataId, OWNER, QStringLiteral("?settings=%7B%22Quarl%20CDR%22%3A%7B%22visible%22%3Afalse%7D%7D"));
    ASSERT_EQ(hidden.status, 200) << hidden.body.toStdString();
    const QString text = reporttest::pdfText(hidden.body);
    // Finding one title first shows that the text was read at all, so the missing "Quarl CDR"
    // means a hidden section and not an empty page.
    EXPECT_TRUE(text.contains(QLatin1String("File Details"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QLatin1String("Quarl CDR"))) << text.toStdString();
    EXPECT_EQ(leftInWorkFolder(), QStringList());
}

// Level 3 shows every engine's result with its times, and the YARA result
// that the file's stored details hold.
TEST_F(FileReportRouteIT, ALevelThreeReportShowsTheEngineResultsAndTheStoredYaraResult)
{
    const QString dataId = road.scanned(testsupport::eicar(), QStringLiteral("eicar.com"), OWNER);
    ASSERT_FALSE(dataId.isEmpty());
    // Takes the expected engines from the database, as "name=description" pairs joined by ";", so
    // the test follows whatever engines the scan used. In SQL a null description makes the whole
    // pair null, and string_agg leaves it out.
    const QString engines = testsupport::runSql(
        road.setup, QStringLiteral("SELECT string_agg(r.engine_name || '=' || r.scan_description, ';') FROM scan.result r "
                                   "JOIN scan.file f USING (instance_id, request_id) WHERE f.data_id = '%1'")
                        .arg(dataId));
    // An empty string would split into one empty piece, which any text contains, and the loop
    // below would pass without checking an engine.
    ASSERT_FALSE(engines.isEmpty());
    // This fixture's rule does not turn YARA on, so the result is written into the stored details
    // by hand, after the scan and before the first report is fetched.
    road.scanDb->updateScanRequestYara(dataId, QStringLiteral(R"({"hits":{"RoadRule":{}},"verdict":21,"yara_time":2})"));

    const HttpReply reply = report(dataId, FULL);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QString text = reporttest::pdfText(reply.body);
    for (const char* shown : {"Veltrix", "AV Engines", "Engine Name", "Definition Time", "Scan Time", "Infected",
                              "Wardex DLP", "Wardex DLP Not Configured", "Vulnerability", "Not Configured", "Yara",
                              "Yara Rule Matched"})
        EXPECT_TRUE(text.contains(QLatin1String(shown))) << shown << " in " << text.toStdString();
    // section('=', 0, 0) is the part before the first "=", and section('=', 1) the whole rest. A
    // pair "A=b=c" gives "A" and "b=c", so a description may itself hold "=".
    for (const QString& engine : engines.split(u';')) {
        EXPECT_TRUE(text.contains(engine.section(u'=', 0, 0))) << engine.toStdString() << " in " << text.toStdString();
        EXPECT_TRUE(text.contains(engine.section(u'=', 1))) << engine.toStdString() << " in " << text.toStdString();
    }
    EXPECT_EQ(leftInWorkFolder(), QStringList());

    // Level 2 sees the engines without their times, and no YARA result.
    const QString graded = reporttest::pdfText(report(dataId, GRADED).body);
    // The name has to be found first: it shows that a report came back, which the two absence
    // checks after it could not tell from an empty text. The YARA result is still stored, so its
    // absence is the work of level 2.
    EXPECT_TRUE(graded.contains(QLatin1String("Veltrix"))) << graded.toStdString();
    EXPECT_FALSE(graded.contains(QLatin1String("Definition Time"))) << graded.toStdString();
    EXPECT_FALSE(graded.contains(QLatin1String("Yara"))) << graded.toStdString();
}

// The road's rule turns YARA on, over rules our engine-kernel module loads
// from a database package.
class FileReportYaraRouteIT : public FileReportRouteIT
{
protected:
    // gtest runs SetUp() after the constructor, so the road starts with this policy in place of
    // the base class's default.
    FileReportYaraRouteIT() { policy = gradedPolicy({{"yara.filescan", true}}); }
};

TEST_F(FileReportYaraRouteIT, TheYaraSectionTellsACleanFileFromAMatchedOne)
{
    const QByteArray marker = "QUILLON-REPORT-YARA-MARKER";
    // Loaded before the first scan, since the result is settled when a file is scanned. An empty
    // string means that the rules were accepted; the rule matches any file that holds the marker.
    ASSERT_EQ(road.loadYaraRules("rule ReportMarker\n{\n  strings:\n    $a = \"" + marker
                                 + "\"\n  condition:\n    $a\n}\n"),
              QString());
    struct Case
    {
        QByteArray bytes;
        const char* result;
    };
    // The two files differ in the marker, so the rule alone decides between the results. The
    // reports are fetched as FULL because level 2 leaves the section out.
    for (const Case& c : {Case{"a clean file\n", "No Yara Rule Matched"},
                          Case{"A text with " + marker + " inside.\n", "Yara Rule Matched"}}) {
        SCOPED_TRACE(c.result);
        const QString dataId = road.scanned(c.bytes, QStringLiteral("text.txt"), OWNER);
        ASSERT_FALSE(dataId.isEmpty());
        const HttpReply reply = report(dataId, FULL);
        ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString text = reporttest::pdfText(reply.body);
        // The section's one row, as the PDF's text has it.
        const QRegularExpression row(QStringLiteral("Yara\\s+Result\\s+%1\\s").arg(QLatin1String(c.result)));
        // A plain search would not do: "No Yara Rule Matched" contains "Yara Rule Matched". The
        // pattern wants the result right after "Result", so a clean file's row cannot pass for a
        // match.
        EXPECT_TRUE(row.match(text).hasMatch()) << text.toStdString();
    }
}

} // namespace

} // namespace filereportroute_it
