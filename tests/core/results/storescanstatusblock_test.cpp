/*
 * Runs the static functions of StoreScanStatusBlock, plus the file type readers beside it, over
 * tables of inputs and expected results, without a database or a socket. Most tests fill a
 * ScanRequest field by field, hand it to one of the prepare functions or to createMap, and look at
 * the members of the map that comes back. The filter tests start from a ready document instead and
 * check what is left of it at each visibility level, and what is logged on the way. The last test
 * compares the cached reading of stored file type details with a plain parse of the whole text.
 * Rows carry a short label that is printed on failure, so a broken row can be found without a
 * debugger.
 */
#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include "common/foundation/util/jsonutils.h"

#include "common/foundation/logtestsupport.h"
#include "core/storage/storedoutputfiles.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

using tesk::Verdict;
using tesk::core::ScanLookUpType;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
using tesk::core::StoreScanStatusBlock;

namespace {

// The cast checks nothing, so a table may also hold codes that are no listed verdict, such as 4 or
// 11, and these reach the function under test unchanged.
Verdict v(quint16 code)
{
    return static_cast<Verdict>(code);
}

// Text that doesn't parse, or whose top level is no object, gives an empty map. A slip in an
// expected text therefore shows up as a comparison with {} and not as a parse error. Numbers come
// out in the types the JSON classes choose, which is why the tests mostly turn both sides back
// into a QJsonDocument before they compare.
QVariantMap json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// The order of the arguments matters on ties only. Codes 1007 and 1008 are listed both ways round
// and the first one wins each time. The unlisted code 4 ties with In Progress in the same way: 4
// then 255 gives 4, while 255 then 4 gives 255. Code that folds a list of verdicts with this
// function can thus get a different result when the list is reordered.
TEST(StoreScanStatusBlockTest, ConsolidationKeepsTheHigherRankedVerdictAndTheFirstOnTies)
{
    struct Case
    {
        quint16 current;
        quint16 candidate;
        quint16 expected;
    };
    const Case cases[] = {
        {255, 0, 0},     // anything outranks In Progress
        {1, 2, 1},       // Infected over Suspicious, either way round
        {2, 1, 1},
        {19, 1, 19},     // Cancelled outranks all
        {1, 19, 19},
        {3, 1001, 1001}, // the forced failure outranks a plain Failed
        {1007, 1008, 1007}, // equal priority: the first stays
        {1008, 1007, 1008},
        {4, 3, 3},       // an unlisted code loses to a listed verdict
        {25, 4, 25},
        {4, 255, 4},     // against priority 255 it keeps its place first
        {255, 4, 255},
        {4, 1009, 4},
        {4, 11, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StoreScanStatusBlock::consolidateResult(v(c.current), v(c.candidate)), v(c.expected))
            << c.current << " then " << c.candidate;
}

// The match is case-sensitive and trims nothing: "hash" and "Hash " both fail. The text "Invalid"
// and an unknown text give the same value, so a caller can't tell one from the other.
TEST(StoreScanStatusBlockTest, LookUpTypesAreNamedExactly)
{
    struct Case
    {
        const char* name;
        ScanLookUpType type;
    };
    const Case cases[] = {
        {"Hash", ScanLookUpType::Hash},      {"DataId", ScanLookUpType::DataId},
        {"Invalid", ScanLookUpType::Invalid}, {"hash", ScanLookUpType::Invalid},
        {"dataid", ScanLookUpType::Invalid}, {"", ScanLookUpType::Invalid},
        {"Hash ", ScanLookUpType::Invalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tesk::core::stringToType(QLatin1String(c.name)), c.type) << c.name;
}

// The rows fit two ranges. Without engines the value is 5 + 50 * current / estimate, cut to a
// whole number and capped at 55: 1 of 3 gives 21.67, so 21. With engines it is 55 + 40 * results /
// engines, capped at 95: 1 of 3 gives 68.33, so 68. An engine count above zero makes the sizes
// irrelevant, as 500 of 1000 with four engines gives 55 and not 30. An estimate of 0 must not be
// divided by and leaves the starting 5.
TEST(StoreScanStatusBlockTest, ProgressMovesThroughExtractionThenEngineResults)
{
    struct Case
    {
        const char* what;
        quint64 current;
        quint64 estimate;
        quint32 engines;
        int results;
        int progress;
    };
    const Case cases[] = {
        {"nothing known", 0, 0, 0, 0, 5},
        {"half extracted", 500, 1000, 0, 0, 30},
        {"a third extracted, truncated", 1, 3, 0, 0, 21},
        {"more extracted than estimated", 5000, 1000, 0, 0, 55},
        {"engines: none answered", 500, 1000, 4, 0, 55},
        {"two of four engines", 0, 0, 4, 2, 75},
        {"three of three engines", 0, 0, 3, 3, 95},
        {"more results than engines", 0, 0, 2, 5, 95},
        {"one of three, truncated", 0, 0, 3, 1, 68},
    };
    for (const Case& c : cases) {
        ScanRequest request;
        request.currentSize = c.current;
        request.estimateSize = c.estimate;
        request.avEngineCount = c.engines;
        // Builds a list of that many default results. Their content plays no part in the expected
        // values; the number of entries does.
        const QList<ScanResult> results(c.results);
        EXPECT_EQ(StoreScanStatusBlock::countProgressValue(&request, results), c.progress) << c.what;
    }
    // Without a request the value is 0, which is lower than the 5 of a request about which nothing
    // is known yet.
    EXPECT_EQ(StoreScanStatusBlock::countProgressValue(nullptr, {}), 0);
}

// The start time has three sources. A start stamp above 0 is shown as it is, in milliseconds:
// 1700000000400 ends in ".400Z". With a stamp of 0, a finished verdict falls back to the receive
// time, while In Progress shows the epoch of 1970. The wording flag changes the verdict texts and
// leaves the codes alone, so 8 reads "Blacklisted" or "Blocklisted". The two current_av members go
// together: both are missing when no engine verdict is recorded, and also for a batch, even though
// its row sets engine verdict 1.
TEST(StoreScanStatusBlockTest, TheOverallResultsNameTheVerdictsInTheWordingAskedFor)
{
    struct Case
    {
        const char* what;
        const char* type;
        quint16 verdict;
        quint16 engineVerdict;
        quint64 started;
        bool blocklistWording;
        const char* expected;
    };
    const Case cases[] = {
        {"finished, never started: the receive time stands in", "rest", 8, 1, 0, false,
         R"({"data_id": "d", "start_time": "2023-11-14T22:13:20.000Z", "total_time": 40, "total_avs": 3,
             "scan_all_result_i": 8, "scan_all_result_a": "Blacklisted", "current_av_result_i": 1,
             "current_av_result_a": "Infected"})"},
        {"the alternative wording", "rest", 8, 7, 1700000000400, true,
         R"({"data_id": "d", "start_time": "2023-11-14T22:13:20.400Z", "total_time": 40, "total_avs": 3,
             "scan_all_result_i": 8, "scan_all_result_a": "Blocklisted", "current_av_result_i": 7,
             "current_av_result_a": "Allowlisted"})"},
        {"unfinished and not started", "rest", 255, 255, 0, false,
         R"({"data_id": "d", "start_time": "1970-01-01T00:00:00.000Z", "total_time": 40, "total_avs": 3,
             "scan_all_result_i": 255, "scan_all_result_a": "In Progress", "current_av_result_i": 255,
             "current_av_result_a": "In Progress"})"},
        {"no engine verdict recorded", "rest", 0, 32767, 1700000000400, false,
         R"({"data_id": "d", "start_time": "2023-11-14T22:13:20.400Z", "total_time": 40, "total_avs": 3,
             "scan_all_result_i": 0, "scan_all_result_a": "No Threat Detected"})"},
        {"a batch has no engine verdict", "batch", 0, 1, 1700000000400, false,
         R"({"data_id": "d", "start_time": "2023-11-14T22:13:20.400Z", "total_time": 40, "total_avs": 3,
             "scan_all_result_i": 0, "scan_all_result_a": "No Threat Detected"})"},
    };
    for (const Case& c : cases) {
        ScanRequest request;
        request.dataId = QStringLiteral("d");
        request.requestType = QLatin1String(c.type);
        request.receiveDataTimestamp = 1700000000000;
        // A start stamp of 0 means not started. The receive stamp above is the same for each row,
        // so "22:13:20.000Z" in an expected text shows that the fallback was taken.
        request.startTime = c.started;
        request.duration = 40;
        request.avEngineCount = 3;
        // The engine verdict travels inside the request, whereas the overall verdict is passed as
        // an argument of its own.
        request.currentAvVerdict = v(c.engineVerdict);
        const QVariantMap results =
            StoreScanStatusBlock::prepareGlobalScanResults(&request, v(c.verdict), c.blocklistWording);
        // Compared as JSON, so that an integer type which differs between the built map and the
        // parsed text doesn't count as a difference.
        EXPECT_EQ(QJsonDocument::fromVariant(results), QJsonDocument::fromVariant(json(c.expected))) << c.what;
    }
}

