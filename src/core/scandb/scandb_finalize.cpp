// ScanDb and its private part: verdicts, engine results, links and finalization.
#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/scandb/cachingworker.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/scandb/scandb_p.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace {

// The first row of a command's rows; empty when there is none.
QVariantList firstRow(const QVariant& result)
{
    // An answer is a list of rows and each row a list of columns. A QVariant that holds no list
    // converts to an empty one, so an answer without rows and one without a value look the same to
    // the caller.
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? QVariantList() : rows.constFirst().toList();
}

// Turns a bool into the number 0 or 1 that the finalizing statements take for the blocked column.
quint8 flag(bool value)
{
    return value ? 1 : 0;
}

} // namespace

// Writes one engine result as a row of its own. There is no return value: a failure shows only in
// error and in the log, so a caller can go on with its next result.
void ScanDbPrivate::_newScanResult(const ScanResult& result, QString& error)
{
    QVariant answer;
    invokeLogged(QStringLiteral("scan.insertResult"), scanrows::scanResultArguments(qint16(instanceId), result), answer,
                 error, 4045, QStringLiteral("Failed to insert scan result"));
}

// Writes the request's final row, then its engine results, then its totals as a parent of
// extracted files. The return value speaks for the request row and the totals; a result that could
// not be stored does not change it.
bool ScanDbPrivate::finalizeScanRequest(ScanRequest& request, const QList<ScanResult>& results, int& counter)
{
    // The statement takes these 26 values by position, so their order must match it. The combined
    // statement expects the same 26 first and the result's columns straight after, so a column
    // added here shifts both.
    QVariantList arguments{
        qint16(instanceId),
        request.requestId,
        request.startTime,
        request.filetypeDetails,
        request.vulnerabilityDetails,
        request.dlpDetails,
        request.yaraDetails,
        quint16(request.verdict),
        request.duration,
        request.scanDuration,
        request.sanitizedDetails,
        request.extractionDetails,
        request.workflow,
        request.actionRan,
        request.actionFailed,
        flag(request.blocked),
        scanrows::verdictsSetToJson(request.blockedReason),
        request.avEngineCount,
        request.downloadStatus,
        request.downloadError,
        request.cloudDetails,
        quint16(request.currentAvVerdict),
        request.uploadTimestamp,
        request.hashTime,
        listToJson(request.signerInfos),
        mapToJson(request.engineStat),
    };
    QVariant answer;
    QString error;
    // A file of one engine result, the common case, has both rows written by
    // one statement: one commit instead of two. Should that fail, they are
    // written apart as before, so that a result that cannot be stored still
    // leaves the request finalized, and each part's failure is logged as
    // before.
    bool written = false;
    // A request with no results, or with two or more, skips this and takes the separate statements
    // below.
    if (results.size() == 1) {
        // The result's columns follow the file's in the same list, shared
        // with the statement rather than copied; a failed one goes on with
        // the file's columns alone.
        const qsizetype fileColumns = arguments.size();
        // Makes room for the result's columns in one step: 26 + 12 = 38 places.
        arguments.reserve(fileColumns + 12);
        scanrows::appendScanResultColumns(arguments, results.constFirst());
        // The unlogged invoke is used because a failure here is not final: the separate statements
        // still follow and log their own. The error text is cleared so that it does not carry over
        // into them.
        written = invoke(QStringLiteral("scan.finalizeRequestWithResult"), QVariant(arguments), answer, error);
        error.clear();
        if (!written)
            arguments.resize(fileColumns);
    }
    // When the request row itself cannot be written, nothing after it is tried: neither the
    // results nor the totals of extracted files.
    if (!written
        && !invokeLogged(QStringLiteral("scan.finalizeRequest"), arguments, answer, error, 4049,
                         QStringLiteral("Could not finalize scan requests"), true))
        return false;
    const QVariantList row = firstRow(answer);
    // An answer without a row leaves counter at the caller's value, so the caller has to
    // initialize it.
    if (!row.isEmpty())
        counter = row.constFirst().toInt();
    if (!written) {
        // Each result gets its own error text and the loop does not stop, so one that fails does
        // not keep the later ones from being stored.
        for (const ScanResult& result : results) {
            QString resultError;
            _newScanResult(result, resultError);
        }
    }
    // extractedNum is raised as children are linked, so a file without children needs no second
    // statement. For a parent, the outcome of that statement becomes the return value.
    if (request.extractedNum > 0)
        return _finalizeExtracted(request);
    return true;
}

