// The engine, DLP, vulnerability and YARA sections of the per-file scan
// report over requests and engine results read back from the real scan
// database, in a time zone of the test's.

#include "core/report/exportscanresultblock.h"
#include "core/report/exportscanresultblock_p.h"

#include "../ownscandb.h"
#include "describedsections.h"

#include "common/foundation/logtestsupport.h"
#include "core/scandb/scanrequest.h"
#include "rest/visibility.h"
#include "support/rowname.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace scanresultdetections_it {

using tesk::core::ExportScanResultBlock;
using tesk::core::ScanRequest;

const QString FILE_ID = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString BATCH_ID = QStringLiteral("fedcba9876543210fedcba9876543210");
constexpr quint64 FILE_REQUEST = 51;
constexpr quint64 BATCH_REQUEST = 52;
// 2023-11-14 22:13:20 UTC and a second later.
constexpr qint64 DEFINITIONS = 1700000000000;
constexpr qint64 RECEIVED = 1700000001000;

// Makes an SQL string literal by doubling each single quote, so it's becomes 'it''s'. The double
// quotes of JSON can stand in it unchanged. The text is copied because replace() changes the
// string it is called on.
QString quoted(const QString& text)
{
    return u'\'' + QString(text).replace(u'\'', QStringLiteral("''")) + u'\'';
}

using reporttest::described;

// Rows go in through SQL and come back through the real query, so the section builders work on a
// ScanRequest as the database delivers it and not on one put together by hand. The tests compare
// the text that described() makes of the sections as a whole, so titles, order and columns all
// count.
class ScanResultDetectionsIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("scanresultdetections_it"), QStringLiteral("scan-detections-core"));
    }

    void SetUp() override
    {
        // Has to come first, since db and registry belong to the base. The registry is handed a
        // raw pointer, and db keeps ownership.
        OwnScanDbIT::SetUp();
        registry.add(db.get());
        context.m_services = &registry;
    }

    // A finished file with the further columns (SQL names and values).
    static void insertReportFile(const QString& columns = {}, const QString& values = {})
    {
        // columns and values must list the same number of entries in the same order; the joining
        // comma is added only if there are some. The file's own verdict is 0 in every row written
        // here, so an engine section that says Infected can have it only from the stored engine
        // results.
        insertFile(FILE_REQUEST, FILE_ID,
                   QStringLiteral("request_type, verdict, duration, blocked")
                       + (columns.isEmpty() ? QString() : QStringLiteral(", ") + columns),
                   QStringLiteral("'rest', 0, 12, false")
                       + (values.isEmpty() ? QString() : QStringLiteral(", ") + values));
    }

    // One engine's stored result for the request.
    static void insertResult(quint64 requestId, const QString& engine, int verdict, const QString& threat = {},
                             qint64 definitions = 0, qint64 duration = 0)
    {
        // The defaults describe an engine that reported no threat, definitions or time; the report
        // shows the two zeros as N/A and as less than 1 ms. The engine id is the name in lower
        // case, so Alpha becomes alpha. Several arg calls fill the markers from the lowest number
        // up, so an engine or threat text must not contain something like %6, which a later call
        // would fill.
        sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_id, engine_name, verdict, "
                           "scan_description, engine_db_timestamp, scan_duration) VALUES (%1, %2, %3, %4, %5, %6, "
                           "%7, %8)")
                .arg(OWN)
                .arg(requestId)
                .arg(quoted(engine.toLower()), quoted(engine))
                .arg(verdict)
                .arg(quoted(threat))
                .arg(definitions)
                .arg(duration));
    }

    // Reports a null request but still returns it, because ASSERT cannot be used in a function
    // that returns a value. Callers have to check for null before they dereference the result.
    std::unique_ptr<ScanRequest> stored(const QString& dataId = FILE_ID)
    {
        auto request = db->queryScanRequest(dataId);
        EXPECT_NE(request, nullptr);
        return request;
    }

    // This builder is called on a block, unlike the static ones for the details, because it needs
    // the context to ask for the engine results. An empty list as the answer means that no section
    // was added.
    QStringList veltrix(const ScanRequest& request, const QVariantMap& settings, tesk::rest::Visibility visibility)
    {
        QList<QVariant> sections;
        ExportScanResultBlock block(context);
        block.createVeltrixInfo(sections, &request, settings, visibility);
        return described(sections);
    }

    // A file whose only stored detail is the document in the column.
    std::unique_ptr<ScanRequest> withDetails(const char* column, const QString& json)
    {
        // The table is emptied first because insertReportFile uses the same request id and data id
        // each time, and the row read back has to be the new one.
        sql(QStringLiteral("DELETE FROM scan.file"));
        insertReportFile(QLatin1String(column), quoted(json));
        return stored();
    }

    // Makes local time equal to UTC, so a literal such as 2023-11-14 22:13:20 holds on a machine
    // in any zone. As a member it is in place before SetUp runs.
    const testsupport::ScopedTimeZone zone{"UTC0"};
    tesk::workflow::WorkflowContext context;
};

