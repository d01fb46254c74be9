/*
 * Keeps the shared table of requests in progress up to date while callers do as little database
 * work as possible. A request enters through a direct insertion, which also records its data id;
 * later changes become signals whose queued slots call the private part on the updater thread. Two
 * lists under one mutex, unfinished and finished ids, decide whether a write keyed by a data id is
 * still worth queueing. Finishing a record only moves its id between them, and rows are deleted
 * later in batches, during an insertion. Reads, insertions and batch deletions bypass the queue.
 */
#include "core/scandb/sharedcachingworker.h"

#include "core/scandb/scandb_p.h"

#include <QtCore/QMetaType>
#include <QtCore/QMutexLocker>

namespace tesk::core {

namespace {

// Finished rows beyond the cache size that may gather before a batch deletion.
constexpr int REMOVED_ROWS_SLACK = 100;

} // namespace

DbUpdater::DbUpdater(ScanDbPrivate* db)
    : db(db)
{
}

// Unlike the slots, the two reads pass the error text and the outcome back, since their caller
// waits for the answer.
bool DbUpdater::getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error)
{
    return db->getCachedScanRequest(dataId, request, error);
}

bool DbUpdater::getCachedScanResults(const QString& requestId, QList<ScanResult>& results, short instanceId,
                                     QString& error)
{
    return db->getCachedScanResults(requestId, results, instanceId, error);
}

void DbUpdater::clearIncompleteRequests()
{
    db->clearIncompleteRequests();
}

// Called directly, not through a signal, so the insertion has been attempted by the time this
// returns and updates queued afterwards find the row if it succeeded.
void DbUpdater::newCachedScanRequest(const ScanRequest& request)
{
    QString error;
    db->newCachedScanRequest(request, error);
}

void DbUpdater::removeCachedScanRequest(const QString& dataIds)
{
    QString error;
    db->removeCachedScanRequest(dataIds, error);
}

void DbUpdater::update_slot(const ScanRequest& request)
{
    QString error;
    db->updateCachedScanRequest(request, error);
}

void DbUpdater::updateCacheOnFileDownloaded_slot(const ScanRequest& request)
{
    QString error;
    db->updateCacheOnFileDownloaded(request, error);
}

void DbUpdater::updateFiletypeCR_slot(const QString& dataId, const QString& json)
{
    QString error;
    db->updateFiletypeCR(dataId, json, error);
}

void DbUpdater::updateDSDetailsCR_slot(const QString& dataId, const QString& json)
{
    QString error;
    db->updateDSDetails(dataId, json, error);
}

void DbUpdater::updateDLPDetailsCR_slot(const QString& dataId, const QString& json)
{
    QString error;
    db->updateDLPDetails(dataId, json, error);
}

void DbUpdater::updateCachedCallbackStatus_slot(const QString& dataId, int status)
{
    QString error;
    db->updateCachedCallBackStatus(dataId, status, error);
}

void DbUpdater::updateCachedSanitizedCallbackStatus_slot(const QString& dataId, int status)
{
    QString error;
    db->updateCachedSanitizedCallBackStatus(dataId, status, error);
}

void DbUpdater::updateCachedSanitizedCallbackRetry_slot(const QString& dataId, int retry)
{
    QString error;
    db->updateCachedSanitizedCallBackRetry(dataId, retry, error);
}

void DbUpdater::setCachedLatestProcessedName_slot(const QString& dataId, const QString& name)
{
    QString error;
    db->setCachedLatestProcessedName(dataId, name, error);
}

void DbUpdater::increaseCachedExtractedNum_slot(const QString& dataId)
{
    QString error;
    db->increaseCachedExtractedNum(dataId, error);
}

void DbUpdater::updateCachedDownloadProgress_slot(const QString& dataId, int percent)
{
    QString error;
    db->updateCachedDownloadProgress(dataId, percent, error);
}

// The first argument is unnamed because the private part finds the child by request id; it stays
// in the signature to match the signal.
void DbUpdater::updateCachedParentDataId_slot(const QString&, unsigned long long requestId,
                                              const QString& parentDataId)
{
    QString error;
    db->updateCachedParentDataId(requestId, parentDataId, error);
}

