#pragma once

#include "core/scanrequest.h"
#include "core/scanresult.h"
#include "rest/configdb.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class CachingWorker;
class ScanDbPrivate;

// One entry of the scan database's request cache.
struct CachedScanRequest
{
    std::shared_mutex lock; // guards the rest of the entry
    std::unique_ptr<ScanRequest> request;
    bool resultsLoaded = false; // results holds every stored engine result
    QList<ScanResult> results;
};

// The service through which blocks reach scan requests and their results.
// Requests in progress live in an in-memory cache keyed by data id; behind
// it the caching worker of the database mode, behind that the database.
//
// A QObject of the thread that constructs it (which runs an event loop): the
// hourly retention reminder and the queued retention slot run there. Every
// other operation may be called from any thread at once after init(). Every
// request handed out is a new copy that the caller owns.
//
// Locks: the cache lock (map and eviction queue) is taken before an entry's
// own lock, the estimate lock before an estimate's own lock; none is
// recursive, and the worker and the database are called with none held.
class ScanDb : public QObject, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // The running extracted-size estimate of an archive's root request.
    struct SizeEstimation
    {
        quint64 currentSize = 0;
        quint64 estimatedSize = 0;
        std::shared_mutex lock; // guards both sizes
    };

    // The registry is not owned; init() takes the services it needs from it.
    explicit ScanDb(ServiceRegistry* registry);
    // Frees every cache entry and the private database part (which withdraws
    // its event booking first). On the object's thread.
    ~ScanDb() override;

    // Start-up, once, on the object's thread: the "scan" schema with the
    // start-up clean-up, the "webhook" schema, the caching worker of the
    // database mode (after the "cached_scan" schema). Throws tesk::Exception
    // on a schema mismatch, a missing service or a mode without a worker.
    void init();

    // This core's instance id; 0 before init().
    quint16 getInstanceId() const;

    // "/admin/config/scanhistory": the retention range in hours; "/admin/
    // config/scan": the cache size.
    void notify(const QString& path, const QVariantMap& value) override;
    // {"/admin/config/scanhistory", "/admin/config/scan"}
    QList<QString> registerFor() override;

    // The request of a data id from the cache, the worker or the database;
    // null for an empty data id or when none has it. A request in progress
    // carries its extracted-size estimate. Needs init().
    std::unique_ptr<ScanRequest> queryScanRequest(const QString& dataId) const;
    // The batch of a data id; null when the cache holds a request of another
    // type or nothing has it. Needs init().
    std::unique_ptr<ScanRequest> getScanBatch(const QString& dataId) const;

    // Caches a copy under the request's own data id. An entry already there
    // is kept unless replace; a new entry evicts the oldest queued data ids
    // beyond the cache size.
    void addToCache(const ScanRequest& request, bool resultsLoaded, bool replace);
    // As addToCache(request, false, true); dataId is not used (the entry
    // takes the request's own). Always true.
    bool addPendingDataId(const QString& dataId, const ScanRequest& request);
    // Queues a cached data id for eviction; an uncached one is ignored.
    void addToCacheIds(const QString& dataId);
    // Drops the entry and, cached or not, the worker's record. Needs init().
    void removePendingDataId(const QString& dataId);
    // Drops the entry; the worker is not told.
    void removeRequestFromHub(const QString& dataId);
    // Drops every entry; the eviction queue and the estimates stay.
    void clearCache();

    // Deletes this instance's history older than hours, all of it for 0;
    // refuses a negative age (a caller without a value must not wipe the
    // history). Runs later on the clean-up thread; any thread.
    void cleanUpScanRequests(qint64 hours);

Q_SIGNALS:
    void modifyCleanupRange_signal(qint64 hours);
    // The database module gave up reconnecting to the server.
    void connectionFailedPermanently_signal();

public Q_SLOTS:
    // Hours not 0 restart the hourly reminder and set the range (negative:
    // reminders arm nothing); 0 stops it and switches retention off.
    void setCleanupRange_slot(qint64 hours);
    void remindCleanup_slot();

private:
    friend class ScanDbTestAccess;

    // Runs change on the cached request of the data id under the cache lock
    // for reading and the entry's lock for writing; false when it is not
    // cached. change must not call back into this object.
    template<typename Change>
    bool updateCachedRequest(const QString& dataId, Change&& change);
    // A copy of the cached request, made under both locks for reading; null
    // when it is not cached.
    std::unique_ptr<ScanRequest> cachedCopy(const QString& dataId) const;
    // The request from the worker, else from the database; dbError receives
    // the database's text when its lookup command failed.
    std::unique_ptr<ScanRequest> lookUpBelowCache(const QString& dataId, QString* dbError) const;
    // Fills the extracted-size fields of a request in progress.
    void fillSizeEstimate(ScanRequest& request) const;

    std::unique_ptr<ScanDbPrivate> d;
    ServiceRegistry* const registry;
    // The hourly retention reminder.
    QTimer cleanupTimer;
    mutable std::shared_mutex estimateLock;
    std::map<quint64, std::unique_ptr<SizeEstimation>> estimates;
    mutable std::shared_mutex cacheLock;
    // Written by notify() without the cache lock.
    std::atomic<int> cacheSize{0};
    QList<QString> evictionQueue;
    std::map<QString, std::unique_ptr<CachedScanRequest>> cache;
    std::unique_ptr<CachingWorker> cachingWorker;
};

template<typename Change>
bool ScanDb::updateCachedRequest(const QString& dataId, Change&& change)
{
    std::shared_lock cacheLocker(cacheLock);
    const auto found = cache.find(dataId);
    if (found == cache.end())
        return false;
    CachedScanRequest& entry = *found->second;
    std::unique_lock entryLocker(entry.lock);
    change(entry);
    return true;
}

} // namespace tesk::core