// Two engines, one clean without definitions or time, one infected.
TEST_F(ScanResultDetectionsIT, TheEngineSectionFollowsVisibilityAndItsSettings)
{
    // The engine count is a column of its own and is set to match the two results.
    // EngineRowsNameTheThreatOrTheVerdictAndTheWorstVerdictWins leaves it out and gets a total of
    // 0 in spite of its rows.
    insertReportFile(QStringLiteral("av_engine_count, receive_data_timestamp"), QStringLiteral("2, %1").arg(RECEIVED));
    insertResult(FILE_REQUEST, QStringLiteral("Alpha"), 0);
    insertResult(FILE_REQUEST, QStringLiteral("Beta"), 1, QStringLiteral("EICAR-Test"), DEFINITIONS, 15);
    const auto request = stored();
    ASSERT_NE(request, nullptr);
    // Has no closing brace, because each case adds the table or the brace. The start time comes
    // from the same helper the report namespace offers, so the written-out date format is pinned
    // by the definition time in four instead.
    const QString head = QStringLiteral("Veltrix{Total AV Engines=2|Start Time=%1|Scan Result=Infected")
                             .arg(tesk::core::scanreport::timestampToLocalTime(RECEIVED));
    const QString two = QStringLiteral("|AV Engines=[Engine Name,Scan Result;Alpha,No Threat Detected;"
                                       "Beta,EICAR-Test]}");
    const QString four = QStringLiteral("|AV Engines=[Engine Name,Scan Result,Definition Time,Scan Time;"
                                        "Alpha,No Threat Detected,N/A,<1 ms;"
                                        "Beta,EICAR-Test,2023-11-14 22:13:20,15 ms]}");
    // Visibility picks the columns: at 1 the whole section is left out, at 2 the table has two
    // columns, from 3 on it has four. Fields and columns are switched off by false or 0. The table
    // is different: a plain false under its title is ignored, and only a map with visible set to
    // false removes it. With all fields and the table off, the section disappears instead of
    // staying empty.
    const struct
    {
        const char* name;
        tesk::rest::Visibility visibility;
        QVariantMap settings;
        QStringList sections;
    } cases[] = {
        {"visibility 1", 1, {}, {}},
        {"visibility 2: names and results", 2, {}, {head + two}},
        {"visibility 3: with times", 3, {}, {head + four}},
        {"visibility 4", 4, {}, {head + four}},
        {"the section off", 3, {{"visible", false}}, {}},
        {"the section off by 0", 3, {{"visible", 0}}, {}},
        {"the table's title is no setting", 3, {{"AV Engines", false}}, {head + four}},
        {"the table off", 3, {{"AV Engines", QVariantMap{{"visible", false}}}}, {head + u'}'}},
        {"a column off", 3, {{"AV Engines", QVariantMap{{"Scan Time", false}, {"Engine Name", 0}}}},
         {head + QStringLiteral("|AV Engines=[Scan Result,Definition Time;No Threat Detected,N/A;"
                                "EICAR-Test,2023-11-14 22:13:20]}")}},
        {"fields off",
         3,
         {{"Total AV Engines", false}, {"Start Time", 0}},
         {QStringLiteral("Veltrix{Scan Result=Infected") + four}},
        {"everything off",
         3,
         {{"Total AV Engines", false}, {"Start Time", false}, {"Scan Result", false},
          {"AV Engines", QVariantMap{{"visible", false}}}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(veltrix(*request, c.settings, c.visibility), c.sections);
    }
}

// A row shows the engine's threat text if there is one and words for the verdict otherwise, with
// exceptions: verdict 18 keeps its own words, 7 reads Allowlisted whatever the text, and
// Whitelisted under verdict 0 becomes Allowlisted too. The overall result follows a ranking and
// not the size of the number: 23 and 0 together give No Threat Detected, while 0, 7 and 8 give
// Blocklisted. Verdict 400 is Unknown in its row and leaves the overall result at Not Scanned.
TEST_F(ScanResultDetectionsIT, EngineRowsNameTheThreatOrTheVerdictAndTheWorstVerdictWins)
{
    const struct
    {
        const char* name;
        QList<std::pair<int, const char*>> results;
        const char* rows;
        const char* overall;
    } cases[] = {
        {"no threat and infected", {{0, ""}, {1, "Trojan.Y"}}, "No Threat Detected;Trojan.Y", "Infected"},
        {"all failed", {{3, ""}, {3, "Engine timed out"}}, "Failed to scan;Engine timed out", "Not Scanned"},
        {"potentially unwanted", {{22, ""}, {22, "Adware.X"}}, "PUA;Adware.X", "Potentially Unwanted"},
        {"a vulnerable file names its verdict", {{18, "CVE-2024-1"}}, "Potentially Vulnerable File",
         "Potentially Vulnerable File"},
        {"allowlist words", {{0, "Whitelisted"}, {7, "ignored"}, {8, ""}}, "Allowlisted;Allowlisted;Blocklisted",
         "Blocklisted"},
        {"unsupported and clean", {{23, ""}, {0, ""}}, "Unsupported File Type;No Threat Detected",
         "No Threat Detected"},
        {"an unnamed verdict never wins", {{400, "x"}}, "Unknown", "Not Scanned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql(QStringLiteral("DELETE FROM scan.file"));
        // Every case reuses FILE_REQUEST, so results left over from the case before would add rows
        // and could change the worst verdict.
        sql(QStringLiteral("DELETE FROM scan.result"));
        insertReportFile();
        int engine = 0;
        for (const auto& [verdict, threat] : c.results)
            insertResult(FILE_REQUEST, QStringLiteral("E%1").arg(++engine), verdict, QLatin1String(threat));
        const auto request = stored();
        ASSERT_NE(request, nullptr);
        // Medium visibility leaves out the two time columns and the setting removes the name, so
        // each row is the scan result alone and the expected rows can be a plain list separated by
        // semicolons.
        const QStringList sections =
            veltrix(*request, {{"AV Engines", QVariantMap{{"Engine Name", false}}}}, tesk::rest::VISIBILITY_MEDIUM);
        EXPECT_EQ(sections, QStringList{QStringLiteral("Veltrix{Total AV Engines=0|Start Time=N/A|Scan Result=%1|"
                                                       "AV Engines=[Scan Result;%2]}")
                                            .arg(QLatin1String(c.overall), QLatin1String(c.rows))});
    }
}

// A timestamp of 0 counts as not set, so the case with two zeros shows N/A. No engine results are
// stored in this test, and the table is then left out together with its heading, even at full
// visibility.
TEST_F(ScanResultDetectionsIT, StartTimeFallsBackToTheReceiveTimeAndNoResultsGiveNoTable)
{
    const struct
    {
        const char* name;
        qint64 started;
        qint64 received;
        QString shown;
    } cases[] = {
        {"started", RECEIVED + 500, RECEIVED, tesk::core::scanreport::timestampToLocalTime(RECEIVED + 500)},
        {"not started", 0, RECEIVED, tesk::core::scanreport::timestampToLocalTime(RECEIVED)},
        {"neither", 0, 0, QStringLiteral("N/A")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sql(QStringLiteral("DELETE FROM scan.file"));
        insertReportFile(QStringLiteral("start_time, receive_data_timestamp"),
                         QStringLiteral("%1, %2").arg(c.started).arg(c.received));
        const auto request = stored();
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(veltrix(*request, {}, tesk::rest::VISIBILITY_FULL),
                  QStringList{QStringLiteral("Veltrix{Total AV Engines=0|Start Time=%1|Scan Result=Not Scanned}")
                                  .arg(c.shown)});
    }
    // Nothing left to show: no section at all.
    const auto request = stored();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(veltrix(*request, {{"Total AV Engines", 0}, {"Start Time", false}, {"Scan Result", false}},
                      tesk::rest::VISIBILITY_FULL),
              QStringList());
}

// A batch has no engine results of its own: not even results stored under
// its request id are asked for.
TEST_F(ScanResultDetectionsIT, ABatchIsNotScannedWithoutAskingForResults)
{
    insertBatch(BATCH_REQUEST, BATCH_ID, QStringLiteral("user_data"), QStringLiteral("'nightly'"));
    // Stored under the batch's own request id on purpose: if the builder looked it up, the section
    // would say Infected and have a table with one row.
    insertResult(BATCH_REQUEST, QStringLiteral("Alpha"), 1, QStringLiteral("Trojan.Y"));
    const auto request = stored(BATCH_ID);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->requestType, QStringLiteral("batch"));
    // Copied after stored() has made its own query, so a further call to the database worker could
    // come only from the builder and would make the two lists differ.
    const QStringList before = worker->calls();
    EXPECT_EQ(veltrix(*request, {}, tesk::rest::VISIBILITY_FULL),
              QStringList{QStringLiteral("Veltrix{Total AV Engines=0|Start Time=N/A|Scan Result=Not Scanned}")});
    EXPECT_EQ(worker->calls(), before);
}

// Selects both the column the JSON is stored in and the builder that reads it, so a new value
// needs an entry in both places of the test below.
enum class Builder { Dlp, Vulnerability, Yara };

// One stored document and the sections expected from it. The name becomes part of a test name,
// where GoogleTest allows neither blanks nor duplicates, hence the run-together words. An empty
// sections list means that the builder adds nothing, which is different from a section with empty
// braces.
struct DetailRow
{
    const char* name;
    Builder builder;
    const char* details;
    QVariantMap settings;
    QStringList sections;
};

// Mixes complete, sparse and wrong-typed hits. Found lists the keys sorted and in upper case, iban
// included, although its string value gives no detection row. Under ccn, 4111 stands between two
// blanks because it has no surroundings, and the number 7 still makes a row with an empty hit. For
// ssn a blank is put on either side of the hit in addition to those already in before and after,
// which makes two. The empty watermark object shows an empty result, while an absent action shows
// no field.
const char* const DLP_HITS = R"({"verdict": 1, "certainty": "very high",
    "hits": {"ssn": {"display_name": "Social Security Number",
                     "hits": [{"before": "id ", "hit": "123-45-6789", "after": " end", "location": "page 1",
                               "severity": "high", "certainty": "95", "certainty_score": 95, "tryRedact": true}]},
             "ccn": {"display_name": "Credit Card", "hits": [{"hit": "4111"}, 7]},
             "iban": "not an object"},
    "redact": {"result": "partially redacted"}, "watermark": {}})";

// Verdict 65538 is 65536 + 2 and reads as 2, because only the low 16 bits count. Hiding the DLP
// result drops the section when nothing else is left, but without stored details the empty braces
// stay. A vulnerable product or raw file with a non-empty list overrides the verdict; the product
// is asked first, and an empty list passes the turn to the raw file. The Yara result cannot be
// hidden on its own, and the Yara verdict decides where no hits object is stored.
const DetailRow DETAIL_ROWS[] = {
    {"DlpNone", Builder::Dlp, "{}", {}, {"Wardex DLP{Result=Wardex DLP Not Configured}"}},
    {"DlpNotJson", Builder::Dlp, "dlp", {}, {"Wardex DLP{Result=Wardex DLP Not Configured}"}},
    {"DlpNoneResultHidden", Builder::Dlp, "{}", {{"Result", false}}, {"Wardex DLP{}"}},
    {"DlpHidden", Builder::Dlp, R"({"verdict": 2})", {{"visible", false}}, {}},
    {"DlpFound", Builder::Dlp, R"({"verdict": 2})", {}, {"Wardex DLP{Result=Sensitive Data Found}"}},
    {"DlpOtherVerdict", Builder::Dlp, R"({"verdict": 7})", {}, {"Wardex DLP{Result=No Sensitive Data Found}"}},
    {"DlpNoVerdict", Builder::Dlp, R"({"certainty": "low"})", {},
     {"Wardex DLP{Result=No Sensitive Data Found|Certainty=Low}"}},
    {"DlpFailed", Builder::Dlp, R"({"verdict": 3})", {}, {"Wardex DLP{Result=Failed}"}},
    {"DlpTimedOut", Builder::Dlp, R"({"verdict": 5})", {}, {"Wardex DLP{Result=Process Timed Out}"}},
    {"DlpNotConfigured", Builder::Dlp, R"({"verdict": 100})", {}, {"Wardex DLP{Result=Wardex DLP Not Configured}"}},
    {"DlpLow16Bits", Builder::Dlp, R"({"verdict": 65538})", {}, {"Wardex DLP{Result=Sensitive Data Found}"}},
    {"DlpResultHidden", Builder::Dlp, R"({"verdict": 2})", {{"Result", 0}}, {}},
    {"DlpEverything",
     Builder::Dlp,
     DLP_HITS,
     {},
     {"Wardex DLP{Result=Sensitive Data Found|Certainty=Very High|Found=CCN | IBAN | SSN|"
      "Redaction={Result:Partially Redacted}|Watermark={Result:}|"
      "Detection=[Type,Hit,Location,Severity,Certainty,Certainty Score,Try Redact;"
      "Credit Card, 4111 ,,,,,;Credit Card,  ,,,,,;"
      "Social Security Number,id  123-45-6789  end,page 1,high,95,95,true]}"}},
    {"DlpColumnsAndFieldsOff",
     Builder::Dlp,
     DLP_HITS,
     {{"Certainty", false}, {"Found", 0}, {"Redaction", false},
      {"Detection", QVariantMap{{"Hit", false}, {"Location", 0}, {"Certainty Score", false}, {"Try Redact", false}}}},
     {"Wardex DLP{Result=Sensitive Data Found|Watermark={Result:}|Detection=[Type,Severity,Certainty;"
      "Credit Card,,;Credit Card,,;Social Security Number,high,95]}"}},
    {"DlpTableOff",
     Builder::Dlp,
     DLP_HITS,
     {{"Result", false}, {"Certainty", false}, {"Detection", QVariantMap{{"visible", false}}}},
     {"Wardex DLP{Found=CCN | IBAN | SSN|Redaction={Result:Partially Redacted}|Watermark={Result:}}"}},
    {"DlpTableTitleIsNoSetting", Builder::Dlp, R"({"verdict": 2, "hits": {"pii": 3}})", {{"Detection", false}},
     {"Wardex DLP{Result=Sensitive Data Found|Found=PII|"
      "Detection=[Type,Hit,Location,Severity,Certainty,Certainty Score,Try Redact]}"}},
    {"DlpActions", Builder::Dlp,
     R"({"verdict": 0, "metadata_removal": {"result": "removed"}, "crop_embedded_images": {"result": "not needed"},
         "redact": "no object"})",
     {},
     {"Wardex DLP{Result=No Sensitive Data Found|Redaction={Result:}|Metadata Removal={Result:Removed}|"
      "Crop Embedded Images={Result:Not Needed}}"}},

    {"VulnerabilityNone", Builder::Vulnerability, "{}", {}, {"Vulnerability{Result=Not Configured}"}},
    {"VulnerabilityHidden", Builder::Vulnerability, R"({"verdict": 0})", {{"visible", 0}}, {}},
    {"VulnerabilityOtherVerdict", Builder::Vulnerability, R"({"verdict": 1})", {},
     {"Vulnerability{Result=Not Configured}"}},
    {"VulnerabilityClean", Builder::Vulnerability, R"({"verdict": 0})", {},
     {"Vulnerability{Result=No vulnerability found}"}},
    {"VulnerabilitySkipped", Builder::Vulnerability, R"({"verdict": 2})", {},
     {"Vulnerability{Result=Skipped the assessment}"}},
    {"VulnerabilityFailed", Builder::Vulnerability, R"({"verdict": 3})", {}, {"Vulnerability{Result=Failed}"}},
    {"VulnerabilityTimeout", Builder::Vulnerability, R"({"verdict": 16})", {}, {"Vulnerability{Result=Timeout}"}},
    {"VulnerabilityRawFileWithoutSeverity", Builder::Vulnerability,
     R"({"verdict": 0, "result": {"raw_file": {"has_vulnerability": true, "vulnerabilities": [{}], "severity": ""}}})",
     {},
     {"Vulnerability{Result=Potentially vulnerable file|Severity=Unknown}"}},
    {"VulnerabilityProductFirst", Builder::Vulnerability,
     R"({"verdict": 3, "result": {"raw_file": {"has_vulnerability": true, "vulnerabilities": [1], "severity": "low"},
         "detected_product": {"has_vulnerability": true, "vulnerabilities": [1], "severity": "critical"}}})",
     {},
     {"Vulnerability{Result=Potentially vulnerable file|Severity=critical}"}},
    {"VulnerabilityProductWithoutVulnerabilities", Builder::Vulnerability,
     R"({"result": {"detected_product": {"has_vulnerability": true, "vulnerabilities": [], "severity": "critical"},
         "raw_file": {"has_vulnerability": true, "vulnerabilities": [1], "severity": "medium"}}})",
     {},
     {"Vulnerability{Result=Potentially vulnerable file|Severity=medium}"}},
    {"VulnerabilityNotFlagged", Builder::Vulnerability,
     R"({"verdict": 0, "result": {"raw_file": {"has_vulnerability": false, "vulnerabilities": [1], "severity": "x"}}})",
     {},
     {"Vulnerability{Result=No vulnerability found}"}},
    {"VulnerabilityFieldsHidden", Builder::Vulnerability,
     R"({"result": {"raw_file": {"has_vulnerability": true, "vulnerabilities": [1], "severity": "high"}}})",
     {{"Result", false}, {"Severity", false}},
     {"Vulnerability{}"}},

    {"YaraNone", Builder::Yara, "{}", {}, {"Yara{Result=Yara Not Configured}"}},
    {"YaraNotJson", Builder::Yara, "[]", {}, {"Yara{Result=Yara Not Configured}"}},
    {"YaraNoHits", Builder::Yara, R"({"hits": {}, "verdict": 0, "yara_time": 4})", {},
     {"Yara{Result=No Yara Rule Matched}"}},
    {"YaraWithoutHits", Builder::Yara, R"({"yara_time": 4})", {}, {"Yara{Result=No Yara Rule Matched}"}},
    {"YaraMatched", Builder::Yara, R"({"hits": {"RuleA": {"tags": []}}, "verdict": 21})", {},
     {"Yara{Result=Yara Rule Matched}"}},
    {"YaraResultIsNoSetting", Builder::Yara, R"({"hits": {}})", {{"Result", false}},
     {"Yara{Result=No Yara Rule Matched}"}},
    {"YaraHidden", Builder::Yara, R"({"hits": {}})", {{"visible", false}}, {}},
    // The step's verdict where it stored no hits: an answer that was no
    // JSON, a failed and a cancelled step.
    {"YaraMatchedWithoutHits", Builder::Yara, R"({"verdict": 21, "yara_time": 2})", {},
     {"Yara{Result=Yara Rule Matched}"}},
    {"YaraFailed", Builder::Yara, R"({"verdict": 3, "yara_time": 30000})", {}, {"Yara{Result=Failed}"}},
    {"YaraCancelled", Builder::Yara, R"({"verdict": 10, "yara_time": 0})", {}, {"Yara{Result=Not Scanned}"}},
};

