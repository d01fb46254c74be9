/*
 * Checks how scan requests and engine results are kept as field-by-field records in a shared Redis
 * cache, mainly by writing through PelionCachingWorker and reading back through it or straight
 * from the module. The helpers build a fully filled request and flatten requests and results to
 * text lists, so that one comparison covers many fields. PelionRecordsCshrdIT works on the test
 * server alone, while PelionScanDbCshrdIT adds a real database and a ScanDb on top of the same
 * cache. The last two tests need no server: one scripts the module's replies, the other has no
 * module, and both check what is logged. Records are found by data id, so each test takes fresh
 * ids, and the fixtures delete them before the module goes away.
 */
#include "core/scandb/pelioncachingworker.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/config/coreconfigloader.h"
#include "core/ekm/fakeekm.h"
#include "core/owninstance.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "core/scandbtestaccess.h"
#include "core/scandb/cachedrequesttestsupport.h"
#include "core/scandb/pelioncachingworkertestaccess.h"
#include "core/storage/storedoutputfiles.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/redistestserver.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QUuid>

#include <atomic>
#include <functional>
#include <thread>

namespace pelioncachingrecords_it {

using tesk::Verdict;
using tesk::core::PelionCachingWorker;
using tesk::core::PelionCachingWorkerTestAccess;
using tesk::core::ScanRequest;
using tesk::core::ScanResult;
namespace mid = tesk::cshrd::mid;

// Takes the list by value, so the caller's list stays as it was. Sorting both sides lets field
// names be compared with == whatever order they were written in, and a missing, extra or repeated
// name still makes the lists differ.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Keys inside the JSON text of the record's "static" field, not fields of the record itself. A
// reader gets the request, instance, rule and user ids from there, so a record without "static"
// reads them as 0.
const QStringList STATIC_KEYS = sorted({"instance_id", "request_id", "request_type", "user_agent", "data_id", "source",
                                        "rule", "rule_id", "user_id", "display_name", "workflow", "metadata",
                                        "user_data"});
// What a new record holds after newCachedScanRequest or insertCR alone. It has no verdict,
// duration, filetype_details, latest_processed_name or extracted_num: those come from later
// operations, and until then a reader sees their defaults.
const QStringList NEW_FIELDS = sorted(
    {"static", "download_url", "md5", "sha1", "sha256", "size", "upload_timestamp", "receive_data_timestamp",
     "start_time", "hash_time", "callback_url", "sanitized_callback_url", "is_skip_hash", "allowed_results", "open",
     "signer_infos", "engine_stat", "is_distribute_extracted_request", "request", "file_id", "archive",
     "root_file_name", "current_archive_depth", "threat_found", "threat_items", "parent_archive_data_id",
     "parent_archive_file_id", "encrypt_after_sanitize", "not_supported_sanitization",
     "direct_parent_archive_file_type"});
// What the full update writes. It overlaps the new record's fields, for example in start_time,
// open, callback_url and signer_infos, so an update replaces those values instead of adding to
// them.
const QStringList UPDATE_FIELDS = sorted(
    {"start_time", "duration", "verdict", "blocked", "blocked_reason", "scan_duration", "action_ran", "action_failed",
     "extraction_details", "vulnerability_details", "sanitized_details", "dlp_details", "yara_details", "open",
     "callback_url", "callback_status", "callback_retry", "sanitized_callback_url", "sanitized_callback_status",
     "sanitized_callback_retry", "parent_data_id", "total_extracted_num", "av_engine_count", "download_progress",
     "downloaded_bytes", "download_status", "download_url", "download_error", "av_scan_time", "worst_request_id",
     "issues", "cloud_details", "current_av_verdict", "signer_infos", "engine_stat"});
// What is written once a file has been downloaded. The hashes, size and upload_timestamp are also
// in a new record, while verdict and the download status and error are shared with the full
// update, so the last writer of such a field decides its value.
const QStringList DOWNLOADED_FIELDS = sorted({"size", "md5", "sha1", "sha256", "verdict", "download_status",
                                              "download_error", "upload_timestamp", "hash_time", "start_time"});
const QStringList SANITIZED_FIELDS = {"sanitized_file_signature", "sanitized_file_converted_to",
                                      "sanitized_file_converted_destination", "sanitized_file_path"};
const QStringList DLP_FIELDS = {"dlp_file_signature", "dlp_file_converted_destination", "dlp_file_path"};

// 4294967296, the smallest positive value that does not fit in 32 bits. If a duration were cut to
// 32 bits on its way through the cache, this value would come back as 0 and the comparison would
// fail.
constexpr qint64 TWO_TO_32 = qint64(1) << 32;

QString newDataId()
{
    // Id128 gives 32 hexadecimal digits without braces or dashes. A random id for each record
    // keeps tests that share one server from meeting each other's data.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Every field the record restores, each set to a value of its own.
ScanRequest fullRequest(const QString& dataId)
{
    // Starts from the shared filled request and sets the remaining fields on top. Several values
    // are chosen for their width: 5000000004 and 2^32 need more than 32 bits, and verdict 1003
    // needs more than 8. A new restored field belongs here and in restored() as well, or a round
    // trip would not notice its loss.
    ScanRequest request = testsupport::filledCachedRequest();
    request.dataId = dataId;
    request.scanDuration = TWO_TO_32;
    request.currentAvVerdict = Verdict(2);
    request.hashTime = 5000000004;
    request.blockedReason = {Verdict(1003), Verdict(1)};
    request.allowedResults = {Verdict::NoThreatDetected, Verdict(7)};
    request.isDistributeExtractedRequest = true;
    request.fileId = QStringLiteral("file-1");
    request.archiveRootDataId = QStringLiteral("d-root");
    request.archiveRootFileName = QStringLiteral("root.zip");
    request.currentArchiveDepth = 3;
    request.threatFound = true;
    request.threatItems = 4;
    request.parentArchiveDataId = QStringLiteral("d-parent-archive");
    request.parentArchiveFileId = QStringLiteral("f-parent-archive");
    request.parentArchiveFileType = QStringLiteral("zip");
    request.encryptAfterSanitize = true;
    request.notSupportedSanitization = false;
    // Written to the record but not restored by the reader, so this value can be checked only in
    // the raw record.
    request.request = {{QStringLiteral("header"), QStringLiteral("value")}};
    return request;
}

// The restored fields side by side, each printed as "name=value".
QStringList restored(const ScanRequest& r)
{
    // Turns a set of verdicts into stable text. QSet has no defined iteration order, so the
    // numbers are sorted first: {1003, 1} gives "1,1003" whichever comes out first. An empty set
    // gives an empty text.
    const auto set = [](const QSet<Verdict>& verdicts) {
        QList<int> numbers;
        for (const Verdict verdict : verdicts)
            numbers.append(int(verdict));
        std::sort(numbers.begin(), numbers.end());
        QStringList texts;
        for (const int number : numbers)
            texts.append(QString::number(number));
        return texts.join(',');
    };
    // The name in front of each value makes a failed comparison show which field differs.
    // signerInfos, engineStat and request are left out because the reader does not restore them;
    // with them in the list, a full round trip could not compare equal.
    return {
        "requestId=" + QString::number(r.requestId),
        "requestType=" + r.requestType,
        "userAgent=" + r.userAgent,
        "dataId=" + r.dataId,
        "receiveDataTimestamp=" + QString::number(r.receiveDataTimestamp),
        "uploadTimestamp=" + QString::number(r.uploadTimestamp),
        "hashTime=" + QString::number(r.hashTime),
        "startTime=" + QString::number(r.startTime),
        "duration=" + QString::number(r.duration),
        "verdict=" + QString::number(int(r.verdict)),
        "currentAvVerdict=" + QString::number(int(r.currentAvVerdict)),
        "blocked=" + QString::number(r.blocked),
        "source=" + r.source,
        "ruleId=" + QString::number(r.ruleId),
        "rule=" + r.rule,
        "userId=" + QString::number(r.userId),
        "md5=" + r.md5,
        "sha1=" + r.sha1,
        "sha256=" + r.sha256,
        "displayName=" + r.displayName,
        "size=" + QString::number(r.size),
        "workflow=" + r.workflow,
        "scanDuration=" + QString::number(r.scanDuration),
        "actionRan=" + r.actionRan,
        "actionFailed=" + r.actionFailed,
        "filetypeDetails=" + r.filetypeDetails,
        "extractionDetails=" + r.extractionDetails,
        "vulnerabilityDetails=" + r.vulnerabilityDetails,
        "sanitizedDetails=" + r.sanitizedDetails,
        "dlpDetails=" + r.dlpDetails,
        "yaraDetails=" + r.yaraDetails,
        "metadata=" + r.metadata,
        "isSkipHash=" + QString::number(r.isSkipHash),
        "userData=" + r.userData,
        "open=" + QString::number(r.open),
        "callbackUrl=" + r.callbackUrl,
        "callbackStatus=" + QString::number(r.callbackStatus),
        "callbackRetry=" + QString::number(r.callbackRetry),
        "cloudDetails=" + r.cloudDetails,
        "sanitizedCallbackUrl=" + r.sanitizedCallbackUrl,
        "sanitizedCallbackStatus=" + QString::number(r.sanitizedCallbackStatus),
        "sanitizedCallbackRetry=" + QString::number(r.sanitizedCallbackRetry),
        "latestProcessedName=" + r.latestProcessedName,
        "parentDataId=" + r.parentDataId,
        "worstRequestId=" + QString::number(r.worstRequestId),
        "totalExtractedNum=" + QString::number(r.totalExtractedNum),
        "extractedNum=" + QString::number(r.extractedNum),
        "avEngineCount=" + QString::number(r.avEngineCount),
        "downloadProgress=" + QString::number(r.downloadProgress),
        "downloadedBytes=" + QString::number(r.downloadedBytes),
        "downloadStatus=" + QString::number(r.downloadStatus),
        "downloadUrl=" + r.downloadUrl,
        "downloadError=" + r.downloadError,
        "avScanTime=" + QString::number(r.avScanTime),
        "issues=" + tesk::listToJson(r.issues),
        "allowedResults=" + set(r.allowedResults),
        "blockedReason=" + set(r.blockedReason),
        "instanceId=" + QString::number(r.instanceId),
        "isDistributeExtractedRequest=" + QString::number(r.isDistributeExtractedRequest),
        "fileId=" + r.fileId,
        "archiveRootDataId=" + r.archiveRootDataId,
        "archiveRootFileName=" + r.archiveRootFileName,
        "currentArchiveDepth=" + QString::number(r.currentArchiveDepth),
        "threatFound=" + QString::number(r.threatFound),
        "threatItems=" + QString::number(r.threatItems),
        "parentArchiveDataId=" + r.parentArchiveDataId,
        "parentArchiveFileId=" + r.parentArchiveFileId,
        "parentArchiveFileType=" + r.parentArchiveFileType,
        "encryptAfterSanitize=" + QString::number(r.encryptAfterSanitize),
        "notSupportedSanitization=" + QString::number(r.notSupportedSanitization),
    };
}

// The engine results side by side, resultId included.
QStringList described(const QList<ScanResult>& results)
{
    // One line per result, 13 values joined by '|' in a fixed order: result id, request id, engine
    // name, parameters, version, database version, engine id, verdict, description, location,
    // database time, scan duration, wait time. Unset texts show as nothing between two bars, so
    // positions stay readable.
    QStringList lines;
    for (const ScanResult& r : results)
        lines.append(QStringList{QString::number(r.resultId), QString::number(r.requestId), r.engineName,
                                 r.engineParameters, r.engineVersion, r.engineDbVersion, r.engineId,
                                 QString::number(int(r.verdict)), r.scanDescription, r.location,
                                 QString::number(r.engineDbTimeStamp), QString::number(r.scanDuration),
                                 QString::number(r.waitTime)}
                         .join('|'));
    return lines;
}

// The first result has every field set, with a resultId of 99 that does not survive storing. The
// second leaves several fields at their defaults and uses 2^32 - 1, the largest duration that
// still fits in 32 unsigned bits. Tests that read the pair back must therefore set the first
// resultId to 0 in what they expect.
QList<ScanResult> twoResults()
{
    ScanResult first;
    first.resultId = 99;
    first.requestId = 5000000001;
    first.verdict = Verdict(1);
    first.location = QStringLiteral("local");
    first.scanDuration = 250;
    first.scanDescription = QStringLiteral("EICAR");
    first.engineId = QStringLiteral("eng-a");
    first.engineName = QStringLiteral("Engine A");
    first.engineVersion = QStringLiteral("1.0");
    first.engineParameters = QStringLiteral("--deep");
    first.engineDbVersion = QStringLiteral("db-1");
    first.engineDbTimeStamp = 1700000000000;
    first.waitTime = 12;
    ScanResult second;
    second.requestId = 5000000001;
    second.verdict = Verdict(1003);
    second.location = QStringLiteral("remote");
    second.scanDuration = TWO_TO_32 - 1;
    second.engineId = QStringLiteral("eng-b");
    second.engineName = QStringLiteral("Engine B");
    return {first, second};
}

// The worker's record operations against our module and the test server.
// Each test writes records under data ids of its own and removes them.
class PelionRecordsCshrdIT : public testing::Test
{
protected:
    // The worker already exists here, since it is a member, but it can reach the server only after
    // init has handed the module its connection setup. A failed ASSERT in SetUp makes the test
    // framework skip the test body.
    void SetUp() override
    {
        testsupport::RedisServers* servers = testsupport::redisServers();
        ASSERT_TRUE(servers && servers->shared);
        manager.init({{tesk::cshrd::moduleName(), servers->shared->setup()}});
    }
    // Deleting has to come before deinit because it goes through the module that deinit shuts
    // down. The outcome is not checked, so ids under which nothing was stored, or whose record is
    // already gone, do no harm.
    void TearDown() override
    {
        QVariant out;
        QString error;
        layer.del(used, out, error);
        manager.deinit();
    }

    // The id is noted for deletion before the test gets it, so its record is removed even if the
    // test stops early. A copy is returned, which stays valid when the list grows with the next
    // call.
    QString dataId()
    {
        used.append(newDataId());
        return used.last();
    }

    // The record as the module holds it: every field as text.
    QVariantMap record(const QString& id)
    {
        // Reads past the worker's own parsing, so tests see what is stored rather than what the
        // reader makes of it. An absent record comes back as success with an empty map, which is
        // how tests confirm a deletion. Numbers have to be compared as text, for example "1003".
        QVariant out;
        QString error;
        EXPECT_TRUE(layer.getAll(id, out, error)) << error.toStdString();
        return out.toMap();
    }

    // Stores fields without the worker's write operations, so a test can set up partial records
    // and malformed texts. A failed ASSERT leaves this helper but not the calling test, which then
    // goes on to its own checks.
    void seed(const QString& id, QVariantMap fields)
    {
        QVariant out;
        QString error;
        ASSERT_TRUE(layer.set(id, fields, out, error)) << error.toStdString();
    }

    // A failed read is recorded, but the test continues and gets a null pointer, so callers must
    // check for null before they use the result.
    std::unique_ptr<ScanRequest> read(const QString& id)
    {
        std::unique_ptr<ScanRequest> request;
        QString error;
        EXPECT_TRUE(worker.getCachedScanRequest(id, request, error)) << error.toStdString();
        return request;
    }

    // The order of these members matters. The worker takes the manager's address and the test
    // access refers to the worker, so each must be built after the one it uses, and C++ destroys
    // them in the reverse order.
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::cshrd::moduleName()}, QStringLiteral(QUILLON_MODULE_DIR)};
    PelionCachingWorker worker{&manager, 1};
    PelionCachingWorkerTestAccess layer{worker};
    QList<QString> used;
};

