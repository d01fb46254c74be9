// ScanDb and its private part: storing new requests and updating their rows.
#include "core/scandb/scandb.h"

#include "common/extension/outage.h"
#include "common/extension/dbpgwire.h"
#include "common/foundation/log/logger.h"
#include "core/scandb/cachingworker.h"
#include "core/logcategory.h"
#include "core/scandb/scandb_p.h"

namespace tesk::core {

namespace {

const QString INSERT_REQUEST = QStringLiteral("scan.insertRequest");
const QString INSERT_BATCH = QStringLiteral("scan.insertBatch");
const QString UPDATE_REQUEST = QStringLiteral("scan.updateRequest");
const QString UPDATE_REQUEST_FROM_HUB = QStringLiteral("scan.updateRequestFromHub");

// The first column of the first row, or an invalid value without a row.
QVariant firstValueOf(const QVariant& result)
{
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? QVariant() : scanrows::getValueFromQueryResult(rows.constFirst().toList(), 0);
}

} // namespace

bool ScanDbPrivate::invokeLogged(const QString& command, const QVariantList& arguments, QVariant& result,
                                 QString& error, int logId, const QString& failure, bool asWarning) const
{
    return sendLogged(command, QVariant(arguments), result, error, logId, failure, asWarning);
}

bool ScanDbPrivate::invokeLogged(const QString& command, const QVariantMap& arguments, QVariant& result,
                                 QString& error, int logId, const QString& failure, bool asWarning) const
{
    return sendLogged(command, QVariant(arguments), result, error, logId, failure, asWarning);
}

bool ScanDbPrivate::sendLogged(const QString& command, QVariant&& arguments, QVariant& result, QString& error,
                               int logId, const QString& failure, bool asWarning) const
{
    if (invoke(command, std::move(arguments), result, error))
        return true;
    if (asWarning) {
        TESK_LOG(Extension::besideDatabaseOutage(Log::WARNING), logId, scanDbLogCategory(), failure,
                 Log::createLogParameter(QStringLiteral("reason"), error));
    } else {
        TESK_LOG(Extension::besideDatabaseOutage(Log::ERROR), logId, scanDbLogCategory(), failure,
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
    return false;
}

bool ScanDbPrivate::newScanRequest(ScanRequest& request, QString& error)
{
    const QVariantList arguments{
        qint16(instanceId),
        request.requestType,
        request.userAgent,
        request.dataId,
        request.uploadTimestamp,
        quint16(Verdict::InProgress),
        request.source,
        request.ruleId,
        request.rule,
        request.userId,
        request.md5,
        request.sha1,
        request.sha256,
        request.displayName,
        request.size,
        request.metadata,
        request.callbackUrl,
        request.sanitizedCallbackUrl,
        request.downloadUrl,
        request.downloadStatus,
        quint8(request.isSkipHash ? 1 : 0),
        quint16(Verdict::InProgress),
        request.receiveDataTimestamp,
        request.hashTime,
    };
    QVariant result;
    int code = -1;
    if (!invoke(INSERT_REQUEST, QVariant(arguments), result, error, &code)) {
        request.requestId = 0;
        // A taken data id is the client's conflict, not a store failure: the
        // caller tells it apart by its own text.
        if (code == dbpg::rc::UniqueViolation) {
            error = DUPLICATE_DATA_ID_ERROR;
            return false;
        }
        TESK_LOG(Log::ERROR, 4044, scanDbLogCategory(), QStringLiteral("Failed to insert new request"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    request.instanceId = qint16(instanceId);
    request.instanceName = getInstanceName();
    request.requestId = firstValueOf(result).toULongLong();
    return true;
}

bool ScanDbPrivate::newBatchRequest(ScanRequest& request, QString& error)
{
    const QVariantList arguments{
        qint16(instanceId),
        request.userAgent,
        request.dataId,
        request.uploadTimestamp,
        request.userId,
        quint16(Verdict::InProgress),
        request.source,
        request.ruleId,
        request.rule,
        request.userData,
        request.receiveDataTimestamp,
    };
    QVariant result;
    if (!invokeLogged(INSERT_BATCH, arguments, result, error, 4050, QStringLiteral("Failed to insert new batch")))
        return false;
    request.instanceId = qint16(instanceId);
    request.instanceName = getInstanceName();
    const QVariant id = firstValueOf(result);
    if (!id.isValid())
        TESK_LOG(Log::DEBUG, 4427, scanDbLogCategory(),
                 QStringLiteral("Missed id from response when inserting new batch"));
    request.requestId = id.toString().toULongLong();
    return true;
}

bool ScanDbPrivate::updateScanRequest(ScanRequest& request, QString& error)
{
    const QVariantList arguments{
        qint16(instanceId),
        request.requestId,
        request.size,
        request.md5,
        request.sha1,
        request.sha256,
        quint16(request.verdict),
        request.downloadStatus,
        request.downloadError,
        quint16(request.currentAvVerdict),
    };
    QVariant result;
    return invokeLogged(UPDATE_REQUEST, arguments, result, error, 4128,
                        QStringLiteral("Failed to update scan request"));
}

bool ScanDbPrivate::updateRequestFromHub(ScanRequest& request, QString& error)
{
    const QVariantList arguments{
        request.requestId, qint16(instanceId), request.ruleId, request.rule, request.userId,
        quint8(request.isSkipHash ? 1 : 0),
    };
    QVariant result;
    return invoke(UPDATE_REQUEST_FROM_HUB, QVariant(arguments), result, error);
}

void ScanDbPrivate::addPendingDataId(const QString& dataId, std::unique_ptr<ScanRequest> request)
{
    std::lock_guard locker(pendingMutex);
    pendingRequests[dataId] = std::move(request);
}

void ScanDbPrivate::removePendingDataId(const QString& dataId)
{
    std::lock_guard locker(pendingMutex);
    pendingRequests.erase(dataId);
}

void ScanDb::insertScanRequest(QString& error, ScanRequest& request, bool cache)
{
    // The caller learns of a failure from error; the request is cached and
    // recorded all the same, with request id 0, unless its data id is taken:
    // the copy and the record of the request stored under it stay.
    if (!d->newScanRequest(request, error) && error == DUPLICATE_DATA_ID_ERROR)
        return;
    request.duration = -1;
    request.scanDuration = -1;
    // A request id just given out names no stored output.
    if (cache)
        addToCache(request, true, true, request.requestId != 0);
    cachingWorker->insertCachingRecord(request);
}

void ScanDb::insertBatchRequest(QString& error, ScanRequest& request)
{
    d->newBatchRequest(request, error);
    request.duration = -1;
    request.scanDuration = -1;
    addToCache(request, true, false);
    cachingWorker->insertCachingRecord(request);
}

void ScanDb::updateScanRequestAfterDownload(QString& error, ScanRequest& request)
{
    if (!request.dataId.isEmpty()) {
        const FoundEntry found = findCached(request.dataId);
        if (found) {
            CachedScanRequest& entry = *found;
            {
                CachedScanRequestWriter entryWriter(entry);
                ScanRequest& cached = *entry.request;
                cached.size = request.size;
                cached.md5 = request.md5;
                cached.sha1 = request.sha1;
                cached.sha256 = request.sha256;
                cached.verdict = request.verdict;
                cached.currentAvVerdict = request.currentAvVerdict;
                cached.downloadStatus = request.downloadStatus;
                cached.downloadError = request.downloadError;
                cached.uploadTimestamp = request.uploadTimestamp;
                cached.hashTime = request.hashTime;
                cached.startTime = request.startTime;
                request = cached;
            }
            cachingWorker->updateCacheOnFileDownloaded(request);
        } else {
            TESK_LOG(Log::WARNING, 4293, scanDbLogCategory(),
                     QStringLiteral("Failed to update request after download. Cannot find cached scan request"),
                     Log::createLogParameter(QStringLiteral("dataId"), request.dataId));
            addToCache(request, true, true);
            cachingWorker->updateCacheOnFileDownloaded(request);
        }
    }
    updateRowAfterDownload(error, request, 4155);
}

void ScanDb::updateMessageScanRequest(QString& error, ScanRequest& request)
{
    if (!request.dataId.isEmpty()) {
        addToCache(request, true, true);
        cachingWorker->updateCacheOnFileDownloaded(request);
    }
    updateRowAfterDownload(error, request, 4975);
}

void ScanDb::updateRowAfterDownload(QString& error, ScanRequest& request, int missingIdLog)
{
    // A decided request's row waits for its finalization.
    if (request.verdict != Verdict::InProgress)
        return;
    if (request.requestId == 0) {
        TESK_LOG(Log::WARNING, missingIdLog, scanDbLogCategory(),
                 QStringLiteral("Update scan request failed. Cannot find cached scan request"),
                 Log::createLogParameter(QStringLiteral("dataId"), request.dataId));
        return;
    }
    d->updateScanRequest(request, error);
}

void ScanDb::updateSharedCacheRequest(const ScanRequest& request, bool remove)
{
    cachingWorker->updateCachingRecord(request);
    if (remove)
        cachingWorker->removeCachingRecord(request.dataId);
}

bool ScanDb::updateRequestFromHub(const QString&, ScanRequest& request, QString& error)
{
    request.instanceId = qint16(getInstanceId());
    addToCache(request, false, true);
    cachingWorker->insertCachingRecord(request);
    return d->updateRequestFromHub(request, error);
}

} // namespace tesk::core
