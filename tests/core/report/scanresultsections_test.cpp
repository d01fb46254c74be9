/*
 * Checks the four builders that turn a ScanRequest into report sections, one table row per case.
 * Each case starts from the same request, changes it, runs one builder with its visibility
 * settings and compares the sections as text, written Title{Field=value|Field=value}. An empty
 * expected list means that the builder added no section, which differs from a section with no
 * fields such as File Details{}. A last test handles real time stamps apart from the table,
 * because their text depends on the local time zone.
 */
#include "core/report/exportscanresultblock.h"
#include "core/report/exportscanresultblock_p.h"

#include "core/scandb/scanrequest.h"
#include "describedsections.h"
#include "workflow/workflowcontext.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

#include <functional>

namespace scanresultsections_test {

using tesk::Verdict;
using tesk::core::ExportScanResultBlock;
using tesk::core::ScanRequest;

// A finished, allowed file of 1,024 bytes, received and uploaded at 0.
ScanRequest fileRequest()
{
    // The time stamps, the hash time and the action lists keep their defaults, and table rows
    // count on that: N/A for both times, no Hash Time field and no CDR action.
    ScanRequest request;
    request.requestType = QStringLiteral("rest");
    request.displayName = QStringLiteral("report.docx");
    request.size = 1024;
    request.md5 = QStringLiteral("m5");
    request.sha1 = QStringLiteral("s1");
    request.sha256 = QStringLiteral("s256");
    // The keys do not match the field titles: description is shown as Type, id as Type ID and type
    // as MIME Type.
    request.filetypeDetails = QStringLiteral(R"({"type": "application/zip", "description": "Zip archive", "id": "zip"})");
    request.duration = 12;
    request.verdict = Verdict::NoThreatDetected;
    request.blocked = false;
    request.rule = QStringLiteral("Default");
    return request;
}

using reporttest::described;

// Lets a table row name its builder as plain data, although the builders differ in their
// parameters.
enum class Builder { FileDetails, ProcessInfo, CDRInfo, ExtractionResult };

QStringList built(Builder builder, const ScanRequest& request, const QVariantMap& settings = {})
{
    QList<QVariant> sections;
    // Only the CDR builder takes the context. It is new for each call and holds no stored output,
    // so the Result field alone decides whether that section appears.
    const tesk::workflow::WorkflowContext context;
    switch (builder) {
    case Builder::FileDetails:
        // Keeps the section even when the settings hide all of its fields; only visible can remove
        // it.
        ExportScanResultBlock::createFileDetails(sections, &request, settings);
        break;
    case Builder::ProcessInfo:
        // Unlike file details, a section with no field left is dropped. Hash Time is added for 0
        // but not for -1, and the description of the extraction details is appended to the verdict
        // after a bar.
        ExportScanResultBlock::createProcessInfo(sections, &request, settings);
        break;
    case Builder::CDRInfo:
        // Gives a single result by rank, not by the order in the text. Sanitized Partially beats
        // Sanitized, and both are looked up in actionRan only. In actionFailed the order is
        // Sanitization Failed, Sanitization Timed Out, Encryption Failed, Encryption Timed Out.
        // Entries are split at the bar and compared whole and with letter case, so Sanitized Later
        // matches nothing and the result is Sanitization Not Configured.
        ExportScanResultBlock::createCDRInfo(sections, &request, context, settings);
        break;
    case Builder::ExtractionResult:
        // The section needs both err_category and err_details. Presence counts and not the value:
        // two nulls give two empty fields, while a category alone or a JSON array gives no
        // section.
        ExportScanResultBlock::createExtractionResult(sections, &request, settings);
        break;
    }
    return described(sections);
}

// An empty change leaves the request as fileRequest() made it. The settings map a field title to
// whether it is shown, and the key visible does the same for the whole section.
struct SectionRow
{
    std::string name;
    Builder builder;
    std::function<void(ScanRequest&)> change;
    QVariantMap settings;
    QStringList expected;
};

class ScanResultSection : public testing::TestWithParam<SectionRow>
{
};

TEST_P(ScanResultSection, HoldsTheFieldsOfTheRequest)
{
    ScanRequest request = fileRequest();
    // Calling an empty std::function throws, and many rows have none.
    if (GetParam().change)
        GetParam().change(request);
    EXPECT_EQ(built(GetParam().builder, request, GetParam().settings), GetParam().expected);
}

// A time stamp of 0 reads N/A while the upload time derived from it reads 0. The text ends without
// a bar, so a tail has to bring its own, as in "|Vendors=Acme".
const QString FILE_ROWS_AFTER_TYPE =
    QStringLiteral("MD5=m5|SHA1=s1|SHA256=s256|Receive Data Timestamp=N/A|Upload Timestamp=N/A|Upload Time=0");

QString fileDetails(const QString& type, const QString& typeId, const QString& mime, const QString& tail = {})
{
    // The three-argument arg() fills all markers at once, so a value is not searched for markers
    // again. Empty arguments give fields with nothing behind the equals sign.
    return QStringLiteral("File Details{Display Name=report.docx|Size=1024 bytes|Type=%1|Type ID=%2|MIME Type=%3|")
               .arg(type, typeId, mime)
           + FILE_ROWS_AFTER_TYPE + tail + QLatin1Char('}');
}

// A number 0 hides just as false does, for a section as well as for a single field. A missing key,
// true, 1 or a string such as "no" shows it.
const QVariantMap HIDDEN{{QStringLiteral("visible"), false}};

const SectionRow SECTION_TABLE[] = {
    // File Details
    {"flat file type", Builder::FileDetails, {}, {}, {fileDetails("Zip archive", "zip", "application/zip")}},
    {"nested file type gives the same rows", Builder::FileDetails,
     [](ScanRequest& r) {
         // The nested form names the id typeID instead of id. Once filetype_info is there, the
         // outer members are not used as a fallback: with the value 3 and an outer type of x, all
         // three fields stay empty.
         r.filetypeDetails = QStringLiteral(R"({"filetype_info": {"file_info":
             {"type": "application/zip", "description": "Zip archive", "typeID": "zip"}}})");
     },
     {}, {fileDetails("Zip archive", "zip", "application/zip")}},
    {"empty file type prints empty rows", Builder::FileDetails, [](ScanRequest& r) { r.filetypeDetails.clear(); }, {},
     {fileDetails({}, {}, {})}},
    {"malformed file type prints empty rows", Builder::FileDetails,
     [](ScanRequest& r) { r.filetypeDetails = QStringLiteral("{\"type\": "); }, {}, {fileDetails({}, {}, {})}},
    {"nested form without file info prints empty rows", Builder::FileDetails,
     [](ScanRequest& r) { r.filetypeDetails = QStringLiteral(R"({"filetype_info": 3, "type": "x"})"); }, {},
     {fileDetails({}, {}, {})}},
    {"not available is capitalised in type and id only", Builder::FileDetails,
     [](ScanRequest& r) {
         // The JSON members type and id get the capital letter. The description, shown as Type,
         // keeps its small one.
         r.filetypeDetails = QStringLiteral(
             R"({"type": "not available", "description": "not available", "id": "not available"})");
     },
     {}, {fileDetails("not available", "Not available", "Not available")}},
    {"another letter case of not available stays", Builder::FileDetails,
     [](ScanRequest& r) {
         // The comparison is exact, so only the all-small spelling is changed.
         r.filetypeDetails = QStringLiteral(R"({"type": "Not Available", "description": "", "id": "NOT AVAILABLE"})");
     },
     {}, {fileDetails({}, "NOT AVAILABLE", "Not Available")}},
    {"a batch shows its display name and times only", Builder::FileDetails,
     [](ScanRequest& r) {
         r.requestType = QStringLiteral("batch");
         // A batch takes its display name from userData and ignores displayName, which is why the
         // other batch rows expect an empty name. Size, type and hash fields are left out, but
         // vendors are still listed.
         r.userData = QStringLiteral("my batch");
         r.signerInfos = {QVariantMap{{"vendor_name", "Acme"}}};
     },
     {},
     {"File Details{Display Name=my batch|Receive Data Timestamp=N/A|Upload Timestamp=N/A|Upload Time=0|"
      "Vendors=Acme}"}},
    {"vendors keep their order and repeats and skip empty names", Builder::FileDetails,
     [](ScanRequest& r) {
         // The third entry has no vendor_name at all and is skipped like the empty one, so five
         // entries give three names.
         r.signerInfos = {QVariantMap{{"vendor_name", "Acme"}}, QVariantMap{{"vendor_name", ""}},
                          QVariantMap{{"other", "x"}}, QVariantMap{{"vendor_name", "Acme"}},
                          QVariantMap{{"vendor_name", "Beta"}}};
     },
     {}, {fileDetails("Zip archive", "zip", "application/zip", "|Vendors=Acme, Acme, Beta")}},
    {"only empty vendor names give no vendors row", Builder::FileDetails,
     [](ScanRequest& r) { r.signerInfos = {QVariantMap{{"vendor_name", ""}}}; }, {},
     {fileDetails("Zip archive", "zip", "application/zip")}},
    {"every row hidden still gives the section", Builder::FileDetails, {},
     {{"Display Name", false}, {"Size", 0}, {"Type", false}, {"Type ID", false}, {"MIME Type", false},
      {"MD5", false}, {"SHA1", false}, {"SHA256", false}, {"Receive Data Timestamp", false},
      {"Upload Timestamp", false}, {"Upload Time", 0.0}},
     {"File Details{}"}},
    {"true and other values show a row", Builder::FileDetails,
     [](ScanRequest& r) { r.requestType = QStringLiteral("batch"); },
     {{"Display Name", true}, {"Receive Data Timestamp", 1}, {"Upload Timestamp", "no"}},
     {"File Details{Display Name=|Receive Data Timestamp=N/A|Upload Timestamp=N/A|Upload Time=0}"}},
    {"hidden file details", Builder::FileDetails, {}, HIDDEN, {}},
    {"hidden by a visible of 0", Builder::FileDetails, {}, {{"visible", 0}}, {}},
    {"upload time is the upload minus the receive time", Builder::FileDetails,
     [](ScanRequest& r) {
         // 3500 - 1000 gives 2500. Hiding both time stamps does not change the difference, and it
         // keeps the local time zone out of the expected text.
         r.requestType = QStringLiteral("batch");
         r.receiveDataTimestamp = 1000;
         r.uploadTimestamp = 3500;
     },
     {{"Receive Data Timestamp", false}, {"Upload Timestamp", false}},
     {"File Details{Display Name=|Upload Time=2500}"}},
    {"an upload time of 0 after a receive time gives 0", Builder::FileDetails,
     [](ScanRequest& r) {
         // The upload time stamp stays 0, so a plain subtraction would give -1000; the field shows
         // 0 instead.
         r.requestType = QStringLiteral("batch");
         r.receiveDataTimestamp = 1000;
     },
     {{"Receive Data Timestamp", false}}, {"File Details{Display Name=|Upload Timestamp=N/A|Upload Time=0}"}},

    // Process Result
    {"allowed request", Builder::ProcessInfo,
     [](ScanRequest& r) { r.blockedReason = {Verdict::Infected}; }, {},
     {"Process Result{Result=Allowed|Processing Time=12 ms|Verdicts=No Threat Detected|Workflow Rule=Default}"}},
    {"blocked request with its reason", Builder::ProcessInfo,
     [](ScanRequest& r) {
         // The reason is printed only for a blocked request. The row before sets the same
         // blockedReason but leaves blocked false, and gets no such field.
         r.blocked = true;
         r.verdict = Verdict::Infected;
         r.blockedReason = {Verdict::Infected};
     },
     {},
     {"Process Result{Result=Blocked|Blocked Reason=Infected|Processing Time=12 ms|Verdicts=Infected|"
      "Workflow Rule=Default}"}},
    {"extraction description follows the verdict", Builder::ProcessInfo,
     [](ScanRequest& r) { r.extractionDetails = QStringLiteral(R"({"description": "Password protected"})"); },
     {{"Result", false}, {"Processing Time", false}, {"Workflow Rule", false}},
     {"Process Result{Verdicts=No Threat Detected | Password protected}"}},
    {"hash time of 0 gives a row", Builder::ProcessInfo, [](ScanRequest& r) { r.hashTime = 0; },
     {{"Result", false}, {"Processing Time", false}, {"Verdicts", false}, {"Workflow Rule", false}},
     {"Process Result{Hash Time=0}"}},
    {"hash time of -1 gives none", Builder::ProcessInfo, [](ScanRequest& r) { r.hashTime = -1; },
     {{"Result", false}, {"Processing Time", false}, {"Verdicts", false}}, {"Process Result{Workflow Rule=Default}"}},
    {"every row hidden gives no process section", Builder::ProcessInfo, {},
     {{"Result", false}, {"Processing Time", false}, {"Verdicts", false}, {"Workflow Rule", false}}, {}},
    {"hidden process section", Builder::ProcessInfo, {}, HIDDEN, {}},

    // Quarl CDR
    {"no action gives not configured", Builder::CDRInfo, {}, {}, {"Quarl CDR{Result=Sanitization Not Configured}"}},
    {"partial sanitization wins over sanitized", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionRan = QStringLiteral("Sanitized | Sanitized Partially"); }, {},
     {"Quarl CDR{Result=Sanitized Partially}"}},
    {"sanitized wins over a failed encryption", Builder::CDRInfo,
     [](ScanRequest& r) {
         // The two actions come from different lists, and a match in actionRan is taken before
         // actionFailed counts.
         r.actionRan = QStringLiteral("Sanitized");
         r.actionFailed = QStringLiteral("Encryption Failed");
     },
     {}, {"Quarl CDR{Result=Sanitized}"}},
    {"an empty last part is dropped", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionRan = QStringLiteral("Sanitized | "); }, {}, {"Quarl CDR{Result=Sanitized}"}},
    {"letter case counts", Builder::CDRInfo, [](ScanRequest& r) { r.actionRan = QStringLiteral("sanitized"); }, {},
     {"Quarl CDR{Result=Sanitization Not Configured}"}},
    {"a word inside another action does not count", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionRan = QStringLiteral("Quarantined | Sanitized Later"); }, {},
     {"Quarl CDR{Result=Sanitization Not Configured}"}},
    {"skipped sanitization", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionRan = QStringLiteral("Quarantined | Sanitization Skipped"); }, {},
     {"Quarl CDR{Result=Sanitization Skipped}"}},
    {"failed sanitization wins over its time-out", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionFailed = QStringLiteral("Sanitization Timed Out | Sanitization Failed"); }, {},
     {"Quarl CDR{Result=Sanitization Failed}"}},
    {"sanitization time-out wins over encryption", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionFailed = QStringLiteral("Encryption Failed | Sanitization Timed Out"); }, {},
     {"Quarl CDR{Result=Sanitization Timed Out}"}},
    {"failed encryption wins over its time-out", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionFailed = QStringLiteral("Encryption Timed Out | Encryption Failed"); }, {},
     {"Quarl CDR{Result=Encryption Failed}"}},
    {"encryption time-out", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionFailed = QStringLiteral("Encryption Timed Out"); }, {},
     {"Quarl CDR{Result=Encryption Timed Out}"}},
    {"a ran action in the failed list does not count", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionFailed = QStringLiteral("Sanitized"); }, {},
     {"Quarl CDR{Result=Sanitization Not Configured}"}},
    {"hidden result without a stored output gives no CDR section", Builder::CDRInfo,
     [](ScanRequest& r) { r.actionRan = QStringLiteral("Sanitized"); }, {{"Result", false}}, {}},
    {"hidden CDR section", Builder::CDRInfo, {}, HIDDEN, {}},

    // Extraction Result
    {"an extraction failure", Builder::ExtractionResult,
     [](ScanRequest& r) {
         r.extractionDetails = QStringLiteral(R"({"err_category": "Encrypted", "err_details": "needs a password"})");
     },
     {}, {"Extraction Result{Failure Category=Encrypted|Error Details=needs a password}"}},
    {"null members count as present", Builder::ExtractionResult,
     [](ScanRequest& r) { r.extractionDetails = QStringLiteral(R"({"err_category": null, "err_details": null})"); },
     {}, {"Extraction Result{Failure Category=|Error Details=}"}},
    {"both fields hidden still give the section", Builder::ExtractionResult,
     [](ScanRequest& r) { r.extractionDetails = QStringLiteral(R"({"err_category": "a", "err_details": "b"})"); },
     {{"Failure Category", false}, {"Error Details", false}}, {"Extraction Result{}"}},
    {"only a category gives no section", Builder::ExtractionResult,
     [](ScanRequest& r) { r.extractionDetails = QStringLiteral(R"({"err_category": "Encrypted"})"); }, {}, {}},
    {"an empty document gives no section", Builder::ExtractionResult, {}, {}, {}},
    {"a malformed document gives no section", Builder::ExtractionResult,
     [](ScanRequest& r) { r.extractionDetails = QStringLiteral("[1, 2]"); }, {}, {}},
    {"hidden extraction section", Builder::ExtractionResult,
     [](ScanRequest& r) { r.extractionDetails = QStringLiteral(R"({"err_category": "a", "err_details": "b"})"); },
     HIDDEN, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScanResultSection, testing::ValuesIn(SECTION_TABLE),
                         testsupport::rowName<SectionRow>);