// A miss is an ordinary outcome, not an error. Both output arguments start with recognisable
// values: the request must be reset to null, so that no stale request is taken for a hit, while
// the error text must stay untouched.
TEST_F(PelionRecordsCshrdIT, ADataIdWithoutARecordIsAMissWithoutALogLine)
{
    testsupport::LogCapture capture;
    auto request = std::make_unique<ScanRequest>();
    QString error = QStringLiteral("as given");
    EXPECT_FALSE(worker.getCachedScanRequest(dataId(), request, error));
    EXPECT_EQ(request.get(), nullptr);
    EXPECT_EQ(error, QStringLiteral("as given"));
    EXPECT_EQ(capture.countId(4929), 0);
    EXPECT_EQ(capture.countId(4925), 0);
}

// One field is enough for a record to exist, so this read succeeds although "static" is absent.
// Even dataId comes back empty: it is restored from "static", not filled in from the id that was
// looked up. Qt treats a null and an empty QString as equal, so the text checks accept both.
TEST_F(PelionRecordsCshrdIT, ARecordWithoutStaticReadsZeroIdsAndEmptyTexts)
{
    const QString id = dataId();
    seed(id, {{"md5", "m"}});
    const std::unique_ptr<ScanRequest> request = read(id);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->md5, "m");
    EXPECT_EQ(request->requestId, 0u);
    EXPECT_EQ(request->instanceId, 0);
    EXPECT_EQ(request->ruleId, 0u);
    EXPECT_EQ(request->userId, 0u);
    EXPECT_EQ(request->metadata, "{}");
    for (const QString& text : {request->dataId, request->requestType, request->userAgent, request->source,
                                request->rule, request->displayName, request->workflow, request->userData})
        EXPECT_EQ(text, QString());
}