// The list arrives by value because the queued call owns its copy, whatever the emitter does with
// its own list meanwhile. The engine count goes out even when storing a result failed.
void DbUpdater::updateCachedScanResults_slot(const QString& dataId, QList<ScanResult> results,
                                             unsigned char avEngineCount)
{
    QString error;
    // std::as_const keeps the loop from detaching the implicitly shared list, which would copy
    // every result.
    for (const ScanResult& result : std::as_const(results))
        db->newCachedScanResult(result, error);
    db->updateAVEngineCountCR(dataId, avEngineCount, error);
}

void DbUpdater::updateCurrentExtractedSize_slot(unsigned long long requestId, const QString&,
                                                unsigned long long bytes)
{
    db->updateCurrentSize(requestId, bytes);
}

void DbUpdater::insertSizeEstmate_slot(unsigned long long requestId, const QString&, unsigned long long bytes)
{
    db->insertEstSize(requestId, bytes);
}

// The two deletions are separate commands, and the second runs whatever the first did.
void DbUpdater::deleteSizeEstmate_slot(unsigned long long requestId, const QString&)
{
    db->deleteEstSize(requestId);
    db->deleteCachedScanResults(requestId);
}

void DbUpdater::deleteCachedScanResults_slot(unsigned long long requestId, const QString&)
{
    db->deleteCachedScanResults(requestId);
}

// All connections are made before the thread starts, so a signal emitted once the constructor
// returns has its slot in place.
SharedCachingWorker::SharedCachingWorker(ScanDbPrivate* db)
    : updater(std::make_unique<DbUpdater>(db))
{
    // A queued call stores copies of its arguments through Qt's meta-type system, which is why
    // both value types are registered before the first connection.
    qRegisterMetaType<ScanRequest>("ScanRequest");
    qRegisterMetaType<QList<ScanResult>>("QVector<ScanResult>");

    DbUpdater* const target = updater.get();
    // The explicit queued type matters: a direct connection would run the database command on the
    // emitting thread. Signals from one thread keep their order in the queue, so an update emitted
    // before a deletion is also written before it.
    constexpr Qt::ConnectionType queued = Qt::QueuedConnection;
    connect(this, &SharedCachingWorker::updateFiletypeCR_signal, target, &DbUpdater::updateFiletypeCR_slot, queued);
    connect(this, &SharedCachingWorker::updateDSDetailsCR_signal, target, &DbUpdater::updateDSDetailsCR_slot, queued);
    connect(this, &SharedCachingWorker::updateDLPDetailsCR_signal, target, &DbUpdater::updateDLPDetailsCR_slot,
            queued);
    connect(this, &SharedCachingWorker::updateCachedRequest_signal, target, &DbUpdater::update_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedScanResults_signal, target,
            &DbUpdater::updateCachedScanResults_slot, queued);
    connect(this, &SharedCachingWorker::setCachedLatestProcessedName_signal, target,
            &DbUpdater::setCachedLatestProcessedName_slot, queued);
    connect(this, &SharedCachingWorker::increaseCachedExtractedNum_signal, target,
            &DbUpdater::increaseCachedExtractedNum_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedDownloadProgress_signal, target,
            &DbUpdater::updateCachedDownloadProgress_slot, queued);
    connect(this, &SharedCachingWorker::updateCurrentExtractedSize_signal, target,
            &DbUpdater::updateCurrentExtractedSize_slot, queued);
    connect(this, &SharedCachingWorker::insertSizeEstmate_signal, target, &DbUpdater::insertSizeEstmate_slot, queued);
    connect(this, &SharedCachingWorker::deleteSizeEstmate_signal, target, &DbUpdater::deleteSizeEstmate_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedCallbackStatus_signal, target,
            &DbUpdater::updateCachedCallbackStatus_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedSanitizedCallbackStatus_signal, target,
            &DbUpdater::updateCachedSanitizedCallbackStatus_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedSanitizedCallbackRetry_signal, target,
            &DbUpdater::updateCachedSanitizedCallbackRetry_slot, queued);
    connect(this, &SharedCachingWorker::updateCacheOnFileDownloaded_signal, target,
            &DbUpdater::updateCacheOnFileDownloaded_slot, queued);
    connect(this, &SharedCachingWorker::updateCachedParentDataId_signal, target,
            &DbUpdater::updateCachedParentDataId_slot, queued);
    connect(this, &SharedCachingWorker::deleteCachedScanResults_signal, target,
            &DbUpdater::deleteCachedScanResults_slot, queued);

    updater->start();
}

