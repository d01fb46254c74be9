// StoreScanStatusBlock: the scan-result document of one request.

#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include "common/foundation/network/urlrules.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/engineid.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/storage/sanitizedstorage.h"
#include "rest/configdb.h"
#include "users/rulefeature.h"
#include "users/userfeature.h"
#include "workflow/blocks/userstores.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QSet>

#include <algorithm>
#include <limits>

namespace tesk::core {

using namespace scanresultdocument;

namespace {

const QString BATCH_TYPE = QStringLiteral("batch");
const QString EXTRACTED_TYPE = QStringLiteral("extracted");
const QString LOCAL_LOCATION = QStringLiteral("local");
const QString NOT_FOUND = QStringLiteral("Not Found");
// The engine type whose definitions can become outdated.
constexpr quint32 AV_ENGINE_TYPE = 1;

bool isBatch(const ScanRequest& request)
{
    return request.requestType == BATCH_TYPE;
}

// The request's sanitized output; found, when given, tells whether it is
// still stored.
SanitizedFile sanitizedOutputOf(const ServiceRegistry* registry, const ScanRequest& request, bool* found = nullptr)
{
    bool stored = false;
    auto* store = serviceOf<SanitizedStorage>(registry);
    auto* scanDb = serviceOf<ScanDb>(registry);
    // Polls of a file this core registered and sanitized nothing of need not ask the store.
    if (store && scanDb && scanDb->knownToHaveNoSanitizedOutput(request.dataId))
        store = nullptr;
    SanitizedFile output = store ? store->getSanitizedFile(request.requestId, request.instanceId, &stored)
                                 : SanitizedFile();
    if (found)
        *found = stored;
    return output;
}

// The ancestors above the parent, nearest first.
QVariantList parentPathOf(const ScanDb& scanDb, const ScanRequest& request)
{
    return ancestorsOf(scanDb, request, request.parentDataId, {request.dataId, request.parentDataId},
                       std::numeric_limits<int>::max());
}

void insertParent(QVariantMap& document, const ScanDb& scanDb, const ScanRequest& request)
{
    document.insert(resultkey::PARENT_DATA_ID, request.parentDataId);
    switch (scanDb.getOrigin(request.parentDataId)) {
    case Origin::Rest:
    case Origin::Extracted:
    case Origin::Batched:
        document.insert(QStringLiteral("parent_type"), QStringLiteral("archive"));
        break;
    case Origin::Batch:
        document.insert(QStringLiteral("parent_type"), QStringLiteral("batch"));
        break;
    case Origin::Unknown:
        break;
    }
    document.insert(resultkey::PARENT_PATH, parentPathOf(scanDb, request));
}

// The parts of the processing time that the steps' details record, the
// local engines' scan time and what remains of the whole.
QVariantMap processingTimeDetailsOf(const ScanRequest& request, qint64 localScanTime, const ParsedDetails& details)
{
    // Read here alone.
    const QVariantMap cloud = jsonToMap(request.cloudDetails);
    const std::pair<QString, const QVariantMap*> parts[] = {
        {QStringLiteral("yara_time"), &details.yara},
        {QStringLiteral("vul_time"), &details.vulnerability},
        {QStringLiteral("dlp_time"), &details.dlp},
        {QStringLiteral("cdr_time"), &details.sanitization},
        {QStringLiteral("filetype_time"), &details.fileType},
        {QStringLiteral("cloud_lookup_time"), &cloud},
        {QStringLiteral("extraction_time"), &details.extraction},
        {QStringLiteral("wait_child_files_time"), &details.extraction},
    };
    QVariantMap times;
    qint64 remaining = request.duration;
    for (const auto& [key, part] : parts) {
        bool ok = false;
        const qint64 value = part->value(key).toLongLong(&ok);
        if (!ok || value < 0)
            continue;
        times.insert(key, value);
        remaining -= value;
    }
    if (localScanTime >= 0) {
        times.insert(QStringLiteral("av_scan_time"), localScanTime);
        remaining -= localScanTime;
    }
    times.insert(QStringLiteral("others_time"), remaining);
    return times;
}

bool definitionsOutdated(const CoreStatusManager* status, const QList<ScanResult>& results)
{
    if (!status)
        return false;
    const QList<CoreEngineStatus> engines = status->getEngineStatus(AV_ENGINE_TYPE);
    for (const ScanResult& result : results) {
        if (result.engineDbTimeStamp == 0)
            continue;
        for (const CoreEngineStatus& engine : engines) {
            if (compareEngineIds(engine.id, result.engineId) && result.engineDbTimeStamp < engine.definitionTime)
                return true;
        }
    }
    return false;
}

bool configurationOutdated(const workflow::WorkflowContext& context, const ScanRequest& request,
                           const rest::Rule* known)
{
    if (request.startTime == 0 || request.ruleId == 0)
        return false;
    auto* rules = workflow::entityStore<rest::RuleFeature>(serviceOf<rest::ConfigDb>(context.m_services), rest::RULE);
    if (!rules)
        return false;
    const rest::Rule rule = known ? *known : rules->getRuleForAccess(request.ruleId);
    const qint64 changed = std::max({rule.lastModified, rule.workflow.lastModified, rule.zone.lastModified});
    return changed > 0 && request.startTime < quint64(changed);
}

// getOutdatedData(); outputFound, when given, tells whether the request's
// sanitized output is still stored, which is then not looked up again.
QStringList outdatedDataOf(const workflow::WorkflowContext& context, const ScanRequest& request,
                           const QList<ScanResult>& results, const rest::Rule* rule, const bool* outputFound)
{
    QStringList outdated;
    if (request.actionRan.split(QStringLiteral(" | "), Qt::SkipEmptyParts).contains(ACTION_SANITIZE)) {
        bool found = false;
        if (outputFound)
            found = *outputFound;
        else
            sanitizedOutputOf(context.m_services, request, &found);
        if (!found)
            outdated.append(OUTDATED_SANITIZATION);
    }
    if (definitionsOutdated(serviceOf<CoreStatusManager>(context.m_services), results))
        outdated.append(OUTDATED_ENGINEDEF);
    if (configurationOutdated(context, request, rule))
        outdated.append(OUTDATED_CONFIG);
    return outdated;
}

// Whether the members of a document of the request that follow from outside
// it (the owner's name, what is outdated, the sanitized output's type) read
// as they would be built now.
bool showsCurrentFacts(const QVariantMap& document, const workflow::WorkflowContext& context,
                       const ScanRequest& request, const rest::Rule* rule)
{
    const QVariantMap info = document.value(resultkey::PROCESS_INFO).toMap();
    if (info.value(QStringLiteral("username")).toString() != userNameOf(context.m_services, request.userId))
        return false;
    bool found = false;
    const SanitizedFile sanitized = sanitizedOutputOf(context.m_services, request, &found);
    const QString convertedTo = sanitized.signature.isEmpty() ? QString() : sanitized.convertedTo;
    if (info.value(QStringLiteral("post_processing")).toMap().value(QStringLiteral("converted_to")).toString()
        != convertedTo)
        return false;
    const QList<ScanResult> results = engineResultsOf(serviceOf<ScanDb>(context.m_services), request);
    return info.value(QStringLiteral("outdated_data")).toStringList()
        == outdatedDataOf(context, request, results, rule, &found);
}

// Whether a document of the request can only change with the request's
// cache entry, its extracted-size estimate (part of the document's key), the
// history's deletions and the facts above. Never a batch's, whose files run
// on their own. A finished file's once every child on its page is finished
// too; one in progress only while it has no child to show: children change
// without their archive's entry, but linking one changes it.
bool documentSettled(const ScanDb& scanDb, const ScanRequest& request, const QVariantMap& document, bool selfOnly)
{
    if (isBatch(request))
        return false;
    const QVariantList page = document.value(resultkey::EXTRACTED_FILES)
                                  .toMap()
                                  .value(QStringLiteral("files_in_archive"))
                                  .toList();
    if (request.verdict == Verdict::InProgress || request.duration == -1)
        return selfOnly || (page.isEmpty() && scanDb.knownToHaveNoChildren(request.dataId));
    return std::all_of(page.cbegin(), page.cend(), [](const QVariant& child) {
        return child.toMap().value(resultkey::PROGRESS_PERCENTAGE).toInt() == 100;
    });
}

} // namespace

namespace scanresultdocument {

QVariantMap engineResultMap(const ScanResult& result)
{
    return {
        {resultkey::SCAN_RESULT_I, int(result.verdict)},
        {resultkey::THREAT_FOUND, result.scanDescription},
        {resultkey::LOCATION, result.location},
        {resultkey::DEF_TIME, convertTimestampFromMsecToString(result.engineDbTimeStamp)},
        {resultkey::SCAN_TIME, result.scanDuration},
        {QStringLiteral("eng_id"), result.engineId},
        {QStringLiteral("wait_time"), result.waitTime},
    };
}

quint64 elapsedBetween(quint64 from, quint64 to)
{
    return to > from ? to - from : 0;
}

quint64 queueTimeOf(const ScanRequest& request)
{
    if (request.startTime == 0)
        return 0;
    if (request.requestType == EXTRACTED_TYPE)
        return elapsedBetween(request.uploadTimestamp, request.startTime);
    // A hash time that was not measured took no time.
    const quint64 hashed = request.uploadTimestamp + quint64(std::max<qint64>(request.hashTime, 0));
    return elapsedBetween(hashed, request.startTime);
}

QString userNameOf(const ServiceRegistry* registry, quint32 userId)
{
    return userNameOf(serviceOf<rest::ConfigDb>(registry), userId);
}

QString userNameOf(rest::ConfigDb* configDb, quint32 userId)
{
    if (userId == 0)
        return QString();
    auto* users = workflow::entityStore<rest::UserFeature>(configDb, rest::USER);
    return users ? users->getUserById(userId).name : QString();
}

QVariantMap downloadInfoOf(const ScanRequest& request, bool withProgress)
{
    const auto status = DownloadStatus(request.downloadStatus);
    QVariantMap info{
        {QStringLiteral("url"), shownUrl(request.downloadUrl)},
        {QStringLiteral("status"), DOWNLOAD_STATUS_TO_STRING.value(status)},
    };
    if (withProgress && status == DownloadStatus::Downloading) {
        info.insert(QStringLiteral("progress"), request.downloadProgress);
        info.insert(QStringLiteral("downloaded"), request.downloadedBytes);
    }
    if (!request.downloadError.isEmpty())
        info.insert(QStringLiteral("error_detail"), request.downloadError);
    return info;
}

QVariantList ancestorsOf(const ScanDb& scanDb, const ScanRequest& request, const QString& from, QSet<QString> seen,
                         int maxLevels)
{
    QVariantList path;
    QString current = from;
    QString type = request.requestType;
    for (;;) {
        QString next;
        QString nextType;
        QString displayName;
        scanDb.getParentDataIdAndDisplayName(current, type, next, nextType, displayName);
        if (next.isEmpty())
            return path;
        if (seen.contains(next)) {
            TESK_LOG(Log::WARNING, 9131, workflowLogCategory(),
                     QStringLiteral("Parent path loops back to a data id already on it"),
                     Log::createLogParameter(QStringLiteral("data_id"), request.dataId),
                     Log::createLogParameter(QStringLiteral("repeated_data_id"), next));
            return path;
        }
        if (path.size() >= maxLevels) {
            TESK_LOG(Log::WARNING, 9151, workflowLogCategory(),
                     QStringLiteral("Parent path cut after %1 ancestors").arg(maxLevels),
                     Log::createLogParameter(QStringLiteral("data_id"), request.dataId));
            return path;
        }
        seen.insert(next);
        path.append(QVariantMap{{resultkey::DISPLAY_NAME, displayName}, {resultkey::DATA_ID, next}});
        current = next;
        type = nextType;
    }
}

QVariantMap fileInfoOf(const ScanRequest& request, const QVariantMap& fileTypeDetails)
{
    const FileTypeFields type = fileTypeOf(fileTypeDetails);
    QVariantMap info{
        {resultkey::DISPLAY_NAME, isBatch(request) ? request.userData : request.displayName},
        {QStringLiteral("file_type"), type.type},
        {QStringLiteral("file_type_description"), type.description},
        {QStringLiteral("file_size"), qint64(request.size)},
        {QStringLiteral("receive_data_timestamp"), convertTimestampFromMsecToString(request.receiveDataTimestamp)},
        // Not yet uploaded (no upload time) counts as no time, not as a wrapped difference.
        {QStringLiteral("upload_time"),
         elapsedBetween(quint64(request.receiveDataTimestamp), request.uploadTimestamp)},
        {QStringLiteral("upload_timestamp"), convertTimestampFromMsecToString(request.uploadTimestamp)},
        {QStringLiteral("md5"), request.md5},
        {QStringLiteral("sha1"), request.sha1},
        {resultkey::SHA256, request.sha256},
        {QStringLiteral("type_category"), type.category},
        {QStringLiteral("is_skip_hash"), request.isSkipHash},
        {QStringLiteral("signer_infos"), request.signerInfos},
        {QStringLiteral("file_type_id"), type.id},
    };
    if (!type.details.isEmpty())
        info.insert(QStringLiteral("file_info_details"), type.details);
    return info;
}

} // namespace scanresultdocument

QVariantMap StoreScanStatusBlock::prepareFileInfo(const ScanRequest* request)
{
    return request ? fileInfoOf(*request, jsonToMap(request->filetypeDetails)) : QVariantMap();
}

QVariantMap StoreScanStatusBlock::prepareGlobalScanResults(const ScanRequest* request, Verdict verdict,
                                                           bool blocklistWording)
{
    if (!request)
        return {};
    const quint64 start = verdict != Verdict::InProgress && request->startTime == 0
        ? quint64(request->receiveDataTimestamp)
        : request->startTime;
    QVariantMap results{
        {resultkey::DATA_ID, request->dataId},
        {resultkey::START_TIME, convertTimestampFromMsecToString(start)},
        {QStringLiteral("total_time"), request->duration},
        {QStringLiteral("total_avs"), request->avEngineCount},
        {resultkey::SCAN_ALL_RESULT_I, int(verdict)},
        {resultkey::SCAN_ALL_RESULT_A, verdictToString(verdict, blocklistWording)},
    };
    // The value the scan database keeps for an engine verdict never recorded.
    constexpr quint16 notRecorded = 32767;
    if (quint16(request->currentAvVerdict) != notRecorded && !isBatch(*request)) {
        results.insert(QStringLiteral("current_av_result_i"), int(request->currentAvVerdict));
        results.insert(QStringLiteral("current_av_result_a"),
                       verdictToString(request->currentAvVerdict, blocklistWording));
    }
    return results;
}

namespace {

// The members of "process_info" that tell the outcome: the progress, the
// result and, once the processing is complete, the verdict and what blocked
// the file.
void insertOutcome(QVariantMap& info, Verdict verdict, int progress, const ScanRequest& request)
{
    info.insert(resultkey::PROGRESS_PERCENTAGE, progress);
    const bool complete = progress == 100 && request.verdict != Verdict::InProgress;
    const bool blocked = complete && request.blocked;
    info.insert(QStringLiteral("result"), !complete ? QStringLiteral("Processing")
                                          : blocked ? QStringLiteral("Blocked")
                                                    : QStringLiteral("Allowed"));
    info.insert(QStringLiteral("blocked_reason"),
                blocked ? verdictsSetToString(request.blockedReason, false) : QString());
    info.insert(QStringLiteral("blocked_reasons"),
                blocked ? verdictsSetToStringList(request.blockedReason) : QStringList());
    info.insert(QStringLiteral("verdicts"),
                complete ? QStringList{verdictToString(verdict, false)} : QStringList());
}

// prepareProcessInfo() of a request with its details parsed; outputFound as
// for outdatedDataOf().
QVariantMap processInfoOf(const workflow::WorkflowContext& context, Verdict verdict, int progress,
                          qint64 localScanTime, const ScanRequest& request, const SanitizedFile& sanitized,
                          const QList<ScanResult>& results, bool withOutdated, const ParsedDetails& details,
                          const rest::Rule* rule, const bool* outputFound = nullptr)
{
    QVariantMap info;
    insertOutcome(info, verdict, progress, request);
    if (!request.issues.isEmpty())
        info.insert(QStringLiteral("issues"), request.issues);
    info.insert(QStringLiteral("username"), userNameOf(context.m_services, request.userId));

    QVariantMap postProcessing{
        {QStringLiteral("actions_ran"), request.actionRan},
        {QStringLiteral("actions_failed"), request.actionFailed},
        // The output's record keeps no destination of its own, and its
        // stored path is the server's business: "converted_destination"
        // stays empty.
        {QStringLiteral("converted_to"), sanitized.signature.isEmpty() ? QString() : sanitized.convertedTo},
        {QStringLiteral("copy_move_destination"), QString()},
        {QStringLiteral("converted_destination"), QString()},
    };
    const QVariantMap sanitization = detailsWithout(details.sanitization, DETAILS_EXCLUDE_TIME_KEYS);
    if (!sanitization.isEmpty())
        postProcessing.insert(QStringLiteral("sanitization_details"), sanitization);
    info.insert(QStringLiteral("post_processing"), postProcessing);

    info.insert(QStringLiteral("user_agent"), request.userAgent);
    info.insert(resultkey::PROFILE, request.rule);
    info.insert(QStringLiteral("queue_time"), queueTimeOf(request));
    info.insert(QStringLiteral("processing_time"), request.duration);
    if (request.duration != -1)
        info.insert(QStringLiteral("processing_time_details"),
                    processingTimeDetailsOf(request, localScanTime, details));
    info.insert(QStringLiteral("file_type_skipped_scan"),
                verdict == Verdict::Whitelisted || verdict == Verdict::Blacklisted);
    if (withOutdated) {
        const QStringList outdated = outdatedDataOf(context, request, results, rule, outputFound);
        if (!outdated.isEmpty())
            info.insert(QStringLiteral("outdated_data"), outdated);
    }
    if (!details.extraction.isEmpty()) {
        const QString description = QStringLiteral("description");
        const auto found = details.extraction.constFind(description);
        info.insert(QStringLiteral("archive_handling_details"),
                    found != details.extraction.cend() ? QVariantMap{{description, *found}} : QVariantMap());
    }
    if (!request.isSkipHash && request.hashTime >= 0)
        info.insert(QStringLiteral("hash_time"), request.hashTime);
    return info;
}

} // namespace

QVariantMap StoreScanStatusBlock::prepareProcessInfoBase(Verdict verdict, const int& progress,
                                                         const ScanRequest* request)
{
    if (!request)
        return {};
    QVariantMap info{
        {QStringLiteral("post_processing"),
         QVariantMap{{QStringLiteral("actions_ran"), request->actionRan},
                     {QStringLiteral("actions_failed"), request->actionFailed}}},
    };
    insertOutcome(info, verdict, progress, *request);
    return info;
}

QVariantMap StoreScanStatusBlock::prepareProcessInfoForExtractedFiles(Verdict verdict, const int& progress,
                                                                      const ScanRequest* request)
{
    return prepareProcessInfoBase(verdict, progress, request);
}

QVariantMap StoreScanStatusBlock::prepareProcessInfo(const workflow::WorkflowContext& context, Verdict verdict,
                                                     const int& progress, qint64 localScanTime,
                                                     const ScanRequest* request, const SanitizedFile& sanitized,
                                                     const QList<ScanResult>& results, bool withOutdated,
                                                     const QVariantMap* fileTypeDetails, const rest::Rule* rule)
{
    if (!request)
        return {};
    const ParsedDetails details(*request, fileTypeDetails);
    return processInfoOf(context, verdict, progress, localScanTime, *request, sanitized, results, withOutdated,
                         details, rule);
}

QStringList StoreScanStatusBlock::getOutdatedData(const workflow::WorkflowContext& context,
                                                  const ScanRequest* request, const QList<ScanResult>& results,
                                                  const rest::Rule* rule)
{
    if (!request)
        return {};
    return outdatedDataOf(context, *request, results, rule, nullptr);
}

QVariantMap StoreScanStatusBlock::createMap(const QString& key, const ScanRequest* request,
                                            const workflow::WorkflowContext& context, bool completeProcess,
                                            bool selfOnly, const rest::Rule* rule)
{
    if (!request)
        return QVariantMap{{key, NOT_FOUND}};
    return documentOf(*request, ParsedDetails(*request), context, completeProcess, selfOnly, rule);
}

namespace scanresultdocument {

QVariantMap documentOf(const ScanRequest& request, const ParsedDetails& details,
                       const workflow::WorkflowContext& context, bool completeProcess, bool selfOnly,
                       const rest::Rule* rule)
{
    auto* scanDb = serviceOf<ScanDb>(context.m_services);
    QVariantMap document;
    if (!request.downloadUrl.isEmpty())
        document.insert(resultkey::DOWNLOAD_INFO, downloadInfoOf(request, true));

    QList<ScanResult> results;
    QVariantMap scanDetails;
    int progress = 50;
    Verdict worst = Verdict::InProgress;
    qint64 localScanTime = -1;
    if (!isBatch(request)) {
        results = engineResultsOf(scanDb, request);
        progress = StoreScanStatusBlock::countProgressValue(&request, results);
        worst = worstVerdictOf(results);
        for (const ScanResult& result : results) {
            scanDetails.insert(result.engineName, engineResultMap(result));
            if (result.location == LOCAL_LOCATION)
                localScanTime = std::max(localScanTime, result.scanDuration);
        }
    }
    Verdict reported = worst;
    if (request.verdict != Verdict::InProgress) {
        reported = request.verdict;
        progress = request.duration != -1 ? 100 : 95;
    }

    QVariantMap scanResults = StoreScanStatusBlock::prepareGlobalScanResults(&request, reported, false);
    if (!isBatch(request))
        scanResults.insert(resultkey::SCAN_DETAILS, scanDetails);
    scanResults.insert(resultkey::PROGRESS_PERCENTAGE, progress);
    if (!request.latestProcessedName.isEmpty())
        scanResults.insert(QStringLiteral("last_file_scanned"), request.latestProcessedName);
    document.insert(resultkey::SCAN_RESULTS, scanResults);
    const QVariantMap& fileType = details.fileType;
    document.insert(resultkey::FILE_INFO, fileInfoOf(request, fileType));

    bool outputFound = false;
    const SanitizedFile sanitized = sanitizedOutputOf(context.m_services, request, &outputFound);
    document.insert(resultkey::PROCESS_INFO,
                    processInfoOf(context, reported, completeProcess ? 100 : progress, localScanTime, request,
                                  sanitized, results, true, details, rule, &outputFound));
    document.insert(isBatch(request) ? resultkey::BATCH_ID : resultkey::DATA_ID, request.dataId);
    if (!request.parentDataId.isEmpty() && !selfOnly && scanDb)
        insertParent(document, *scanDb, request);

    document.insert(QStringLiteral("vulnerability_info"),
                    detailsWithout(details.vulnerability, DETAILS_EXCLUDE_TIME_KEYS));
    document.insert(QStringLiteral("dlp_info"), detailsWithout(details.dlp, DETAILS_EXCLUDE_TIME_KEYS));
    document.insert(QStringLiteral("yara_info"), detailsWithout(details.yara, DETAILS_EXCLUDE_TIME_KEYS));
    document.insert(resultkey::EXTRACTION_INFO, detailsWithout(details.extraction, DETAILS_EXCLUDE_TIME_KEYS));
    if (!request.engineStat.isEmpty())
        document.insert(resultkey::ENGINE_STAT, request.engineStat);
    const QVariant typeInfo = fileType.value(QStringLiteral("filetype_info"));
    if (typeInfo.typeId() == QMetaType::QVariantMap && !typeInfo.toMap().isEmpty())
        document.insert(QStringLiteral("filetype_info"), typeInfo);
    return document;
}

} // namespace scanresultdocument

void StoreScanStatusBlock::keptMapWithExtracted(const QString& key, ScanLookUpType type, const ScanRequest* request,
                                                const CacheStamp& stamp, const workflow::WorkflowContext& context,
                                                QVariantMap& output, quint64 firstIndex, quint64 pageSize,
                                                bool selfOnly, const rest::Rule* rule)
{
    auto* scanDb = serviceOf<ScanDb>(context.m_services);
    if (!request || !scanDb || !stamp.cached) {
        createMapWithExtracted(key, type, request, context, output, firstIndex, pageSize, selfOnly, rule);
        return;
    }
    // The estimate lives beside the entry, so a change of it does not count
    // as the entry's. Made only where a kept document is compared or kept:
    // most polls of a file in progress do neither.
    // One allocation: a chain of arg() copies the text at every step.
    const auto documentKey = [&] {
        const QChar space(u' ');
        return QString(key % space % QString::number(int(type)) % space % QString::number(firstIndex) % space
                       % QString::number(pageSize) % space % (selfOnly ? u'1' : u'0') % space
                       % QString::number(request->currentSize) % space % QString::number(request->estimateSize));
    };
    const std::shared_ptr<const KeptDocument> kept = scanDb->keptDocument(request->dataId, stamp);
    if (kept && kept->key == documentKey() && showsCurrentFacts(kept->document, context, *request, rule)) {
        output = kept->document;
        return;
    }
    createMapWithExtracted(key, type, request, context, output, firstIndex, pageSize, selfOnly, rule);
    if (documentSettled(*scanDb, *request, output, selfOnly)) {
        scanDb->keepDocument(request->dataId, stamp,
                             std::make_shared<const KeptDocument>(KeptDocument{documentKey(), output}));
    }
}

} // namespace tesk::core
