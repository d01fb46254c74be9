// StoreScanStatusBlock: the scan-result document of one request.

#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"

#include "common/foundation/network/urlrules.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/engineid.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/orderedmap.h"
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

// Turns one stored request into its scan-result document, section by section. documentOf gathers
// the engine results, progress, worst verdict and sanitized output once, then hands them to the
// builders of the file, scan and process sections, which add their members in key order. The class
// methods that take a request pointer check it for null and pass a reference to the same builders.
// keptMapWithExtracted sits on top: it serves a kept document while showsCurrentFacts holds for
// it, otherwise builds afresh and keeps the result if documentSettled allows it.
const QString BATCH_TYPE = QStringLiteral("batch");
const QString EXTRACTED_TYPE = QStringLiteral("extracted");
const QString LOCAL_LOCATION = QStringLiteral("local");
const QString NOT_FOUND = QStringLiteral("Not Found");
// The engine type whose definitions can become outdated.
constexpr quint32 AV_ENGINE_TYPE = 1;

// Batches take a different path in several builders: they have no engine results of their own, are
// identified by batch_id instead of data_id and take their display name from another field.
bool isBatch(const ScanRequest& request)
{
    return request.requestType == BATCH_TYPE;
}

// The request's sanitized output; found, when given, tells whether it is
// still stored.
SanitizedFile sanitizedOutputOf(const ServiceRegistry* registry, const ScanRequest& request, bool* found = nullptr)
{
    // Stays false when no store is asked, so a missing service and a file known to have no output
    // both read as not found, with an empty SanitizedFile.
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
    // The file and its parent count as seen from the start, so a link back to either ends the
    // walk. The maximum int means that in practice no level limit applies here.
    return ancestorsOf(scanDb, request, request.parentDataId, {request.dataId, request.parentDataId},
                       std::numeric_limits<int>::max());
}

void addParent(OrderedMapBuilder& document, const ScanDb& scanDb, const ScanRequest& request)
{
    const Origin origin = scanDb.getOrigin(request.parentDataId);
    document.add(resultkey::PARENT_DATA_ID, request.parentDataId)
        .add(resultkey::PARENT_PATH, parentPathOf(scanDb, request));
    // A parent that arrived by itself, was extracted or belongs to a batch is a file containing
    // this one, hence "archive". For an unknown origin the member is left out, not written empty.
    switch (origin) {
    case Origin::Rest:
    case Origin::Extracted:
    case Origin::Batched:
        document.add(QStringLiteral("parent_type"), QStringLiteral("archive"));
        break;
    case Origin::Batch:
        document.add(QStringLiteral("parent_type"), QStringLiteral("batch"));
        break;
    case Origin::Unknown:
        break;
    }
}

// The parts of the processing time that the steps' details record, the
// local engines' scan time and what remains of the whole.
QVariantMap processingTimeDetailsOf(const ScanRequest& request, qint64 localScanTime, const ParsedDetails& details)
{
    // Read here alone.
    const QVariantMap cloud = jsonToMap(request.cloudDetails);
    // In key order.
    const std::pair<QString, const QVariantMap*> parts[] = {
        {QStringLiteral("cdr_time"), &details.sanitization},
        {QStringLiteral("cloud_lookup_time"), &cloud},
        {QStringLiteral("dlp_time"), &details.dlp},
        {QStringLiteral("extraction_time"), &details.extraction},
        {QStringLiteral("filetype_time"), &details.fileType},
        {QStringLiteral("vul_time"), &details.vulnerability},
        {QStringLiteral("wait_child_files_time"), &details.extraction},
        {QStringLiteral("yara_time"), &details.yara},
    };
    OrderedMapBuilder times;
    // Starts as the whole duration and loses each part that is listed: with a duration of 1000, a
    // local scan of 300 and an extraction of 200, others_time becomes 500.
    qint64 remaining = request.duration;
    // The value -1 means that no local engine scanned the file. A measured 0 is a real time and is
    // listed.
    if (localScanTime >= 0) {
        times.add(QStringLiteral("av_scan_time"), localScanTime);
        remaining -= localScanTime;
    }
    for (const auto& [key, part] : parts) {
        bool ok = false;
        // A missing key converts with ok false, just as text that is no number does. Such a part
        // is not listed, and its time stays within others_time.
        const qint64 value = part->value(key).toLongLong(&ok);
        if (!ok || value < 0)
            continue;
        times.add(key, value);
        remaining -= value;
    }
    // Known only now: its place among the others costs one search.
    times.add(QStringLiteral("others_time"), remaining);
    return times.take();
}

