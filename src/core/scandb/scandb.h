#pragma once

#include "core/scandb/scanrequest.h"
#include "core/scandb/scanresult.h"
#include "rest/configdb.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// The retention of scan records: "cleanuprange" in hours.
inline const QString SCAN_HISTORY_CONFIG_PATH = QStringLiteral("/admin/config/scanhistory");

class CachingWorker;
class ScanDbPrivate;
struct SanitizedFile;
struct WatermarkedFile;

// The error of insertScanRequest() for a data id the instance already stored.
inline const QString DUPLICATE_DATA_ID_ERROR = QStringLiteral("data_id");

// A document a reader built from a cached request, kept in the request's
// entry until the entry changes or rows leave the stored history. What it
// holds is the reader's: key names what it was built for (a page, a look-up
// type), so that a reader serves it only for the same.
struct KeptDocument
{
    QString key;
    QVariantMap document;
};

// Where a request handed out came from: whether it was a copy of a cache
// entry, that entry's change count and the history's deletion count when
// the copy was made. Lets a reader tell whether a kept document still
// describes the entry.
struct CacheStamp
{
    bool cached = false;
    quint64 version = 0;
    quint64 deletions = 0;
};

// One entry of the scan database's request cache. Everything that changes
// the entry holds CachedScanRequestWriter, which counts the change.
struct CachedScanRequest
{
    std::shared_mutex lock; // guards the rest of the entry
    std::unique_ptr<ScanRequest> request;
    bool resultsLoaded = false; // results holds every stored engine result
    QList<ScanResult> results;
    // Changes made to the entry since it was cached.
    quint64 version = 0;
    // Built at this version (a change drops it) and at keptDeletions.
    std::shared_ptr<const KeptDocument> kept;
    quint64 keptDeletions = 0;
    // Registered as new by this core and no sanitized output handed for it
    // since: none can be stored under its request id.
    bool noSanitizedOutput = false;
};

// Holds a cache entry's lock for writing; letting go counts a change, which
// drops the document kept with the entry (freed after the lock).
class CachedScanRequestWriter
{
public:
    explicit CachedScanRequestWriter(CachedScanRequest& entry)
        : m_entry(entry)
        , m_locker(entry.lock)
    {
    }
    ~CachedScanRequestWriter()
    {
        ++m_entry.version;
        // Freed once the lock is let go: a kept document is a tree of maps,
        // and every poll of the file waits for the lock meanwhile.
        const std::shared_ptr<const KeptDocument> dropped = std::move(m_entry.kept);
        m_locker.unlock();
    }
    CachedScanRequestWriter(const CachedScanRequestWriter&) = delete;
    CachedScanRequestWriter& operator=(const CachedScanRequestWriter&) = delete;

private:
    CachedScanRequest& m_entry;
    std::unique_lock<std::shared_mutex> m_locker;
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
// Locks: a shard's lock (its part of the map) is taken before an entry's own
// lock or the queue lock (eviction queue and holds), never two shards' at
// once; the estimate lock before an estimate's own lock; none is
// recursive, and the worker and the database are called with none held,
// except by updateCachedScanResults().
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
    // The same, with where the request came from written to stamp.
    std::unique_ptr<ScanRequest> queryScanRequest(const QString& dataId, CacheStamp& stamp) const;

    // The document kept with the cached request of the data id, when the
    // entry is still as stamp (from queryScanRequest()) saw it and no rows
    // left the stored history since it was kept; null otherwise.
    std::shared_ptr<const KeptDocument> keptDocument(const QString& dataId, const CacheStamp& stamp) const;
    // Keeps the document with the cached request of the data id when the
    // entry is still as stamp saw it and no rows left the stored history
    // since; otherwise (also for an uncached stamp) nothing is kept. The
    // entry keeps one document; a new one replaces it. Any thread.
    void keepDocument(const QString& dataId, const CacheStamp& stamp, std::shared_ptr<const KeptDocument> document);
    // The batch of a data id; null when the cache holds a request of another
    // type or nothing has it. Needs init().
    std::unique_ptr<ScanRequest> getScanBatch(const QString& dataId) const;

