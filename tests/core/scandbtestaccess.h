/*
 * Gives tests direct reach into a scan database's cache, eviction queue, estimates and pending
 * requests, and supplies a caching worker that writes each call down as a line of text. Accessors
 * that walk one of the database's containers take that container's own lock and return copies,
 * which stay usable after the lock is released. The fixtures join the two: the recording worker
 * goes in first, then a request is cached, and a test runs an operation and compares the recorded
 * lines or the cached copy. Free functions at the end build requests and fill in processing
 * details.
 */
#pragma once

#include "core/scandb/cachingworker.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scandb_p.h"
#include "core/storage/storedoutputfiles.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include "common/foundation/logtestsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tesk::core {

// The cache, queue, estimates and retention timer of a ScanDb.
class ScanDbTestAccess
{
public:
    // pending() and requestOf() take this reference rather than the ScanDb. It must not be kept
    // longer than db.
    static ScanDbPrivate& privatePart(ScanDb& db) { return *db.d; }
    // The pointer is borrowed: after setWorker() the database has let go of the old worker, so
    // fetch it again.
    static CachingWorker* worker(ScanDb& db) { return db.cachingWorker.get(); }
    // Replaces the worker, before or after init().
    static void setWorker(ScanDb& db, std::unique_ptr<CachingWorker> worker) { db.cachingWorker = std::move(worker); }
    static int cacheSize(const ScanDb& db) { return db.cacheSize; }
    static QList<QString> evictionQueue(ScanDb& db)
    {
        // The returned list is copied while the lock is still held, since locals are destroyed
        // after the return value is built.
        const std::lock_guard locker(db.queueLock);
        return db.evictionQueue;
    }
    static QStringList cachedIds(ScanDb& db)
    {
        QStringList ids;
        // Shards are locked one after another, not all at once. If another thread writes
        // meanwhile, an id added to a shard already walked is missed, so the list is a single
        // moment's picture only when the database is idle.
        for (const ScanDb::CacheShard& shard : db.cache) {
            std::shared_lock locker(shard.lock);
            for (const auto& entry : shard.map)
                ids.append(entry.first);
        }
        // The cache keeps no order of its own.
        ids.sort();
        return ids;
    }
    static void setEstimate(ScanDb& db, quint64 requestId, quint64 estimated, quint64 current)
    {
        // Exclusive, as the map itself may grow here; the reader in estimate() takes the same lock
        // shared.
        std::unique_lock locker(db.estimateLock);
        auto estimate = std::make_unique<ScanDb::SizeEstimation>();
        estimate->estimatedSize = estimated;
        estimate->currentSize = current;
        // Creates the slot or drops the estimate already there, so repeated calls do not add up:
        // (100, 10) and then (200, 0) for one id leaves (200, 0).
        db.estimates[requestId] = std::move(estimate);
    }
    static const QTimer& cleanupTimer(const ScanDb& db) { return db.cleanupTimer; }
    // The estimate of a request id as (estimated, current); (-1, -1) without one.
    static std::pair<qint64, qint64> estimate(ScanDb& db, quint64 requestId)
    {
        std::shared_lock locker(db.estimateLock);
        // Looked up with find() because operator[] would add an empty entry for an unknown id and
        // so change the state under test.
        const auto found = db.estimates.find(requestId);
        if (found == db.estimates.end())
            return {-1, -1};
        // Signed results leave room for -1 as the mark of a missing estimate; stored values
        // therefore have to stay within the signed 64-bit range to read back unchanged.
        return {qint64(found->second->estimatedSize), qint64(found->second->currentSize)};
    }
    // The display names of the private part's pending requests by data id.
    static QMap<QString, QString> pending(ScanDbPrivate& d)
    {
        std::lock_guard locker(d.pendingMutex);
        // A QMap sorts by data id, so a comparison does not depend on the order in which
        // pendingRequests is walked.
        QMap<QString, QString> names;
        for (const auto& entry : d.pendingRequests)
            names.insert(entry.first, entry.second->displayName);
        return names;
    }
    // The private part's read of a request by id and type text.
    static std::unique_ptr<ScanRequest> requestOf(ScanDbPrivate& d, quint64 requestId, const QString& type,
                                                  qint16 instanceId)
    {
        return d._getRequestFromRequestId(requestId, type, instanceId);
    }
    // The cache's own path for changing an entry in place.
    template<typename Change>
    static bool update(ScanDb& db, const QString& dataId, Change&& change)
    {
        // The callable gets the cache entry by reference, so it can read as well as change it;
        // d1() below uses this just to copy the request out.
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
    // Held under the request's own data id: holding the same id twice keeps the later request.
    // getCachedScanRequest() answers from here.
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

    // The requests handed over whole, in order.
    QList<tesk::core::ScanRequest> given()
    {
        // Filled through take(), so it covers the insert, update and file-downloaded calls; other
        // calls leave only their line in calls().
        std::lock_guard locker(m_mutex);
        return m_given;
    }

    void insertCachingRecord(const tesk::core::ScanRequest& request) override
    {
        take(QStringLiteral("insertCachingRecord"), request);
    }
    void updateCachingRecord(const tesk::core::ScanRequest& request) override
    {
        take(QStringLiteral("updateCachingRecord"), request);
    }
    void updateCacheOnFileDownloaded(const tesk::core::ScanRequest& request) override
    {
        take(QStringLiteral("updateCacheOnFileDownloaded"), request);
    }
    // The three-string arg() fills %1 to %3 in one go, and the next two calls fill %4 and %5. Data
    // id d1, signature s, file a.pdf, request 7 and target pdf give "addSanitizedFileToCache d1 s
    // a.pdf 7 pdf", followed by a space and the path if there is one.
    void addSanitizedFileToCache(const QString& dataId, const tesk::core::SanitizedFile& file) override
    {
        // A stored path is known only for outputs on network storage.
        record(QStringLiteral("addSanitizedFileToCache %1 %2 %3 %4 %5")
                   .arg(dataId, file.signature, file.fileName)
                   .arg(file.requestId)
                   .arg(file.convertedTo)
               + (file.path.isEmpty() ? QString() : QStringLiteral(" ") + file.path));
    }
    // As for sanitized files but without a target type: "addDlpFileToCache d1 s a.pdf 7", plus the
    // path if set.
    void addDlpFileToCache(const QString& dataId, const tesk::core::WatermarkedFile& file) override
    {
        record(QStringLiteral("addDlpFileToCache %1 %2 %3 %4")
                   .arg(dataId, file.signature, file.fileName)
                   .arg(file.requestId)
               + (file.path.isEmpty() ? QString() : QStringLiteral(" ") + file.path));
    }
    void removeSanitizedFileFromCache(const QString& dataId) override
    {
        record(QStringLiteral("removeSanitizedFileFromCache ") + dataId);
    }
    void updateFiletypeCR(const QString& dataId, const QString& json) override
    {
        // Both strings go in through one arg() call, so a percent sign followed by a digit inside
        // the JSON is recorded as it is and not taken for a place marker.
        record(QStringLiteral("updateFiletypeCR %1 %2").arg(dataId, json));
    }
    void updateDSDetailsCR(const QString& dataId, const QString& json) override
    {
        record(QStringLiteral("updateDSDetailsCR %1 %2").arg(dataId, json));
    }
    void updateDLPDetailsCR(const QString& dataId, const QString& json) override
    {
        record(QStringLiteral("updateDLPDetailsCR %1 %2").arg(dataId, json));
    }
    void setCachedLatestProcessedName(const QString& dataId, const QString& name) override
    {
        record(QStringLiteral("setCachedLatestProcessedName %1 %2").arg(dataId, name));
    }
    void updateCachedDownloadProgress(const QString& dataId, int percent) override
    {
        record(QStringLiteral("updateCachedDownloadProgress %1 %2").arg(dataId).arg(percent));
    }
    // The line repeats the method name exactly as spelled here, and an expected text must match
    // it: request 7, d1 and 100 bytes give "insertSizeEstmate 7 d1 100". The request id precedes
    // the data id in the three size calls.
    void insertSizeEstmate(unsigned long long requestId, const QString& dataId, unsigned long long bytes) override
    {
        record(QStringLiteral("insertSizeEstmate %1 %2 %3").arg(requestId).arg(dataId).arg(bytes));
    }
    void updateCurrentExtractedSize(unsigned long long requestId, const QString& dataId,
                                    unsigned long long bytes) override
    {
        record(QStringLiteral("updateCurrentExtractedSize %1 %2 %3").arg(requestId).arg(dataId).arg(bytes));
    }
    void deleteSizeEstmate(unsigned long long requestId, const QString& dataId) override
    {
        record(QStringLiteral("deleteSizeEstmate %1 %2").arg(requestId).arg(dataId));
    }
    void updateCachedParentDataId(const QString& dataId, unsigned long long requestId,
                                  const QString& parentDataId) override
    {
        // Here the data id leads: child d2 of request 7 with parent d1 gives
        // "updateCachedParentDataId d2 7 d1".
        record(QStringLiteral("updateCachedParentDataId %1 %2 %3").arg(dataId).arg(requestId).arg(parentDataId));
    }
    void increaseCachedExtractedNum(const QString& dataId) override
    {
        record(QStringLiteral("increaseCachedExtractedNum ") + dataId);
    }
    void updateCachedWorstDataId(const QString& dataId, const unsigned long long& worstRequestId,
                                 const QString& worstDataId) override
    {
        record(QStringLiteral("updateCachedWorstDataId %1 %2 %3").arg(dataId).arg(worstRequestId).arg(worstDataId));
    }
    void updateCachedCallbackStatus(const QString& dataId, int status) override
    {
        record(QStringLiteral("updateCachedCallbackStatus %1 %2").arg(dataId).arg(status));
    }
    void updateCachedSanitizedCallbackStatus(const QString& dataId, int status) override
    {
        record(QStringLiteral("updateCachedSanitizedCallbackStatus %1 %2").arg(dataId).arg(status));
    }
    void updateCachedSanitizedCallbackRetry(const QString& dataId, int retry) override
    {
        record(QStringLiteral("updateCachedSanitizedCallbackRetry %1 %2").arg(dataId).arg(retry));
    }
    void updateCachedSanitizeClassification(const QString& dataId, int classification) override
    {
        record(QStringLiteral("updateCachedSanitizeClassification %1 %2").arg(dataId).arg(classification));
    }
    // Removal is noted but not carried out: a request put in with hold() is still answered
    // afterwards.
    void removeCachingRecord(const QString& dataId) override { record(QStringLiteral("removeCachingRecord ") + dataId); }
    void setCacheSize(int size) override { record(QStringLiteral("setCacheSize %1").arg(size)); }
    bool getCachedScanRequest(const QString& dataId, std::unique_ptr<tesk::core::ScanRequest>& request,
                              QString& error) override
    {
        record(QStringLiteral("getCachedScanRequest ") + dataId);
        // Must come after record(), which locks the same mutex itself; std::mutex is not
        // recursive, so locking before that call would deadlock.
        std::lock_guard locker(m_mutex);
        const auto held = m_held.constFind(dataId);
        // For an id that was not held, the caller's request pointer stays untouched and the error
        // text is set.
        if (held == m_held.cend()) {
            error = QStringLiteral("not held");
            return false;
        }
        // A new object for each call, so the same id can be asked for repeatedly while the held
        // one stays in the map.
        request = std::make_unique<tesk::core::ScanRequest>(*held);
        return true;
    }

    // Results the worker answers for a request ids text.
    void holdResults(const QString& requestIds, const QList<tesk::core::ScanResult>& results)
    {
        std::lock_guard locker(m_mutex);
        // The whole text is the key and is not split into ids: results held for "7,8" are not
        // found under "8,7" or "7".
        m_heldResults.insert(requestIds, results);
    }
    bool getCachedScanResults(const QString& requestIds, const QString& dataId,
                              QList<tesk::core::ScanResult>& results, short instanceId, QString&) override
    {
        record(QStringLiteral("getCachedScanResults %1 %2 %3").arg(requestIds, dataId).arg(instanceId));
        std::lock_guard locker(m_mutex);
        // An unknown text yields an empty list, so nothing is added, and results already in the
        // caller's list are kept.
        results.append(m_heldResults.value(requestIds));
        // Success is reported even when nothing was held, so a test sees "no results" rather than
        // an error.
        return true;
    }

private:
    // Locks for itself, so a caller must not already hold m_mutex.
    void record(const QString& call)
    {
        std::lock_guard locker(m_mutex);
        m_calls.append(call);
    }
    void take(const QString& call, const tesk::core::ScanRequest& request)
    {
        record(call + QLatin1Char(' ') + request.dataId);
        // The lock is taken a second time after record() released it. With several threads calling
        // at once, the order in given() can therefore differ from the order in calls().
        std::lock_guard locker(m_mutex);
        m_given.append(request);
    }

    // Guards the four containers below, since the database may call from a different thread than
    // the one in which the test reads.
    std::mutex m_mutex;
    QStringList m_calls;
    QList<tesk::core::ScanRequest> m_given;
    QMap<QString, tesk::core::ScanRequest> m_held;
    QMap<QString, QList<tesk::core::ScanResult>> m_heldResults;
};

// The data ids of requests, in order.
inline QStringList dataIdsOf(const QList<std::shared_ptr<tesk::core::ScanRequest>>& requests)
{
    // Duplicates are kept, and each pointer must be non-null.
    QStringList ids;
    for (const auto& request : requests)
        ids.append(request->dataId);
    return ids;
}

// A request of a data id and type, its other fields at their defaults.
inline tesk::core::ScanRequest scanRequest(const QString& dataId, const QString& type = QStringLiteral("rest"))
{
    tesk::core::ScanRequest request;
    request.dataId = dataId;
    request.requestType = type;
    return request;
}

// A file request with every field intake stores set, wider than a signed
// 32-bit number where the field allows it; the verdicts intake overrides
// are set too.
inline tesk::core::ScanRequest intakeFileRequest(const QString& dataId)
{
    tesk::core::ScanRequest request = scanRequest(dataId);
    request.userAgent = QStringLiteral("curl/8");
    request.uploadTimestamp = 1700000000123;
    request.source = QStringLiteral("10.0.0.9");
    // Above 2147483647 but within unsigned 32 bits: forced through a signed 32-bit number it would
    // typically come back as -294967295. The user id below is one higher, so swapping the two
    // fields shows up as well.
    request.ruleId = 4000000001u;
    request.rule = QStringLiteral("File process");
    request.userId = 4000000002u;
    request.md5 = QStringLiteral("md5");
    request.sha1 = QStringLiteral("sha1");
    request.sha256 = QStringLiteral("sha256");
    request.displayName = QStringLiteral("report.pdf");
    // Too large even for unsigned 32 bits; cut to that width it would become 705032704.
    request.size = 5000000000;
    request.metadata = QStringLiteral(R"({"origin":"mail"})");
    request.callbackUrl = QStringLiteral("https://callback.test/done");
    request.sanitizedCallbackUrl = QStringLiteral("https://callback.test/sanitized");
    request.downloadUrl = QStringLiteral("https://files.test/report.pdf");
    request.downloadStatus = 2;
    request.isSkipHash = true;
    // Differs from uploadTimestamp by 122, so a mix-up of the two times is noticed.
    request.receiveDataTimestamp = 1700000000001;
    request.hashTime = 17;
    request.verdict = tesk::Verdict(0);
    request.currentAvVerdict = tesk::Verdict(1);
    return request;
}

// A service that was never started (its database part is unbound, so any
// database command would crash), with a recording worker in place.
class UnstartedScanDb : public testing::Test
{
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<RecordingWorker>();
        // Taken before the move below, which leaves owned empty.
        worker = owned.get();
        tesk::core::ScanDbTestAccess::setWorker(db, std::move(owned));
    }