SharedCachingWorker::~SharedCachingWorker()
{
    if (!updater)
        return;
    updater->waitForQuit();
    // A write still running past that wait uses the private part, which its
    // owner destroys right after this worker: the thread must end first.
    updater->wait();
    // Destroyed here, after its thread has ended, because a QThread must not be destroyed while it
    // is still running.
    updater.reset();
}

// An id goes from recordedIds to removedIds when its record finishes and leaves both when its
// batch is deleted. Finished records therefore still accept writes, such as a callback status that
// arrives after the scan, until their row goes.
bool SharedCachingWorker::isRemoved(const QString& dataId)
{
    QMutexLocker locker(&mutex);
    return !removedIds.contains(dataId) && !recordedIds.contains(dataId);
}

// A data id already recorded becomes a queued update instead of a second row. For a new one,
// finished rows are trimmed first: with a cache size of 1000, nothing happens at 1100 finished
// ids, while at 1101 the oldest 101 are deleted and 1000 stay. With size 0, all 101 go once the
// slack is exceeded.
void SharedCachingWorker::insertCachingRecord(const ScanRequest& request)
{
    QList<QString> batch;
    {
        QMutexLocker locker(&mutex);
        if (recordedIds.contains(request.dataId)) {
            // QMutex is not recursive here, so the lock is released before the signal goes out; a
            // directly connected receiver that called isRemoved() would otherwise block forever.
            locker.unlock();
            updateCR(request);
            return;
        }
        // Recorded under the same lock as the test above, so of two threads inserting the same id
        // one inserts and the other updates.
        recordedIds.insert(request.dataId);
        // Read once, since another thread may change the size between the threshold test and the
        // computation of the batch length.
        const int keep = cacheSize.load();
        if (int(removedIds.size()) > keep + REMOVED_ROWS_SLACK) {
            batch = removedIds.first(removedIds.size() - keep);
            removedIds.remove(0, batch.size());
        }
    }
    // The database commands run outside the mutex, so other threads can test and queue their
    // writes meanwhile. The deletion comes before the insertion: if this id is in the batch from
    // an earlier run, the reverse order would delete the new row.
    if (!batch.isEmpty())
        removeCR(batch);
    newCachedScanRequest(request);
}

// Both lists change under one lock; otherwise isRemoved() could find the id in neither and drop a
// write to a row that still exists.
void SharedCachingWorker::removeCachingRecord(const QString& dataId)
{
    QMutexLocker locker(&mutex);
    recordedIds.remove(dataId);
    removedIds.append(dataId);
}

void SharedCachingWorker::updateCachingRecord(const ScanRequest& request)
{
    if (!isRemoved(request.dataId))
        updateCR(request);
}

// Takes effect at the next insertion of a new id; lowering the size deletes nothing by itself.
void SharedCachingWorker::setCacheSize(int size)
{
    if (size >= 0)
        cacheSize.store(size);
}

// Writes the row without recording the id. Only insertCachingRecord() records it, so for an id
// inserted through here alone isRemoved() stays true and the checked updates are dropped.
void SharedCachingWorker::newCachedScanRequest(const ScanRequest& request)
{
    updater->newCachedScanRequest(request);
}

bool SharedCachingWorker::getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request,
                                               QString& error)
{
    return updater->getCachedScanRequest(dataId, request, error);
}

bool SharedCachingWorker::getCachedScanResults(const QString& requestId, const QString&, QList<ScanResult>& results,
                                               short instanceId, QString& error)
{
    return updater->getCachedScanResults(requestId, results, instanceId, error);
}

// Runs at once on the caller's thread and leaves both id lists as they are.
void SharedCachingWorker::clearIncompleteRequests()
{
    updater->clearIncompleteRequests();
}

void SharedCachingWorker::insertCR(const ScanRequest& request)
{
    newCachedScanRequest(request);
}

// Makes no check of its own: insertCachingRecord() has just found the id recorded, and
// updateCachingRecord() tests it first. The queue takes a copy of the request, so later changes by
// the caller do not reach this write.
void SharedCachingWorker::updateCR(const ScanRequest& request)
{
    Q_EMIT updateCachedRequest_signal(request);
}