TEST_F(PelionRecordsCshrdIT, ARecordOfOnlyTheCallbackStatusReadsTheDefaultsOfAbsentFields)
{
    const QString id = dataId();
    seed(id, {{"callback_status", 7}});
    const std::unique_ptr<ScanRequest> request = read(id);
    ASSERT_NE(request, nullptr);
    ScanRequest expected;
    expected.callbackStatus = 7;
    // Absent numbers and flags read as 0 and false, not as a new request has them.
    expected.hashTime = 0;
    expected.notSupportedSanitization = false;
    EXPECT_EQ(restored(*request), restored(expected));
    // Zero is not the rule for these fields. When absent, the two durations read as -1, both
    // verdicts as InProgress, and blocked and open as true. They are spelled out because the list
    // comparison would follow along if the defaults of a new request changed.
    EXPECT_EQ(request->duration, -1);
    EXPECT_EQ(request->scanDuration, -1);
    EXPECT_EQ(request->verdict, Verdict::InProgress);
    EXPECT_EQ(request->currentAvVerdict, Verdict::InProgress);
    EXPECT_TRUE(request->blocked);
    EXPECT_TRUE(request->open);
}

// Several operations are needed to fill a record. Insert, update and download each write their own
// set of fields, while filetype_details, latest_processed_name and extracted_num are in none of
// those sets and need their own calls.
TEST_F(PelionRecordsCshrdIT, AFullRoundTripRestoresEveryFieldAndWritesExactlyItsFields)
{
    const QString id = dataId();
    const ScanRequest request = fullRequest(id);
    worker.insertCachingRecord(request);
    worker.updateCachingRecord(request);
    worker.updateCacheOnFileDownloaded(request);
    worker.updateFiletypeCR(id, request.filetypeDetails);
    worker.setCachedLatestProcessedName(id, request.latestProcessedName);
    // Each call adds one, so the loop runs extractedNum times to bring the stored count from
    // absent up to the value the request holds.
    for (qint64 i = 0; i < request.extractedNum; ++i)
        worker.increaseCachedExtractedNum(id);

    const std::unique_ptr<ScanRequest> back = read(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(restored(*back), restored(request));
    EXPECT_EQ(back->verdict, Verdict(1003));
    EXPECT_EQ(back->scanDuration, TWO_TO_32);
    // Not restored: these keep the new request's values.
    EXPECT_EQ(back->signerInfos, QVariantList());
    EXPECT_EQ(back->engineStat, QVariantMap());
    EXPECT_EQ(back->request, QVariantMap());

    // The raw record shows what the comparison of requests cannot: the keys inside "static",
    // numbers kept as decimal text, and signer_infos and request, which are stored as JSON
    // although the reader does not restore them.
    const QVariantMap fields = record(id);
    EXPECT_EQ(sorted(tesk::jsonToMap(fields.value("static").toString()).keys()), STATIC_KEYS);
    EXPECT_EQ(fields.value("verdict"), QVariant("1003"));
    EXPECT_EQ(fields.value("scan_duration"), QVariant(QString::number(TWO_TO_32)));
    EXPECT_EQ(tesk::jsonToList(fields.value("signer_infos").toString()), request.signerInfos);
    EXPECT_EQ(tesk::jsonToMap(fields.value("request").toString()), request.request);

    // Each write gets a record of its own. The field sets overlap and add up within one record, so
    // a shared record would hide a field that one of the writes left out or added.
    struct Write
    {
        const char* name;
        std::function<void(const ScanRequest&)> call;
        QStringList fields;
    };
    const QList<Write> writes{
        {"new", [&](const ScanRequest& r) { worker.newCachedScanRequest(r); }, NEW_FIELDS},
        {"insertCR", [&](const ScanRequest& r) { worker.insertCR(r); }, NEW_FIELDS},
        {"update", [&](const ScanRequest& r) { worker.updateCR(r); }, UPDATE_FIELDS},
        {"downloaded", [&](const ScanRequest& r) { worker.updateCacheOnFileDownloaded(r); }, DOWNLOADED_FIELDS},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        const QString own = dataId();
        write.call(fullRequest(own));
        EXPECT_EQ(sorted(record(own).keys()), write.fields);
    }
}

// The entire record is compared, not just the expected field, so an operation that also touched
// another field would fail. Every case begins with no record, which shows that each operation
// creates one when needed.
TEST_F(PelionRecordsCshrdIT, EachSingleFieldOperationWritesOnlyItsFields)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString&)> call;
        QVariantMap fields;
    };
    // The sizes 5000000000 and 6000000000 and the request id 5000000009 lie above 2^32 and must
    // come back digit for digit. The 9 passed to the parent and size operations appears nowhere in
    // the record, and the first increment of an absent count gives 1.
    const QList<Case> cases{
        {"filetype", [&](const QString& id) { worker.updateFiletypeCR(id, R"({"t":1})"); },
         {{"filetype_details", R"({"t":1})"}}},
        {"sanitization details", [&](const QString& id) { worker.updateDSDetailsCR(id, R"({"s":1})"); },
         {{"sanitized_details", R"({"s":1})"}}},
        {"dlp details", [&](const QString& id) { worker.updateDLPDetailsCR(id, R"({"d":1})"); },
         {{"dlp_details", R"({"d":1})"}}},
        {"callback status", [&](const QString& id) { worker.updateCachedCallbackStatus(id, -2); },
         {{"callback_status", "-2"}}},
        {"sanitized callback status", [&](const QString& id) { worker.updateCachedSanitizedCallbackStatus(id, 3); },
         {{"sanitized_callback_status", "3"}}},
        {"sanitized callback retry", [&](const QString& id) { worker.updateCachedSanitizedCallbackRetry(id, 4); },
         {{"sanitized_callback_retry", "4"}}},
        {"latest name", [&](const QString& id) { worker.setCachedLatestProcessedName(id, "a.txt"); },
         {{"latest_processed_name", "a.txt"}}},
        {"download progress", [&](const QString& id) { worker.updateCachedDownloadProgress(id, 55); },
         {{"download_progress", "55"}}},
        {"parent", [&](const QString& id) { worker.updateCachedParentDataId(id, 9, "p-1"); },
         {{"parent_data_id", "p-1"}}},
        {"current size", [&](const QString& id) { worker.updateCurrentExtractedSize(9, id, 5000000000ULL); },
         {{"current_size", "5000000000"}}},
        {"size estimate", [&](const QString& id) { worker.insertSizeEstmate(9, id, 6000000000ULL); },
         {{"estimate_size", "6000000000"}}},
        {"classification", [&](const QString& id) { worker.updateCachedSanitizeClassification(id, 2); },
         {{"_sanitize_classification", "2"}}},
        {"worst child", [&](const QString& id) { worker.updateCachedWorstDataId(id, 5000000009ULL, "w-1"); },
         {{"worst_request_id", "5000000009"}, {"worst_data_id", "w-1"}}},
        {"increment", [&](const QString& id) { worker.increaseCachedExtractedNum(id); }, {{"extracted_num", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = dataId();
        c.call(id);
        EXPECT_EQ(record(id), c.fields);
    }
}

// Seeds raw texts, so that the reader is tested against values its own writers may not produce.
// Malformed content does not make a read fail: each case still returns a request, with a default
// or empty value in place of what could not be used.
TEST_F(PelionRecordsCshrdIT, StoredTextsReadBackAsTheRecordLayoutSays)
{
    struct Case
    {
        const char* name;
        QVariantMap fields;
        std::function<void(const ScanRequest&)> check;
    };
    // Taken from a new request because an empty text for issues means "keep the default", unlike
    // "[]" or a JSON object, which both give an empty list.
    const QVariantList defaultIssues = ScanRequest().issues;
    // Verdicts are cut to 16 bits: 65536 + 3 is 65539, and its low 16 bits are 3. The instance id
    // is signed, so -1 stays -1. A stored 0 must be told apart from an absent field, since an
    // absent blocked reads as true but a stored 0 as false. Verdict sets that are empty or not
    // arrays read as empty sets.
    const QList<Case> cases{
        {"verdict 255", {{"verdict", 255}}, [](const ScanRequest& r) { EXPECT_EQ(r.verdict, Verdict::InProgress); }},
        {"verdict 0", {{"verdict", 0}}, [](const ScanRequest& r) { EXPECT_EQ(r.verdict, Verdict(0)); }},
        {"verdict kept in 16 bits", {{"verdict", 65536 + 3}},
         [](const ScanRequest& r) { EXPECT_EQ(r.verdict, Verdict(3)); }},
        {"blocked 0", {{"blocked", 0}}, [](const ScanRequest& r) { EXPECT_FALSE(r.blocked); }},
        {"blocked absent", {{"md5", "x"}}, [](const ScanRequest& r) { EXPECT_TRUE(r.blocked); }},
        {"open false", {{"open", "false"}}, [](const ScanRequest& r) { EXPECT_FALSE(r.open); }},
        {"empty issues keep the default", {{"issues", ""}},
         [&](const ScanRequest& r) { EXPECT_EQ(r.issues, defaultIssues); }},
        {"an empty array of issues", {{"issues", "[]"}},
         [](const ScanRequest& r) { EXPECT_EQ(r.issues, QVariantList()); }},
        {"issues that are no array", {{"issues", R"({"a":1})"}},
         [](const ScanRequest& r) { EXPECT_EQ(r.issues, QVariantList()); }},
        {"issues", {{"issues", R"([{"severity":"low"}])"}},
         [](const ScanRequest& r) {
             // The extra parentheses are needed because the preprocessor splits macro arguments at
             // commas inside braces. Without them, an initialiser containing a comma would reach
             // EXPECT_EQ as more than two arguments.
             EXPECT_EQ(r.issues, (QVariantList{QVariantMap{{"severity", "low"}}}));
         }},
        {"empty verdict sets", {{"blocked_reason", ""}, {"allowed_results", ""}},
         [](const ScanRequest& r) {
             EXPECT_TRUE(r.blockedReason.isEmpty());
             EXPECT_TRUE(r.allowedResults.isEmpty());
         }},
        {"verdict sets that are no array", {{"blocked_reason", R"({"a":1})"}, {"allowed_results", "1"}},
         [](const ScanRequest& r) {
             EXPECT_TRUE(r.blockedReason.isEmpty());
             EXPECT_TRUE(r.allowedResults.isEmpty());
         }},
        {"verdict sets", {{"blocked_reason", "[1,1003]"}, {"allowed_results", "[0]"}},
         [](const ScanRequest& r) {
             EXPECT_EQ(r.blockedReason, (QSet<Verdict>{Verdict(1), Verdict(1003)}));
             EXPECT_EQ(r.allowedResults, QSet<Verdict>{Verdict(0)});
         }},
        {"static instance id kept in 16 bits", {{"static", R"({"instance_id":-1,"request_id":5000000001})"}},
         [](const ScanRequest& r) {
             EXPECT_EQ(r.instanceId, -1);
             EXPECT_EQ(r.requestId, 5000000001u);
         }},
        {"bad static", {{"static", "not json"}}, [](const ScanRequest& r) { EXPECT_EQ(r.requestId, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = dataId();
        seed(id, c.fields);
        const std::unique_ptr<ScanRequest> request = read(id);
        ASSERT_NE(request, nullptr);
        c.check(*request);
    }
}

TEST_F(PelionRecordsCshrdIT, VerdictsAndTheBlockedFlagRoundTripThroughTheFullUpdate)
{
    // Runs three verdicts with both flags, six records in all. 255 is the in-progress value, 0
    // could be mistaken for an absent field, and 1003 would become 235 if cut to 8 bits. A false
    // blocked matters most, because a flag lost on the way would read as true.
    for (const int verdict : {255, 0, 1003}) {
        for (const bool blocked : {false, true}) {
            SCOPED_TRACE(verdict);
            const QString id = dataId();
            ScanRequest request = fullRequest(id);
            request.verdict = Verdict(verdict);
            request.currentAvVerdict = Verdict(verdict);
            request.blocked = blocked;
            worker.updateCR(request);
            const std::unique_ptr<ScanRequest> back = read(id);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(back->verdict, Verdict(verdict));
            EXPECT_EQ(back->currentAvVerdict, Verdict(verdict));
            EXPECT_EQ(back->blocked, blocked);
        }
    }
}

// Nothing is inserted beforehand: the first increment creates the record with a count of 1 and the
// second makes it 2. A record holding just this field is still a hit for the reader.
TEST_F(PelionRecordsCshrdIT, TwoIncrementsOfAFreshRecordGiveTwo)
{
    const QString id = dataId();
    worker.increaseCachedExtractedNum(id);
    worker.increaseCachedExtractedNum(id);
    const std::unique_ptr<ScanRequest> request = read(id);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->extractedNum, 2);
}

// The two removals differ in effect. removeCachingRecord leaves the record in the cache, where
// other readers can still find it, while removeCR deletes the record of each id in the list.
TEST_F(PelionRecordsCshrdIT, RemovingTheCachingRecordLeavesItAndRemoveCRDeletesTheRecords)
{
    const QString first = dataId();
    const QString second = dataId();
    worker.insertCachingRecord(fullRequest(first));
    worker.insertCachingRecord(fullRequest(second));
    worker.removeCachingRecord(first);
    EXPECT_NE(read(first).get(), nullptr);

    QList<QString> both{first, second};
    worker.removeCR(both);
    EXPECT_EQ(record(first), QVariantMap());
    EXPECT_EQ(record(second), QVariantMap());
}

// insertSizeEstmate and updateCurrentExtractedSize write one field each, and deleteSizeEstmate
// removes both. The parent id is there to show that the fields are removed one by one and the
// record itself is kept.
TEST_F(PelionRecordsCshrdIT, DeletingTheSizeEstimateRemovesExactlyItsTwoFields)
{
    const QString id = dataId();
    worker.insertSizeEstmate(1, id, 100);
    worker.updateCurrentExtractedSize(1, id, 40);
    worker.updateCachedParentDataId(id, 1, "p");
    worker.deleteSizeEstmate(1, id);
    EXPECT_EQ(record(id), (QVariantMap{{"parent_data_id", "p"}}));
}

TEST_F(PelionRecordsCshrdIT, EngineResultsRoundTripInOrderWithResultIdZero)
{
    const QString id = dataId();
    QList<ScanResult> results = twoResults();
    // 2^32 + 5 would come back as 5 if the duration were cut to 32 bits.
    results[1].scanDuration = TWO_TO_32 + 5;
    worker.updateCachedScanResults(id, results, 3);
    // The engine count is stored as passed, not taken from the list: two results are written here
    // with a count of 3.
    EXPECT_EQ(record(id).value("av_engine_count"), QVariant("3"));

    QList<ScanResult> back;
    QString error;
    ASSERT_TRUE(worker.getCachedScanResults("1", id, back, 1, error)) << error.toStdString();
    results[0].resultId = 0;
    EXPECT_EQ(described(back), described(results));

    // The reader appends.
    ASSERT_TRUE(worker.getCachedScanResults("1", id, back, 1, error));
    // The second read leaves the first two results in place and adds the same two again, four in
    // all. Callers who want just the stored results must pass an empty list.
    EXPECT_EQ(described(back), described(results) + described(results));

    // Deleting the results leaves the engine count behind, so a count in the record does not mean
    // that results are stored too.
    worker.deleteCachedScanResults(1, id);
    EXPECT_EQ(record(id), (QVariantMap{{"av_engine_count", "3"}}));
}

// Covers three ways of having no results: a stored empty array, a record without the field, and no
// record at all. All three return false without an error in the log, so false alone does not mean
// that the cache failed.
TEST_F(PelionRecordsCshrdIT, NoStoredResultsReadFalseWithoutALogLine)
{
    testsupport::LogCapture capture;
    const QString empty = dataId();
    worker.updateCachedScanResults(empty, {}, 0);
    EXPECT_EQ(record(empty).value("scan_results"), QVariant("[]"));
    const QString without = dataId();
    seed(without, {{"md5", "m"}});
    for (const QString& id : {empty, without, dataId()}) {
        // The list starts out filled so that the test would notice if the reader cleared or
        // changed it when there is nothing to add.
        QList<ScanResult> results = twoResults();
        QString error;
        EXPECT_FALSE(worker.getCachedScanResults("1", id, results, 1, error));
        EXPECT_EQ(described(results), described(twoResults()));
    }
    EXPECT_EQ(capture.countId(4930), 0);
}

TEST_F(PelionRecordsCshrdIT, AResultWithoutScanDetailsKeepsItsOuterValues)
{
    const QString id = dataId();
    seed(id, {{"scan_results", R"([{"request_id":5000000001,"engine_name":"E","result_id":4}])"}});
    QList<ScanResult> results;
    QString error;
    ASSERT_TRUE(worker.getCachedScanResults("1", id, results, 1, error));
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(described(results), QStringList{"4|5000000001|E|||||0|||0|0|0"});
}

// Both output files live in the same record under separate fields. Each is removed in turn while
// the other is present, and the entire record is compared, so a removal that took too much or too
// little would show. A converted destination that was not set is stored as an empty text, not left
// out.
TEST_F(PelionRecordsCshrdIT, TheOutputFileFieldsGoWithoutEachOther)
{
    tesk::core::SanitizedFile sanitized;
    sanitized.signature = QStringLiteral("sig-s");
    sanitized.convertedTo = QStringLiteral("pdf");
    sanitized.path = QStringLiteral("/out/s");
    tesk::core::WatermarkedFile dlp;
    dlp.signature = QStringLiteral("sig-d");
    dlp.path = QStringLiteral("/out/d");
    const QVariantMap sanitizedFields{{"sanitized_file_signature", "sig-s"},
                                      {"sanitized_file_converted_to", "pdf"},
                                      {"sanitized_file_converted_destination", ""},
                                      {"sanitized_file_path", "/out/s"}};
    const QVariantMap dlpFields{
        {"dlp_file_signature", "sig-d"}, {"dlp_file_converted_destination", ""}, {"dlp_file_path", "/out/d"}};

    const QString id = dataId();
    worker.addSanitizedFileToCache(id, sanitized);
    worker.addDlpFileToCache(id, dlp);
    worker.removeSanitizedFileFromCache(id);
    EXPECT_EQ(record(id), dlpFields);

    worker.addSanitizedFileToCache(id, sanitized);
    worker.removeDlpFileFromCache(id);
    EXPECT_EQ(record(id), sanitizedFields);
}

// The record is found by data id alone, so the instance number of a worker does not separate its
// records from those of others. Work is mixed on purpose: one instance writes the request while
// the other counts extracted files and stores the results, and each reads what the other wrote.
TEST_F(PelionRecordsCshrdIT, TwoInstancesReadEachOthersRequestsAndResultsByDataId)
{
    PelionCachingWorker other(&manager, 300);
    const QString id = dataId();
    const ScanRequest request = fullRequest(id);
    worker.insertCR(request);
    worker.updateCR(request);
    worker.updateCacheOnFileDownloaded(request);
    worker.updateFiletypeCR(id, request.filetypeDetails);
    worker.setCachedLatestProcessedName(id, request.latestProcessedName);
    for (qint64 i = 0; i < request.extractedNum; ++i)
        other.increaseCachedExtractedNum(id);
    std::unique_ptr<ScanRequest> back;
    QString error;
    ASSERT_TRUE(other.getCachedScanRequest(id, back, error)) << error.toStdString();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(restored(*back), restored(request));

    other.updateCachedScanResults(id, twoResults(), 2);
    QList<ScanResult> results;
    ASSERT_TRUE(worker.getCachedScanResults("1", id, results, 1, error));
    QList<ScanResult> expected = twoResults();
    expected[0].resultId = 0;
    EXPECT_EQ(described(results), described(expected));
}

// Increments must be atomic on the server. If a worker read the count, added one and wrote it
// back, two threads could read the same number and one step would be lost. The other two writes
// change different fields of the same record and must not disturb the count.
TEST_F(PelionRecordsCshrdIT, ConcurrentWritersAndReadersOfOneRecordLoseNoIncrement)
{
    const QString id = dataId();
    // Inserted before the threads start, because readers compare dataId, which comes from
    // "static". Without it a reader could miss the record or get an empty id and count a failed
    // read. The insert does not set extracted_num, so the count starts from nothing.
    worker.insertCR(fullRequest(id));
    constexpr int writers = 16;
    constexpr int rounds = 50;
    std::atomic<int> failedReads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // thread runs. Everything else is captured by reference, which holds because all threads
        // are joined before those variables go out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                worker.increaseCachedExtractedNum(id);
                worker.updateCachedDownloadProgress(id, i);
                worker.setCachedLatestProcessedName(id, QStringLiteral("t%1-%2").arg(t).arg(i));
            }
        });
    }
    // Four readers make 50 reads each while the writers are busy. Failures go into an atomic
    // counter and are checked once, after the threads have ended.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                std::unique_ptr<ScanRequest> request;
                QString error;
                if (!worker.getCachedScanRequest(id, request, error) || !request || request->dataId != id)
                    ++failedReads;
            }
        });
    }
    // Joining first makes the final numbers complete. It is also required by the language:
    // destroying a std::thread that is still joinable ends the program.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failedReads.load(), 0);
    const std::unique_ptr<ScanRequest> request = read(id);
    ASSERT_NE(request, nullptr);
    // 16 writers with 50 rounds each must give exactly 800.
    EXPECT_EQ(request->extractedNum, writers * rounds);
}

