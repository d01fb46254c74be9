// The hub-mode caching worker: the request record, its engine results and its
// output-file fields in the shared cache.

#include "core/scandb/pelioncachingworker.h"

#include "common/extension/cshrdwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/logcategory.h"
#include "core/storage/storedoutputfiles.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

namespace tesk::core {

namespace {

// The record's layout is shared with the hub and with the hub-request
// blocks: these texts must not change.
const QString KEY_STATIC = cshrd::field::requestStatic();
// The keys from here to KEY_USER_DATA live inside the single JSON text stored under KEY_STATIC and
// are not fields of the record itself. newCachedScanRequest writes them once and fillCachedRequest
// unpacks them, so a key added here needs a line in both. KEY_REQUEST_ID is used a second time,
// inside each engine result.
const QString KEY_INSTANCE_ID = QStringLiteral("instance_id");
const QString KEY_REQUEST_ID = cshrd::field::requestId();
const QString KEY_REQUEST_TYPE = QStringLiteral("request_type");
const QString KEY_USER_AGENT = QStringLiteral("user_agent");
const QString KEY_DATA_ID = QStringLiteral("data_id");
const QString KEY_SOURCE = QStringLiteral("source");
const QString KEY_RULE = QStringLiteral("rule");
const QString KEY_RULE_ID = QStringLiteral("rule_id");
const QString KEY_USER_ID = QStringLiteral("user_id");
const QString KEY_DISPLAY_NAME = QStringLiteral("display_name");
const QString KEY_WORKFLOW = QStringLiteral("workflow");
const QString KEY_METADATA = QStringLiteral("metadata");
const QString KEY_USER_DATA = QStringLiteral("user_data");

// From here on the keys name separate fields of the record, so one of them can be written or
// deleted without rewriting the rest.
const QString KEY_DOWNLOAD_URL = QStringLiteral("download_url");
const QString KEY_MD5 = QStringLiteral("md5");
const QString KEY_SHA1 = QStringLiteral("sha1");
const QString KEY_SHA256 = QStringLiteral("sha256");
const QString KEY_SIZE = QStringLiteral("size");
const QString KEY_UPLOAD_TIMESTAMP = QStringLiteral("upload_timestamp");
const QString KEY_RECEIVE_DATA_TIMESTAMP = QStringLiteral("receive_data_timestamp");
const QString KEY_START_TIME = QStringLiteral("start_time");
const QString KEY_HASH_TIME = QStringLiteral("hash_time");
const QString KEY_CALLBACK_URL = QStringLiteral("callback_url");
const QString KEY_SANITIZED_CALLBACK_URL = QStringLiteral("sanitized_callback_url");
const QString KEY_IS_SKIP_HASH = QStringLiteral("is_skip_hash");
const QString KEY_ALLOWED_RESULTS = QStringLiteral("allowed_results");
const QString KEY_OPEN = QStringLiteral("open");
const QString KEY_SIGNER_INFOS = QStringLiteral("signer_infos");
const QString KEY_ENGINE_STAT = QStringLiteral("engine_stat");
const QString KEY_IS_DISTRIBUTE_EXTRACTED_REQUEST = QStringLiteral("is_distribute_extracted_request");
const QString KEY_REQUEST = QStringLiteral("request");
const QString KEY_FILE_ID = QStringLiteral("file_id");
const QString KEY_ARCHIVE_ROOT_DATA_ID = cshrd::field::rootArchive();
const QString KEY_ARCHIVE_ROOT_FILE_NAME = QStringLiteral("root_file_name");
const QString KEY_CURRENT_ARCHIVE_DEPTH = QStringLiteral("current_archive_depth");
const QString KEY_THREAT_FOUND = cshrd::field::threatFound();
const QString KEY_THREAT_ITEMS = cshrd::field::threatItems();
const QString KEY_PARENT_ARCHIVE_DATA_ID = cshrd::field::parentArchiveDataId();
const QString KEY_PARENT_ARCHIVE_FILE_ID = QStringLiteral("parent_archive_file_id");
const QString KEY_ENCRYPT_AFTER_SANITIZE = QStringLiteral("encrypt_after_sanitize");
// The stored text differs from the constant's name, as it also does for
// KEY_PARENT_ARCHIVE_FILE_TYPE, KEY_DATABASE_TIMESTAMP and KEY_ENGINE_ID. Search for the text, not
// the constant, when following a field in stored data.
const QString KEY_NOT_SUPPORT_SANITIZE = QStringLiteral("not_supported_sanitization");
const QString KEY_PARENT_ARCHIVE_FILE_TYPE = QStringLiteral("direct_parent_archive_file_type");
const QString KEY_DURATION = QStringLiteral("duration");
const QString KEY_VERDICT = QStringLiteral("verdict");
const QString KEY_BLOCKED = QStringLiteral("blocked");
const QString KEY_BLOCKED_REASON = QStringLiteral("blocked_reason");
const QString KEY_SCAN_DURATION = QStringLiteral("scan_duration");
const QString KEY_ACTION_RAN = QStringLiteral("action_ran");
const QString KEY_ACTION_FAILED = QStringLiteral("action_failed");
const QString KEY_FILETYPE_DETAILS = QStringLiteral("filetype_details");
const QString KEY_EXTRACTION_DETAILS = QStringLiteral("extraction_details");
const QString KEY_VULNERABILITY_DETAILS = QStringLiteral("vulnerability_details");
const QString KEY_SANITIZED_DETAILS = QStringLiteral("sanitized_details");
const QString KEY_DLP_DETAILS = QStringLiteral("dlp_details");
const QString KEY_YARA_DETAILS = QStringLiteral("yara_details");
const QString KEY_CLOUD_DETAILS = QStringLiteral("cloud_details");
const QString KEY_CALLBACK_STATUS = QStringLiteral("callback_status");
const QString KEY_CALLBACK_RETRY = QStringLiteral("callback_retry");
const QString KEY_SANITIZED_CALLBACK_STATUS = QStringLiteral("sanitized_callback_status");
const QString KEY_SANITIZED_CALLBACK_RETRY = QStringLiteral("sanitized_callback_retry");
const QString KEY_LATEST_PROCESSED_NAME = QStringLiteral("latest_processed_name");
const QString KEY_PARENT_DATA_ID = QStringLiteral("parent_data_id");
const QString KEY_TOTAL_EXTRACTED_NUM = QStringLiteral("total_extracted_num");
const QString KEY_EXTRACTED_NUM = QStringLiteral("extracted_num");
const QString KEY_AV_ENGINE_COUNT = QStringLiteral("av_engine_count");
const QString KEY_DOWNLOAD_PROGRESS = QStringLiteral("download_progress");
const QString KEY_DOWNLOADED_BYTES = QStringLiteral("downloaded_bytes");
const QString KEY_DOWNLOAD_STATUS = QStringLiteral("download_status");
const QString KEY_DOWNLOAD_ERROR = QStringLiteral("download_error");
const QString KEY_AV_SCAN_TIME = QStringLiteral("av_scan_time");
const QString KEY_WORST_REQUEST_ID = cshrd::field::worstRequestId();
const QString KEY_WORST_DATA_ID = cshrd::field::worstDataId();
const QString KEY_ISSUES = QStringLiteral("issues");
const QString KEY_CURRENT_AV_VERDICT = QStringLiteral("current_av_verdict");
// The leading underscore is part of the stored field name.
const QString KEY_SANITIZE_CLASSIFICATION = QStringLiteral("_sanitize_classification");
// The estimated and the current extraction size are written by separate methods but deleted
// together in deleteSizeEstmate.
const QString KEY_ESTIMATE_SIZE = QStringLiteral("estimate_size");
const QString KEY_CURRENT_SIZE = QStringLiteral("current_size");

// Holds the whole list of engine results as one JSON text; a single result cannot be changed
// without writing the list again.
const QString KEY_SCAN_RESULTS = QStringLiteral("scan_results");
const QString KEY_SANITIZED_FILE_SIGNATURE = QStringLiteral("sanitized_file_signature");
const QString KEY_SANITIZED_FILE_CONVERTED_TO = QStringLiteral("sanitized_file_converted_to");
const QString KEY_SANITIZED_FILE_CONVERTED_DESTINATION = QStringLiteral("sanitized_file_converted_destination");
const QString KEY_SANITIZED_FILE_PATH = QStringLiteral("sanitized_file_path");
const QString KEY_DLP_FILE_SIGNATURE = QStringLiteral("dlp_file_signature");
const QString KEY_DLP_FILE_CONVERTED_DESTINATION = QStringLiteral("dlp_file_converted_destination");
const QString KEY_DLP_FILE_PATH = QStringLiteral("dlp_file_path");

// Keys of one engine result inside "scan_results".
const QString KEY_ENGINE_NAME = QStringLiteral("engine_name");
const QString KEY_ENGINE_PARAMETERS = QStringLiteral("engine_parameters");
const QString KEY_ENGINE_VERSION = QStringLiteral("engine_version");
const QString KEY_DATABASE_VERSION = QStringLiteral("database_version");
const QString KEY_SCAN_DETAILS = QStringLiteral("scan_details");
const QString KEY_SCAN_RESULT_I = QStringLiteral("scan_result_i");
// Reuses the text of KEY_THREAT_FOUND, which must stay defined above this line: objects at
// namespace scope in one source file are initialized in the order of their definitions, so an
// earlier use would copy a string not yet built. The same key carries a boolean in the request
// record but the description text inside an engine result.
const QString KEY_SCAN_DESCRIPTION = KEY_THREAT_FOUND;
const QString KEY_LOCATION = QStringLiteral("location");
const QString KEY_DATABASE_TIMESTAMP = QStringLiteral("def_time");
const QString KEY_SCAN_TIME = QStringLiteral("scan_time");
const QString KEY_ENGINE_ID = QStringLiteral("eng_id");
const QString KEY_WAIT_TIME = QStringLiteral("wait_time");
const QString KEY_RESULT_ID = QStringLiteral("result_id");

const QString ERROR_PARAMETER = QStringLiteral("error");
// Stands in for a details field that is absent, so that a reader expecting a JSON object gets an
// empty one and not an empty text.
const QString EMPTY_JSON_OBJECT = QStringLiteral("{}");

// Logs a failed cache operation with a fixed message and puts the variable error text in a named
// parameter. Each operation in this file passes its own id, while some messages are shared, so the
// id is the reliable way to tell which operation failed.
void logFailure(int id, const QString& message, const QString& error)
{
    TESK_LOG(Log::ERROR, id, cachingLogCategory(), message, Log::createLogParameter(ERROR_PARAMETER, error));
}

QVariant flag(bool value)
{
    // Both branches are int, so the variant holds the number 1 or 0 and not a bool. The read side
    // uses toBool, which turns 0 into false and 1 into true.
    return value ? 1 : 0;
}

// Verdicts travel at their full 16 bits, so post-processing verdicts above
// 255 survive; a reader of the narrow form still reads values below 256.
QVariant verdictNumber(Verdict verdict)
{
    // For example, verdict 300 is stored as 300; cut to 8 bits it would become 44 and read as a
    // different verdict.
    return quint16(verdict);
}

// Inverse of verdictNumber, also used for the elements of verdict sets and for engine results. A
// value that cannot be converted gives 0, and only the low 16 bits count: 300 stays 300, but 65537
// would become 1.
Verdict verdictOf(const QVariant& value)
{
    return Verdict(quint16(value.toLongLong()));
}

namespace Internal {

// Writes the set as a JSON list of plain numbers. QSet has no defined iteration order, so the same
// set, say 5 and 300, may come out in either order; compare the sets after reading, never the
// stored texts.
QString verdictsSetToJson(const QSet<Verdict>& verdicts)
{
    QVariantList list;
    list.reserve(verdicts.size());
    for (const Verdict verdict : verdicts)
        list.append(int(quint16(verdict)));
    return listToJson(list);
}

// Reads back what verdictsSetToJson wrote. Repeated numbers collapse into one element of the set.
QSet<Verdict> jsonToVerdictSet(const QString& json)
{
    QSet<Verdict> verdicts;
    // A field that was never written arrives here as an empty text and means an empty set, so
    // there is nothing to parse.
    if (json.isEmpty())
        return verdicts;
    for (const QVariant& element : jsonToList(json))
        verdicts.insert(verdictOf(element));
    return verdicts;
}

// Rebuilds a request in two layers: first the fixed part from its JSON text, then the separate
// fields. Missing fields are normal, since an insert, an update and the single-field methods each
// write only a part of the record; every default below therefore decides how a half-filled record
// looks to the caller. The error argument is unnamed because nothing here reports through it.
void fillCachedRequest(QMap<QString, QVariant>&& record, ScanRequest* request, QString&)
{
    const QVariantMap fixed = jsonToMap(record.value(KEY_STATIC).toString());
    // Going through quint16 keeps the 16-bit pattern, so both -1 and its unsigned form 65535 come
    // back as instance -1.
    request->instanceId = qint16(quint16(fixed.value(KEY_INSTANCE_ID).toLongLong()));
    request->requestId = fixed.value(KEY_REQUEST_ID).toULongLong();
    request->requestType = fixed.value(KEY_REQUEST_TYPE).toString();
    request->userAgent = fixed.value(KEY_USER_AGENT).toString();
    request->dataId = fixed.value(KEY_DATA_ID).toString();
    request->source = fixed.value(KEY_SOURCE).toString();
    request->rule = fixed.value(KEY_RULE).toString();
    request->ruleId = quint32(fixed.value(KEY_RULE_ID).toULongLong());
    request->userId = quint32(fixed.value(KEY_USER_ID).toULongLong());
    request->displayName = fixed.value(KEY_DISPLAY_NAME).toString();
    request->workflow = fixed.value(KEY_WORKFLOW).toString();
    // The default applies only when the key is missing; metadata stored as an empty text stays
    // empty.
    request->metadata = fixed.value(KEY_METADATA, EMPTY_JSON_OBJECT).toString();
    request->userData = fixed.value(KEY_USER_DATA).toString();

    const auto text = [&](const QString& field) { return record.value(field).toString(); };
    // Like the metadata above, an absent details field reads as an empty JSON object, while one
    // stored as an empty text is returned as it is.
    const auto details = [&](const QString& field) { return record.value(field, EMPTY_JSON_OBJECT).toString(); };
    const auto u64 = [&](const QString& field) { return record.value(field).toULongLong(); };
    const auto s64 = [&](const QString& field) { return record.value(field).toLongLong(); };
    // Reads through 64 bits and then narrows, so a value above the signed 32-bit range is not
    // refused by the conversion. Callers that need an unsigned number cast the result back:
    // 4294967295 becomes -1 here and 4294967295 again after quint32.
    const auto s32 = [&](const QString& field) { return qint32(record.value(field).toLongLong()); };
    // Looks the field up instead of calling toBool on value(), because a missing field would then
    // read as false. The difference matters for blocked and open, whose fallback is true. It
    // accepts both the 1 or 0 written by flag and the plain booleans that newCachedScanRequest
    // stores for some fields.
    const auto boolean = [&](const QString& field, bool fallback) {
        const auto it = record.constFind(field);
        return it == record.cend() ? fallback : it->toBool();
    };

    request->uploadTimestamp = u64(KEY_UPLOAD_TIMESTAMP);
    request->startTime = u64(KEY_START_TIME);
    // An insert does not write the duration, so -1 marks a request for which no update has stored
    // one yet; 0 would look like a real duration. The scan duration below follows the same rule.
    request->duration = record.value(KEY_DURATION, -1).toLongLong();
    // A record without a verdict has only been inserted, so it counts as still in progress and not
    // as verdict 0.
    request->verdict = verdictOf(record.value(KEY_VERDICT, int(Verdict::InProgress)));
    // The fallback is true on purpose of the reader's rule: until updateCR has stored a decision,
    // the request reads as blocked. Changing it to false would let a freshly inserted request
    // appear as allowed.
    request->blocked = boolean(KEY_BLOCKED, true);
    request->blockedReason = jsonToVerdictSet(text(KEY_BLOCKED_REASON));
    request->md5 = text(KEY_MD5);
    request->sha1 = text(KEY_SHA1);
    request->sha256 = text(KEY_SHA256);
    request->size = u64(KEY_SIZE);
    request->scanDuration = record.value(KEY_SCAN_DURATION, -1).toLongLong();
    request->actionRan = text(KEY_ACTION_RAN);
    request->actionFailed = text(KEY_ACTION_FAILED);
    request->filetypeDetails = details(KEY_FILETYPE_DETAILS);
    request->extractionDetails = details(KEY_EXTRACTION_DETAILS);
    request->vulnerabilityDetails = details(KEY_VULNERABILITY_DETAILS);
    request->sanitizedDetails = details(KEY_SANITIZED_DETAILS);
    request->dlpDetails = details(KEY_DLP_DETAILS);
    request->yaraDetails = details(KEY_YARA_DETAILS);
    request->isSkipHash = boolean(KEY_IS_SKIP_HASH, false);
    request->open = boolean(KEY_OPEN, true);
    request->callbackUrl = text(KEY_CALLBACK_URL);
    // The casts undo the signed step inside s32, so the full unsigned 32-bit range survives. The
    // other quint32 fields below use the same pair.
    request->callbackStatus = quint32(s32(KEY_CALLBACK_STATUS));
    request->callbackRetry = quint32(s32(KEY_CALLBACK_RETRY));
    request->latestProcessedName = text(KEY_LATEST_PROCESSED_NAME);
    request->parentDataId = text(KEY_PARENT_DATA_ID);
    request->totalExtractedNum = u64(KEY_TOTAL_EXTRACTED_NUM);
    // This counter is maintained by increaseCachedExtractedNum alone; before the first increase
    // the field is absent and reads as 0.
    request->extractedNum = qint64(u64(KEY_EXTRACTED_NUM));
    request->avEngineCount = quint32(s32(KEY_AV_ENGINE_COUNT));
    request->downloadProgress = s32(KEY_DOWNLOAD_PROGRESS);
    request->downloadedBytes = qint64(u64(KEY_DOWNLOADED_BYTES));
    request->downloadStatus = s32(KEY_DOWNLOAD_STATUS);
    request->downloadUrl = text(KEY_DOWNLOAD_URL);
    request->downloadError = text(KEY_DOWNLOAD_ERROR);
    request->avScanTime = u64(KEY_AV_SCAN_TIME);
    request->worstRequestId = u64(KEY_WORST_REQUEST_ID);
    const QString issues = text(KEY_ISSUES);
    // With no stored text the request keeps the issues it was constructed with. A text that is not
    // a valid JSON array gives an empty list without an error, since QJsonDocument then yields an
    // empty array.
    if (!issues.isEmpty())
        request->issues = QJsonDocument::fromJson(issues.toUtf8()).array().toVariantList();
    request->allowedResults = jsonToVerdictSet(text(KEY_ALLOWED_RESULTS));
    request->cloudDetails = details(KEY_CLOUD_DETAILS);
    request->sanitizedCallbackUrl = text(KEY_SANITIZED_CALLBACK_URL);
    request->sanitizedCallbackStatus = quint32(s32(KEY_SANITIZED_CALLBACK_STATUS));
    request->sanitizedCallbackRetry = quint32(s32(KEY_SANITIZED_CALLBACK_RETRY));
    request->currentAvVerdict = verdictOf(record.value(KEY_CURRENT_AV_VERDICT, int(Verdict::InProgress)));
    // The insert stores this signed value as quint64, and the cast here reverses it: -1 is stored
    // as 18446744073709551615 and comes back as -1.
    request->receiveDataTimestamp = qint64(u64(KEY_RECEIVE_DATA_TIMESTAMP));
    request->hashTime = s64(KEY_HASH_TIME);
    request->isDistributeExtractedRequest = boolean(KEY_IS_DISTRIBUTE_EXTRACTED_REQUEST, false);
    request->archiveRootDataId = text(KEY_ARCHIVE_ROOT_DATA_ID);
    request->archiveRootFileName = text(KEY_ARCHIVE_ROOT_FILE_NAME);
    request->currentArchiveDepth = u64(KEY_CURRENT_ARCHIVE_DEPTH);
    request->threatFound = boolean(KEY_THREAT_FOUND, false);
    request->threatItems = s32(KEY_THREAT_ITEMS);
    request->parentArchiveDataId = text(KEY_PARENT_ARCHIVE_DATA_ID);
    request->parentArchiveFileId = text(KEY_PARENT_ARCHIVE_FILE_ID);
    request->encryptAfterSanitize = boolean(KEY_ENCRYPT_AFTER_SANITIZE, false);
    request->notSupportedSanitization = boolean(KEY_NOT_SUPPORT_SANITIZE, false);
    request->parentArchiveFileType = text(KEY_PARENT_ARCHIVE_FILE_TYPE);
    request->fileId = text(KEY_FILE_ID);
}

// Converts one engine result to the nested map that updateCachedScanResults turns into JSON. Data
// about the engine sits on the outer level, the outcome of its scan under KEY_SCAN_DETAILS.
// resultFromMap must look for each key on the same level, otherwise the value silently reads as 0
// or empty.
QVariantMap resultToMap(const ScanResult& result)
{
    const QVariantMap details{
        {KEY_SCAN_RESULT_I, int(quint16(result.verdict))},
        {KEY_SCAN_DESCRIPTION, result.scanDescription},
        {KEY_LOCATION, result.location},
        {KEY_DATABASE_TIMESTAMP, result.engineDbTimeStamp},
        // The whole duration: a scan of 2^32 ms or more keeps its length.
        {KEY_SCAN_TIME, result.scanDuration},
        {KEY_ENGINE_ID, result.engineId},
        {KEY_WAIT_TIME, result.waitTime},
    };
    return {
        {KEY_REQUEST_ID, result.requestId},
        {KEY_ENGINE_NAME, result.engineName},
        {KEY_ENGINE_PARAMETERS, result.engineParameters},
        {KEY_ENGINE_VERSION, result.engineVersion},
        {KEY_DATABASE_VERSION, result.engineDbVersion},
        {KEY_SCAN_DETAILS, details},
    };
}

// Reads the two levels laid out by resultToMap. Nothing is reported for a missing key: numbers
// become 0 and texts empty, and without a details map this holds for the whole inner level.
ScanResult resultFromMap(const QVariantMap& outer)
{
    const QVariantMap details = outer.value(KEY_SCAN_DETAILS).toMap();
    ScanResult result;
    result.resultId = outer.value(KEY_RESULT_ID).toULongLong();
    result.requestId = outer.value(KEY_REQUEST_ID).toULongLong();
    result.engineName = outer.value(KEY_ENGINE_NAME).toString();
    result.engineParameters = outer.value(KEY_ENGINE_PARAMETERS).toString();
    result.engineVersion = outer.value(KEY_ENGINE_VERSION).toString();
    result.engineDbVersion = outer.value(KEY_DATABASE_VERSION).toString();
    result.engineId = details.value(KEY_ENGINE_ID).toString();
    result.engineDbTimeStamp = details.value(KEY_DATABASE_TIMESTAMP).toULongLong();
    result.scanDuration = qint64(details.value(KEY_SCAN_TIME).toULongLong());
    // Unlike the request's own verdict, there is no InProgress fallback here: a result without
    // this key gets verdict number 0.
    result.verdict = verdictOf(details.value(KEY_SCAN_RESULT_I));
    result.scanDescription = details.value(KEY_SCAN_DESCRIPTION).toString();
    result.location = details.value(KEY_LOCATION).toString();
    result.waitTime = details.value(KEY_WAIT_TIME).toLongLong();
    return result;
}

} // namespace Internal

} // namespace

// Common path for the writes of record fields. A failure is logged under the given id and then
// dropped, so callers of the void methods built on it cannot learn that the cache was not updated.
// The reply in out is not used.
void PelionCachingWorker::setFields(const QString& dataId, QVariantMap&& fields, int id, const QString& message)
{
    QVariant out;
    QString error;
    if (!set(dataId, fields, out, error))
        logFailure(id, message, error);
}

// Counterpart of setFields for removing single fields while the rest of the record is left alone.
// Failures are likewise only logged.
void PelionCachingWorker::deleteFields(const QString& dataId, QList<QVariant>&& fields, int id, const QString& message)
{
    QVariant out;
    QString error;
    if (!delFields(dataId, fields, out, error))
        logFailure(id, message, error);
}

// Gives the same result as insertCR; both lead to newCachedScanRequest, so a change to the
// inserted fields belongs there.
void PelionCachingWorker::insertCachingRecord(const ScanRequest& request)
{
    newCachedScanRequest(request);
}

// Does nothing: in this worker records are removed by removeCR, and a caller of this method must
// not expect the record to be gone.
void PelionCachingWorker::removeCachingRecord(const QString&) {}

void PelionCachingWorker::updateCachingRecord(const ScanRequest& request)
{
    updateCR(request);
}

// The size is ignored; this worker applies no limit of its own to the shared cache.
void PelionCachingWorker::setCacheSize(int) {}

// Leaves unfinished requests in the cache untouched.
void PelionCachingWorker::clearIncompleteRequests() {}

void PelionCachingWorker::insertCR(const ScanRequest& request)
{
    newCachedScanRequest(request);
}

// Writes the first state of a record under its data id. Verdict, blocked state, durations and
// details are not written, so until updateCR runs they read back through the defaults in
// fillCachedRequest: in progress, blocked, duration -1 and empty JSON objects.
void PelionCachingWorker::newCachedScanRequest(const ScanRequest& r)
{
    // These values are packed into one text that no update method here rewrites. A value that has
    // to change during the scan must therefore be a field of its own and not a member of this map.
    const QVariantMap fixed{
        {KEY_INSTANCE_ID, int(r.instanceId)},
        {KEY_REQUEST_ID, r.requestId},
        {KEY_REQUEST_TYPE, r.requestType},
        {KEY_USER_AGENT, r.userAgent},
        {KEY_DATA_ID, r.dataId},
        {KEY_SOURCE, r.source},
        {KEY_RULE, r.rule},
        {KEY_RULE_ID, r.ruleId},
        {KEY_USER_ID, r.userId},
        {KEY_DISPLAY_NAME, r.displayName},
        {KEY_WORKFLOW, r.workflow},
        {KEY_METADATA, r.metadata},
        {KEY_USER_DATA, r.userData},
    };
    // Everything goes out in a single set call, with one log entry if it fails. Lists, maps and
    // verdict sets are turned into JSON text first, because each field holds a single value.
    setFields(r.dataId,
              {
                  {KEY_STATIC, mapToJson(fixed)},
                  {KEY_DOWNLOAD_URL, r.downloadUrl},
                  {KEY_MD5, r.md5},
                  {KEY_SHA1, r.sha1},
                  {KEY_SHA256, r.sha256},
                  {KEY_SIZE, r.size},
                  {KEY_UPLOAD_TIMESTAMP, r.uploadTimestamp},
                  {KEY_RECEIVE_DATA_TIMESTAMP, quint64(r.receiveDataTimestamp)},
                  {KEY_START_TIME, r.startTime},
                  {KEY_HASH_TIME, r.hashTime},
                  {KEY_CALLBACK_URL, r.callbackUrl},
                  {KEY_SANITIZED_CALLBACK_URL, r.sanitizedCallbackUrl},
                  {KEY_IS_SKIP_HASH, flag(r.isSkipHash)},
                  {KEY_ALLOWED_RESULTS, Internal::verdictsSetToJson(r.allowedResults)},
                  {KEY_OPEN, flag(r.open)},
                  {KEY_SIGNER_INFOS, listToJson(r.signerInfos)},
                  {KEY_ENGINE_STAT, mapToJson(r.engineStat)},
                  {KEY_IS_DISTRIBUTE_EXTRACTED_REQUEST, r.isDistributeExtractedRequest},
                  {KEY_REQUEST, mapToJson(r.request)},
                  {KEY_FILE_ID, r.fileId},
                  {KEY_ARCHIVE_ROOT_DATA_ID, r.archiveRootDataId},
                  {KEY_ARCHIVE_ROOT_FILE_NAME, r.archiveRootFileName},
                  {KEY_CURRENT_ARCHIVE_DEPTH, r.currentArchiveDepth},
                  {KEY_THREAT_FOUND, r.threatFound},
                  {KEY_THREAT_ITEMS, r.threatItems},
                  {KEY_PARENT_ARCHIVE_DATA_ID, r.parentArchiveDataId},
                  {KEY_PARENT_ARCHIVE_FILE_ID, r.parentArchiveFileId},
                  {KEY_ENCRYPT_AFTER_SANITIZE, r.encryptAfterSanitize},
                  {KEY_NOT_SUPPORT_SANITIZE, r.notSupportedSanitization},
                  {KEY_PARENT_ARCHIVE_FILE_TYPE, r.parentArchiveFileType},
              },
              4927, QStringLiteral("Failed to insert new cached scan request"));
}

// Writes the changing part of the request from the caller's copy. Several of these fields, such as
// the callback states, the download progress, the parent data id and the sanitization and DLP
// details, also have their own update methods, so an outdated copy passed here puts older values
// back over newer ones.
void PelionCachingWorker::updateCR(const ScanRequest& r)
{
    // The extracted number is left out deliberately in effect: it grows by increments in the
    // cache, and writing a copy of it from here would lose the increments made since that copy was
    // read. Size and hashes are written by the insert and by updateCacheOnFileDownloaded, the file
    // type details by updateFiletypeCR.
    setFields(r.dataId,
              {
                  {KEY_START_TIME, r.startTime},
                  {KEY_DURATION, r.duration},
                  {KEY_VERDICT, verdictNumber(r.verdict)},
                  {KEY_BLOCKED, flag(r.blocked)},
                  {KEY_BLOCKED_REASON, Internal::verdictsSetToJson(r.blockedReason)},
                  {KEY_SCAN_DURATION, r.scanDuration},
                  {KEY_ACTION_RAN, r.actionRan},
                  {KEY_ACTION_FAILED, r.actionFailed},
                  {KEY_EXTRACTION_DETAILS, r.extractionDetails},
                  {KEY_VULNERABILITY_DETAILS, r.vulnerabilityDetails},
                  {KEY_SANITIZED_DETAILS, r.sanitizedDetails},
                  {KEY_DLP_DETAILS, r.dlpDetails},
                  {KEY_YARA_DETAILS, r.yaraDetails},
                  {KEY_OPEN, flag(r.open)},
                  {KEY_CALLBACK_URL, r.callbackUrl},
                  {KEY_CALLBACK_STATUS, r.callbackStatus},
                  {KEY_CALLBACK_RETRY, r.callbackRetry},
                  {KEY_SANITIZED_CALLBACK_URL, r.sanitizedCallbackUrl},
                  {KEY_SANITIZED_CALLBACK_STATUS, r.sanitizedCallbackStatus},
                  {KEY_SANITIZED_CALLBACK_RETRY, r.sanitizedCallbackRetry},
                  {KEY_PARENT_DATA_ID, r.parentDataId},
                  {KEY_TOTAL_EXTRACTED_NUM, r.totalExtractedNum},
                  {KEY_AV_ENGINE_COUNT, r.avEngineCount},
                  {KEY_DOWNLOAD_PROGRESS, r.downloadProgress},
                  {KEY_DOWNLOADED_BYTES, r.downloadedBytes},
                  {KEY_DOWNLOAD_STATUS, r.downloadStatus},
                  {KEY_DOWNLOAD_URL, r.downloadUrl},
                  {KEY_DOWNLOAD_ERROR, r.downloadError},
                  {KEY_AV_SCAN_TIME, r.avScanTime},
                  {KEY_WORST_REQUEST_ID, r.worstRequestId},
                  {KEY_ISSUES, listToJson(r.issues)},
                  {KEY_CLOUD_DETAILS, r.cloudDetails},
                  {KEY_CURRENT_AV_VERDICT, verdictNumber(r.currentAvVerdict)},
                  {KEY_SIGNER_INFOS, listToJson(r.signerInfos)},
                  {KEY_ENGINE_STAT, mapToJson(r.engineStat)},
              },
              4933, QStringLiteral("Failed to update cached scan request"));
}

// Stores what becomes known once the file has arrived: its size, hashes and the times around them,
// together with the download outcome. The size and hashes must be written here, as updateCR does
// not carry them and the record would otherwise keep the values from the insert.
void PelionCachingWorker::updateCacheOnFileDownloaded(const ScanRequest& r)
{
    setFields(r.dataId,
              {
                  {KEY_SIZE, r.size},
                  {KEY_MD5, r.md5},
                  {KEY_SHA1, r.sha1},
                  {KEY_SHA256, r.sha256},
                  {KEY_VERDICT, verdictNumber(r.verdict)},
                  {KEY_DOWNLOAD_STATUS, r.downloadStatus},
                  {KEY_DOWNLOAD_ERROR, r.downloadError},
                  {KEY_UPLOAD_TIMESTAMP, r.uploadTimestamp},
                  {KEY_HASH_TIME, r.hashTime},
                  {KEY_START_TIME, r.startTime},
              },
              4936, QStringLiteral("Failed to update cached scan request on file downloaded"));
}

// Loads a whole record. Returns true only with a filled request; on false the pointer is null,
// whatever it held before.
bool PelionCachingWorker::getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request,
                                               QString& error)
{
    // Clearing first ensures that neither early return below leaves a request from an earlier call
    // in the caller's hands.
    request.reset();
    QVariant out;
    if (!getAll(dataId, out, error)) {
        logFailure(4929, QStringLiteral("Failed to get cached request"), error);
        return false;
    }
    QVariantMap record = out.toMap();
    // An unknown data id is an ordinary miss: it returns false without a log entry, unlike the
    // failed read above, which logs 4929.
    if (record.isEmpty())
        return false;
    request = std::make_unique<ScanRequest>();
    Internal::fillCachedRequest(std::move(record), request.get(), error);
    return true;
}

