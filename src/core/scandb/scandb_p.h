#pragma once

#include "core/scandb/coredbprivate.h"
#include "core/scandb/scanrequest.h"
#include "core/scandb/scanresult.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <atomic>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tesk::core {

// The scan database's private part: the "scan" schema (version 39), beside it
// the "cached_scan" (8) and "webhook" (0) schemas it checks at start-up.
// Every command method runs on the calling thread and takes no lock; a failed
// command is logged under "core.db" and never retried.
class ScanDbPrivate : public QObject, public CoreDbPrivate
{
    Q_OBJECT

public:
    ScanDbPrivate();
    // Withdraws the event booking and stops the retention first: a delivery
    // or a pass may be running on another thread.
    ~ScanDbPrivate() override;

    using CoreDbPrivate::init;
    // The store's start-up (schema "scan" checked, start-up clean-up in every
    // mode but the impersistent one), then the booking of the module's
    // "on_connection_failed_permanently". Throws tesk::Exception as
    // CoreDbPrivate::init does.
    void init(ServiceRegistry* registry) override;
    // Clears what an earlier run left incomplete, then arms the retention.
    void handleStandalone() override;
    // One retention call on the clean-up thread: up to ten slices of ten
    // requests older than cutOff, or this instance's whole history for 0.
    // true: call again at the next tick.
    bool doCleanup(qint64 cutOff) override;
    // How many deletion statements of the history have ended, whatever
    // they deleted; documents built from the history before one ended may
    // name rows it took. Any thread.
    quint64 historyDeletions() const { return deletionsEnded.load(); }
    // Emits connectionFailedPermanently_signal() for the event of that exact
    // name; ignores every other. Runs on a thread of the module.
    void handleEvent(const QVariantMap& event) override;

    // Check the stored version of "cached_scan" (8) and of "webhook" (0),
    // storing it when none is; throw tesk::Exception on another version.
    void initCachedDb();
    void initWebhookDb();
    // Closes this instance's batches left open and drops its cached
    // requests, results and size estimates; each step runs whatever the
    // earlier ones did. Files are left to failFilesLeftInProgress().
    void clearIncompleteRequests();
    // Finishes this instance's files that no run finished as failed scans
    // end, finished at nowMs, in one statement; appends each one's data id
    // and its batch's data id (empty for none). false, logged and with
    // error set, when the statement failed: then none was changed.
    bool failFilesLeftInProgress(qint64 nowMs, QList<std::pair<QString, QString>>& failed, QString& error) const;

    // The shared mode's copy of the requests in progress ("cached_scan"):
    // each sends one command on the calling thread and answers whether it
    // succeeded; a failure is logged and error (where there is one) receives
    // the module's text. Writes name this instance and touch only its rows.