// A scan database in database mode 2 as instance 300, on the real database
// module and our "cshrd" in one extension manager, beside the worker of
// instance 1 standing for another core of the deployment.
class PelionScanDbCshrdIT : public testing::Test
{
protected:
    // Runs once for the whole suite, since starting the database is costly compared with a single
    // test. The database module is started as instance 300 under the name hub-core, stopped, and
    // then started again from the same setup, this time with the cache module beside it in one
    // manager.
    static void SetUpTestSuite()
    {
        testsupport::RedisServers* servers = testsupport::redisServers();
        ASSERT_TRUE(servers && servers->shared);
        testsupport::startDbpgAsInstance(QStringLiteral("pelionscandb_it"), QStringLiteral("hub-core"), 300, setup,
                                         manager);
        testsupport::stopDbpgModule(manager);
        manager = testsupport::startDbpgModule(setup, {tesk::cshrd::moduleName()},
                                               {{tesk::cshrd::moduleName(), servers->shared->setup()}});
    }
    static void TearDownTestSuite() { testsupport::stopDbpgModule(manager); }

    // The manager is still null if the suite's start failed, and then nothing below may run. The
    // instance name in the settings is the one the database was started with. Manager and
    // configuration are registered before ScanDb is built and initialised, because the registry is
    // the only thing it is given.
    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        const QString path = files.writeNew(
            "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=2\ninstance_name=hub-core\n");
        config = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        registry.add(manager);
        registry.add(config.get());
        db = std::make_unique<tesk::core::ScanDb>(&registry);
        db->init();
    }
    // The scan database goes first, while the registry, configuration and manager it was built on
    // still exist. The null check covers a suite whose start failed. A worker of instance 1 can
    // delete records written by instance 300 because the data id alone finds them.
    void TearDown() override
    {
        db.reset();
        if (!manager)
            return;
        PelionCachingWorker cleaner(manager, 1);
        cleaner.removeCR(used);
    }

    // Static because the suite's setup and teardown, which are static themselves, share the
    // database setup and the manager with all tests. The members below are built anew for each
    // test.
    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    tesk::ServiceRegistry registry;
    std::unique_ptr<tesk::core::ScanDb> db;
    QList<QString> used;
};