// Removes whole records, several in one call, so a failure gives one log entry for the list and
// does not say which ids were affected.
void PelionCachingWorker::removeCR(QList<QString>& dataIds)
{
    QVariant out;
    QString error;
    if (!del(dataIds, out, error))
        logFailure(4934, QStringLiteral("Failed to remove cached scan requests"), error);
}

// Stores the JSON text as given, without checking it. This is the only place here that writes the
// file type details, as neither the insert nor updateCR includes them.
void PelionCachingWorker::updateFiletypeCR(const QString& dataId, const QString& json)
{
    setFields(dataId, {{KEY_FILETYPE_DETAILS, json}}, 4937,
              QStringLiteral("Failed to update filetype on cached scan request"));
}

// Writes the same field as updateCR, so the request later passed to updateCR must carry these
// details too or they are replaced.
void PelionCachingWorker::updateDSDetailsCR(const QString& dataId, const QString& json)
{
    setFields(dataId, {{KEY_SANITIZED_DETAILS, json}}, 4938,
              QStringLiteral("Failed to update sanitization details on cached scan request"));
}

void PelionCachingWorker::updateDLPDetailsCR(const QString& dataId, const QString& json)
{
    setFields(dataId, {{KEY_DLP_DETAILS, json}}, 4942,
              QStringLiteral("Failed to update dlp details on cached scan request"));
}