// The presence of filetype_info selects the new form, and outer members such as "type" are then
// ignored. Inside it, file_info is read if it is there, otherwise filetype_info itself. The old
// form keeps its members at the top, with "id" and "type_category" in place of "typeID" and
// "groupIDs". Its file_info_details is a string that holds JSON and has to be parsed a second
// time; if that fails, only this member is left out and the type is still shown.
TEST(StoreScanStatusBlockTest, TheFileTypeIsReadFromEitherStoredForm)
{
    struct Case
    {
        const char* what;
        const char* details;
        QVariantMap expected; // file_type, file_type_description, type_category, file_type_id, file_info_details
    };
    // Four members are present even when nothing could be read, with empty values of the right
    // kind. Only file_info_details may be missing, so a reader of the document has to test for
    // that one.
    const QVariantMap none{{"file_type", ""}, {"file_type_description", ""}, {"type_category", QVariantList()},
                           {"file_type_id", ""}};
    const Case cases[] = {
        {"new form",
         R"({"filetype_info": {"file_info": {"type": "PDF", "description": "Portable document", "groupIDs": ["D"],
             "typeID": "pdf"}, "file_info_details": {"pages": 2}}, "type": "ignored"})",
         {{"file_type", "PDF"}, {"file_type_description", "Portable document"}, {"type_category", QVariantList{"D"}},
          {"file_type_id", "pdf"}, {"file_info_details", QVariantMap{{"pages", 2}}}}},
        {"new form without its file_info member",
         R"({"filetype_info": {"type": "ZIP", "description": "Archive", "groupIDs": ["A", "Z"], "typeID": "zip"}})",
         {{"file_type", "ZIP"}, {"file_type_description", "Archive"}, {"type_category", QVariantList{"A", "Z"}},
          {"file_type_id", "zip"}}},
        {"old form",
         R"({"type": "DOC", "description": "Word document", "type_category": ["D"], "id": "doc",
             "file_info_details": "{\"author\": \"x\"}", "typeID": "ignored"})",
         {{"file_type", "DOC"}, {"file_type_description", "Word document"}, {"type_category", QVariantList{"D"}},
          {"file_type_id", "doc"}, {"file_info_details", QVariantMap{{"author", "x"}}}}},
        {"old form with unreadable details", R"({"type": "TXT", "file_info_details": "not json"})",
         {{"file_type", "TXT"}, {"file_type_description", ""}, {"type_category", QVariantList()},
          {"file_type_id", ""}}},
        {"nothing recorded", "{}", none},
        {"not JSON", "{broken", none},
    };
    for (const Case& c : cases) {
        ScanRequest request;
        request.filetypeDetails = QLatin1String(c.details);
        const QVariantMap info = StoreScanStatusBlock::prepareFileInfo(&request);
        QVariantMap typeMembers;
        // prepareFileInfo returns more than the type, for example upload_time, so just the type
        // members are picked out for the comparison.
        for (const char* key : {"file_type", "file_type_description", "type_category", "file_type_id",
                                "file_info_details"}) {
            // Without this test a missing file_info_details would be inserted as an invalid value,
            // and the map would no longer equal an expected one that lacks the key.
            if (info.contains(key))
                typeMembers.insert(key, info.value(key));
        }
        EXPECT_EQ(typeMembers, c.expected) << c.what;
    }
}

