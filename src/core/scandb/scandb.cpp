#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "core/batch/batchfiledone.h"
#include "core/scandb/cachingworker.h"
#include "core/logcategory.h"
#include "core/scandb/scandb_p.h"
#include "core/status/statusconstants.h"

#include <QtCore/QDateTime>

#include <utility>
#include <vector>

namespace tesk::core {

namespace {

constexpr qint64 MS_PER_HOUR = 3600000;

} // namespace

ScanDb::ScanDb(ServiceRegistry* registry)
    : d(std::make_unique<ScanDbPrivate>())
    , registry(registry)
{
    connect(this, &ScanDb::modifyCleanupRange_signal, this, &ScanDb::setCleanupRange_slot, Qt::QueuedConnection);
    connect(&cleanupTimer, &QTimer::timeout, this, &ScanDb::remindCleanup_slot);
}

ScanDb::~ScanDb()
{
    clearCache();
}

void ScanDb::init()
{
    d->init(registry);
    d->initWebhookDb();
    cachingWorker = CachingWorker::makeCachingWorker(registry, d.get());
    cachingWorker->setCacheSize(cacheSize);
    connect(d.get(), &ScanDbPrivate::connectionFailedPermanently_signal, this,
            &ScanDb::connectionFailedPermanently_signal);
}

void ScanDb::updateCachedScanResults(const QString& dataId)
{
    // The entry read-locked too: an engine result may be arriving on another
    // thread while the worker copies the list.
    readCachedRequest(dataId, [&](const CachedScanRequest& entry) {
        cachingWorker->updateCachedScanResults(dataId, entry.results, quint8(entry.request->avEngineCount));
    });
}

void ScanDb::clearIncompleteRequests()
{
    cachingWorker->clearIncompleteRequests();
}

int ScanDb::failFilesLeftInProgress()
{
    QList<std::pair<QString, QString>> failed;
    QString error;
    if (!d->failFilesLeftInProgress(QDateTime::currentMSecsSinceEpoch(), failed, error))
        return 0;
    for (const auto& [dataId, batchId] : failed) {
        // As finalizeProcess() hands a finished file over: readers of the
        // worker's record would find it in progress for ever.
        std::unique_ptr<ScanRequest> request;
        QString readError;
        if (d->getScanRequestByDataId(dataId, request, readError) && request)
            cachingWorker->updateCachingRecord(*request);
        cachingWorker->removeCachingRecord(dataId);
        if (!batchId.isEmpty())
            (void)countFileDoneInBatch(registry, batchId, Verdict::Failed, true);
    }
    if (!failed.isEmpty())
        TESK_LOG(Log::WARNING, 4048, scanDbLogCategory(),
                 QStringLiteral("Files left in progress by an earlier run finished as failed"),
                 Log::createLogParameter(QStringLiteral("count"), failed.size()));
    return int(failed.size());
}

quint16 ScanDb::getInstanceId() const
{
    return d->getInstanceId();
}

void ScanDb::notify(const QString& path, const QVariantMap& value)
{
    if (path == SCAN_HISTORY_CONFIG_PATH) {
        Q_EMIT modifyCleanupRange_signal(value.value(QStringLiteral("cleanuprange"), 0).toLongLong());
    } else if (path == SCAN_CONFIGURATION_KEY) {
        cacheSize = value.value(MAX_QUEUE_PER_AGENT, 0).toInt();
        if (cachingWorker)
            cachingWorker->setCacheSize(cacheSize);
    }
}

QList<QString> ScanDb::registerFor()
{
    return {SCAN_HISTORY_CONFIG_PATH, SCAN_CONFIGURATION_KEY};
}

std::unique_ptr<ScanRequest> ScanDb::cachedCopy(const QString& dataId, CacheStamp* stamp) const
{
    std::unique_ptr<ScanRequest> copy;
    // Read before the entry: a deletion that ends while the copy is made
    // counts as one after it.
    const quint64 deletions = d->historyDeletions();
    readCachedRequest(dataId, [&](const CachedScanRequest& entry) {
        copy = std::make_unique<ScanRequest>(*entry.request);
        if (stamp)
            *stamp = {true, entry.version, deletions};
    });
    return copy;
}

std::unique_ptr<ScanRequest> ScanDb::lookUpBelowCache(const QString& dataId, QString* dbError) const
{
    std::unique_ptr<ScanRequest> request;
    QString error;
    cachingWorker->getCachedScanRequest(dataId, request, error);
    if (request)
        return request;
    error.clear();
    if (!d->getScanRequestByDataId(dataId, request, error) && dbError)
        *dbError = error;
    return request;
}

void ScanDb::fillSizeEstimate(ScanRequest& request, bool cached) const
{
    {
        std::shared_lock estimatesLocker(estimateLock);
        const auto found = estimates.find(request.requestId);
        if (found != estimates.end()) {
            std::shared_lock sizeLocker(found->second->lock);
            request.currentSize = found->second->currentSize;
            request.estimateSize = found->second->estimatedSize;
            return;
        }
    }
    quint64 estimated = 0;
    quint64 current = 0;
    // Only a stored request (one with an id) can have a stored estimate, and
    // this instance stores one only beside the one in memory.
    if (request.requestId != 0 && !cached)
        d->getEstSize(request.requestId, request.instanceId, estimated, current);
    request.estimateSize = estimated;
    request.currentSize = current;
}

std::unique_ptr<ScanRequest> ScanDb::queryScanRequest(const QString& dataId) const
{
    CacheStamp stamp;
    return queryScanRequest(dataId, stamp);
}

std::unique_ptr<ScanRequest> ScanDb::queryScanRequest(const QString& dataId, CacheStamp& stamp) const
{
    stamp = CacheStamp();
    if (dataId.isEmpty())
        return nullptr;
    std::unique_ptr<ScanRequest> request = cachedCopy(dataId, &stamp);
    const bool cached = request != nullptr;
    if (!request)
        request = lookUpBelowCache(dataId, nullptr);
    if (request && request->verdict == Verdict::InProgress)
        fillSizeEstimate(*request, cached);
    return request;
}

std::shared_ptr<const KeptDocument> ScanDb::keptDocument(const QString& dataId, const CacheStamp& stamp) const
{
    std::shared_ptr<const KeptDocument> kept;
    if (!stamp.cached || d->historyDeletions() != stamp.deletions)
        return kept;
    readCachedRequest(dataId, [&](const CachedScanRequest& entry) {
        if (entry.version == stamp.version && entry.keptDeletions == stamp.deletions)
            kept = entry.kept;
    });
    return kept;
}

void ScanDb::keepDocument(const QString& dataId, const CacheStamp& stamp, std::shared_ptr<const KeptDocument> document)
{
    if (!stamp.cached)
        return;
    const FoundEntry found = findCached(dataId);
    if (!found)
        return;
    // Keeping a document changes nothing the entry describes: no writer,
    // whose count would retire the document at once.
    std::unique_lock entryLocker(found->lock);
    if (found->version != stamp.version || d->historyDeletions() != stamp.deletions)
        return;
    found->kept = std::move(document);
    found->keptDeletions = stamp.deletions;
}

std::unique_ptr<ScanRequest> ScanDb::getScanBatch(const QString& dataId) const
{
    if (const FoundEntry found = findCached(dataId)) {
        std::shared_lock entryLocker(found->lock);
        const ScanRequest& cached = *found->request;
        if (ScanDbPrivate::stringToOrigin(cached.requestType) != Origin::Batch)
            return nullptr;
        return std::make_unique<ScanRequest>(cached);
    }
    QString dbError;
    std::unique_ptr<ScanRequest> request = lookUpBelowCache(dataId, &dbError);
    if (!dbError.isEmpty()) {
        TESK_LOG(Log::WARNING, 2388, scanDbLogCategory(), QStringLiteral("Getting scan batch failed"),
                 Log::createLogParameter(QStringLiteral("reason"), dbError));
    }
    return request;
}

bool ScanDb::onlyThisCoreHandlesItsFiles() const
{
    return d->isCoreDbModeMatch(DbModeType::Standalone) || d->isCoreDbModeMatch(DbModeType::Impersistent);
}

bool ScanDb::knownToHaveNoChildren(const QString& dataId) const
{
    if (!onlyThisCoreHandlesItsFiles())
        return false;
    bool none = false;
    readCachedRequest(dataId, [&](const CachedScanRequest& entry) { none = entry.request->extractedNum <= 0; });
    return none;
}

bool ScanDb::knownToHaveNoSanitizedOutput(const QString& dataId) const
{
    if (!onlyThisCoreHandlesItsFiles())
        return false;
    bool none = false;
    readCachedRequest(dataId, [&](const CachedScanRequest& entry) { none = entry.noSanitizedOutput; });
    return none;
}

ScanDb::FoundEntry::FoundEntry(const CacheShard& shard, const QString& dataId)
    : m_locker(shard.lock)
{
    if (const auto found = shard.map.find(dataId); found != shard.map.end())
        m_entry = found->second.get();
    else
        m_locker.unlock();
}

ScanDb::CacheShard& ScanDb::shardOf(const QString& dataId) const
{
    return cache[qHash(dataId) % CACHE_SHARDS];
}

void ScanDb::addToCache(const ScanRequest& request, bool resultsLoaded, bool replace, bool noSanitizedOutput)
{
    // Copied before and freed after the shard's lock: every scan takes a
    // lock for writing several times, and under load a holder that is
    // preempted inside it makes every other scan and poll wait for it.
    auto copy = std::make_unique<ScanRequest>(request);
    if (replace) {
        // A request registered while already cached as pending (every scan
        // is, once) takes the place of the one in its entry as a change of
        // it: the map stays as it is, so the shard's lock is only read, and
        // the entry's change count goes on, so that nothing kept for the
        // request it replaces is served for it.
        std::unique_ptr<ScanRequest> replaced;
        QList<ScanResult> replacedResults;
        if (const FoundEntry found = findCached(request.dataId)) {
            CachedScanRequestWriter writer(*found);
            replaced = std::exchange(found->request, std::move(copy));
            replacedResults.swap(found->results);
            found->resultsLoaded = resultsLoaded;
            found->noSanitizedOutput = noSanitizedOutput;
            return;
        }
    }
    auto entry = std::make_unique<CachedScanRequest>();
    entry->request = std::move(copy);
    entry->resultsLoaded = resultsLoaded;
    entry->noSanitizedOutput = noSanitizedOutput;
    std::vector<std::unique_ptr<CachedScanRequest>> dropped;
    {
        CacheShard& shard = shardOf(request.dataId);
        const std::unique_lock shardLocker(shard.lock);
        if (const auto found = shard.map.find(request.dataId); found != shard.map.end()) {
            if (!replace)
                return;
            dropped.push_back(takeFromCache(shard.map, found));
        }
        shard.map.emplace(request.dataId, std::move(entry));
    }
    evictBeyondSize(dropped);
}

void ScanDb::evictBeyondSize(std::vector<std::unique_ptr<CachedScanRequest>>& dropped)
{
    // The oldest ids are taken from the queue first and their entries after,
    // shard by shard: a shard's lock is never taken under the queue lock.
    QList<QString> oldest;
    {
        // A size of 0 or less empties the queue of all but the held ids.
        const std::lock_guard queueLocker(queueLock);
        for (qsizetype next = 0; evictionQueue.size() > cacheSize.load() && next < evictionQueue.size();) {
            if (heldInCache.contains(evictionQueue.at(next)))
                ++next;
            else
                oldest.append(evictionQueue.takeAt(next));
        }
    }
    qsizetype kept = 0;
    for (const QString& dataId : std::as_const(oldest)) {
        CacheShard& shard = shardOf(dataId);
        const std::unique_lock shardLocker(shard.lock);
        const auto found = shard.map.find(dataId);
        if (found == shard.map.end())
            continue;
        {
            // Held since it left the queue: it goes back to the queue's head,
            // where it stood among the oldest.
            const std::lock_guard queueLocker(queueLock);
            if (heldInCache.contains(dataId)) {
                evictionQueue.insert(kept++, dataId);
                continue;
            }
        }
        dropped.push_back(takeFromCache(shard.map, found));
    }
}

std::unique_ptr<CachedScanRequest> ScanDb::takeFromCache(CacheMap& map, CacheMap::iterator found)
{
    std::unique_ptr<CachedScanRequest> taken = std::move(found->second);
    map.erase(found);
    return taken;
}

bool ScanDb::addPendingDataId(const QString&, const ScanRequest& request)
{
    addToCache(request, false, true);
    return true;
}

void ScanDb::addToCacheIds(const QString& dataId)
{
    // Reading the map is enough: the entry cannot go while it is looked at.
    if (const FoundEntry found = findCached(dataId)) {
        const std::lock_guard queueLocker(queueLock);
        evictionQueue.append(dataId);
    }
}

void ScanDb::holdInCache(const QString& dataId)
{
    const std::lock_guard queueLocker(queueLock);
    ++heldInCache[dataId];
}

void ScanDb::releaseFromCache(const QString& dataId)
{
    const std::lock_guard queueLocker(queueLock);
    const auto found = heldInCache.find(dataId);
    if (found != heldInCache.end() && --found.value() <= 0)
        heldInCache.erase(found);
}

void ScanDb::removePendingDataId(const QString& dataId)
{
    removeFromCache(dataId);
    cachingWorker->removeCachingRecord(dataId);
}

void ScanDb::removeRequestFromHub(const QString& dataId)
{
    removeFromCache(dataId);
}

void ScanDb::removeFromCache(const QString& dataId)
{
    std::unique_ptr<CachedScanRequest> dropped;
    CacheShard& shard = shardOf(dataId);
    std::unique_lock shardLocker(shard.lock);
    if (const auto found = shard.map.find(dataId); found != shard.map.end())
        dropped = takeFromCache(shard.map, found);
    // Freed after the lock, as in addToCache().
    shardLocker.unlock();
}

void ScanDb::clearCache()
{
    for (CacheShard& shard : cache) {
        CacheMap dropped;
        std::unique_lock shardLocker(shard.lock);
        dropped.swap(shard.map);
        shardLocker.unlock();
    }
}

void ScanDb::cleanUpScanRequests(qint64 hours)
{
    if (hours < 0) {
        TESK_LOG(Log::WARNING, 4468, scanDbLogCategory(),
                 QStringLiteral("Could not clean up the scan history: the age of %1 hours is negative").arg(hours));
        return;
    }
    d->cleanupOnDemand(hoursToMs(hours));
}

void ScanDb::setCleanupRange_slot(qint64 hours)
{
    if (hours == 0) {
        cleanupTimer.stop();
        d->setCleanupRange(-1);
        return;
    }
    cleanupTimer.start(int(MS_PER_HOUR));
    d->setCleanupRange(hoursToMs(hours));
}

void ScanDb::remindCleanup_slot()
{
    d->remindCleanup();
}

} // namespace tesk::core