void PelionCachingWorker::updateCachedCallbackStatus(const QString& dataId, int status)
{
    setFields(dataId, {{KEY_CALLBACK_STATUS, status}}, 4939, QStringLiteral("Failed to update cached callback status"));
}

void PelionCachingWorker::updateCachedSanitizedCallbackStatus(const QString& dataId, int status)
{
    setFields(dataId, {{KEY_SANITIZED_CALLBACK_STATUS, status}}, 4940,
              QStringLiteral("Failed to update cached sanitized callback status"));
}

// Stores the retry count it is given; counting up is the caller's task.
void PelionCachingWorker::updateCachedSanitizedCallbackRetry(const QString& dataId, int retry)
{
    setFields(dataId, {{KEY_SANITIZED_CALLBACK_RETRY, retry}}, 4941,
              QStringLiteral("Failed to update cached sanitized callback retry"));
}

void PelionCachingWorker::setCachedLatestProcessedName(const QString& dataId, const QString& name)
{
    setFields(dataId, {{KEY_LATEST_PROCESSED_NAME, name}}, 4945,
              QStringLiteral("Failed to set cached latest process name"));
}

void PelionCachingWorker::updateCachedDownloadProgress(const QString& dataId, int percent)
{
    setFields(dataId, {{KEY_DOWNLOAD_PROGRESS, percent}}, 4947,
              QStringLiteral("Failed to update cached download progress"));
}