// Upload time is uploaded minus received, 1250 - 1000 = 250. Queue time is started minus uploaded
// minus hashing, 1400 - 1250 - 20 = 130. A hash time of -1 counts as nothing, giving 150, and for
// an extracted file hashing is not subtracted at all. With 200 for hashing the sum would be -50
// and comes out as 0. The clamp matters because several of these stamps are unsigned, where a
// result below zero would turn into a huge number.
TEST(StoreScanStatusBlockTest, UploadAndQueueTimesNeverGoBelowZero)
{
    struct Case
    {
        const char* what;
        const char* type;
        qint64 received;
        quint64 uploaded;
        qint64 hashTime;
        quint64 started;
        quint64 uploadTime;
        quint64 queueTime;
    };
    const Case cases[] = {
        {"after upload and hashing", "rest", 1000, 1250, 20, 1400, 250, 130},
        {"before hashing ended", "rest", 1000, 1250, 200, 1400, 250, 0},
        {"hashing not measured", "rest", 1000, 1250, -1, 1400, 250, 150},
        {"extracted: hashing does not count", "extracted", 1000, 1250, 200, 1400, 250, 150},
        {"extracted: started before the upload", "extracted", 1000, 1250, 0, 1200, 250, 0},
        {"not started", "rest", 1000, 1250, 20, 0, 250, 0},
        {"not uploaded yet", "rest", 1000, 0, -1, 0, 0, 0},
    };
    const tesk::workflow::WorkflowContext context;
    for (const Case& c : cases) {
        ScanRequest request;
        request.requestType = QLatin1String(c.type);
        request.receiveDataTimestamp = c.received;
        request.uploadTimestamp = c.uploaded;
        request.hashTime = c.hashTime;
        request.startTime = c.started;
        EXPECT_EQ(StoreScanStatusBlock::prepareFileInfo(&request).value("upload_time"), c.uploadTime) << c.what;
        // The queue time is wanted while the scan still runs, hence In Progress and 50 percent
        // here. The -1 stands for no local scan time.
        EXPECT_EQ(StoreScanStatusBlock::prepareProcessInfo(context, Verdict::InProgress, 50, -1, &request, {}, {},
                                                           false)
                      .value("queue_time"),
                  c.queueTime)
            << c.what;
    }
}