bool definitionsOutdated(const CoreStatusManager* status, const QList<ScanResult>& results)
{
    if (!status)
        return false;
    const QList<CoreEngineStatus> engines = status->getEngineStatus(AV_ENGINE_TYPE);
    for (const ScanResult& result : results) {
        // A result without a definition time would compare as older than every engine's
        // definitions, so it is passed over.
        if (result.engineDbTimeStamp == 0)
            continue;
        for (const CoreEngineStatus& engine : engines) {
            // One engine with newer definitions is enough. A result stamped 1000 is outdated once
            // its engine reports 2000, but not while it reports 1000; a result whose engine is not
            // in the status list does not count.
            if (compareEngineIds(engine.id, result.engineId) && result.engineDbTimeStamp < engine.definitionTime)
                return true;
        }
    }
    return false;
}

bool configurationOutdated(const workflow::WorkflowContext& context, const ScanRequest& request,
                           const rest::Rule* known)
{
    // A start time of 0 would lie before any change and make every request that has not started
    // look outdated.
    if (request.startTime == 0 || request.ruleId == 0)
        return false;
    auto* rules = workflow::entityStore<rest::RuleFeature>(serviceOf<rest::ConfigDb>(context.m_services), rest::RULE);
    if (!rules)
        return false;
    const rest::Rule rule = known ? *known : rules->getRuleForAccess(request.ruleId);
    // The newest change among the rule, its workflow and its zone decides: with 300, 700 and 0, a
    // request started at 500 is outdated and one started at 700 is not. Testing for a positive
    // value first also keeps a negative one from becoming a huge number in the unsigned cast.
    const qint64 changed = std::max({rule.lastModified, rule.workflow.lastModified, rule.zone.lastModified});
    return changed > 0 && request.startTime < quint64(changed);
}

// getOutdatedData(); outputFound, when given, tells whether the request's
// sanitized output is still stored, which is then not looked up again.
QStringList outdatedDataOf(const workflow::WorkflowContext& context, const ScanRequest& request,
                           const QList<ScanResult>& results, const rest::Rule* rule, const bool* outputFound)
{
    // showsCurrentFacts() compares this list with the kept one element by element, so the order of
    // the entries is part of the result and must stay the same from call to call.
    QStringList outdated;
    // The field holds action names joined by " | ". Splitting it makes only a whole name match, so
    // an action whose name merely contains the word does not count. Without a sanitization that
    // ran, there is no output whose loss could matter.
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
    // Must stay the same expression as the one processInfoOf() writes under converted_to. If the
    // two differed, a kept document could look changed on every poll and never be served.
    const QString convertedTo = sanitized.signature.isEmpty() ? QString() : sanitized.convertedTo;
    if (info.value(QStringLiteral("post_processing")).toMap().value(QStringLiteral("converted_to")).toString()
        != convertedTo)
        return false;
    // processInfoOf() leaves outdated_data out when nothing is outdated. The missing member reads
    // here as an empty list, which equals the empty list computed now, so the two forms agree.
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
    // Each step of this chain gives an empty value when its member is missing, so a document
    // without children yields an empty page, not a failure.
    const QVariantList page = document.value(resultkey::EXTRACTED_FILES)
                                  .toMap()
                                  .value(QStringLiteral("files_in_archive"))
                                  .toList();
    // A verdict alone does not finish a file: while the duration is still -1 the document will
    // change once more, from progress 95 to 100.
    if (request.verdict == Verdict::InProgress || request.duration == -1)
        return selfOnly || (page.isEmpty() && scanDb.knownToHaveNoChildren(request.dataId));
    // createDetailMap() writes 100 only when a child's verdict and duration are both recorded, so
    // a single child at 95 keeps the document from being kept. An empty page passes, which settles
    // a finished file that has no children.
    return std::all_of(page.cbegin(), page.cend(), [](const QVariant& child) {
        return child.toMap().value(resultkey::PROGRESS_PERCENTAGE).toInt() == 100;
    });
}

} // namespace