// The numeric argument is unnamed and unused, because records are addressed by data id alone. The
// same holds for the numeric arguments of the size methods below and of deleteCachedScanResults.
void PelionCachingWorker::updateCachedParentDataId(const QString& dataId, unsigned long long,
                                                   const QString& parentDataId)
{
    setFields(dataId, {{KEY_PARENT_DATA_ID, parentDataId}}, 4948,
              QStringLiteral("Failed to update cached parent data Id"));
}

// Takes the total reached so far and not an increment: after 100 and then 250 bytes the field
// holds 250, not 350.
void PelionCachingWorker::updateCurrentExtractedSize(unsigned long long, const QString& dataId,
                                                     unsigned long long bytes)
{
    setFields(dataId, {{KEY_CURRENT_SIZE, quint64(bytes)}}, 4949, QStringLiteral("Failed to update current size"));
}

void PelionCachingWorker::insertSizeEstmate(unsigned long long, const QString& dataId, unsigned long long bytes)
{
    setFields(dataId, {{KEY_ESTIMATE_SIZE, quint64(bytes)}}, 4950,
              QStringLiteral("Failed to insert estimated extraction size"));
}

// Removes the estimate and the current size in one call, so that no current size is left behind
// without the estimate it is measured against.
void PelionCachingWorker::deleteSizeEstmate(unsigned long long, const QString& dataId)
{
    deleteFields(dataId, {KEY_ESTIMATE_SIZE, KEY_CURRENT_SIZE}, 4951,
                 QStringLiteral("Failed to delete estimated extraction size"));
}

