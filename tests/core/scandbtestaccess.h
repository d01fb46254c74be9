#pragma once

#include "core/cachingworker.h"
#include "core/scandb.h"
#include "core/scandb_p.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <memory>
#include <mutex>

namespace tesk::core {

// The cache, queue, estimates and retention timer of a ScanDb.
class ScanDbTestAccess
{
public:
    static ScanDbPrivate& privatePart(ScanDb& db) { return *db.d; }
    static CachingWorker* worker(ScanDb& db) { return db.cachingWorker.get(); }
    // Replaces the worker, before or after init().
    static void setWorker(ScanDb& db, std::unique_ptr<CachingWorker> worker) { db.cachingWorker = std::move(worker); }
    static int cacheSize(const ScanDb& db) { return db.cacheSize; }
    static QList<QString> evictionQueue(ScanDb& db)
    {
        std::shared_lock locker(db.cacheLock);
        return db.evictionQueue;
    }
    static QStringList cachedIds(ScanDb& db)
    {
        std::shared_lock locker(db.cacheLock);
        QStringList ids;
        for (const auto& entry : db.cache)
            ids.append(entry.first);
        return ids;
    }
    static void setEstimate(ScanDb& db, quint64 requestId, quint64 estimated, quint64 current)
    {
        std::unique_lock locker(db.estimateLock);
        auto estimate = std::make_unique<ScanDb::SizeEstimation>();
        estimate->estimatedSize = estimated;
        estimate->currentSize = current;
        db.estimates[requestId] = std::move(estimate);
    }
    static const QTimer& cleanupTimer(const ScanDb& db) { return db.cleanupTimer; }
    // The cache's own path for changing an entry in place.
    template<typename Change>
    static bool update(ScanDb& db, const QString& dataId, Change&& change)
    {
        return db.updateCachedRequest(dataId, std::forward<Change>(change));
    }
};

} // namespace tesk::core

namespace testsupport {

// A worker that records the calls the scan database makes and holds the
// requests it is given to answer; any thread.
class RecordingWorker : public tesk::core::CachingWorker
{
public:
    void hold(const tesk::core::ScanRequest& request)
    {
        std::lock_guard locker(m_mutex);
        m_held.insert(request.dataId, request);
    }
    QStringList calls()
    {
        std::lock_guard locker(m_mutex);
        return m_calls;
    }

    void removeCachingRecord(const QString& dataId) override { record(QStringLiteral("removeCachingRecord ") + dataId); }
    void setCacheSize(int size) override { record(QStringLiteral("setCacheSize %1").arg(size)); }
    bool getCachedScanRequest(const QString& dataId, std::unique_ptr<tesk::core::ScanRequest>& request,
                              QString& error) override
    {
        record(QStringLiteral("getCachedScanRequest ") + dataId);
        std::lock_guard locker(m_mutex);
        const auto held = m_held.constFind(dataId);
        if (held == m_held.cend()) {
            error = QStringLiteral("not held");
            return false;
        }
        request = std::make_unique<tesk::core::ScanRequest>(*held);
        return true;
    }

private:
    void record(const QString& call)
    {
        std::lock_guard locker(m_mutex);
        m_calls.append(call);
    }

    std::mutex m_mutex;
    QStringList m_calls;
    QMap<QString, tesk::core::ScanRequest> m_held;
};

// A request of a data id and type, its other fields at their defaults.
inline tesk::core::ScanRequest scanRequest(const QString& dataId, const QString& type = QStringLiteral("rest"))
{
    tesk::core::ScanRequest request;
    request.dataId = dataId;
    request.requestType = type;
    return request;
}

} // namespace testsupport