// The rest is the duration minus the parts that are shown: 1000 - 50 - 200 - 300 - 0 - 100 = 350.
// A part of 0 was measured and is listed; a negative one is dropped from both the list and the
// sum. Unlike the queue time, the rest is not clamped, so a part of 1500 leaves -500.
TEST(StoreScanStatusBlockTest, OthersTimeIsWhatThePartsFoundLeaveOfTheWhole)
{
    struct Case
    {
        const char* what;
        // Passed as an argument, not read from the request. It becomes av_scan_time, and -1 leaves
        // that member out.
        qint64 localScanTime;
        const char* yara;
        const char* extraction;
        const char* fileType;
        QVariantMap expected;
    };
    const Case cases[] = {
        {"no part recorded", -1, "{}", "{}", "{}", {{"others_time", 1000}}},
        {"local engines only", 400, "{}", "{}", "{}", {{"av_scan_time", 400}, {"others_time", 600}}},
        {"parts of three steps", 100, R"({"yara_time": 50})",
         R"({"extraction_time": 200, "wait_child_files_time": 300})",
         R"({"filetype_time": 0})",
         {{"yara_time", 50}, {"extraction_time", 200}, {"wait_child_files_time", 300}, {"filetype_time", 0},
          {"av_scan_time", 100}, {"others_time", 350}}},
        {"a negative part is not a part", -1, R"({"yara_time": -1})", "{}", "{}", {{"others_time", 1000}}},
        {"parts beyond the whole", -1, R"({"yara_time": 1500})", "{}", "{}",
         {{"yara_time", 1500}, {"others_time", -500}}},
    };
    const tesk::workflow::WorkflowContext context;
    for (const Case& c : cases) {
        ScanRequest request;
        // The whole from which the parts are taken. With a duration of -1 the breakdown would be
        // missing altogether, as the next test checks.
        request.duration = 1000;
        request.verdict = Verdict::NoThreatDetected;
        request.yaraDetails = QLatin1String(c.yara);
        request.extractionDetails = QLatin1String(c.extraction);
        request.filetypeDetails = QLatin1String(c.fileType);
        const QVariantMap info = StoreScanStatusBlock::prepareProcessInfo(context, Verdict::NoThreatDetected, 100,
                                                                          c.localScanTime, &request, {}, {}, false);
        EXPECT_EQ(info.value("processing_time_details").toMap(), c.expected) << c.what;
    }
}

