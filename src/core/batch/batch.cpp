#include "core/batch/batch.h"

#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scanrequest.h"

#include "common/foundation/log/logger.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <shared_mutex>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace batchregistry {

namespace Internal {

// Batch id (exact text) to its record; guarded by m_batchLock.
std::map<QString, std::unique_ptr<BatchInfo>> m_batchCache;
std::shared_mutex m_batchLock;

} // namespace Internal

const QString NO_SCAN_DB = QStringLiteral("Cannot find the scan database");

// work's result on the record of the id, under the registry held shared and
// the record's mutex; missing when no record is registered.
template<typename Work>
int withBatch(const QString& batchId, int missing, Work work)
{
    std::shared_lock locker(Internal::m_batchLock);
    const auto found = Internal::m_batchCache.find(batchId);
    if (found == Internal::m_batchCache.end())
        return missing;
    BatchInfo& record = *found->second;
    std::lock_guard recordLocker(record.mutex);
    return work(record);
}

// Takes the record of the id out of the registry when accept agrees; the
// caller then owns it, and no other thread can reach it any more.
template<typename Accept>
std::unique_ptr<BatchInfo> takeBatch(const QString& batchId, Accept accept)
{
    std::unique_lock locker(Internal::m_batchLock);
    const auto found = Internal::m_batchCache.find(batchId);
    if (found == Internal::m_batchCache.end() || !accept(*found->second))
        return nullptr;
    std::unique_ptr<BatchInfo> taken = std::move(found->second);
    Internal::m_batchCache.erase(found);
    return taken;
}

void finalize(ScanDb* scanDb, const QString& batchId, Verdict verdict, bool blocked, QString& error)
{
    if (scanDb)
        scanDb->finalizeBatch(batchId, verdict, blocked, error);
    else
        error = NO_SCAN_DB;
}

// A batch that never had a file linked closes as blocked.
void finalizeFolded(ScanDb* scanDb, const QString& batchId, const BatchInfo& record, QString& error)
{
    finalize(scanDb, batchId, record.verdict, record.hasFiles ? record.blocked : true, error);
}

} // namespace batchregistry

void Batch::cacheBatch(const QString& batchId, Verdict verdict)
{
    using namespace batchregistry;
    auto record = std::make_unique<BatchInfo>();
    record->verdict = verdict;
    std::unique_lock locker(Internal::m_batchLock);
    Internal::m_batchCache[batchId] = std::move(record);
}

int Batch::fileLinkToBatch(const QString& batchId)
{
    using namespace batchregistry;
    return withBatch(batchId, NOT_REGISTERED, [](BatchInfo& record) {
        ++record.pendingFiles;
        record.hasFiles = true;
        return DONE;
    });
}

int Batch::fileDoneInBatch(const QString& batchId, Verdict verdict, bool blocked)
{
    using namespace batchregistry;
    return withBatch(batchId, FILE_OF_UNKNOWN_BATCH, [&](BatchInfo& record) {
        if (record.pendingFiles > 0) {
            --record.pendingFiles;
        } else {
            // Wrapping round would keep the batch open for ever.
            TESK_LOG(Log::WARNING, 0, workflowLogCategory(),
                     QStringLiteral("Finished file reported for batch \"%1\", which has no pending file").arg(batchId));
        }
        if (blocked == record.blocked) {
            if (verdictToPriority(verdict) < verdictToPriority(record.verdict))
                record.verdict = verdict;
        } else if (blocked) {
            record.blocked = true;
            record.verdict = verdict;
        }
        return int(std::min<quint32>(record.pendingFiles, INT_MAX));
    });
}

int Batch::close(ScanDb* scanDb, const QString& batchId, QString& error)
{
    using namespace batchregistry;
    bool pending = false;
    const std::unique_ptr<BatchInfo> record = takeBatch(batchId, [&pending](const BatchInfo& batch) {
        pending = batch.pendingFiles > 0;
        return !pending;
    });
    if (!record)
        return pending ? UNCHANGED : NOT_REGISTERED;
    finalizeFolded(scanDb, batchId, *record, error);
    return DONE;
}

int Batch::cancel(ScanDb* scanDb, const QString& batchId, QString& error)
{
    using namespace batchregistry;
    const std::unique_ptr<BatchInfo> record = takeBatch(batchId, [](const BatchInfo&) { return true; });
    if (!record)
        return NOT_REGISTERED;
    finalize(scanDb, batchId, Verdict::Cancelled, true, error);
    return DONE;
}

int Batch::setCloseCallback(ScanDb* scanDb, const QString& batchId, const QString& callbackUrl,
                            quint32& pendingFiles)
{
    using namespace batchregistry;
    return withBatch(batchId, NOT_REGISTERED, [&](BatchInfo& record) {
        if (record.state == BatchState::CallbackRegistered)
            return CALLBACK_ALREADY_SET;
        // Under the locks, so that the last file's report cannot slip between
        // the URL's store and the state: the scan database does not call back here.
        if (scanDb)
            scanDb->insertCallbackUrl(batchId, callbackUrl);
        pendingFiles = record.pendingFiles;
        record.state = BatchState::CallbackRegistered;
        return DONE;
    });
}

int Batch::unCacheCallback(ScanDb* scanDb, const QString& batchId)
{
    using namespace batchregistry;
    const std::unique_ptr<BatchInfo> record = takeBatch(
        batchId, [](const BatchInfo& batch) { return batch.state == BatchState::CallbackRegistered; });
    if (!record)
        return UNCHANGED;
    QString dropped;
    finalizeFolded(scanDb, batchId, *record, dropped);
    return DONE;
}

int Batch::closeWhenRestart(ScanDb* scanDb, ScanRequest* batch, QString& error)
{
    using namespace batchregistry;
    if (!batch)
        return DONE;
    if (!scanDb) {
        error = NO_SCAN_DB;
        return DONE;
    }
    // The scan database caches no batch of an earlier run, so closing by the
    // data id would find nothing: the record read is written back closed.
    ScanDb::_updateBatchBeforeFinalize(batch, Verdict::Failed, true);
    if (!scanDb->_performFinalizeBatch(batch, error) && error.isEmpty())
        error = QStringLiteral("Could not close batch \"%1\"").arg(batch->dataId);
    return DONE;
}

} // namespace tesk::core