bool ScanDbPrivate::_finalizeExtracted(const ScanRequest& request)
{
    // Names the worst child by request id along with both child counts. The worst child's id is
    // the one setWorstChildrenId() put into the cached request.
    const QVariantList arguments{qint16(instanceId), request.requestId, request.worstRequestId,
                                 request.totalExtractedNum, request.extractedNum};
    QVariant answer;
    QString error;
    return invokeLogged(QStringLiteral("scan.finalizeExtracted"), arguments, answer, error, 4444,
                        QStringLiteral("Could not finalize extracted requests"), true);
}

// Closes a batch with a shorter set of columns than a file's. The request should already hold its
// final verdict, duration and blocked flag, since they are written as they stand.
bool ScanDbPrivate::finalizeBatch(ScanRequest& request, QString& error)
{
    const QVariantList arguments{
        qint16(instanceId),
        request.requestId,
        quint16(request.verdict),
        request.duration,
        request.startTime,
        scanrows::verdictsSetToJson(request.blockedReason),
        flag(request.blocked),
        request.extractedNum,
    };
    QVariant answer;
    return invokeLogged(QStringLiteral("scan.finalizeBatch"), arguments, answer, error, 4223,
                        QStringLiteral("Failed to close batch"));
}

bool ScanDbPrivate::linkToBatch(quint64 requestId, quint64 batchRequestId, qint64 batchInstanceId, QString& error)
{
    // A batch instance of -1 stands for this instance. With instanceId 3, -1 links to a batch of
    // instance 3, while 7 links to a batch of instance 7.
    const qint16 batchInstance = batchInstanceId == -1 ? qint16(instanceId) : qint16(batchInstanceId);
    QVariant answer;
    return invokeLogged(QStringLiteral("scan.linkToBatch"),
                        {qint16(instanceId), requestId, batchInstance, batchRequestId}, answer, error, 4222,
                        QStringLiteral("Failed to link to batch"));
}

bool ScanDbPrivate::linkArchive(quint64 requestId, quint64 archiveRequestId, QString& error)
{
    QVariant answer;
    return invokeLogged(QStringLiteral("scan.linkExtracted"), {qint16(instanceId), requestId, archiveRequestId}, answer,
                        error, 4220, QStringLiteral("Failed to link extracted"));
}

bool ScanDbPrivate::getStoredRequestIdByDataId(const QString& dataId, quint64& requestId, QString& error) const
{
    // Reset first, so that every failing path leaves 0, the value the caller takes for "no
    // request".
    requestId = 0;
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getRequestIdByDataId"), {dataId}, result, error, 4237,
                      QStringLiteral("Failed to get request by dataid")))
        return false;
    // All instances draw request ids from one sequence and a link names its
    // archive by request id alone, so the archive may be another instance's.
    const QVariantList rows = result.toList();
    // An answer without a row also returns false, but no error text is set for it here.
    if (rows.isEmpty())
        return false;
    const QVariantList row = rows.first().toList();
    if (row.isEmpty())
        return false;
    requestId = scanrows::getValueFromQueryResult(row, 0).toULongLong();
    return requestId != 0;
}

bool ScanDbPrivate::updateStatusLinkArchive(quint64 requestId, const Verdict& verdict, QString& error)
{
    // A child without a threat needs no mark on its link, so this counts as success without a
    // statement. Any other verdict goes on to mark it.
    if (verdict == Verdict::NoThreatDetected)
        return true;
    QVariant answer;
    return invokeLogged(QStringLiteral("scan.updateUncleanLinkExtracted"), {qint16(instanceId), requestId}, answer,
                        error, 4221, QStringLiteral("Failed to link unclean extracted"));
}

bool ScanDbPrivate::getAllowed(quint64 requestId, bool& allowed, QString& error)
{
    // Starts at false, so a failed or empty lookup reads as not allowed.
    allowed = false;
    QVariant answer;
    if (!invoke(QStringLiteral("scan.getAllowed"), QVariantList{qint16(instanceId), requestId}, answer, error))
        return false;
    const QStringList texts = answer.toStringList();
    if (texts.isEmpty()) {
        error = QStringLiteral("Allowed status not found");
        return false;
    }
    // The value read is inverted: "0" makes allowed true and "1" makes it false. This matches the
    // cached path in getAllowedStatus(), which returns the opposite of blocked.
    allowed = texts.constFirst().toInt() == 0;
    return true;
}