    tesk::core::ScanDb db{nullptr};
    // Borrowed from db, which owns the recorder; valid from SetUp() until db goes away or is given
    // another worker.
    RecordingWorker* worker = nullptr;
};

// An unstarted service holding one cached request "d1", with the log
// captured; the operations tested on it must send no database command.
class OneCachedScanRequest : public UnstartedScanDb
{
protected:
    void SetUp() override
    {
        // The test framework calls just the most derived SetUp(), so the base one has to be called
        // by hand, and before caching, so that the recorder is in place by then.
        UnstartedScanDb::SetUp();
        db.addToCache(scanRequest(QStringLiteral("d1")), false, false);
    }

    // Replaces the cached "d1" by a fresh one changed by change.
    template<typename Change>
    void cacheD1(Change&& change)
    {
        // Starts from the defaults, not from the entry cached now, so calls do not build on each
        // other: setting size in one call and md5 in the next leaves size at its default.
        tesk::core::ScanRequest request = scanRequest(QStringLiteral("d1"));
        change(request);
        // The last argument is true here, where "d1" is already cached, and false for the insert
        // in SetUp().
        db.addToCache(request, false, true);
    }

    // The cached copy as it is, without the estimate a read would add.
    tesk::core::ScanRequest d1()
    {
        // Stays a default request if the callable below is not run. The result of update() is not
        // looked at, so an empty dataId is the sign that nothing was copied.
        tesk::core::ScanRequest copy;
        tesk::core::ScanDbTestAccess::update(db, QStringLiteral("d1"),
                                             [&](tesk::core::CachedScanRequest& entry) { copy = *entry.request; });
        return copy;
    }