// Adds the row parameter to the database fixture through WithParamInterface, because TestWithParam
// would bring in a second testing::Test base beside the inherited one.
class ScanResultDetailsIT : public ScanResultDetectionsIT, public testing::WithParamInterface<DetailRow>
{
};

// Writes the row's text to its column, reads the file back and gives it to one builder. The three
// builders are static and take no visibility: the request, which carries the details, and the
// settings are all they work from.
TEST_P(ScanResultDetailsIT, TheSectionShowsWhatTheStoredDetailsSay)
{
    const DetailRow& row = GetParam();
    const char* column = row.builder == Builder::Dlp ? "dlp_details"
        : row.builder == Builder::Vulnerability      ? "vulnerability_details"
                                                     : "yara_details";
    const auto request = withDetails(column, QString::fromUtf8(row.details));
    ASSERT_NE(request, nullptr);
    QList<QVariant> sections;
    switch (row.builder) {
    case Builder::Dlp:
        ExportScanResultBlock::createDLPInfo(sections, request.get(), row.settings);
        break;
    case Builder::Vulnerability:
        ExportScanResultBlock::createVulnerabilityInfo(sections, request.get(), row.settings);
        break;
    case Builder::Yara:
        ExportScanResultBlock::createYaraInfo(sections, request.get(), row.settings);
        break;
    }
    // Compares the whole list, so a builder that adds a second section, or one where none is
    // expected, fails as well.
    EXPECT_EQ(described(sections), row.sections);
}

// Turns each row into a test of its own, so one failing document does not stop the others, and a
// row added to DETAIL_ROWS is picked up without further changes.
INSTANTIATE_TEST_SUITE_P(Rows, ScanResultDetailsIT, testing::ValuesIn(DETAIL_ROWS), testsupport::rowName<DetailRow>);

} // namespace scanresultdetections_it