// Merges one engine's outcome into the cached request. The rules are tried in order and the first
// that applies decides, so moving one changes which verdict wins.
void ScanDb::finishScanRequest(const QString& dataId, const Verdict& requestVerdict, const Verdict& engineVerdict)
{
    // An unfinished result changes nothing, not even the engine verdict passed with it.
    if (requestVerdict == Verdict::InProgress)
        return;
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        ScanRequest& request = *entry.request;
        // Done before the rules below because many of them return early, and the engine verdict
        // must be kept up to date even when the request's own verdict stays.
        updateCurVeltrixVerdict(&request, engineVerdict);
        const Verdict current = request.verdict;
        // A verdict from highestPriorities is final here: no later result replaces it.
        if (highestPriorities.contains(current)) {
            TESK_LOG(Log::DEBUG, 3759, scanDbLogCategory(),
                     QStringLiteral("Current verdict is a skipped type. No update needed"),
                     Log::createLogParameter(QStringLiteral("currentVerdict"), int(current)));
            return;
        }
        // Tested before the rules on cancelling and allowed verdicts, so such a verdict overrides
        // both. It is stored as it came, without aliasInternalVerdict().
        if (highestPriorities.contains(requestVerdict)) {
            request.verdict = requestVerdict;
            TESK_LOG(Log::DEBUG, 3760, scanDbLogCategory(),
                     QStringLiteral("New verdict is a skipped type. Always update."),
                     Log::createLogParameter(QStringLiteral("verdict"), int(requestVerdict)));
            return;
        }
        // A Sanitized result that gets this far leaves the verdict alone, and a cancelled request
        // stays cancelled whatever the engines still deliver.
        if (requestVerdict == Verdict::Sanitized || current == Verdict::Cancelled)
            return;
        // Cancelling takes effect at once only while no verdict has been reached. Over an earlier
        // verdict it goes through the rules below like any other.
        if (requestVerdict == Verdict::Cancelled && current == Verdict::InProgress) {
            request.verdict = Verdict::Cancelled;
            return;
        }
        // While the request is in progress there is no earlier verdict to compare, and an empty
        // allowed set gives no sides to compare, so both cases go straight to the priorities.
        if (current != Verdict::InProgress && !request.allowedResults.isEmpty()) {
            const bool currentAllowed = request.allowedResults.contains(current);
            const bool newAllowed = request.allowedResults.contains(requestVerdict);
            // Leaving the allowed verdicts wins whatever the priorities say.
            if (currentAllowed && !newAllowed) {
                request.verdict = aliasInternalVerdict(requestVerdict);
                return;
            }
            // The reverse case: a verdict outside the allowed ones is not softened by an allowed
            // one that arrives later. When both are on the same side, the priorities decide.
            if (!currentAllowed && newAllowed)
                return;
        }
        // A smaller number is the stronger verdict: priority 2 replaces 5, but 5 does not replace
        // 5, so the first of equals stays. The comparison uses the raw verdict and only the stored
        // value is aliased.
        if (verdictToPriority(requestVerdict) < verdictToPriority(current))
            request.verdict = aliasInternalVerdict(requestVerdict);
    });
}

// Maps two internal codes to verdicts fit for storing: 1001 becomes Failed and 1006 becomes
// NotScanned. Other values pass through unchanged.
Verdict ScanDb::aliasInternalVerdict(Verdict verdict)
{
    switch (quint16(verdict)) {
    case 1001:
        return Verdict::Failed;
    case 1006:
        return Verdict::NotScanned;
    default:
        return verdict;
    }
}

// Keeps the strongest engine verdict apart from the request's verdict. It treats highestPriorities
// the other way round from finishScanRequest(): there such a verdict stays, here any finished
// engine verdict replaces it.
void ScanDb::updateCurVeltrixVerdict(ScanRequest* request, const Verdict& engineVerdict)
{
    if (engineVerdict == Verdict::InProgress)
        return;
    const Verdict current = request->currentAvVerdict;
    if (highestPriorities.contains(current) || current == Verdict::InProgress
        || verdictToPriority(engineVerdict) < verdictToPriority(current))
        request->currentAvVerdict = aliasInternalVerdict(engineVerdict);
}