    // As a member of the derived fixture it is built after db and before SetUp() runs, and it is
    // destroyed before db.
    LogCapture log;
};

// Records every processing detail that a data id takes, each once: the
// workflow "wf", size 7, the ran action "Quarantine", one issue, and so on.
inline void recordEveryDetail(tesk::core::ScanDb& db, const QString& id, quint64 requestId)
{
    // The plain numbers passed from here on all differ, and the JSON texts use different keys, so
    // a value that ends up in the wrong field can be told apart.
    db.setStartTime(id, 1);
    db.setScanDuration(id, 2);
    db.setTotalExtractedFiles(id, 3);
    db.insertScanWorkflow(id, QStringLiteral("wf"));
    db.updateScanRequestYara(id, QStringLiteral(R"({"y":1})"));
    db.updateScanRequestCloud(id, QStringLiteral(R"({"c":1})"));
    db.updateScanRequestVulnerability(id, QStringLiteral(R"({"v":1})"));
    db.updateScanRequestDLP(id, QStringLiteral(R"({"d":1})"));
    db.addEngineStat(id, {{QStringLiteral("e"), 1}});
    db.addSignerInfos(id, {QStringLiteral("signer")});
    db.setLatestProcessedName(id, QStringLiteral("inner"));
    db.storeScanFinishedTime(id, 4);
    db.updateScanRequestOnTransfered(id, 5, 6);
    db.updateScanRequestLocalFile(id, 7, 8);
    db.updateScanRequestFileType(id, {{QStringLiteral("rawData"), QVariantMap{{QStringLiteral("t"), 1}}}});
    db.updateScanRequestIsFileTypeMismatch(id);
    db.setDSProcessDetails(id, QStringLiteral(R"({"s":1})"), 9);
    db.setArchiveDetails(id, QStringLiteral(R"({"a":1})"), 10, 11);
    db.addAction(id, QStringLiteral("Quarantine"), true);
    db.addProcessIssue(id, {{QStringLiteral("description"), QStringLiteral("issue")}});
    // Takes the request id ahead of the data id, unlike the calls above, which name the request by
    // data id alone.
    db.updateExtractedFileSize(requestId, id, 14);
    db.updateDownloadProgress(id, 50, 12);
}


} // namespace testsupport