// Ids "a", "b" and "c" go out as the single text "a,b,c", so a batch costs one command whatever
// its length.
void SharedCachingWorker::removeCR(QList<QString>& dataIds)
{
    updater->removeCachedScanRequest(dataIds.join(QLatin1Char(',')));
}

void SharedCachingWorker::updateFiletypeCR(const QString& dataId, const QString& json)
{
    if (!isRemoved(dataId))
        Q_EMIT updateFiletypeCR_signal(dataId, json);
}

void SharedCachingWorker::updateDSDetailsCR(const QString& dataId, const QString& json)
{
    if (!isRemoved(dataId))
        Q_EMIT updateDSDetailsCR_signal(dataId, json);
}

void SharedCachingWorker::updateDLPDetailsCR(const QString& dataId, const QString& json)
{
    if (!isRemoved(dataId))
        Q_EMIT updateDLPDetailsCR_signal(dataId, json);
}

void SharedCachingWorker::updateCachedScanResults(const QString& dataId, const QList<ScanResult>& results,
                                                  unsigned char avEngineCount)
{
    Q_EMIT updateCachedScanResults_signal(dataId, results, avEngineCount);
}

void SharedCachingWorker::setCachedLatestProcessedName(const QString& dataId, const QString& name)
{
    if (!isRemoved(dataId))
        Q_EMIT setCachedLatestProcessedName_signal(dataId, name);
}

void SharedCachingWorker::increaseCachedExtractedNum(const QString& dataId)
{
    if (!isRemoved(dataId))
        Q_EMIT increaseCachedExtractedNum_signal(dataId);
}

void SharedCachingWorker::updateCachedDownloadProgress(const QString& dataId, int percent)
{
    if (!isRemoved(dataId))
        Q_EMIT updateCachedDownloadProgress_signal(dataId, percent);
}

void SharedCachingWorker::updateCurrentExtractedSize(unsigned long long requestId, const QString& dataId,
                                                     unsigned long long bytes)
{
    Q_EMIT updateCurrentExtractedSize_signal(requestId, dataId, bytes);
}

void SharedCachingWorker::insertSizeEstmate(unsigned long long requestId, const QString& dataId,
                                            unsigned long long bytes)
{
    Q_EMIT insertSizeEstmate_signal(requestId, dataId, bytes);
}

// Queued like the result writes, so results the same thread sent earlier are stored before this
// deletes them; a direct call could overtake them and leave rows behind.
void SharedCachingWorker::deleteSizeEstmate(unsigned long long requestId, const QString& dataId)
{
    Q_EMIT deleteSizeEstmate_signal(requestId, dataId);
}

void SharedCachingWorker::updateCachedCallbackStatus(const QString& dataId, int status)
{
    if (!isRemoved(dataId))
        Q_EMIT updateCachedCallbackStatus_signal(dataId, status);
}

void SharedCachingWorker::updateCachedSanitizedCallbackStatus(const QString& dataId, int status)
{
    if (!isRemoved(dataId))
        Q_EMIT updateCachedSanitizedCallbackStatus_signal(dataId, status);
}

void SharedCachingWorker::updateCachedSanitizedCallbackRetry(const QString& dataId, int retry)
{
    if (!isRemoved(dataId))
        Q_EMIT updateCachedSanitizedCallbackRetry_signal(dataId, retry);
}

void SharedCachingWorker::updateCacheOnFileDownloaded(const ScanRequest& request)
{
    if (!isRemoved(request.dataId))
        Q_EMIT updateCacheOnFileDownloaded_signal(request);
}

// The child's data id serves only the check here; the write itself goes by request id, so both
// must name the same request.
void SharedCachingWorker::updateCachedParentDataId(const QString& dataId, unsigned long long requestId,
                                                   const QString& parentDataId)
{
    if (!isRemoved(dataId))
        Q_EMIT updateCachedParentDataId_signal(dataId, requestId, parentDataId);
}

// Not checked against the id lists, so cached results can still be deleted after the request's own
// row has gone.
void SharedCachingWorker::deleteCachedScanResults(unsigned long long requestId, const QString& dataId)
{
    Q_EMIT deleteCachedScanResults_signal(requestId, dataId);
}

} // namespace tesk::core