// Only the cached entry changes here; the rows are written when finalizeProcess() hands the
// collected results on. The list and avEngineCount grow in the same update, so they stay in step.
void ScanDb::insertScanResult(const QString& dataId, const ScanResult& result)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.results.append(result);
        ++entry.request->avEngineCount;
    });
}

// Flag and reasons are replaced in one update, so that they belong together. Earlier reasons are
// not merged in.
void ScanDb::setIsBlocked(const QString& dataId, const bool& blocked, const QSet<Verdict>& reasons)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->blocked = blocked;
        entry.request->blockedReason = reasons;
    });
}

bool ScanDb::isCancelled(const QString& dataId)
{
    // A request that is not in the cache counts as not cancelled; the database is not asked.
    const FoundEntry found = findCached(dataId);
    if (!found)
        return false;
    // A shared lock is enough for reading, so several polls of one file do not block each other.
    std::shared_lock entryLocker(found->lock);
    return found->request->verdict == Verdict::Cancelled;
}

// The cached request answers first, being the newer state. requestId matters only for the database
// lookup, and a lookup that fails returns false, meaning not allowed.
bool ScanDb::getAllowedStatus(const QString& dataId, quint64 requestId)
{
    if (const FoundEntry found = findCached(dataId)) {
        std::shared_lock entryLocker(found->lock);
        return !found->request->blocked;
    }
    bool allowed = false;
    QString error;
    d->getAllowed(requestId, allowed, error);
    return allowed;
}

void ScanDb::setWorstChildrenId(const QString& dataId, quint64 worstRequestId, const QString& worstDataId)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->worstRequestId = worstRequestId;
        // The request id is kept in the cached entry in any case, but the worker's record is
        // updated only when the worst child's data id is known.
        if (!worstDataId.isEmpty())
            cachingWorker->updateCachedWorstDataId(dataId, worstRequestId, worstDataId);
    });
}

// With count false the child learns its parent but the parent's extractedNum stays, which lets a
// caller set the link without counting the child twice. The third parameter is not used.
void ScanDb::setParent(const QString& childDataId, const QString& parentDataId, quint64, bool count)
{
    updateCachedRequest(childDataId, [&](CachedScanRequest& entry) { entry.request->parentDataId = parentDataId; });
    if (count)
        updateCachedRequest(parentDataId, [](CachedScanRequest& entry) { ++entry.request->extractedNum; });
}

void ScanDb::linkToBatch(const QString& dataId, const QString& batchId, quint64 batchRequestId,
                         qint64 batchInstanceId)
{
    quint64 fileRequestId = 0;
    // One entry at a time: their shards' locks are never held together.
    updateCachedRequest(dataId, [&](CachedScanRequest& file) {
        file.request->parentDataId = batchId;
        fileRequestId = file.request->requestId;
    });
    // For a cached batch its own request id replaces the one passed in. The caller's value is used
    // only when the batch is not in the cache.
    updateCachedRequest(batchId, [&](CachedScanRequest& batch) {
        ++batch.request->extractedNum;
        batchRequestId = batch.request->requestId;
    });
    cachingWorker->updateCachedParentDataId(dataId, fileRequestId, batchId);
    cachingWorker->increaseCachedExtractedNum(batchId);
    QString error;
    d->linkToBatch(fileRequestId, batchRequestId, batchInstanceId, error);
}

void ScanDb::linkExtractedToArchive(const QString& archiveDataId, const QString& childDataId, quint64 childRequestId)
{
    cachingWorker->updateCachedParentDataId(childDataId, childRequestId, archiveDataId);
    // Stays 0 when the archive is not in the cache, which is what triggers the lookup in the
    // database further down.
    quint64 archiveRequestId = 0;
    updateCachedRequest(childDataId, [&](CachedScanRequest& child) { child.request->parentDataId = archiveDataId; });
    updateCachedRequest(archiveDataId, [&](CachedScanRequest& archive) {
        ++archive.request->extractedNum;
        archiveRequestId = archive.request->requestId;
        cachingWorker->increaseCachedExtractedNum(archiveDataId);
    });
    QString error;
    // A link to request 0 would attach the child to no archive.
    if (archiveRequestId == 0 && !d->getStoredRequestIdByDataId(archiveDataId, archiveRequestId, error)) {
        TESK_LOG(Log::WARNING, 4227, scanDbLogCategory(), QStringLiteral("No archive request to link the extracted file to"),
                 Log::createLogParameter(QStringLiteral("archive_data_id"), archiveDataId),
                 Log::createLogParameter(QStringLiteral("data_id"), childDataId));
        return;
    }
    d->linkArchive(childRequestId, archiveRequestId, error);
}

