#pragma once

#include "common/foundation/thread/eventloopthread.h"
#include "core/scandb/cachingworker.h"

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <atomic>
#include <memory>

namespace tesk::core {

class ScanDbPrivate;

// The database updater thread of the shared caching worker: its slots run
// the queued "cached_scan" writes one at a time, in the order they were
// queued. Its plain operations run on the caller's thread. Every failure is
// logged by the private part and dropped. The private part is not owned and
// must outlive the thread.
class DbUpdater : public EventLoopThread
{
    Q_OBJECT

public:
    explicit DbUpdater(ScanDbPrivate* db);

    bool getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error);
    bool getCachedScanResults(const QString& requestId, QList<ScanResult>& results, short instanceId,
                              QString& error);
    void clearIncompleteRequests();
    void newCachedScanRequest(const ScanRequest& request);
    // dataIds: joined by ",".
    void removeCachedScanRequest(const QString& dataIds);

public Q_SLOTS:
    void update_slot(const tesk::core::ScanRequest& request);
    void updateCacheOnFileDownloaded_slot(const tesk::core::ScanRequest& request);
    void updateFiletypeCR_slot(const QString& dataId, const QString& json);
    void updateDSDetailsCR_slot(const QString& dataId, const QString& json);
    void updateDLPDetailsCR_slot(const QString& dataId, const QString& json);
    void updateCachedCallbackStatus_slot(const QString& dataId, int status);
    void updateCachedSanitizedCallbackStatus_slot(const QString& dataId, int status);
    void updateCachedSanitizedCallbackRetry_slot(const QString& dataId, int retry);
    void setCachedLatestProcessedName_slot(const QString& dataId, const QString& name);
    void increaseCachedExtractedNum_slot(const QString& dataId);
    void updateCachedDownloadProgress_slot(const QString& dataId, int percent);
    // The child is named by its request id; its data id is not sent.
    void updateCachedParentDataId_slot(const QString& dataId, unsigned long long requestId,
                                       const QString& parentDataId);
    // Every result in list order, then the engine count.
    void updateCachedScanResults_slot(const QString& dataId, QList<tesk::core::ScanResult> results,
                                      unsigned char avEngineCount);
    void updateCurrentExtractedSize_slot(unsigned long long requestId, const QString& dataId,
                                         unsigned long long bytes);
    void insertSizeEstmate_slot(unsigned long long requestId, const QString& dataId, unsigned long long bytes);
    // Drops the estimate and the cached engine results of the request.
    void deleteSizeEstmate_slot(unsigned long long requestId, const QString& dataId);
    void deleteCachedScanResults_slot(unsigned long long requestId, const QString& dataId);

private:
    ScanDbPrivate* const db;
};

// The caching worker of the shared database mode: a copy of every request in
// progress, with its engine results and size estimate, in the "cached_scan"
// tables, where any core of the database reads a request by its data id.
//
// Inserts, batch deletions and reads run on the calling thread; every other
// write is queued to the updater thread, so a read may not see writes still
// in its queue. A write keyed by a data id is dropped while isRemoved() is
// true for it: never inserted here, or already deleted in a batch. Finished
// records stay readable until more than the cache size plus 100 of them have
// gathered; the next insertion then deletes the oldest in one command.
//
// Any thread, concurrently; never calls back into the scan database.
// Reports no failure: the private part logs each failed command.
class SharedCachingWorker : public CachingWorker
{
    Q_OBJECT

public:
    // Starts the updater thread on the private part, which is not owned and
    // must outlive the worker.
    explicit SharedCachingWorker(ScanDbPrivate* db);
    // Stops the updater; writes still queued are dropped, a write in
    // progress is waited for.
    ~SharedCachingWorker() override;

    // true when this worker holds no row of the data id in the shared table.
    bool isRemoved(const QString& dataId);