// One request serves the three groups of checks below, and each group changes just the fields it
// is about. Values set by an earlier group are still there in a later one, so a new check has to
// set whatever it depends on.
TEST(StoreScanStatusBlockTest, ProcessInfoMembersFollowVerdictHashAndExtraction)
{
    const tesk::workflow::WorkflowContext context;
    ScanRequest request;
    // The stored verdict stays at Whitelisted through the loop, while the verdict passed in
    // changes. Since 0, 1 and 255 expect false for file_type_skipped_scan, the argument decides
    // and not the stored value.
    request.verdict = Verdict::Whitelisted;
    request.blocked = false;
    // A negative duration means there is no whole to divide, so processing_time_details must be
    // absent for each code, not present and empty.
    request.duration = -1;
    for (const quint16 code : {7, 8, 0, 1, 255}) {
        const QVariantMap info = StoreScanStatusBlock::prepareProcessInfo(context, v(code), 95, -1, &request, {}, {},
                                                                          false);
        EXPECT_EQ(info.value("file_type_skipped_scan"), code == 7 || code == 8) << code;
        EXPECT_FALSE(info.contains("processing_time_details")) << code;
    }

    // Two conditions have to hold for hash_time to be shown: hashing was not skipped and the time
    // is not negative. 0 is a real measurement and is shown. A time of 35 stays hidden once
    // isSkipHash is set.
    struct HashCase
    {
        bool skipHash;
        qint64 hashTime;
        bool shown;
    };
    for (const HashCase& c : {HashCase{false, 0, true}, HashCase{false, 35, true}, HashCase{false, -1, false},
                              HashCase{true, 35, false}}) {
        request.isSkipHash = c.skipHash;
        request.hashTime = c.hashTime;
        const QVariantMap info = StoreScanStatusBlock::prepareProcessInfo(context, Verdict::NoThreatDetected, 100, -1,
                                                                          &request, {}, {}, false);
        EXPECT_EQ(info.contains("hash_time"), c.shown) << c.skipHash << " " << c.hashTime;
        if (c.shown) {
            EXPECT_EQ(info.value("hash_time"), c.hashTime);
        }
    }

    // An absent member and an empty one differ here. Details that are empty or unreadable give no
    // archive_handling_details. Details with some content give the member even if nothing in them
    // is meant for display: an extraction_time alone yields {}. Of the members tried,
    // "description" is copied, while "depth" and "extraction_time" are not.
    struct ExtractionCase
    {
        const char* details;
        const char* shown; // the archive handling details as JSON; nullptr: none
    };
    for (const ExtractionCase& c : {ExtractionCase{"{}", nullptr}, ExtractionCase{"not json", nullptr},
                                    ExtractionCase{R"({"extraction_time": 5})", "{}"},
                                    ExtractionCase{R"({"description": "Password protected", "depth": 2})",
                                                   R"({"description": "Password protected"})"}}) {
        request.extractionDetails = QLatin1String(c.details);
        const QVariantMap info = StoreScanStatusBlock::prepareProcessInfo(context, Verdict::NoThreatDetected, 100, -1,
                                                                          &request, {}, {}, false);
        EXPECT_EQ(info.contains("archive_handling_details"), c.shown != nullptr) << c.details;
        if (c.shown) {
            EXPECT_EQ(info.value("archive_handling_details").toMap(), json(c.shown)) << c.details;
        }
    }
}

// The outcome needs both a progress of 100 and a verdict other than In Progress. Verdict 1 at 95
// percent and verdict 255 at 100 percent both read "Processing", and then the verdicts and reasons
// stay empty although the request holds them. The actions and the progress are shown in either
// state.
TEST(StoreScanStatusBlockTest, TheOutcomeIsShownOnlyOnceTheProcessingIsComplete)
{
    ScanRequest request;
    request.actionRan = QStringLiteral("Sanitized");
    // Given as Suspicious, Infected but expected as "Infected | Suspicious", so the output doesn't
    // follow the order written here. The "allowed" row keeps these reasons in the request too and
    // must still show none.
    request.blockedReason = {Verdict::Suspicious, Verdict::Infected};
    struct Case
    {
        const char* what;
        quint16 stored;
        bool blocked;
        int progress;
        const char* result;
        QStringList verdicts;
        QString reason;
        QStringList reasons;
    };
    const Case cases[] = {
        {"blocked", 1, true, 100, "Blocked", {"Infected"}, "Infected | Suspicious", {"Infected", "Suspicious"}},
        {"allowed", 0, false, 100, "Allowed", {"No Threat Detected"}, "", {}},
        {"not yet at 100", 1, true, 95, "Processing", {}, "", {}},
        {"verdict still open", 255, true, 100, "Processing", {}, "", {}},
    };
    for (const Case& c : cases) {
        // The verdict is set in the request and also passed to the call, so the two agree in each
        // row.
        request.verdict = v(c.stored);
        request.blocked = c.blocked;
        const QVariantMap base = StoreScanStatusBlock::prepareProcessInfoBase(v(c.stored), c.progress, &request);
        EXPECT_EQ(base.value("result"), c.result) << c.what;
        EXPECT_EQ(base.value("verdicts").toStringList(), c.verdicts) << c.what;
        EXPECT_EQ(base.value("blocked_reason"), c.reason) << c.what;
        EXPECT_EQ(base.value("blocked_reasons").toStringList(), c.reasons) << c.what;
        EXPECT_EQ(base.value("progress_percentage"), c.progress) << c.what;
        // The extra parentheses around the expected map are needed: the preprocessor would
        // otherwise split the macro's arguments at the commas inside the braces.
        EXPECT_EQ(base.value("post_processing").toMap(),
                  (QVariantMap{{"actions_ran", "Sanitized"}, {"actions_failed", ""}}))
            << c.what;
        // The checks above cover six members by name. The size catches a seventh that none of them
        // would notice.
        EXPECT_EQ(base.size(), 6) << c.what;
        // Extracted files get the same base map. A member added to one of the two functions alone
        // breaks this comparison.
        EXPECT_EQ(StoreScanStatusBlock::prepareProcessInfoForExtractedFiles(v(c.stored), c.progress, &request), base)
            << c.what;
    }
}