// Marks the link once the child has its verdict. The child must still be in the cache, since
// verdict and request id come from there; otherwise nothing is written.
void ScanDb::linkExtractedToArchiveFinalize(const QString& childDataId)
{
    quint64 requestId = 0;
    Verdict verdict = Verdict::InProgress;
    // Read under the locks, written after them, as in finalizeProcess().
    if (!readCachedRequest(childDataId, [&](const CachedScanRequest& entry) {
            requestId = entry.request->requestId;
            verdict = entry.request->verdict;
        }))
        return;
    QString error;
    d->updateStatusLinkArchive(requestId, verdict, error);
}

// An estimate lives in two places, the worker's records and the map in memory, and both must go.
// The lock covers the map alone, so the worker's call does not hold it.
void ScanDb::dropEstimate(quint64 requestId, const QString& dataId)
{
    cachingWorker->deleteSizeEstmate(requestId, dataId);
    std::unique_lock estimatesLocker(estimateLock);
    estimates.erase(requestId);
}

void ScanDb::finalizeProcess(const QString& dataId, quint64 requestId)
{
    // Comes before the cache lookup, so the estimate is dropped even when the request is no longer
    // cached.
    dropEstimate(requestId, dataId);
    // The statement runs on copies, outside both locks: held through a
    // database round trip, the cache lock kept every scan's writes to the
    // cache waiting behind it, and the entry's lock every poll of the file.
    ScanRequest finished;
    QList<ScanResult> results;
    const bool cached = readCachedRequest(dataId, [&](const CachedScanRequest& entry) {
        finished = *entry.request;
        results = entry.results;
    });
    if (!cached)
        return;
    int counter = 0;
    d->finalizeScanRequest(finished, results, counter);
    // Counted as a change once the row is final, so that no document kept
    // from before outlives it.
    updateCachedRequest(dataId, [](CachedScanRequest&) {});
    cachingWorker->updateCachingRecord(finished);
    cachingWorker->removeCachingRecord(finished.dataId);
}

void ScanDb::finalizeBatch(const QString& batchId, Verdict verdict, bool blocked, QString& error)
{
    quint64 requestId = 0;
    FoundEntry found = findCached(batchId);
    if (found) {
        ScanRequest closed;
        {
            // The writer is confined to this block: the batch is changed and copied under it, and
            // the database and worker then use the copy with the entry unlocked.
            CachedScanRequestWriter entryWriter(*found);
            ScanRequest& request = *found->request;
            requestId = request.requestId;
            _updateBatchBeforeFinalize(&request, verdict, blocked);
            closed = request;
        }
        found.release();
        d->finalizeBatch(closed, error);
        cachingWorker->updateCachingRecord(closed);
        cachingWorker->removeCachingRecord(closed.dataId);
    }
    // Runs for an uncached batch too, with requestId still 0 and the batch id as the other key.
    dropEstimate(requestId, batchId);
}

void ScanDb::_updateBatchBeforeFinalize(ScanRequest* request, const Verdict& verdict, bool blocked)
{
    if (!request)
        return;
    // Falls back to the time the data was received when no start was recorded. With startTime 0,
    // received at 1000 and now 4500, the duration is 3500 ms.
    const qint64 start = request->startTime != 0 ? qint64(request->startTime) : request->receiveDataTimestamp;
    request->open = false;
    request->duration = QDateTime::currentMSecsSinceEpoch() - start;
    // A closed batch must not remain in progress, so a batch closed without a verdict becomes
    // Failed. This has to precede the allowed check, which looks at the stored verdict.
    request->verdict = verdict == Verdict::InProgress ? Verdict::Failed : verdict;
    // An allowed verdict overrides the caller's flag: blocked passed as true still ends as false
    // when allowedResults contains the verdict.
    if (!request->allowedResults.isEmpty() && request->allowedResults.contains(request->verdict))
        request->blocked = false;
    else
        request->blocked = blocked;
}

// A null request returns false without running a statement and leaves error as it was.
bool ScanDb::_performFinalizeBatch(ScanRequest* request, QString& error)
{
    return request && d->finalizeBatch(*request, error);
}

} // namespace tesk::core