    void insertCachingRecord(const ScanRequest& request) override;
    // Moves the data id to the end of the removed list; the row stays.
    void removeCachingRecord(const QString& dataId) override;
    void updateCachingRecord(const ScanRequest& request) override;
    // A negative size is ignored.
    void setCacheSize(int size) override;
    void newCachedScanRequest(const ScanRequest& request) override;
    bool getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error) override;
    // The data id is not used: results are kept by request id and instance.
    bool getCachedScanResults(const QString& requestId, const QString& dataId, QList<ScanResult>& results,
                              short instanceId, QString& error) override;
    void clearIncompleteRequests() override;
    void insertCR(const ScanRequest& request) override;
    void updateCR(const ScanRequest& request) override;
    // One command deleting the rows of every data id given.
    void removeCR(QList<QString>& dataIds) override;
    void updateFiletypeCR(const QString& dataId, const QString& json) override;
    void updateDSDetailsCR(const QString& dataId, const QString& json) override;
    void updateDLPDetailsCR(const QString& dataId, const QString& json) override;
    // Results, size estimates and result deletions are written whether or
    // not the data id has a row here: they are kept by request id.
    void updateCachedScanResults(const QString& dataId, const QList<ScanResult>& results,
                                 unsigned char avEngineCount) override;
    void setCachedLatestProcessedName(const QString& dataId, const QString& name) override;
    void increaseCachedExtractedNum(const QString& dataId) override;
    void updateCachedDownloadProgress(const QString& dataId, int percent) override;
    void updateCurrentExtractedSize(unsigned long long requestId, const QString& dataId,
                                    unsigned long long bytes) override;
    void insertSizeEstmate(unsigned long long requestId, const QString& dataId, unsigned long long bytes) override;
    void deleteSizeEstmate(unsigned long long requestId, const QString& dataId) override;
    void updateCachedCallbackStatus(const QString& dataId, int status) override;
    void updateCachedSanitizedCallbackStatus(const QString& dataId, int status) override;
    void updateCachedSanitizedCallbackRetry(const QString& dataId, int retry) override;
    void updateCacheOnFileDownloaded(const ScanRequest& request) override;
    void updateCachedParentDataId(const QString& dataId, unsigned long long requestId,
                                  const QString& parentDataId) override;
    void deleteCachedScanResults(unsigned long long requestId, const QString& dataId) override;

Q_SIGNALS:
    void updateFiletypeCR_signal(const QString& dataId, const QString& json);
    void updateDSDetailsCR_signal(const QString& dataId, const QString& json);
    void updateDLPDetailsCR_signal(const QString& dataId, const QString& json);
    void updateCachedRequest_signal(const tesk::core::ScanRequest& request);
    void updateCachedScanResults_signal(const QString& dataId, QList<tesk::core::ScanResult> results,
                                        unsigned char avEngineCount);
    void setCachedLatestProcessedName_signal(const QString& dataId, const QString& name);
    void increaseCachedExtractedNum_signal(const QString& dataId);
    void updateCachedDownloadProgress_signal(const QString& dataId, int percent);
    void updateCurrentExtractedSize_signal(unsigned long long requestId, const QString& dataId,
                                           unsigned long long bytes);
    void insertSizeEstmate_signal(unsigned long long requestId, const QString& dataId, unsigned long long bytes);
    void deleteSizeEstmate_signal(unsigned long long requestId, const QString& dataId);
    void updateCachedCallbackStatus_signal(const QString& dataId, int status);
    void updateCachedSanitizedCallbackStatus_signal(const QString& dataId, int status);
    void updateCachedSanitizedCallbackRetry_signal(const QString& dataId, int retry);
    void updateCacheOnFileDownloaded_signal(const tesk::core::ScanRequest& request);
    void updateCachedParentDataId_signal(const QString& dataId, unsigned long long requestId,
                                         const QString& parentDataId);
    void deleteCachedScanResults_signal(unsigned long long requestId, const QString& dataId);

private:
    friend class SharedCachingWorkerTestAccess;

    std::unique_ptr<DbUpdater> updater;
    QMutex mutex; // guards removedIds and recordedIds
    // Finished records whose rows are still in the table, oldest first.
    QList<QString> removedIds;
    // Records inserted here and not yet finished.
    QSet<QString> recordedIds;
    // How many finished rows to keep; written without the mutex.
    std::atomic<int> cacheSize{0};
};

} // namespace tesk::core