namespace scanresultdocument {

// The members are added in sorted key order. A new one belongs at its sorted place, since a key
// added out of order costs the builder a search.
QVariantMap engineResultMap(const ScanResult& result)
{
    return OrderedMapBuilder()
        .add(resultkey::DEF_TIME, convertTimestampFromMsecToString(result.engineDbTimeStamp))
        .add(QStringLiteral("eng_id"), result.engineId)
        .add(resultkey::LOCATION, result.location)
        .add(resultkey::SCAN_RESULT_I, int(result.verdict))
        .add(resultkey::SCAN_TIME, result.scanDuration)
        .add(resultkey::THREAT_FOUND, result.scanDescription)
        .add(QStringLiteral("wait_time"), result.waitTime)
        .take();
}

// The times are unsigned, so a plain difference would wrap when the clock values are reversed:
// from 500 to 300 gives 0, not a number close to the type's maximum.
quint64 elapsedBetween(quint64 from, quint64 to)
{
    return to > from ? to - from : 0;
}

quint64 queueTimeOf(const ScanRequest& request)
{
    // A request that has not started has no finished wait to report yet, so it shows 0 and not a
    // running time.
    if (request.startTime == 0)
        return 0;
    // For an extracted child the wait counts from its upload timestamp, with no hash time taken
    // off.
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
    // Id 0 stands for no user and gives an empty name without asking the store. A missing store
    // gives an empty name too, so a caller cannot tell the two apart.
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
    // The counters appear only when the caller asks for them and the download is still running; a
    // document of a finished download does not show them.
    if (withProgress && status == DownloadStatus::Downloading) {
        info.insert(QStringLiteral("progress"), request.downloadProgress);
        info.insert(QStringLiteral("downloaded"), request.downloadedBytes);
    }
    // Independent of status and withProgress, so a recorded error is shown in both forms of the
    // map.
    if (!request.downloadError.isEmpty())
        info.insert(QStringLiteral("error_detail"), request.downloadError);
    return info;
}

// Climbs from the given id one parent at a time and returns the ancestors nearest first, without
// the starting id itself. The set is taken by value, so the ids added on the way do not reach the
// caller's copy.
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
        // No further parent is the normal end of the walk; the two exits below are the abnormal
        // ones, and they also return what was collected so far.
        if (next.isEmpty())
            return path;
        // Without this test two ids that name each other as parent would keep the loop running and
        // the path growing forever.
        if (seen.contains(next)) {
            TESK_LOG(Log::WARNING, 9131, workflowLogCategory(),
                     QStringLiteral("Parent path loops back to a data id already on it"),
                     Log::createLogParameter(QStringLiteral("data_id"), request.dataId),
                     Log::createLogParameter(QStringLiteral("repeated_data_id"), next));
            return path;
        }
        // Tested only after another ancestor was found, so the warning means that something was
        // really left out: with a limit of 3, a file with exactly three ancestors returns above
        // without a log line.
        if (path.size() >= maxLevels) {
            TESK_LOG(Log::WARNING, 9151, workflowLogCategory(),
                     QStringLiteral("Parent path cut after %1 ancestors").arg(maxLevels),
                     Log::createLogParameter(QStringLiteral("data_id"), request.dataId));
            return path;
        }
        seen.insert(next);
        path.append(QVariantMap{{resultkey::DISPLAY_NAME, displayName}, {resultkey::DATA_ID, next}});
        // Id and type must advance together, because the next lookup takes both.
        current = next;
        type = nextType;
    }
}

QVariantMap fileInfoOf(const ScanRequest& request, const FileTypeFields& type)
{
    OrderedMapBuilder info;
    // A batch shows its user data as its name; the display name is used for files only.
    info.add(resultkey::DISPLAY_NAME, isBatch(request) ? request.userData : request.displayName);
    // Left out when empty, unlike the type fields below, which are written even when they hold
    // nothing.
    if (!type.details.isEmpty())
        info.add(QStringLiteral("file_info_details"), type.details);
    info.add(QStringLiteral("file_size"), qint64(request.size))
        .add(QStringLiteral("file_type"), type.type)
        .add(QStringLiteral("file_type_description"), type.description)
        .add(QStringLiteral("file_type_id"), type.id)
        .add(QStringLiteral("is_skip_hash"), request.isSkipHash)
        .add(QStringLiteral("md5"), request.md5)
        .add(QStringLiteral("receive_data_timestamp"), convertTimestampFromMsecToString(request.receiveDataTimestamp))
        .add(QStringLiteral("sha1"), request.sha1)
        .add(resultkey::SHA256, request.sha256)
        .add(QStringLiteral("signer_infos"), request.signerInfos)
        .add(QStringLiteral("type_category"), type.category)
        // Not yet uploaded (no upload time) counts as no time, not as a wrapped difference.
        .add(QStringLiteral("upload_time"), elapsedBetween(quint64(request.receiveDataTimestamp), request.uploadTimestamp))
        .add(QStringLiteral("upload_timestamp"), convertTimestampFromMsecToString(request.uploadTimestamp));
    return info.take();
}

} // namespace scanresultdocument