void PelionCachingWorker::updateCachedSanitizeClassification(const QString& dataId, int classification)
{
    setFields(dataId, {{KEY_SANITIZE_CLASSIFICATION, classification}}, 5121,
              QStringLiteral("Failed to update sanitize classification"));
}

// The request id and the data id of the worst item describe the same item and are sent in one
// call, so readers do not see one updated by this method without the other being sent.
void PelionCachingWorker::updateCachedWorstDataId(const QString& dataId, const unsigned long long& worstRequestId,
                                                  const QString& worstDataId)
{
    setFields(dataId, {{KEY_WORST_REQUEST_ID, quint64(worstRequestId)}, {KEY_WORST_DATA_ID, worstDataId}}, 5122,
              QStringLiteral("Failed to update worst data id"));
}

void PelionCachingWorker::increaseCachedExtractedNum(const QString& dataId)
{
    QVariant out;
    QString error;
    // Only the module adds: instances link children of one archive at once.
    if (!incrBy(dataId, KEY_EXTRACTED_NUM, 1, out, error))
        logFailure(4946, QStringLiteral("Failed to increase cached extracted number"), error);
}

// Replaces the stored list with the given results and does not append to it, so callers must pass
// the complete list each time. An empty list is stored as well and reads back as having no
// results.
void PelionCachingWorker::updateCachedScanResults(const QString& dataId, const QList<ScanResult>& results,
                                                  unsigned char avEngineCount)
{
    QVariantList list;
    list.reserve(results.size());
    for (const ScanResult& result : results)
        list.append(Internal::resultToMap(result));
    // Results and engine count are two separate writes: the second is made even if the first
    // fails, each logs under its own id, and a reader in between can see the new results with the
    // previous count.
    setFields(dataId, {{KEY_SCAN_RESULTS, listToJson(list)}}, 4943,
              QStringLiteral("Failed to insert cached scan results"));
    // The cast makes the variant hold an ordinary number and not a character type. updateCR writes
    // this field as well, so the later of the two calls decides the count.
    setFields(dataId, {{KEY_AV_ENGINE_COUNT, int(avEngineCount)}}, 4944,
              QStringLiteral("Failed to update av engine count on cached scan request"));
}