TEST_F(PelionScanDbCshrdIT, TheScanDatabaseReadsThroughItsWorkerWhatAnotherInstanceWrote)
{
    // Looks inside the scan database to make sure that it really uses this kind of worker and gave
    // it its own instance number, 300. Otherwise the comparison below might pass without the cache
    // being involved in the expected way.
    auto* const own = dynamic_cast<PelionCachingWorker*>(tesk::core::ScanDbTestAccess::worker(*db));
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(PelionCachingWorkerTestAccess(*own).instanceId(), 300);

    used.append(newDataId());
    const QString id = used.last();
    ScanRequest theirs = fullRequest(id);
    // The record carries the id of the instance that wrote it, and this must come back as 1
    // although the reader is instance 300.
    theirs.instanceId = 1;
    // Still in progress: the database adds its size estimate then.
    theirs.verdict = Verdict::InProgress;
    PelionCachingWorker other(manager, 1);
    other.insertCR(theirs);
    other.updateCR(theirs);
    other.updateCacheOnFileDownloaded(theirs);
    other.updateFiletypeCR(id, theirs.filetypeDetails);
    other.setCachedLatestProcessedName(id, theirs.latestProcessedName);
    for (qint64 i = 0; i < theirs.extractedNum; ++i)
        other.increaseCachedExtractedNum(id);

    const std::unique_ptr<ScanRequest> read = db->queryScanRequest(id);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_EQ(restored(*read), restored(theirs));
    // An id unknown to both the cache and the database gives null. It needs no clean-up, as
    // nothing is written under it.
    EXPECT_EQ(db->queryScanRequest(newDataId()).get(), nullptr);
}