    // Reads of single requests and facts. The verdict and the origin of a
    // cached request come from memory; everything else from the database,
    // whose failures are logged and give the empty answer. Requests are new
    // copies the caller owns. Any thread; needs init().

    // The current verdict; nullopt when none is found.
    std::optional<Verdict> getVerdict(const QString& dataId, quint64 requestId) const;
    // Unknown when nothing is found.
    Origin getOrigin(const QString& dataId) const;
    // Empty when nothing is found.
    QString getDataIdByRequestId(quint64 requestId, qint16 instanceId) const;
    // false on any failure, error then never empty.
    bool getFileNameAndDataIdFromRequestId(quint64 requestId, qint16 instanceId, QString& fileName, QString& dataId,
                                           QString& error) const;
    // A non-empty error afterwards is the failure.
    QList<quint64> getBlockedExtractedIds(quint64 requestId, qint16 instanceId, QString& error) const;
    // See ScanDbPrivate::getParentDataIdAndDisplayName().
    bool getParentDataIdAndDisplayName(const QString& dataId, const QString& type, QString& parentDataId,
                                       QString& parentType, QString& displayName) const;
    // A slice of an archive's or a batch's children, count cut to 32 bits,
    // or a batch's every file; what could be read.
    QList<std::shared_ptr<ScanRequest>> queryExtracted(const QString& archiveDataId, quint64 first,
                                                       quint64 count) const;
    QList<std::shared_ptr<ScanRequest>> queryBatched(quint64 batchRequestId, quint64 first, quint64 count,
                                                     qint16 instanceId) const;
    QList<std::shared_ptr<ScanRequest>> queryAllBatched(quint64 batchRequestId, qint16 instanceId) const;
    // This instance's latest finished file with the hash, uploaded at or
    // after timeLimiter (ms since the epoch; 0: no limit), by the rule or,
    // for -1, any; never cached.
    std::unique_ptr<ScanRequest> queryScanRequestMD5(const QString& hash, quint64 timeLimiter, qint32 ruleId) const;
    std::unique_ptr<ScanRequest> queryScanRequestSHA1(const QString& hash, quint64 timeLimiter, qint32 ruleId) const;
    std::unique_ptr<ScanRequest> queryScanRequestSHA256(const QString& hash, quint64 timeLimiter,
                                                        qint32 ruleId) const;
    // This instance's requests with an id above requestId.
    qint64 getTotalRequests(quint64 requestId) const;
    // This instance's newest threat name; empty when none or on failure.
    QString getLastThreat() const;

    // Engine results of a request: from its cache entry once loaded (with
    // useCache), else from the worker, else from the database; a list read
    // below the cache is kept in the entry unless the database failed. The
    // second form takes request ids joined by "," and skips the worker; the
    // map form reads only the database. Empty on failure. Any thread.
    QList<ScanResult> queryScanResults(const QString& dataId, quint64 requestId, qint16 instanceId, bool useCache);
    QList<ScanResult> queryScanResults(const QString& dataId, const QString& requestIds, qint16 instanceId,
                                       bool useCache);
    QMap<quint64, QList<ScanResult>> queryScanResults(const QString& requestIds, qint16 instanceId) const;

    // The stored history, past the cache: a request in progress is listed as
    // its row stands. Failures are logged and give empty results. Any
    // thread; needs init(). The filter map gains this instance's
    // "instance_id"; one map must not serve two calls at once.