QVariantMap StoreScanStatusBlock::prepareFileInfo(const ScanRequest* request)
{
    return request ? fileInfoOf(*request, fileTypeDetailsOf(request->filetypeDetails).fields) : QVariantMap();
}

namespace {

// prepareGlobalScanResults(); with the engines' results and the progress
// when given, and then the last file scanned, as a whole document shows them.
QVariantMap globalScanResultsOf(const ScanRequest& request, Verdict verdict, bool blocklistWording,
                                const QVariantMap* scanDetails, const int* progress)
{
    // A request that got its verdict without ever starting shows the time it was received. With a
    // start time of 0 and a receive time of 1000 a finished request shows 1000, while one in
    // progress keeps the 0.
    const quint64 start = verdict != Verdict::InProgress && request.startTime == 0
        ? quint64(request.receiveDataTimestamp)
        : request.startTime;
    // In key order.
    OrderedMapBuilder results;
    // The value the scan database keeps for an engine verdict never recorded.
    constexpr quint16 notRecorded = 32767;
    // The cast brings the verdict to the same unsigned 16-bit form as the marker before the two
    // are compared.
    if (quint16(request.currentAvVerdict) != notRecorded && !isBatch(request)) {
        results.add(QStringLiteral("current_av_result_a"), verdictToString(request.currentAvVerdict, blocklistWording))
            .add(QStringLiteral("current_av_result_i"), int(request.currentAvVerdict));
    }
    results.add(resultkey::DATA_ID, request.dataId);
    if (progress) {
        if (!request.latestProcessedName.isEmpty())
            results.add(QStringLiteral("last_file_scanned"), request.latestProcessedName);
        results.add(resultkey::PROGRESS_PERCENTAGE, *progress);
    }
    results.add(resultkey::SCAN_ALL_RESULT_A, verdictToString(verdict, blocklistWording))
        .add(resultkey::SCAN_ALL_RESULT_I, int(verdict));
    // A null pointer and an empty map differ: a batch has no scan_details member, while a file
    // without engine results has an empty one.
    if (scanDetails)
        results.add(resultkey::SCAN_DETAILS, *scanDetails);
    results.add(resultkey::START_TIME, convertTimestampFromMsecToString(start))
        .add(QStringLiteral("total_avs"), request.avEngineCount)
        .add(QStringLiteral("total_time"), request.duration);
    return results.take();
}

} // namespace

QVariantMap StoreScanStatusBlock::prepareGlobalScanResults(const ScanRequest* request, Verdict verdict,
                                                           bool blocklistWording)
{
    if (!request)
        return {};
    return globalScanResultsOf(*request, verdict, blocklistWording, nullptr, nullptr);
}