// As the killed run of this instance left it: the file's row and its record
// in the shared cache in progress, the file counted pending in the hub's
// batch. The start's clean-up finishes it for readers of either and counts
// it done, failed and blocked, in that batch.
TEST_F(PelionScanDbCshrdIT, TheStartFinishesAFileLeftInProgressForItsRecordsReadersAndCountsItInItsHubsBatch)
{
    // Declared before the clean-up guard below, so it outlives it: the guard still needs the cache
    // to remove the batch's key.
    tesk::core::RedisManager cache{QVariantMap()};
    cache.init(manager);
    registry.add(&cache);
    used.append(newDataId());
    const QString id = used.last();
    const QString batchId = newDataId();
    const QString batchKey = tesk::cshrd::field::batchKeyPrefix() + batchId;
    const auto sql = [](const QString& statement) { return testsupport::runSql(setup, statement); };
    // Runs on every way out of the test, including a failed ASSERT. The batch's key is removed
    // here because the fixture deletes just the records listed in used. The links are deleted
    // before the file and batch rows they point to. The registry outlives the local cache, so its
    // pointer has to be cleared as well.
    const auto cleanUp = qScopeGuard([&] {
        cache.removeCachingKey(batchKey);
        sql(QStringLiteral("DELETE FROM scan.batch_link WHERE instance_id = 300; DELETE FROM scan.file WHERE "
                           "data_id = '%1'; DELETE FROM scan.batch WHERE data_id = '%2'")
                .arg(id, batchId));
        registry.replace<tesk::core::RedisManager>(nullptr);
    });
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, data_id) VALUES (1, '%1')").arg(batchId));
    // The database assigns the request id and returns it as text. The same id goes into the link
    // below and into the cached record, so that row, link and record all describe one file.
    const QString requestId = sql(QStringLiteral("INSERT INTO scan.file (instance_id, data_id, request_type, start_time) "
                                                 "VALUES (300, '%1', 'batched', 1000) RETURNING request_id")
                                      .arg(id));
    // The link joins a file of instance 300 to a batch of instance 1. The batch's own request id
    // is looked up by its data id inside the statement.
    sql(QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
                       "SELECT 300, %1, 1, request_id FROM scan.batch WHERE data_id = '%2'")
            .arg(requestId, batchId));
    // The batch starts with pending at 0 and linking the file counts it in. The "0" expected at
    // the end is therefore the count after the clean-up has taken the file out again, not the
    // untouched starting value.
    ASSERT_TRUE(cache.insertCachingValues(batchKey, {{"open", 1}, {"pending", 0}, {"has_files", 0}}));
    ASSERT_EQ(cache.fileLinkToBatch(batchId), 2);
    ScanRequest left = fullRequest(id);
    left.instanceId = 300;
    left.requestId = requestId.toULongLong();
    left.verdict = Verdict::InProgress;
    left.duration = -1;
    // insertCR writes neither verdict nor duration, so the record reads them by their defaults,
    // InProgress and -1. That is the state of a file whose scan had started but had not reported
    // anything yet.
    PelionCachingWorker(manager, 300).insertCR(left);
    const std::unique_ptr<ScanRequest> before = db->queryScanRequest(id);
    ASSERT_NE(before.get(), nullptr);
    ASSERT_EQ(before->verdict, Verdict::InProgress);

    // The returned number is the count of files finished, here the one prepared above. The query
    // afterwards must no longer see the in-progress state: the verdict is Failed, both reasons are
    // present, and the duration has moved from -1 to 0 or more.
    EXPECT_EQ(db->failFilesLeftInProgress(), 1);
    const std::unique_ptr<ScanRequest> after = db->queryScanRequest(id);
    ASSERT_NE(after.get(), nullptr);
    EXPECT_EQ(after->verdict, Verdict::Failed);
    EXPECT_TRUE(after->blocked);
    EXPECT_EQ(after->blockedReason, (QSet<Verdict>{Verdict::Failed, Verdict::ScanFailed}));
    EXPECT_GE(after->duration, 0);
    // The values come back as text in the order in which the fields were asked for.
    EXPECT_EQ(cache.getCachingValues(batchKey, {"pending", "verdict", "blocked"}), (QStringList{"0", "3", "1"}));
}