// Each row sets a progress of 40 and 4096 bytes, yet these appear only in the row whose status is
// Downloading. An empty error text gives no error_detail. A status without a name, such as 17,
// keeps the "status" member with an empty text, so readers can rely on the key.
TEST(StoreScanStatusBlockTest, DownloadInfoNamesTheStatusAndTheProgressWhileDownloading)
{
    struct Case
    {
        const char* what;
        qint32 status;
        const char* error;
        const char* expected;
    };
    const Case cases[] = {
        {"downloading", 0, "", R"({"url": "https://example.org/f", "status": "Downloading", "progress": 40,
            "downloaded": 4096})"},
        {"failed with a reason", 3, "Connection refused", R"({"url": "https://example.org/f",
            "status": "Download Failed", "error_detail": "Connection refused"})"},
        {"unknown status", 17, "", R"({"url": "https://example.org/f", "status": ""})"},
    };
    const tesk::workflow::WorkflowContext context;
    for (const Case& c : cases) {
        ScanRequest request;
        request.dataId = QStringLiteral("fetched");
        request.downloadUrl = QStringLiteral("https://example.org/f");
        request.downloadStatus = c.status;
        request.downloadProgress = 40;
        request.downloadedBytes = 4096;
        request.downloadError = QLatin1String(c.error);
        const QVariantMap document = StoreScanStatusBlock::createMap(request.dataId, &request, context, false, false);
        EXPECT_EQ(QJsonDocument::fromVariant(document.value("download_info")),
                  QJsonDocument::fromVariant(json(c.expected)))
            << c.what;
    }
    // A default request, with no download URL set, gives a document without the member, not one
    // with empty contents.
    ScanRequest plain;
    EXPECT_FALSE(StoreScanStatusBlock::createMap(QStringLiteral("x"), &plain, context, false, false)
                     .contains("download_info"));
}

// A document with every member the filter looks at, two engines in
// "scan_details" and one type of "engine_stat".
QVariantMap fullDocument()
{
    // The empty objects, such as "dlp_info", count by their presence alone: the filter has to drop
    // the key whatever it holds. The string in "av" makes the filter meet a list entry that is no
    // map.
    return json(R"({
        "data_id": "d1", "parent_data_id": "p1", "parent_path": [{"data_id": "r1", "display_name": "r.zip"}],
        "parent_type": "archive",
        "file_info": {"display_name": "a.exe"}, "process_info": {"result": "Blocked"},
        "extracted_files": {"first_index": 0}, "metadata": {"ticket": 1}, "download_info": {"url": "u"},
        "dlp_info": {}, "extraction_info": {}, "filetype_info": {"type": "EXE"}, "vulnerability_info": {},
        "yara_info": {},
        "scan_results": {"scan_all_result_i": 1, "progress_percentage": 100, "scan_details": {
            "A": {"scan_result_i": 1, "threat_found": "Eicar", "def_time": "t", "location": "local",
                  "scan_time": 5, "eng_id": "a", "wait_time": 1},
            "B": {"scan_result_i": 0, "threat_found": "", "def_time": "t", "location": "agent",
                  "scan_time": 7, "eng_id": "b", "wait_time": 0}}},
        "engine_stat": {"av": [{"eng_name": "A", "def_time": "t", "eng_id": "a"}, "not a map"]}
    })");
}

// At 1 the engine results, the detail members and "parent_type" are gone. Level 2 brings back
// "scan_results" and "engine_stat", but takes "def_time", "location" and "scan_time" from each
// engine and "def_time" from each statistics entry, while "eng_id" and "wait_time" pass. The list
// entry that is no map becomes {}, so the list keeps its length. "parent_type" is still missing at
// 2.
TEST(StoreScanStatusBlockTest, TheFilterCutsTheDocumentToTheLevel)
{
    struct Case
    {
        const char* what;
        tesk::rest::Visibility level;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing at 0", 0, "{}"},
        {"nothing below 0", -4, "{}"},
        {"minimum", 1, R"({"data_id": "d1", "parent_data_id": "p1",
            "parent_path": [{"data_id": "r1", "display_name": "r.zip"}], "file_info": {"display_name": "a.exe"},
            "process_info": {"result": "Blocked"}, "extracted_files": {"first_index": 0}, "metadata": {"ticket": 1},
            "download_info": {"url": "u"}})"},
        {"medium", 2, R"({"data_id": "d1", "parent_data_id": "p1",
            "parent_path": [{"data_id": "r1", "display_name": "r.zip"}], "file_info": {"display_name": "a.exe"},
            "process_info": {"result": "Blocked"}, "extracted_files": {"first_index": 0}, "metadata": {"ticket": 1},
            "download_info": {"url": "u"},
            "scan_results": {"scan_all_result_i": 1, "progress_percentage": 100, "scan_details": {
                "A": {"scan_result_i": 1, "threat_found": "Eicar", "eng_id": "a", "wait_time": 1},
                "B": {"scan_result_i": 0, "threat_found": "", "eng_id": "b", "wait_time": 0}}},
            "engine_stat": {"av": [{"eng_name": "A", "eng_id": "a"}, {}]}})"},
    };
    for (const Case& c : cases) {
        QVariantMap out;
        StoreScanStatusBlock::filterMap(QStringLiteral("d1"), fullDocument(), c.level, &out);
        EXPECT_EQ(QJsonDocument::fromVariant(out), QJsonDocument::fromVariant(json(c.expected))) << c.what;
    }
    // From 3 upwards the target is replaced and not added to: "kept" disappears, and an empty
    // source leaves an empty target. Level 7 behaves like 3, so a higher number needs no handling
    // of its own.
    for (const tesk::rest::Visibility level : {3, 7}) {
        QVariantMap out{{"kept", true}};
        StoreScanStatusBlock::filterMap(QStringLiteral("d1"), fullDocument(), level, &out);
        EXPECT_EQ(out, fullDocument()) << level;
        StoreScanStatusBlock::filterMap(QStringLiteral("d1"), {}, level, &out);
        EXPECT_EQ(out, QVariantMap()) << level;
    }
}