    // The requests a filter map selects, newest first as the map pages them.
    QList<std::shared_ptr<ScanRequest>> queryScanRequests(QVariantMap& filters) const;
    // How many requests the map selects; 0 on any failure.
    quint64 getScanRequestCount(QVariantMap& filters) const;
    // One pass of an export (see ScanDbPrivate::getScanRequestsFromHour()).
    QList<std::shared_ptr<ScanRequest>> queryScanRequestsFromHour(QVariantMap& filters, bool* more) const;
    // This instance's open batches.
    QList<std::shared_ptr<ScanRequest>> queryBatchesInProgress() const;
    // Brief records of stored files; error is set on failure.
    QList<BriefScanRequestInfo> getFilesBriefInfo(const QList<quint64>& requestIds, QString& error) const;
    // A page of an archive's or a batch's children and the number of all
    // that match; error is set on failure.
    std::pair<QList<FilteredFilesInfo>, quint64> getFilterChildFilesIds(const QVariantMap& filter,
                                                                        QString& error) const;
    // The engine results of the data ids (each between single quotes, joined
    // by ",") by request id and instance id.
    HistoryExportResults queryScanResultsForHistoryExport(const QString& dataIds) const;

    // Webhook delivery state. Each status or retry is stored in the
    // database; a status and the sanitized output's retry also in the cached
    // request and the worker (under the entry's lock); a file's or batch's
    // retry only in the database. Failures are only logged. Any thread;
    // needs init().

    // The close callback of a batch; request id 0 is sent when it is not cached.
    void insertCallbackUrl(const QString& dataId, const QString& url);
    void updateCallbackStatus(const QString& dataId, int status);
    void updateCallbackRetry(const QString& dataId, int retry);
    // The stored retry count of a file or batch; 0 when none can be read.
    int getCallbackRetry(const QString& dataId) const;
    void updateSanitizedCallbackStatus(const QString& dataId, quint64 requestId, int status);
    void updateSanitizedCallbackRetry(const QString& dataId, quint64 requestId, int retry);
    // Request ids, in decimal, of files and batches whose delivery is unfinished.
    QList<QString> queryInCompletedFilesCallback() const;
    QList<QString> queryInCompletedBatchesCallback() const;
    // Maps of "data_id", "url" and "retry" of unfinished sanitized-output deliveries.
    QVariantList queryInCompletedSanitizedCallback() const;
    // The files or batches of request ids (decimal, joined by ",").
    QList<std::shared_ptr<ScanRequest>> queryInCompletedFileRequestsCallback(const QString& ids) const;
    QList<std::shared_ptr<ScanRequest>> queryInCompletedBatchRequestsCallback(const QString& ids) const;

    // Caches a copy under the request's own data id. An entry already there
    // is kept unless replace, which puts the copy in its place (a change of
    // the entry, with no results unless resultsLoaded); only a new entry
    // evicts the oldest queued data ids beyond the cache size.
    // noSanitizedOutput marks the entry as one no sanitized output can be
    // stored for (see knownToHaveNoSanitizedOutput()).
    void addToCache(const ScanRequest& request, bool resultsLoaded, bool replace, bool noSanitizedOutput = false);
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
    // Keeps the data id's entry from eviction until as many releases as
    // holds came: a reply still to be built from it (a synchronous scan's)
    // would otherwise read the database when other files push it out. A
    // held id stays queued in its place and leaves at the first addition
    // after its release. Removals drop held entries as any other.
    void holdInCache(const QString& dataId);
    void releaseFromCache(const QString& dataId);

    // Intake. Callers pass an empty error text and treat a non-empty one
    // afterwards as failure; the database row is written with the verdict In
    // Progress and later only while the verdict is still In Progress. Any
    // thread; needs init().