// One failed first command, from the scripted stand-in built as "cshrd".
TEST(PelionRecordsScriptedTest, AFailedResultWriteStillSendsTheEngineCount)
{
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::cshrd::moduleName()}, QStringLiteral(FAKE_CSHRD_DIR)};
    manager.init({});
    ekmtest::EkmControl control{&manager, tesk::cshrd::moduleName()};
    control.reset();
    // Replies are used in order: the first SetFields command is refused with -1 and the second
    // succeeds with 0. This separates the write of the results from the write of the engine count,
    // which follows it.
    control.scriptCommands(mid::SetFields,
                           {QVariantMap{{tesk::cshrd::key::rc(), -1}, {tesk::cshrd::key::error(), "refused"}}, QVariantMap{{tesk::cshrd::key::rc(), 0}}});
    {
        PelionCachingWorker worker(&manager, 1);
        testsupport::LogCapture capture;
        worker.updateCachedScanResults("d", twoResults(), 4);
        const QVariantList messages = control.messages();
        // Two messages mean that the refused first write did not stop the second. The engine count
        // is the number 4 here, not text, because this is the message as sent, before anything is
        // stored. Error 4943 is logged once with the module's own text, and 4944 is absent because
        // the second write succeeded.
        ASSERT_EQ(messages.size(), 2);
        const QVariantMap second = messages[1].toMap().value(tesk::cshrd::key::input()).toMap();
        EXPECT_EQ(second.value(tesk::cshrd::key::value()).toMap(), (QVariantMap{{"av_engine_count", 4}}));
        const QList<QString> lines = capture.linesWithId(4943);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains("(core.caching) Failed to insert cached scan results, error='refused'"))
            << lines[0].toStdString();
        EXPECT_EQ(capture.countId(4944), 0);
    }
    control.reset();
    manager.deinit();
}