// Levels 1 and 2 write into the target beside what it already holds, so "kept" survives, in
// contrast to level 3. Four members are written without asking whether the source has them and so
// come out as null. Others, such as "extracted_files" and "download_info", are left out when
// absent. Level 2 also creates "scan_results" with an empty "scan_details", while "engine_stat"
// stays out.
TEST(StoreScanStatusBlockTest, AtLevelsOneAndTwoAbsentMembersComeOutNullOrNotAtAll)
{
    // Not empty, but its one member is shown at neither level, so whatever appears in the results
    // below comes from the filter itself.
    const QVariantMap bare{{"extraction_info", QVariantMap()}};
    QVariantMap minimum{{"kept", true}};
    StoreScanStatusBlock::filterMap(QStringLiteral("d"), bare, 1, &minimum);
    EXPECT_EQ(QJsonDocument::fromVariant(minimum),
              QJsonDocument::fromVariant(json(R"({"kept": true, "data_id": null, "file_info": null,
                  "process_info": null, "metadata": null})")));

    QVariantMap medium;
    StoreScanStatusBlock::filterMap(QStringLiteral("d"), bare, 2, &medium);
    EXPECT_EQ(QJsonDocument::fromVariant(medium),
              QJsonDocument::fromVariant(json(R"({"data_id": null, "file_info": null, "process_info": null,
                  "metadata": null, "scan_results": {"scan_details": {}}})")));

    // A parent without its path shows the path as null.
    QVariantMap orphan;
    StoreScanStatusBlock::filterMap(QStringLiteral("d"), {{"parent_data_id", "p"}}, 1, &orphan);
    // Both checks are needed: value() returns an invalid QVariant for a missing key as well, so
    // the second check alone would also pass if the path were left out.
    EXPECT_TRUE(orphan.contains("parent_path"));
    EXPECT_FALSE(orphan.value("parent_path").isValid());
}

// The engine's "def_time" is still there at levels 1 and 2, where it would be cut from a file's
// document. The target is replaced at these levels, so "kept" is gone, also unlike a file at 1 or
// 2.
TEST(StoreScanStatusBlockTest, ABatchPassesWholeToEveryVisibleLevelAndToNoOther)
{
    const QVariantMap batch = json(R"({"batch_id": "b1", "scan_results": {"scan_details": {"A": {"def_time": "t"}}},
        "batch_files": {"batch_count": 2}})");
    for (const tesk::rest::Visibility level : {1, 2, 3}) {
        QVariantMap out{{"kept", true}};
        StoreScanStatusBlock::filterMap(QStringLiteral("b1"), batch, level, &out);
        EXPECT_EQ(out, batch) << level;
    }
    for (const tesk::rest::Visibility level : {0, -1}) {
        QVariantMap out;
        StoreScanStatusBlock::filterMap(QStringLiteral("b1"), batch, level, &out);
        EXPECT_EQ(out, QVariantMap()) << level;
    }
}

// The capture covers the whole test and the counts add up over the calls, so each check below
// includes the lines of the calls before it.
TEST(StoreScanStatusBlockTest, TheFilterLogsOnceAtTheMinimumAndOncePerEngineAtTheMedium)
{
    testsupport::LogCapture log;
    QVariantMap out;
    StoreScanStatusBlock::filterMap(QStringLiteral("asked-id"), fullDocument(), 1, &out);
    QList<QString> minimum = log.linesWithId(1807);
    ASSERT_EQ(minimum.size(), 1);
    EXPECT_TRUE(minimum.first().contains(QLatin1String("Minimum visibility result generated")));
    // The line has to carry the id passed as the first argument. The document's own "data_id" is
    // "d1", so the two can't be confused.
    EXPECT_TRUE(minimum.first().contains(QLatin1String("asked-id")));
    EXPECT_EQ(log.countId(1806), 0);

    StoreScanStatusBlock::filterMap(QStringLiteral("asked-id"), fullDocument(), 2, &out);
    // Two engines in "scan_details" give two lines. The count of 1807 is still the one from the
    // first call, so level 2 adds none of its own.
    EXPECT_EQ(log.countId(1806), 2);
    EXPECT_EQ(log.countId(1807), 1);

    // With no engine to walk through, level 2 logs nothing, and neither does level 3, which passes
    // the document on unchanged. Both counts therefore stay where they were.
    QVariantMap noEngines = fullDocument();
    noEngines.insert("scan_results", QVariantMap{{"scan_details", QVariantMap()}});
    StoreScanStatusBlock::filterMap(QStringLiteral("asked-id"), noEngines, 2, &out);
    StoreScanStatusBlock::filterMap(QStringLiteral("asked-id"), fullDocument(), 3, &out);
    EXPECT_EQ(log.countId(1806), 2);
    EXPECT_EQ(log.countId(1807), 1);
}

} // namespace