namespace {

// The members of "process_info" that tell the outcome: the progress, the
// result and, once the processing is complete, the verdict and what blocked
// the file, each added at its place in key order.
struct Outcome
{
    // Works out all values once, so that the add functions can be called at separate points. Their
    // keys do not lie next to each other in process_info, and other members go between them.
    Outcome(Verdict verdict, int progress, const ScanRequest& request)
        : progress(progress)
    {
        // Both conditions are needed. A caller can force the progress to 100 with completeProcess,
        // and a request still without a verdict must then go on reading as "Processing".
        const bool complete = progress == 100 && request.verdict != Verdict::InProgress;
        // A block that is already recorded stays hidden until the processing is complete, so an
        // unfinished file does not read as "Blocked".
        const bool blocked = complete && request.blocked;
        result = !complete ? QStringLiteral("Processing")
               : blocked   ? QStringLiteral("Blocked")
                           : QStringLiteral("Allowed");
        if (blocked) {
            blockedReason = verdictsSetToString(request.blockedReason, false);
            blockedReasons = verdictsSetToStringList(request.blockedReason);
        }
        // The list stays empty before completion, so a preliminary worst verdict does not appear
        // here as a final one.
        if (complete)
            verdicts = QStringList{verdictToString(verdict, false)};
    }
    // "blocked_reason" and "blocked_reasons".
    void addBlocked(OrderedMapBuilder& info) const
    {
        // Both members are written even when nothing was blocked, and are then an empty text and
        // an empty list.
        info.add(QStringLiteral("blocked_reason"), blockedReason).add(QStringLiteral("blocked_reasons"), blockedReasons);
    }
    void addProgress(OrderedMapBuilder& info) const { info.add(resultkey::PROGRESS_PERCENTAGE, progress); }
    void addResult(OrderedMapBuilder& info) const { info.add(QStringLiteral("result"), result); }
    void addVerdicts(OrderedMapBuilder& info) const { info.add(QStringLiteral("verdicts"), verdicts); }

    int progress;
    QString result;
    QString blockedReason;
    QStringList blockedReasons;
    QStringList verdicts;
};

// prepareProcessInfo() of a request with its details parsed; outputFound as
// for outdatedDataOf().
QVariantMap processInfoOf(const workflow::WorkflowContext& context, Verdict verdict, int progress,
                          qint64 localScanTime, const ScanRequest& request, const SanitizedFile& sanitized,
                          const QList<ScanResult>& results, bool withOutdated, const ParsedDetails& details,
                          const rest::Rule* rule, const bool* outputFound = nullptr)
{
    const Outcome outcome(verdict, progress, request);
    const QString userName = userNameOf(context.m_services, request.userId);
    OrderedMapBuilder postProcessing;
    postProcessing.add(QStringLiteral("actions_failed"), request.actionFailed)
        .add(QStringLiteral("actions_ran"), request.actionRan)
        // The output's record keeps no destination of its own, and its
        // stored path is the server's business: "converted_destination"
        // stays empty.
        .add(QStringLiteral("converted_destination"), QString())
        .add(QStringLiteral("converted_to"), sanitized.signature.isEmpty() ? QString() : sanitized.convertedTo)
        .add(QStringLiteral("copy_move_destination"), QString());
    // The time members are dropped because processing_time_details lists them. If nothing else is
    // left, the member does not appear.
    const QVariantMap sanitization = detailsWithout(details.sanitization, DETAILS_EXCLUDE_TIME_KEYS);
    if (!sanitization.isEmpty())
        postProcessing.add(QStringLiteral("sanitization_details"), sanitization);
    // Must be known before the members are added, since an empty list means no outdated_data at
    // all. The same happens when the caller did not ask for it.
    const QStringList outdated =
        withOutdated ? outdatedDataOf(context, request, results, rule, outputFound) : QStringList();

    // In key order.
    OrderedMapBuilder info;
    // Tells whether there was any extraction: with extraction details but no description the
    // member is an empty map, and without details it is missing.
    if (!details.extraction.isEmpty()) {
        const QString description = QStringLiteral("description");
        const auto found = details.extraction.constFind(description);
        info.add(QStringLiteral("archive_handling_details"),
                 found != details.extraction.cend() ? QVariantMap{{description, *found}} : QVariantMap());
    }
    outcome.addBlocked(info);
    // Follows from the verdict passed in, not from the request's own, so it agrees with the
    // verdict shown elsewhere in the same document.
    info.add(QStringLiteral("file_type_skipped_scan"),
             verdict == Verdict::Whitelisted || verdict == Verdict::Blacklisted);
    // A hash time of 0 is a measurement and is shown; a negative one, or a request that skipped
    // hashing, leaves the member out.
    if (!request.isSkipHash && request.hashTime >= 0)
        info.add(QStringLiteral("hash_time"), request.hashTime);
    if (!request.issues.isEmpty())
        info.add(QStringLiteral("issues"), request.issues);
    if (!outdated.isEmpty())
        info.add(QStringLiteral("outdated_data"), outdated);
    info.add(QStringLiteral("post_processing"), postProcessing.take());
    info.add(QStringLiteral("processing_time"), request.duration);
    // The duration is -1 until the processing time is recorded. A breakdown made then would
    // subtract its parts from -1 and give a meaningless remainder.
    if (request.duration != -1)
        info.add(QStringLiteral("processing_time_details"), processingTimeDetailsOf(request, localScanTime, details));
    info.add(resultkey::PROFILE, request.rule);
    outcome.addProgress(info);
    info.add(QStringLiteral("queue_time"), queueTimeOf(request));
    outcome.addResult(info);
    info.add(QStringLiteral("user_agent"), request.userAgent).add(QStringLiteral("username"), userName);
    outcome.addVerdicts(info);
    return info.take();
}

} // namespace