TEST(PelionRecordsWithoutModuleTest, EveryFailingOperationLogsItsIdAndMessageAtError)
{
    // The manager knows no modules, so every operation fails without reaching a server. The cases
    // depend on this: nothing is stored under "d" and nothing has to be removed afterwards.
    tesk::Extension::ExtensionManager manager(QList<QString>{}, QStringLiteral(FAKE_CSHRD_DIR));
    PelionCachingWorker worker(&manager, 1);
    const ScanRequest request = fullRequest("d");
    struct Case
    {
        int id;
        QString message;
        std::function<void()> call;
    };
    // Several messages are shared: 4952, 4954 and 4956 have the same text, and so do 4953 and
    // 4955, so the id is what tells these failures apart. updateCachedScanResults is listed twice
    // because one call makes two writes, and each logs its own id when it fails.
    const QList<Case> cases{
        {4927, "Failed to insert new cached scan request", [&] { worker.insertCachingRecord(request); }},
        {4929, "Failed to get cached request",
         [&] {
             // A failure returns false just as a miss does. The difference is the log: a failure
             // writes 4929, while a miss writes nothing.
             std::unique_ptr<ScanRequest> out;
             QString error;
             EXPECT_FALSE(worker.getCachedScanRequest("d", out, error));
         }},
        {4933, "Failed to update cached scan request", [&] { worker.updateCachingRecord(request); }},
        {4934, "Failed to remove cached scan requests",
         [&] {
             QList<QString> ids{"d"};
             worker.removeCR(ids);
         }},
        {4936, "Failed to update cached scan request on file downloaded",
         [&] { worker.updateCacheOnFileDownloaded(request); }},
        {4937, "Failed to update filetype on cached scan request", [&] { worker.updateFiletypeCR("d", "{}"); }},
        {4938, "Failed to update sanitization details on cached scan request",
         [&] { worker.updateDSDetailsCR("d", "{}"); }},
        {4939, "Failed to update cached callback status", [&] { worker.updateCachedCallbackStatus("d", 1); }},
        {4940, "Failed to update cached sanitized callback status",
         [&] { worker.updateCachedSanitizedCallbackStatus("d", 1); }},
        {4941, "Failed to update cached sanitized callback retry",
         [&] { worker.updateCachedSanitizedCallbackRetry("d", 1); }},
        {4942, "Failed to update dlp details on cached scan request", [&] { worker.updateDLPDetailsCR("d", "{}"); }},
        {4945, "Failed to set cached latest process name", [&] { worker.setCachedLatestProcessedName("d", "n"); }},
        {4946, "Failed to increase cached extracted number", [&] { worker.increaseCachedExtractedNum("d"); }},
        {4947, "Failed to update cached download progress", [&] { worker.updateCachedDownloadProgress("d", 1); }},
        {4948, "Failed to update cached parent data Id", [&] { worker.updateCachedParentDataId("d", 1, "p"); }},
        {4949, "Failed to update current size", [&] { worker.updateCurrentExtractedSize(1, "d", 1); }},
        {4950, "Failed to insert estimated extraction size", [&] { worker.insertSizeEstmate(1, "d", 1); }},
        {4951, "Failed to delete estimated extraction size", [&] { worker.deleteSizeEstmate(1, "d"); }},
        {5121, "Failed to update sanitize classification", [&] { worker.updateCachedSanitizeClassification("d", 1); }},
        {5122, "Failed to update worst data id", [&] { worker.updateCachedWorstDataId("d", 1, "w"); }},
        {4930, "Failed to get cached results",
         [&] {
             QList<ScanResult> results;
             QString error;
             EXPECT_FALSE(worker.getCachedScanResults("1", "d", results, 1, error));
         }},
        {4943, "Failed to insert cached scan results", [&] { worker.updateCachedScanResults("d", {}, 1); }},
        {4944, "Failed to update av engine count on cached scan request",
         [&] { worker.updateCachedScanResults("d", {}, 1); }},
        {4952, "Failed to delete cached scan results", [&] { worker.deleteCachedScanResults(1, "d"); }},
        {4953, "Failed to add sanitized file to cache", [&] { worker.addSanitizedFileToCache("d", {}); }},
        {4954, "Failed to delete cached scan results", [&] { worker.removeSanitizedFileFromCache("d"); }},
        {4955, "Failed to add sanitized file to cache", [&] { worker.addDlpFileToCache("d", {}); }},
        {4956, "Failed to delete cached scan results", [&] { worker.removeDlpFileFromCache("d"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A new capture for each case keeps lines from earlier operations out of the count.
        // Exactly one line with the id is required, so an operation that logged the same failure
        // twice would fail too.
        testsupport::LogCapture capture;
        c.call();
        const QList<QString> lines = capture.linesWithId(c.id);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("[ERROR  ]")) << lines[0].toStdString();
        // The error text is empty because no module was there to supply one. The quotes are still
        // printed, so the line keeps the same form as one that carries a reason.
        EXPECT_TRUE(lines[0].contains("(core.caching) " + c.message + ", error=''")) << lines[0].toStdString();
    }
}

} // namespace pelioncachingrecords_it