    bool newCachedScanRequest(const ScanRequest& request, QString& error);
    // Addressed by the request's data id.
    bool updateCachedScanRequest(const ScanRequest& request, QString& error);
    // Addressed by the request's id: what the arrived file body tells.
    bool updateCacheOnFileDownloaded(const ScanRequest& request, QString& error);
    // The cached request of a data id, of any instance, as a new copy;
    // request is reset first. false and nothing logged when none is cached.
    bool getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error);
    // dataIds: this instance's data ids joined by ",".
    bool removeCachedScanRequest(const QString& dataIds, QString& error);
    bool updateFiletypeCR(const QString& dataId, const QString& json, QString& error);
    bool updateDSDetails(const QString& dataId, const QString& json, QString& error);
    bool updateDLPDetails(const QString& dataId, const QString& json, QString& error);
    bool updateAVEngineCountCR(const QString& dataId, unsigned char count, QString& error);
    // The child is named by its request id.
    bool updateCachedParentDataId(quint64 requestId, const QString& parentDataId, QString& error);
    bool setCachedLatestProcessedName(const QString& dataId, const QString& name, QString& error);
    // Counts one more child of a batch or an archive.
    bool increaseCachedExtractedNum(const QString& dataId, QString& error);
    bool updateCachedDownloadProgress(const QString& dataId, int percent, QString& error);
    bool updateCachedCallBackStatus(const QString& dataId, int status, QString& error);
    bool updateCachedSanitizedCallBackStatus(const QString& dataId, int status, QString& error);
    bool updateCachedSanitizedCallBackRetry(const QString& dataId, int retry, QString& error);
    // An engine's result replaces the one it gave earlier for the request.
    bool newCachedScanResult(const ScanResult& result, QString& error);
    // Appends the cached results of the request ids (decimal, joined by ",")
    // of an instance; results is not cleared. false and nothing logged when
    // none is cached.
    bool getCachedScanResults(const QString& requestIds, QList<ScanResult>& results, qint16 instanceId,
                              QString& error);
    // The extracted-size estimate of a root request of this instance.
    bool insertEstSize(quint64 requestId, quint64 estimatedSize);
    bool updateCurrentSize(quint64 requestId, quint64 currentSize);
    bool deleteEstSize(quint64 requestId);
    bool deleteCachedScanResults(quint64 requestId);

    // The extracted-size estimate of a root request of any instance; the
    // outputs stay as the caller set them when there is none. false: the
    // command failed.
    bool getEstSize(quint64 requestId, qint16 instanceId, quint64& estimatedSize, quint64& currentSize) const;
    // The request of a data id, of any instance, as a new copy; request is
    // reset first. false when the command failed (error holds the module's
    // text) or nothing could be read.
    bool getScanRequestByDataId(const QString& dataId, std::unique_ptr<ScanRequest>& request, QString& error) const;
    // The number of children linked to a request, -1 when it cannot be read.
    int _updateRequestIdNumberOfDirectChild(quint64 requestId) const;

    // Reads of single requests, their facts and their engine results. Each
    // sends its command on the calling thread and logs its failure; error
    // receives the module's text, or the reader's own where a command
    // answered nothing. Requests are new copies, instance ids full width.

    // The file or batch of a request id of an instance; request is reset
    // first. false when it cannot be read.
    bool getFileRequestById(quint64 requestId, qint16 instanceId, std::unique_ptr<ScanRequest>& request,
                            QString& error) const;
    // This instance's latest file with the hash of the kind ("md5", "sha1"
    // or "sha256") uploaded within the last timeLimiter ms, by the rule or,
    // for -1, any; request is reset first.
    bool getScanRequestByHash(const QString& hash, const QString& hashKind, quint64 timeLimiter, qint32 ruleId,
                              std::unique_ptr<ScanRequest>& request, QString& error) const;
    // Children of an archive or a batch, count of them from row first,
    // appended in order; a child that cannot be read is left out. false
    // only when the listing failed, leaving the list alone.
    bool getExtracted(const QString& archiveDataId, quint64 first, quint32 count,
                      QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const;
    bool getBatched(quint64 batchRequestId, quint64 first, quint32 count, qint16 instanceId,
                    QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const;
    bool getAllBatched(quint64 batchRequestId, qint16 instanceId, QList<std::shared_ptr<ScanRequest>>& requests,
                       QString& error) const;
    // dataId is written only on success ("data_id not found" without a row).
    bool getDataIdByRequestId(quint64 requestId, qint16 instanceId, QString& dataId, QString& error) const;
    // origin is Unknown first ("Scan request not found" without a row).
    bool getOrigin(const QString& dataId, Origin& origin, QString& error) const;
    // The verdict of a request of this instance; verdict is reset first, and
    // a stored text that is no 32-bit number reads as verdict 0.
    bool getVerdict(quint64 requestId, std::optional<Verdict>& verdict, QString& error) const;
    // The files of a batch and the children of an archive; count is 0 first.
    bool getBatchNum(const QString& dataId, quint64& count, QString& error) const;
    bool getExtractedNum(const QString& dataId, quint64& count, QString& error) const;
    // "result empty" when the request has no row.
    bool getFileNameAndDataId(quint64 requestId, qint16 instanceId, QString& fileName, QString& dataId,
                              QString& error) const;
    // The parent of a "batched" or "extracted" file with its own type, so
    // that a caller can walk up; for any other type true with all three
    // empty and nothing sent. The outputs are cleared first.
    bool getParentDataIdAndDisplayName(const QString& dataId, const QString& type, QString& parentDataId,
                                       QString& parentType, QString& displayName) const;
    // Request ids of the archive's blocked children, at most 101, appended.
    bool getBlockedExtractedIds(quint64 requestId, qint16 instanceId, QList<quint64>& ids, QString& error) const;
    // This instance's requests with an id above requestId; 0 on failure.
    qint64 getTotalRequests(quint64 requestId) const;
    // This instance's newest threat name; text is cleared first.
    bool getLastThreat(QString& text) const;
    // The stored engine results of the request ids (decimal, joined by
    // ","), appended in the order stored. false also when there is none,
    // then without a log and with error untouched.
    bool getScanResults(const QString& requestIds, QList<ScanResult>& results, qint16 instanceId,
                        QString& error) const;
    // As above, each result appended to its request's list.
    bool getScanResults(const QString& requestIds, QMap<quint64, QList<ScanResult>>& results, qint16 instanceId,
                        QString& error) const;

    // Intake. Each sends one command and answers whether it succeeded; error
    // receives the module's text on failure and is never cleared.

    // Stores a new file request In Progress. On success stamps this
    // instance's id and name and sets requestId to the id the database
    // assigned (0 when no row came back); on failure sets requestId to 0.
    bool newScanRequest(ScanRequest& request, QString& error);
    // Stores a new batch In Progress, as newScanRequest() does, except that a
    // failure leaves requestId as it was.
    bool newBatchRequest(ScanRequest& request, QString& error);
    // Writes what the download produced (size, hashes, verdicts, download
    // state) into this instance's row of the request.
    bool updateScanRequest(ScanRequest& request, QString& error);
    // Takes a request the hub stored over for this instance with its rule,
    // user and skip-hash flag; a failure is not logged.
    bool updateRequestFromHub(ScanRequest& request, QString& error);

    // Finalization and links; each logs its failure.

    // Stores one engine result of a request.
    void _newScanResult(const ScanResult& result, QString& error);
    // Writes the finished request, then its results in order (a failed one
    // does not stop the next) and, when it has linked children, its children
    // summary. counter receives the number the write answered. false: the
    // request or its summary could not be written.
    bool finalizeScanRequest(ScanRequest& request, const QList<ScanResult>& results, int& counter);
    // The children summary: worst child, total and linked children.
    bool _finalizeExtracted(const ScanRequest& request);
    bool finalizeBatch(ScanRequest& request, QString& error);
    // -1 as batchInstanceId is this instance.
    bool linkToBatch(quint64 requestId, quint64 batchRequestId, qint64 batchInstanceId, QString& error);
    bool linkArchive(quint64 requestId, quint64 archiveRequestId, QString& error);
    // The stored request id of a data id's request, of whichever instance
    // holds it; false when none is stored or the command fails (logged).
    bool getStoredRequestIdByDataId(const QString& dataId, quint64& requestId, QString& error) const;
    // Marks the link of a child unclean unless its verdict is No Threat
    // Detected, for which nothing is sent.
    bool updateStatusLinkArchive(quint64 requestId, const Verdict& verdict, QString& error);
    // allowed: the stored blocked flag of the request is 0; false before the
    // command and whenever it answers nothing ("Allowed status not found").
    bool getAllowed(quint64 requestId, bool& allowed, QString& error);

    // The scan history, its child listings and export results: each sends
    // one command, reads the database only and logs its failure; error
    // receives the module's text.

    // Adds this instance's id to filters ("instance_id", replacing the
    // caller's) and appends the matching requests to requests.
    bool searchRequests(QVariantMap& filters, QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const;
    // As searchRequests() for the number of matching requests; count is 0
    // unless true, which needs a row (an answer without one is not logged).
    bool countSearched(QVariantMap& filters, quint64& count, QString& error) const;
    // One pass of an export: a search that finds nothing sets *more (when
    // given) to false; rows or a failure leave it alone.
    bool getScanRequestsFromHour(QVariantMap& filters, QList<std::shared_ptr<ScanRequest>>& requests,
                                 bool* more) const;
    // This instance's open batches; batches is cleared first unless the command failed.
    bool getInprogressBatches(QList<std::shared_ptr<ScanRequest>>& batches, QString& error) const;
    // Appends a brief record per stored file of the ids. No ids: true and
    // nothing sent; ids without rows: false with error "result empty".
    bool getFilesBriefInfo(const QList<quint64>& requestIds, QList<BriefScanRequestInfo>& infos,
                           QString& error) const;
    // Appends the children the file-filter map selects; the total becomes
    // the last row's and stays as it was without rows.
    bool getFilterChildFilesIds(const QVariantMap& filter, std::pair<QList<FilteredFilesInfo>, quint64>& children,
                                QString& error) const;
    // Appends the engine results of the data ids (each between single
    // quotes, joined by ",") under their request and instance; an answer
    // without rows is false, not logged.
    bool getScanResultsForHistoryExport(const QString& dataIds, HistoryExportResults& results,
                                        QString& error) const;

    // Webhook delivery state in the request rows; each logs its failure.
    // A status or retry travels as the 16 bits given, widened to 32.

    // The close callback of this instance's batch of the request id.
    bool newCallbackUrl(quint64 requestId, const QString& url, QString& error) const;
    // By data id, a file's or a batch's.
    bool updateCallbackStatus(const QString& dataId, quint16 status, QString& error) const;
    bool updateCallbackRetry(const QString& dataId, quint16 retry, QString& error) const;
    bool updateSanitizedCallbackStatus(quint64 requestId, quint16 status, QString& error) const;
    bool updateSanitizedCallbackRetry(quint64 requestId, quint16 retry, QString& error) const;
    // The stored retry count; 0 without a row or after a failure.
    int getCallbackRetry(const QString& dataId, QString& error) const;
    // The request ids, in decimal, of this instance's files or batches whose
    // callback is unfinished; empty after a failure.
    QList<QString> getIncompletedCallbackFiles(QString& error) const;
    QList<QString> getIncompletedCallbackBatches(QString& error) const;
    // One map of "data_id", "url" and "retry" per unfinished sanitized-output callback.
    QVariantList getIncompletedSanitizedCallback(QString& error) const;
    // Appends the requests of the ids (decimal, joined by ","); a file never
    // summed up counts its linked children.
    bool getIncompletedCallbackFileRequests(const QString& ids, QList<std::shared_ptr<ScanRequest>>& requests,
                                            QString& error) const;
    bool getIncompletedCallbackBatchRequests(const QString& ids, QList<std::shared_ptr<ScanRequest>>& requests,
                                             QString& error) const;

    // Keeps a request under a data id, deleting one already kept there.
    void addPendingDataId(const QString& dataId, std::unique_ptr<ScanRequest> request);
    // Deletes the request kept under the data id, if any.
    void removePendingDataId(const QString& dataId);

    // The origin a request type text names (exact, case-sensitive); Unknown
    // for any other text. Any thread.
    static Origin stringToOrigin(const QString& requestType);

Q_SIGNALS:
    // The module gave up reconnecting to the database server.
    void connectionFailedPermanently_signal();

private:
    std::atomic<quint64> deletionsEnded{0};

    // Resolves the first row of a request reference (request id, type,
    // instance id) into a request.
    bool _parseAndGetRequest(const QVariant& result, std::unique_ptr<ScanRequest>& request) const;
    // Sends a listing of child references (request id, instance id) and
    // appends each child that can be read; a failure is logged as
    // invokeLogged() does.
    bool _listChildren(const QString& command, const QVariantList& arguments, int logId, const QString& failure,
                       QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const;
    // Sends a command that answers a flat list (see invokeLogged()); text
    // is its first element, and error notFound when it has none.
    bool _firstTextOf(const QString& command, const QVariantList& arguments, int logId, const QString& failure,
                      const QString& notFound, QString& text, QString& error) const;
    // Sends one of the results commands; the rows on success.
    bool _queryResults(const QString& requestIds, qint16 instanceId, int logId, QVariantList& rows,
                       QString& error) const;
    // Null for an unknown type, a failed command or a missing row.
    std::unique_ptr<ScanRequest> _getRequestFromRequestId(quint64 requestId, const QString& requestType,
                                                          qint16 instanceId) const;
    // The check of initCachedDb() and initWebhookDb().
    void checkSchemaVersion(const QString& name, int expected) const;
    // Sends a command; a failure is logged as ERROR logId with the text
    // failure and the module's message as "error", or asWarning as WARNING
    // with it as "reason".
    bool invokeLogged(const QString& command, const QVariantList& arguments, QVariant& result, QString& error,
                      int logId, const QString& failure, bool asWarning = false) const;
    // As above for a command that takes a map.
    bool invokeLogged(const QString& command, const QVariantMap& arguments, QVariant& result, QString& error,
                      int logId, const QString& failure, bool asWarning = false) const;
    bool sendLogged(const QString& command, QVariant&& arguments, QVariant& result, QString& error, int logId,
                    const QString& failure, bool asWarning) const;
    // A "cached_scan" write of this instance, whose id goes before the
    // arguments; its answer is not read. A failure is logged as invokeLogged() does.
    bool sendCachedWrite(const QString& command, const QVariantList& arguments, QString& error, int logId,
                         const QString& failure) const;

    friend class ScanDbTestAccess;
    std::mutex pendingMutex; // guards pendingRequests alone
    std::map<QString, std::unique_ptr<ScanRequest>> pendingRequests;
};

// Conversions between records and the positional rows of the database
// module. Stateless; any thread.
namespace scanrows {

// The column at index, or an invalid QVariant past the row's end: a short
// row converts its missing columns as invalid values.
QVariant getValueFromQueryResult(const QList<QVariant>& row, int index);

// A file request from a 52-column file row; parentDataId becomes its parent.
// Every column is assigned, a missing one as 0, false or empty text, except
// that duration and scanDuration then stay -1.
std::unique_ptr<ScanRequest> fillFile(const QList<QVariant>& row, const QString& parentDataId);
// A batch from a 23-column batch row; the fields a batch row lacks keep their defaults.
std::unique_ptr<ScanRequest> fillBatch(const QList<QVariant>& row);

// A request from a 35-column history search row; the fields the row lacks
// keep their defaults, and a missing duration or scan duration reads -1.
ScanRequest fillSearchRow(const QList<QVariant>& row);
// A child's brief record from an 8-column row; its file type is the "type"
// of the JSON object in column 5.
BriefScanRequestInfo fillBriefInfo(const QList<QVariant>& row);
// A child of a filtered listing from an 11-column row (column 10, the total,
// is not part of it); its file type is "filetype_info"."type" of column 5.
FilteredFilesInfo fillFilteredInfo(const QList<QVariant>& row);
// An export result from a 4-column row: request id, engine name and
// description on a default result.
ScanResult fillExportResult(const QList<QVariant>& row);

// The compact JSON array of the verdict numbers, in the set's order; "[]" when empty.
QString verdictsSetToJson(const QSet<Verdict>& verdicts);
// The set of the numbers of a JSON array text, each cut to 16 bits; empty
// for an empty text or one that is not an array.
QSet<Verdict> jsonToVerdictSet(const QString& json);

// The 13 arguments that store a result: the instance id, then the result's
// fields with scanDuration cut to its low 32 bits.
QVariantList scanResultArguments(qint16 instanceId, const ScanResult& result);
// The same without the instance id, appended to the arguments given.
void appendScanResultColumns(QVariantList& arguments, const ScanResult& result);
// A result from a 13-column stored result row, starting from a default one.
ScanResult fillResult(const QList<QVariant>& row);

// The arguments of the shared mode's whole-request writes: the 40 of
// "cached_scan.insertCachedRequest", the 39 of "cached_scan.updateCachedRequest"
// (addressed by data id) and the 12 of "cached_scan.updateCacheOnFileDownloaded"
// (addressed by request id), each led by the instance id.
QVariantList cachedRequestInsertArguments(qint16 instanceId, const ScanRequest& request);
QVariantList cachedRequestUpdateArguments(qint16 instanceId, const ScanRequest& request);
QVariantList cacheOnFileDownloadedArguments(qint16 instanceId, const ScanRequest& request);
// A request from a 60-column cached request row; a missing column reads as
// 0, false or empty text, and the fields the row lacks keep their defaults.
std::unique_ptr<ScanRequest> fillCachedRequest(const QList<QVariant>& row);

} // namespace scanrows

} // namespace tesk::core