QVariantMap StoreScanStatusBlock::prepareProcessInfoBase(Verdict verdict, const int& progress,
                                                         const ScanRequest* request)
{
    if (!request)
        return {};
    const Outcome outcome(verdict, progress, *request);
    OrderedMapBuilder info;
    outcome.addBlocked(info);
    // Only the two action texts go in here. The conversion and sanitization members of the full
    // section would need the sanitized output, which this short form does not look up.
    info.add(QStringLiteral("post_processing"), OrderedMapBuilder()
                                                    .add(QStringLiteral("actions_failed"), request->actionFailed)
                                                    .add(QStringLiteral("actions_ran"), request->actionRan)
                                                    .take());
    outcome.addProgress(info);
    outcome.addResult(info);
    outcome.addVerdicts(info);
    return info.take();
}

// Gives exactly the map of prepareProcessInfoBase(), so a change there shows up here as well.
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
    // No flag for the stored output is passed on. With withOutdated set, a request whose
    // sanitization ran therefore has its output looked up again, even though the caller already
    // hands in the sanitized file.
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
    // The caller's key becomes the name of the only member, so the answer tells which look-up
    // found nothing.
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
    QList<ScanResult> results;
    QVariantMap scanDetails;
    // These starting values are what a batch shows while it is in progress, since the block below
    // is skipped for it: progress 50 and no verdict yet.
    int progress = 50;
    Verdict worst = Verdict::InProgress;
    qint64 localScanTime = -1;
    if (!isBatch(request)) {
        results = engineResultsOf(scanDb, request);
        progress = StoreScanStatusBlock::countProgressValue(&request, results);
        worst = worstVerdictOf(results);
        for (const ScanResult& result : results) {
            // Keyed by engine name, so of two results with the same name the later one stays in
            // the map, while both still count for the progress and the worst verdict.
            scanDetails.insert(result.engineName, engineResultMap(result));
            // The longest local scan counts, not the sum: engines that took 300 and 500 give 500.
            // Without a local result the value stays -1, which leaves av_scan_time out.
            if (result.location == LOCAL_LOCATION)
                localScanTime = std::max(localScanTime, result.scanDuration);
        }
    }
    Verdict reported = worst;
    // A recorded verdict takes precedence over the engines' worst one, which may differ from it.
    // Progress then jumps to 95, and to 100 only when the duration is recorded too.
    if (request.verdict != Verdict::InProgress) {
        reported = request.verdict;
        progress = request.duration != -1 ? 100 : 95;
    }

    const QVariantMap scanResults =
        globalScanResultsOf(request, reported, false, isBatch(request) ? nullptr : &scanDetails, &progress);
    const QVariantMap& fileType = details.fileType;
    const QVariantMap fileInfo = fileInfoOf(request, details.type);
    bool outputFound = false;
    const SanitizedFile sanitized = sanitizedOutputOf(context.m_services, request, &outputFound);
    // completeProcess raises the progress in this section only. A file at 95 then shows 100 here,
    // while scan_results, built above, still shows 95.
    const QVariantMap processInfo = processInfoOf(context, reported, completeProcess ? 100 : progress, localScanTime,
                                                  request, sanitized, results, true, details, rule, &outputFound);

    // In key order.
    OrderedMapBuilder document;
    // The id is the same field for both kinds of request, but its member name differs, so readers
    // have to look for batch_id on a batch.
    document.add(isBatch(request) ? resultkey::BATCH_ID : resultkey::DATA_ID, request.dataId)
        .add(QStringLiteral("dlp_info"), detailsWithout(details.dlp, DETAILS_EXCLUDE_TIME_KEYS));
    if (!request.downloadUrl.isEmpty())
        document.add(resultkey::DOWNLOAD_INFO, downloadInfoOf(request, true));
    if (!request.engineStat.isEmpty())
        document.add(resultkey::ENGINE_STAT, request.engineStat);
    document.add(resultkey::EXTRACTION_INFO, detailsWithout(details.extraction, DETAILS_EXCLUDE_TIME_KEYS))
        .add(resultkey::FILE_INFO, fileInfo);
    // The stored details may hold something other than a map under this name; such a value is left
    // out, just as an empty map is.
    const QVariant typeInfo = fileType.value(QStringLiteral("filetype_info"));
    if (typeInfo.typeId() == QMetaType::QVariantMap && !typeInfo.toMap().isEmpty())
        document.add(QStringLiteral("filetype_info"), typeInfo);
    // Finding the ancestors takes look-ups in the scan database, so without it the parent members
    // are missing even for a file whose parent is known.
    if (!request.parentDataId.isEmpty() && !selfOnly && scanDb)
        addParent(document, *scanDb, request);
    document.add(resultkey::PROCESS_INFO, processInfo)
        .add(resultkey::SCAN_RESULTS, scanResults)
        .add(QStringLiteral("vulnerability_info"), detailsWithout(details.vulnerability, DETAILS_EXCLUDE_TIME_KEYS))
        .add(QStringLiteral("yara_info"), detailsWithout(details.yara, DETAILS_EXCLUDE_TIME_KEYS));
    return document.take();
}

} // namespace scanresultdocument