// Adds the cached engine results to the caller's list. True means that at least one was added;
// false covers both a failed read, which is logged, and a record without results, which is not.
bool PelionCachingWorker::getCachedScanResults(const QString&, const QString& dataId, QList<ScanResult>& results,
                                               short, QString& error)
{
    QVariant out;
    QList<QVariant> fields{KEY_SCAN_RESULTS};
    if (!get(dataId, fields, out, error)) {
        logFailure(4930, QStringLiteral("Failed to get cached results"), error);
        return false;
    }
    const QVariantList values = out.toList();
    // Only one field was requested, so its value is the first in the reply. An empty reply and an
    // empty value both end as an empty text and lead to the same miss below.
    const QVariantList stored = jsonToList(values.isEmpty() ? QString() : values.first().toString());
    if (stored.isEmpty())
        return false;
    // Entries already in the list are kept and counted in the reservation: with 2 present and 3
    // stored, the caller ends up with 5. Pass an empty list to get the cached results alone.
    results.reserve(results.size() + stored.size());
    for (const QVariant& element : stored)
        results.append(Internal::resultFromMap(element.toMap()));
    return true;
}

void PelionCachingWorker::deleteCachedScanResults(unsigned long long, const QString& dataId)
{
    deleteFields(dataId, {KEY_SCAN_RESULTS}, 4952, QStringLiteral("Failed to delete cached scan results"));
}