    // Stores a new file request; after a success requestId holds its id, 0
    // otherwise. Either way duration and scanDuration become -1, a copy
    // replaces the cached one when cache is set, and the worker records it;
    // except when the instance already stored the data id: then error is
    // DUPLICATE_DATA_ID_ERROR and neither cache nor worker changes.
    void insertScanRequest(QString& error, ScanRequest& request, bool cache);
    // As insertScanRequest() for a batch, always cached, but a copy already
    // cached under its data id is kept; a failure leaves requestId alone.
    void insertBatchRequest(QString& error, ScanRequest& request);
    // Completes a request whose file arrived. When cached, the download's
    // fields (size, hashes, verdicts, download state, upload, hash and start
    // times) go into the cached copy and request becomes that copy; when not,
    // request is cached as it is. The row follows while In Progress.
    void updateScanRequestAfterDownload(QString& error, ScanRequest& request);
    // Takes over a request from the message broker: its copy replaces the
    // cached one whole; the row follows while In Progress.
    void updateMessageScanRequest(QString& error, ScanRequest& request);
    // Rewrites the worker's record, then drops it when remove is set.
    void updateSharedCacheRequest(const ScanRequest& request, bool remove);
    // A request the hub stored: stamps this instance's id on it, caches a
    // copy, hands it to the worker and takes its row over. dataId is not
    // used (the request's own counts). false: the row update failed.
    bool updateRequestFromHub(const QString& dataId, ScanRequest& request, QString& error);

    // Verdicts, links and finalization. Database failures are logged and
    // dropped, except finalizeBatch()'s, which reach its error text. An
    // uncached data id changes nothing in memory. Any thread; needs init().

    // Folds the verdict of a step into the cached request's verdict and the
    // engine verdict into its current engine verdict; 255 as the step's
    // verdict changes nothing. Whitelisted and Blacklisted override, Cancelled
    // yields only to them, Sanitized never counts; the request's allowed
    // verdicts, then the priorities, decide the rest.
    virtual void finishScanRequest(const QString& dataId, const Verdict& requestVerdict, const Verdict& engineVerdict);
    // The stored form of an internal verdict (1001 as Failed, 1006 as Not
    // Scanned); every other verdict as it is.
    static Verdict aliasInternalVerdict(Verdict verdict);
    // Folds an engine verdict into currentAvVerdict; an override verdict
    // there does not stick. Takes no lock: the caller holds the request's.
    static void updateCurVeltrixVerdict(ScanRequest* request, const Verdict& engineVerdict);
    // Keeps an engine result with the cached request until finalization.
    void insertScanResult(const QString& dataId, const ScanResult& result);
    void setIsBlocked(const QString& dataId, const bool& blocked, const QSet<Verdict>& reasons);
    // The cached request's verdict is Cancelled; false when not cached.
    bool isCancelled(const QString& dataId);
    // Whether a request is allowed: cached, not blocked; otherwise the stored
    // blocked flag of the request id, false when it cannot be read.
    bool getAllowedStatus(const QString& dataId, quint64 requestId);
    void setWorstChildrenId(const QString& dataId, quint64 worstRequestId, const QString& worstDataId);
    // Sets the child's parent and, when count, counts the child with a
    // cached parent; requestId is not used. Nothing is written.
    void setParent(const QString& childDataId, const QString& parentDataId, quint64 requestId, bool count);
    // Links a file to its batch: in memory and in the database, the file's
    // request id from the cache (0 when not cached), the batch's from the
    // cache when cached, else batchRequestId; -1 as the batch's instance is
    // this instance.
    void linkToBatch(const QString& dataId, const QString& batchId, quint64 batchRequestId, qint64 batchInstanceId);
    // Links an extracted file to its archive, the archive's request id from
    // the cache, else the stored one of whichever instance holds it; an
    // archive with neither gets no link (logged).
    void linkExtractedToArchive(const QString& archiveDataId, const QString& childDataId, quint64 childRequestId);
    // Marks the link of a cached child whose verdict is not No Threat
    // Detected as unclean.
    void linkExtractedToArchiveFinalize(const QString& childDataId);
    // Writes a finished cached request with its engine results and, for a
    // parent, its children summary; retires its caching record and, cached
    // or not, its size estimate. The entry stays until evicted.
    void finalizeProcess(const QString& dataId, quint64 requestId);
    // Closes a cached batch with the verdict (In Progress as Failed) and the
    // blocked flag, writes it and retires its record; the estimate goes in
    // any case. error receives a write failure.
    void finalizeBatch(const QString& batchId, Verdict verdict, bool blocked, QString& error);
    // Closes a batch in memory; nothing for null.
    static void _updateBatchBeforeFinalize(ScanRequest* request, const Verdict& verdict, bool blocked);
    // Writes a closed batch; false for null or a failed write.
    bool _performFinalizeBatch(ScanRequest* request, QString& error);