// The stored file-type details read through the texts kept on the thread,
// their time apart, are what reading each whole text gives, also where only
// the whole text can tell (no JSON, a repeated time, other forms). Each text
// is read twice, the second time from what was kept, and the first two
// differ in their time alone.
TEST(StoreScanStatusBlockTest, KeptFileTypeDetailsReadAsTheirWholeText)
{
    // Several texts would go wrong if the time were simply cut off and the rest parsed. 012 is no
    // JSON number, so the whole text is invalid even though the remainder is fine. In the text
    // with two times the first is still in the remainder. A "filetype_time" inside "filetype_info"
    // is not the time of the document. The number with 19 digits is beyond what a double holds
    // exactly, so it has to be read the same way on both paths.
    const char* const texts[] = {
        R"({"filetype_info":{"type":"PDF","typeID":"pdf","groupIDs":["D","G"],"description":"PDF"},"filetype_time":12})",
        R"({"filetype_info":{"type":"PDF","typeID":"pdf","groupIDs":["D","G"],"description":"PDF"},"filetype_time":0})",
        R"({"filetype_info":{"type":"PDF"},"filetype_time":012})",
        R"({"filetype_info":{"type":"PDF"},"filetype_time":1234567890123456789})",
        R"({"filetype_info":{"type":"PDF"},"filetype_time":-1})",
        R"({"filetype_info":{},"filetype_time":1,"filetype_time":2})",
        R"({"filetype_info":,"filetype_time":3})",
        R"({"filetype_info":{"type":"A"},"is_file_type_mismatch":true,"filetype_time":4})",
        R"({"filetype_info":{"type":"é","file_info":{"type":"B"}},"filetype_time":7})",
        R"({"filetype_info": {"type": "PDF"}, "filetype_time": 8})",
        R"({"filetype_info":{"type":"PDF"}})",
        R"({"filetype_info":{"filetype_time":5}})",
        R"({"type":"PDF","type_category":["D"],"id":"pdf","filetype_time":3})",
        R"(,"filetype_time":3})",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // Decoded as UTF-8 because one of the texts holds a letter outside ASCII.
        const QString json = QString::fromUtf8(text);
        // The reference: a plain parse of the complete text, from which the expected fields are
        // derived too. Text that is no JSON has to give the same result on both paths as well.
        const QVariantMap whole = tesk::jsonToMap(json);
        const tesk::core::scanresultdocument::FileTypeFields type = tesk::core::scanresultdocument::fileTypeOf(whole);
        for (int i = 0; i < 2; ++i) {
            const tesk::core::scanresultdocument::FileTypeDetails read =
                tesk::core::scanresultdocument::fileTypeDetailsOf(json);
            EXPECT_EQ(tesk::compactJson(read.details), tesk::compactJson(whole));
            EXPECT_EQ(read.details, whole);
            // The fields are handed out along with the details, so they are checked one by one
            // against those worked out from the reference map.
            EXPECT_EQ(read.fields.type, type.type);
            EXPECT_EQ(read.fields.description, type.description);
            EXPECT_EQ(read.fields.category, type.category);
            EXPECT_EQ(read.fields.id, type.id);
            EXPECT_EQ(read.fields.details, type.details);
        }
    }
}