// Writes the four fields that describe the sanitized output file. removeSanitizedFileFromCache
// lists the same four, so a field added here must be added there or it outlives the removal.
void PelionCachingWorker::addSanitizedFileToCache(const QString& dataId, const SanitizedFile& file)
{
    // The stored record has no converted destination of its own: the field
    // keeps its place in the shared layout as an empty text.
    setFields(dataId,
              {{KEY_SANITIZED_FILE_SIGNATURE, file.signature},
               {KEY_SANITIZED_FILE_CONVERTED_TO, file.convertedTo},
               {KEY_SANITIZED_FILE_CONVERTED_DESTINATION, QString()},
               {KEY_SANITIZED_FILE_PATH, file.path}},
              4953, QStringLiteral("Failed to add sanitized file to cache"));
}

// Deletes the fields from the cache only; the file at the stored path is not touched here.
void PelionCachingWorker::removeSanitizedFileFromCache(const QString& dataId)
{
    deleteFields(dataId,
                 {KEY_SANITIZED_FILE_SIGNATURE, KEY_SANITIZED_FILE_CONVERTED_TO,
                  KEY_SANITIZED_FILE_CONVERTED_DESTINATION, KEY_SANITIZED_FILE_PATH},
                 4954, QStringLiteral("Failed to delete cached scan results"));
}

// The watermarked file has its own set of fields, so it can be cached beside a sanitized file of
// the same request without overwriting it. There is no converted-to field in this set.
void PelionCachingWorker::addDlpFileToCache(const QString& dataId, const WatermarkedFile& file)
{
    // As with the sanitized file, the converted destination is written as an empty text so that
    // the field is present in the record.
    setFields(dataId,
              {{KEY_DLP_FILE_SIGNATURE, file.signature},
               {KEY_DLP_FILE_CONVERTED_DESTINATION, QString()},
               {KEY_DLP_FILE_PATH, file.path}},
              4955, QStringLiteral("Failed to add sanitized file to cache"));
}

// Mirrors the three fields of addDlpFileToCache and leaves the sanitized file's fields in place.
// The message matches that of other deletions, so id 4956 identifies this one in the log.
void PelionCachingWorker::removeDlpFileFromCache(const QString& dataId)
{
    deleteFields(dataId, {KEY_DLP_FILE_SIGNATURE, KEY_DLP_FILE_CONVERTED_DESTINATION, KEY_DLP_FILE_PATH}, 4956,
                 QStringLiteral("Failed to delete cached scan results"));
}

} // namespace tesk::core