TEST(ScanResultSectionsTest, TimesAreShownInLocalTimeWithTheOffsetName)
{
    ScanRequest request = fileRequest();
    // A batch has few fields, which keeps the expected text down to the name and the times.
    request.requestType = QStringLiteral("batch");
    request.receiveDataTimestamp = 1767225600000;
    // Only 250 ms after the first stamp and within the same second, so both times print alike and
    // only Upload Time shows the gap.
    request.uploadTimestamp = 1767225600250;
    // Computed with Qt's local time, so the test holds in whatever zone it runs. The blank at the
    // end of the format separates the time from the offset name.
    const QString expected = QDateTime::fromMSecsSinceEpoch(1767225600000).toString("yyyy-MM-dd hh:mm:ss ");
    const QString shown = tesk::core::scanreport::timestampToLocalTime(1767225600000);
    EXPECT_TRUE(shown.startsWith(expected)) << shown.toStdString();
    // The offset is optional because a machine on UTC has none to show; elsewhere the text ends
    // like UTC+05:30.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC([+-]\\d\\d:\\d\\d)?$"))
                    .match(shown)
                    .hasMatch())
        << shown.toStdString();
    // The expected times come from the function checked above, so this part only proves that each
    // stamp lands in its own field.
    EXPECT_EQ(built(Builder::FileDetails, request),
              QStringList{QStringLiteral("File Details{Display Name=|Receive Data Timestamp=%1|Upload Timestamp=%2|"
                                         "Upload Time=250}")
                              .arg(shown, tesk::core::scanreport::timestampToLocalTime(1767225600250))});
}

} // namespace scanresultsections_test