    // Processing details of a request in progress. Each changes only the
    // cached copy (and tells the worker where noted); an uncached data id is
    // ignored silently. Any thread; needs init() where the worker is told.

    void setStartTime(const QString& dataId, quint64 time);
    void setScanDuration(const QString& dataId, qint64 duration);
    void setTotalExtractedFiles(const QString& dataId, quint64 count);
    void insertScanWorkflow(const QString& dataId, const QString& workflow);
    // JSON texts, stored unchanged; the DLP one is also handed to the worker.
    void updateScanRequestYara(const QString& dataId, const QString& json);
    void updateScanRequestCloud(const QString& dataId, const QString& json);
    void updateScanRequestVulnerability(const QString& dataId, const QString& json);
    void updateScanRequestDLP(const QString& dataId, const QString& json);
    void addEngineStat(const QString& dataId, const QVariantMap& stat);
    void addSignerInfos(const QString& dataId, const QVariantList& signerInfos);
    void setLatestProcessedName(const QString& dataId, const QString& name);
    // The finish time goes into duration; the worker gets the whole request.
    virtual void storeScanFinishedTime(const QString& dataId, quint64 value);
    // A file transferred from elsewhere: size, upload and start time, and
    // duration back to -1 (unfinished).
    void updateScanRequestOnTransfered(const QString& dataId, quint64 size, quint64 time);
    // A local file: size, upload and start time; the worker gets the request.
    void updateScanRequestLocalFile(const QString& dataId, quint64 size, quint64 time);
    // Rebuilds the file-type details from a detection result: "filetype_info"
    // from its "rawData" and "filetype_time" from its "fileTypeTime" (0 when
    // missing, left out for -1).
    void updateScanRequestFileType(const QString& dataId, const QVariantMap& result);
    // The same from "filetype_info" already in its compact JSON and the time
    // (-1: none), for a caller that keeps the JSON of the few records engines
    // answer with.
    void updateScanRequestFileType(const QString& dataId, const QByteArray& infoJson, qint64 time);
    // Marks the file-type details with "is_file_type_mismatch"; the details
    // are stored indented from then on.
    void updateScanRequestIsFileTypeMismatch(const QString& dataId);
    // The sanitization details with "cdr_time" unless time is -1.
    void setDSProcessDetails(const QString& dataId, const QString& json, qint64 time);
    // Merges archive details into the stored ones, where a stored key keeps
    // its value; each time is set unless it is -1.
    void setArchiveDetails(const QString& dataId, const QString& json, qint64 extractionTime,
                           qint64 waitChildFilesTime);
    // Adds an action that ran (or failed) to its " | "-joined list once;
    // empty parts of both lists are dropped. The worker gets the request.
    void addAction(const QString& dataId, const QString& action, bool ran);
    // Appends the issue (a map of "description" and "severity") unless one
    // with the same "description" is there; two threads adding the same one
    // at once may both append.
    void addProcessIssue(const QString& dataId, const QVariantMap& issue);
    // Progress in percent, -1 for unknown; taken only while the download is
    // running. Logs a progress out of range and an uncached data id.
    void updateDownloadProgress(const QString& dataId, qint32 progress, qint64 downloadedBytes);
    // The extracted-size estimate of an archive's root request; an existing
    // one keeps its current size.
    void setEstimatedExtractedSize(quint64 requestId, const QString& dataId, quint64 size);
    // Adds extracted bytes to an existing estimate.
    void updateExtractedFileSize(quint64 requestId, const QString& dataId, quint64 added);
    // Handed to the worker; the cached request no longer counts as one
    // without a sanitized output.
    void addSanitizedFileToCache(const QString& dataId, const SanitizedFile& file);
    // Whether the request is cached and, in a mode where only this core
    // stores the outputs of its files (standalone, impersistent), was
    // registered by this core as new with no sanitized output handed to
    // addSanitizedFileToCache() since: then none is stored for it, and
    // readers need not ask the output store. Any thread.
    bool knownToHaveNoSanitizedOutput(const QString& dataId) const;
    // Whether the request is cached and, in a mode where only this core links
    // extracted files to its archives (standalone, impersistent), none has
    // been linked to it: the cache counts each link before it is written, so
    // the database holds none either. Results read past the cache, and every
    // mode whose other cores link files to this core's archives, say false.
    // Any thread.
    bool knownToHaveNoChildren(const QString& dataId) const;
    void removeSanitizedFileFromCache(const QString& dataId);
    void addDLPFileToCache(const QString& dataId, const WatermarkedFile& file);
    void removeDLPFileFromCache(const QString& dataId);
    void updateCachedSanitizeClassification(const QString& dataId, qint32 classification);