void StoreScanStatusBlock::keptMapWithExtracted(const QString& key, ScanLookUpType type, const ScanRequest* request,
                                                const CacheStamp& stamp, const workflow::WorkflowContext& context,
                                                QVariantMap& output, quint64 firstIndex, quint64 pageSize,
                                                bool selfOnly, const rest::Rule* rule)
{
    auto* scanDb = serviceOf<ScanDb>(context.m_services);
    // Without a cached entry there is nothing to compare a kept document with or to attach a new
    // one to, so the document is simply built. This also handles a null request before the code
    // below dereferences it.
    if (!request || !scanDb || !stamp.cached) {
        createMapWithExtracted(key, type, request, context, output, firstIndex, pageSize, selfOnly, rule);
        return;
    }
    // The estimate lives beside the entry, so a change of it does not count
    // as the entry's. Made only where a kept document is compared or kept:
    // most polls of a file in progress do neither.
    // One allocation: a chain of arg() copies the text at every step.
    const auto documentKey = [&] {
        // What shapes the document without changing the cache entry has to be part of this key; a
        // new parameter of that kind must be added here, or a document built for other options
        // would be served. For key "k", type DataId, first index 0, page size 50, selfOnly false
        // and sizes 10 and 40 it reads "k 2 0 50 0 10 40".
        const QChar space(u' ');
        // The explicit QString evaluates the chain here. Without it the lambda would return the
        // string builder's expression, whose operands include temporaries of this statement.
        return QString(key % space % QString::number(int(type)) % space % QString::number(firstIndex) % space
                       % QString::number(pageSize) % space % (selfOnly ? u'1' : u'0') % space
                       % QString::number(request->currentSize) % space % QString::number(request->estimateSize));
    };
    const std::shared_ptr<const KeptDocument> kept = scanDb->keptDocument(request->dataId, stamp);
    // The tests run from left to right: the key is built only when something is kept, and the
    // stores are asked for current facts only when the key matches.
    if (kept && kept->key == documentKey() && showsCurrentFacts(kept->document, context, *request, rule)) {
        // The map shares its data until one side is changed, so a caller that edits its output
        // does not alter the kept document.
        output = kept->document;
        return;
    }
    createMapWithExtracted(key, type, request, context, output, firstIndex, pageSize, selfOnly, rule);
    // Judged on the finished output, because the children on the page just built decide whether it
    // can still change by itself.
    if (documentSettled(*scanDb, *request, output, selfOnly)) {
        // Kept under the stamp that came with the request, not a newer one, because the document
        // shows the request as it was at that moment. The object is const since later calls,
        // possibly on other threads, share it.
        scanDb->keepDocument(request->dataId, stamp,
                             std::make_shared<const KeptDocument>(KeptDocument{documentKey(), output}));
    }
}

} // namespace tesk::core