    // Hands the engine results gathered so far for a cached request, and its
    // engine count cut to 8 bits, to the worker; the worker is called under
    // the cache lock and the entry's, so the entry stays while it copies the list. An
    // uncached data id is ignored. Needs init().
    void updateCachedScanResults(const QString& dataId);
    // The worker's clean-up of what requests that never finished left; only
    // the shared mode's worker acts on it. Needs init().
    void clearIncompleteRequests();
    // The start's clean-up of files: once, after init() and before this run
    // takes a file, since every file of this instance still unfinished then
    // was taken by an earlier run and nothing works on it any more. Each
    // ends as a failed scan does (Failed, blocked for Failed and Scan Failed,
    // finished now) in one statement; its upload went with that run (the
    // engine kernel removes an earlier run's files when it starts). Then,
    // per such file, the caching worker gets the finished request and
    // retires its record, and a file of a batch is counted done in its
    // batch (countFileDoneInBatch(), so in database mode 2 the shared-cache
    // client must be bound). Other instances' files are never touched. A
    // failed statement is logged and changes nothing. Returns how many files
    // were finished. Any thread.
    int failFilesLeftInProgress();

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

    // Found by data id only, never walked in order: hashed, so that a look-up
    // does not compare the id with a dozen others.
    using CacheMap = std::unordered_map<QString, std::unique_ptr<CachedScanRequest>>;
    // The map split by data id, each part under a lock of its own: every new
    // file adds an entry, and with one lock each addition made every poll and
    // every other file's change wait for it.
    struct CacheShard
    {
        mutable std::shared_mutex lock; // guards map
        CacheMap map;
    };
    static constexpr std::size_t CACHE_SHARDS = 16;
    // A cache entry found by data id, its shard's lock held for reading until
    // this goes or release(); empty, and holding no lock, when the data id is
    // not cached, so that a miss may go on to write the shard.
    class FoundEntry
    {
    public:
        FoundEntry(const CacheShard& shard, const QString& dataId);
        explicit operator bool() const { return m_entry != nullptr; }
        CachedScanRequest& operator*() const { return *m_entry; }
        CachedScanRequest* operator->() const { return m_entry; }
        void release()
        {
            m_entry = nullptr;
            if (m_locker.owns_lock())
                m_locker.unlock();
        }

    private:
        std::shared_lock<std::shared_mutex> m_locker;
        CachedScanRequest* m_entry = nullptr;
    };
    CacheShard& shardOf(const QString& dataId) const;
    FoundEntry findCached(const QString& dataId) const { return FoundEntry(shardOf(dataId), dataId); }

    // Runs change on the cached request of the data id under its shard's
    // lock for reading and the entry's lock for writing; false when it is not
    // cached. change must not call back into this object.
    template<typename Change>
    bool updateCachedRequest(const QString& dataId, Change&& change);
    // As above, with before run first under the shard's lock alone.
    template<typename Before, typename Change>
    bool updateCachedRequest(const QString& dataId, Before&& before, Change&& change);
    // Unlinks a cache entry for the caller to free once it has let go of
    // the shard's lock, which it holds for writing.
    static std::unique_ptr<CachedScanRequest> takeFromCache(CacheMap& map, CacheMap::iterator found);
    // Drops the oldest queued data ids, held ones passed over, until the
    // queue is within the cache size; the entries go into dropped.
    void evictBeyondSize(std::vector<std::unique_ptr<CachedScanRequest>>& dropped);
    // Drops the data id's cache entry, if any; freed outside the shard's lock.
    void removeFromCache(const QString& dataId);
    // Tells the worker to drop the size estimate and drops this one.
    void dropEstimate(quint64 requestId, const QString& dataId);
    // Writes a downloaded request's row while it is In Progress; without a
    // request id logs missingIdLog instead.
    void updateRowAfterDownload(QString& error, ScanRequest& request, int missingIdLog);
    // A copy of the cached request, made under both locks for reading; null
    // when it is not cached.
    std::unique_ptr<ScanRequest> cachedCopy(const QString& dataId, CacheStamp* stamp = nullptr) const;
    // Runs read on the cache entry under both locks for reading; false when
    // the data id is not cached.
    template<typename Read>
    bool readCachedRequest(const QString& dataId, Read&& read) const;
    // Whether only this core links files to its archives and stores its
    // files' outputs: the standalone and the impersistent mode.
    bool onlyThisCoreHandlesItsFiles() const;
    // queryScanResults() of a request ids text, asking the worker when askWorker.
    QList<ScanResult> loadScanResults(const QString& dataId, const QString& requestIds, qint16 instanceId,
                                      bool useCache, bool askWorker);
    // A finished request of the hash kind, as queryScanRequestMD5() says.
    std::unique_ptr<ScanRequest> queryFinishedByHash(const QString& hashKind, const QString& hash,
                                                     quint64 timeLimiter, qint32 ruleId) const;
    // The request from the worker, else from the database; dbError receives
    // the database's text when its lookup command failed.
    std::unique_ptr<ScanRequest> lookUpBelowCache(const QString& dataId, QString* dbError) const;
    // Fills the extracted-size fields of a request in progress; one of this
    // instance's cache (cached) has its estimate in memory or none.
    void fillSizeEstimate(ScanRequest& request, bool cached) const;

    std::unique_ptr<ScanDbPrivate> d;
    ServiceRegistry* const registry;
    // The hourly retention reminder.
    QTimer cleanupTimer;
    mutable std::shared_mutex estimateLock;
    std::map<quint64, std::unique_ptr<SizeEstimation>> estimates;
    // Written by notify() without a shard's lock.
    std::atomic<int> cacheSize{0};
    // Guards the eviction queue and the holds. Taken after a shard's lock,
    // never before it: every scan queues its data id, and the sync route
    // holds and releases it, none of which changes the map, so those need
    // not wait for the polls reading it nor make them wait. One queue for
    // all shards keeps eviction oldest first across the whole cache.
    mutable std::mutex queueLock;
    QList<QString> evictionQueue;
    // Holds by data id.
    QHash<QString, int> heldInCache;
    mutable std::array<CacheShard, CACHE_SHARDS> cache;
    std::unique_ptr<CachingWorker> cachingWorker;
};

template<typename Before, typename Change>
bool ScanDb::updateCachedRequest(const QString& dataId, Before&& before, Change&& change)
{
    const FoundEntry found = findCached(dataId);
    if (!found)
        return false;
    before();
    CachedScanRequestWriter writer(*found);
    change(*found);
    return true;
}

template<typename Read>
bool ScanDb::readCachedRequest(const QString& dataId, Read&& read) const
{
    const FoundEntry found = findCached(dataId);
    if (!found)
        return false;
    std::shared_lock entryLocker(found->lock);
    read(static_cast<const CachedScanRequest&>(*found));
    return true;
}

template<typename Change>
bool ScanDb::updateCachedRequest(const QString& dataId, Change&& change)
{
    return updateCachedRequest(dataId, [] {}, std::forward<Change>(change));
}

} // namespace tesk::core
