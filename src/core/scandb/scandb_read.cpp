// ScanDb and its private part: reading requests, single facts and engine results.
#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "core/scandb/cachingworker.h"
#include "core/logcategory.h"
#include "core/scandb/scandb_p.h"

namespace tesk::core {

namespace {

// The most blocked children of an archive asked for at once: the callers
// stop collecting at 100 blocked leaf files.
constexpr qint32 BLOCKED_CHILDREN_LIMIT = 101;
// How many of the newest threat names "scan.getLastThreat" answers.
constexpr quint8 LAST_THREATS = 1;

const QString RESULT_EMPTY = QStringLiteral("result empty");
const QString REQUEST_NOT_FOUND = QStringLiteral("Scan request not found");

// The first column of the first row; invalid without one.
QVariant firstValue(const QVariant& result)
{
    // Both steps tolerate a missing answer: a result that is no list becomes an empty one, and an
    // empty list is caught before constFirst(), which must not be called on it. A null value and
    // no row at all therefore look much the same to callers, which convert either to 0 or an empty
    // string.
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? QVariant() : scanrows::getValueFromQueryResult(rows.constFirst().toList(), 0);
}

// Builds one ScanResult per row, in the order of the reply. Both getScanResults overloads share
// it, so the layout of a result row is known to scanrows::fillResult alone.
QList<ScanResult> resultsOf(const QVariantList& rows)
{
    QList<ScanResult> results;
    results.reserve(rows.size());
    for (const QVariant& row : rows)
        results.append(scanrows::fillResult(row.toList()));
    return results;
}

} // namespace

// Reads one request by its id and instance. The pointer is cleared first, so a failed call leaves
// null there and not the request of an earlier call. The two listings below also use it to turn a
// bare id into a full request.
bool ScanDbPrivate::getFileRequestById(quint64 requestId, qint16 requestInstanceId,
                                       std::unique_ptr<ScanRequest>& request, QString& error) const
{
    request.reset();
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.checkScanRequest"), {requestId, requestInstanceId}, result, error, 4438,
                      QStringLiteral("Failed to get request by request id")))
        return false;
    return _parseAndGetRequest(result, request);
}

// Looks a request up by the hash of its content. It uses plain invoke() and writes its own log
// entry so that the kind of hash appears beside the error.
bool ScanDbPrivate::getScanRequestByHash(const QString& hash, const QString& hashKind, quint64 timeLimiter,
                                         qint32 ruleId, std::unique_ptr<ScanRequest>& request, QString& error) const
{
    request.reset();
    QVariant result;
    // The command takes the kind before the hash, the reverse of this method's parameters. Both
    // are strings, so a swap would compile and simply search for the wrong thing.
    if (!invoke(QStringLiteral("scan.getRequestIdByHash"), QVariantList{hashKind, hash, timeLimiter, ruleId}, result,
                error)) {
        TESK_LOG(Log::ERROR, 4439, scanDbLogCategory(), QStringLiteral("Failed to get request by hash"),
                 Log::createLogParameter(QStringLiteral("type"), hashKind),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return false;
    }
    return _parseAndGetRequest(result, request);
}

// Shared by the two batch listings: the command answers rows of request id and instance id, and
// each child is then read with a call of its own. A page of 50 children thus costs 51 calls.
// Children are appended, so what the caller already has in the list stays.
bool ScanDbPrivate::_listChildren(const QString& command, const QVariantList& arguments, int logId,
                                  const QString& failure, QList<std::shared_ptr<ScanRequest>>& requests,
                                  QString& error) const
{
    QVariant result;
    if (!invokeLogged(command, arguments, result, error, logId, failure))
        return false;
    // A child that cannot be read is left out and its error dropped, while the listing still
    // succeeds. The list may therefore be shorter than the number of rows, and a short page does
    // not prove that the end was reached.
    for (const QVariant& row : result.toList()) {
        const QVariantList columns = row.toList();
        std::unique_ptr<ScanRequest> child;
        QString childError;
        // The instance keeps its full width: cut to a byte, 300 would name
        // a request of instance 44.
        if (getFileRequestById(scanrows::getValueFromQueryResult(columns, 0).toULongLong(),
                               qint16(scanrows::getValueFromQueryResult(columns, 1).toInt()), child, childError))
            requests.append(std::shared_ptr<ScanRequest>(std::move(child)));
    }
    return true;
}

// Lists a page of an archive's members. Unlike _listChildren, it fills an extracted member
// straight from the listing's columns, which saves a call per member; a row of another origin
// still costs one. Members are appended in row order.
bool ScanDbPrivate::getExtracted(const QString& archiveDataId, quint64 first, quint32 count,
                                 QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const
{
    // Beyond the file row of the listing: the child's own children.
    constexpr int childrenColumn = 52;
    // Needed for the rows that are read again by id, since a request is found by its id and
    // instance together.
    constexpr int instanceColumn = 45;
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getExtracted"), {archiveDataId, first, count}, result, error, 4226,
                      QStringLiteral("Failed to get extracted requests")))
        return false;
    for (const QVariant& row : result.toList()) {
        const QVariantList columns = row.toList();
        const QVariant requestId = scanrows::getValueFromQueryResult(columns, 0);
        // A row without a request id names nothing that could be read or filled. Without this
        // check the null would turn into id 0 further down.
        if (requestId.isNull())
            continue;
        // The listed archive is the member's parent; another kind of request
        // is read as its own kind is.
        if (stringToOrigin(scanrows::getValueFromQueryResult(columns, 1).toString()) != Origin::Extracted) {
            // As in _listChildren, a failed read drops this one member and its error, and the
            // remaining rows are still handled.
            std::unique_ptr<ScanRequest> child;
            QString childError;
            if (getFileRequestById(requestId.toULongLong(),
                                   qint16(scanrows::getValueFromQueryResult(columns, instanceColumn).toInt()), child,
                                   childError))
                requests.append(std::shared_ptr<ScanRequest>(std::move(child)));
            continue;
        }
        std::unique_ptr<ScanRequest> child = scanrows::fillFile(columns, archiveDataId);
        // -1 marks a count that the file columns did not supply. It is then taken from the
        // listing's extra column, while a count that is already set, 0 included, is kept.
        if (child->extractedNum == -1)
            child->extractedNum = scanrows::getValueFromQueryResult(columns, childrenColumn).toLongLong();
        requests.append(std::shared_ptr<ScanRequest>(std::move(child)));
    }
    return true;
}

// Reads one page of a batch, starting at first. The instance travels last here, after the paging
// values, whereas the unpaged listing has it directly after the batch id.
bool ScanDbPrivate::getBatched(quint64 batchRequestId, quint64 first, quint32 count, qint16 batchInstanceId,
                               QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const
{
    return _listChildren(QStringLiteral("scan.getBatchedRequests"), {batchRequestId, first, count, batchInstanceId},
                         4246, QStringLiteral("Failed to get batched requests"), requests, error);
}

bool ScanDbPrivate::getAllBatched(quint64 batchRequestId, qint16 batchInstanceId,
                                  QList<std::shared_ptr<ScanRequest>>& requests, QString& error) const
{
    return _listChildren(QStringLiteral("scan.getAllBatchedRequests"), {batchRequestId, batchInstanceId}, 4440,
                         QStringLiteral("Failed to get batched requests"), requests, error);
}

// Shared by the single-fact reads below. It takes the reply as a flat list of strings, not as the
// rows of columns that firstValue expects, so it suits just those commands that answer in that
// form. On failure text is left untouched, which is why callers set their own default first.
bool ScanDbPrivate::_firstTextOf(const QString& command, const QVariantList& arguments, int logId,
                                 const QString& failure, const QString& notFound, QString& text,
                                 QString& error) const
{
    QVariant result;
    if (!invokeLogged(command, arguments, result, error, logId, failure))
        return false;
    const QStringList texts = result.toStringList();
    // An empty reply is a successful call that found nothing. It becomes a failure with the
    // caller's own wording, so that error tells it apart from a failed call.
    if (texts.isEmpty()) {
        error = notFound;
        return false;
    }
    text = texts.constFirst();
    return true;
}

bool ScanDbPrivate::getDataIdByRequestId(quint64 requestId, qint16 requestInstanceId, QString& dataId,
                                         QString& error) const
{
    return _firstTextOf(QStringLiteral("scan.getDataIdByRequestId"), {requestId, requestInstanceId}, 4428,
                        QStringLiteral("Failed to get data_id from request_id"), QStringLiteral("data_id not found"),
                        dataId, error);
}

// Origin is set to Unknown before the call, so a caller that ignores the return value, as
// ScanDb::getOrigin does, still gets a defined answer.
bool ScanDbPrivate::getOrigin(const QString& dataId, Origin& origin, QString& error) const
{
    origin = Origin::Unknown;
    QString type;
    if (!_firstTextOf(QStringLiteral("scan.getOrigin"), {dataId}, 4230, QStringLiteral("Failed to get origin"),
                      REQUEST_NOT_FOUND, type, error))
        return false;
    origin = stringToOrigin(type);
    return true;
}

// Reads the verdict for a request of this object's own instance; there is no instance parameter,
// unlike in most reads here. The optional stays empty when the call fails or finds nothing, which
// keeps "no verdict known" apart from a verdict with value 0.
bool ScanDbPrivate::getVerdict(quint64 requestId, std::optional<Verdict>& verdict, QString& error) const
{
    verdict.reset();
    QString text;
    if (!_firstTextOf(QStringLiteral("scan.getVerdict"), {qint16(instanceId), requestId}, 4224,
                      QStringLiteral("Failed to get verdict"), REQUEST_NOT_FOUND, text, error))
        return false;
    // toInt() gives 0 for anything that is not a 32-bit number.
    verdict = Verdict(quint16(text.toInt()));
    return true;
}

// Counts arrive as text. One that is not a plain non-negative number converts to 0, the same value
// that is left after a failure, so the return value is what separates a real 0 from an error.
bool ScanDbPrivate::getBatchNum(const QString& dataId, quint64& count, QString& error) const
{
    count = 0;
    QString text;
    if (!_firstTextOf(QStringLiteral("scan.getBatchNum"), {dataId}, 4244, QStringLiteral("Failed to get batch count"),
                      QStringLiteral("Batch request not found"), text, error))
        return false;
    count = text.toULongLong();
    return true;
}

bool ScanDbPrivate::getExtractedNum(const QString& dataId, quint64& count, QString& error) const
{
    count = 0;
    QString text;
    if (!_firstTextOf(QStringLiteral("scan.getExtractedNumber"), {dataId}, 4225,
                      QStringLiteral("Failed to get extracted number"), REQUEST_NOT_FOUND, text, error))
        return false;
    count = text.toULongLong();
    return true;
}

// Reads both facts with one call. The outputs are written after the last check, so a failure
// leaves the caller's strings as they were.
bool ScanDbPrivate::getFileNameAndDataId(quint64 requestId, qint16 requestInstanceId, QString& fileName,
                                         QString& dataId, QString& error) const
{
    // The lambda logs whatever error holds at the time of the call, as it captures it by
    // reference. It returns false so that each failing branch can log and leave in one statement.
    const auto warn = [&](int logId, const QString& message) {
        TESK_LOG(Log::WARNING, logId, scanDbLogCategory(), message,
                 Log::createLogParameter(QStringLiteral("request_id"), requestId),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return false;
    };
    QVariant result;
    if (!invoke(QStringLiteral("scan.getNameAndDataIdByRequestId"), QVariantList{requestInstanceId, requestId},
                result, error))
        return warn(4828, QStringLiteral("Error getting file name by request ID"));
    const QVariantList rows = result.toList();
    if (rows.isEmpty()) {
        // Must be set before warn() runs, because the log entry takes its reason from error. The
        // call itself succeeded, so there is no reason from it to show.
        error = RESULT_EMPTY;
        return warn(4829, QStringLiteral("Could not get file name by request ID"));
    }
    const QVariantList row = rows.constFirst().toList();
    fileName = scanrows::getValueFromQueryResult(row, 0).toString();
    dataId = scanrows::getValueFromQueryResult(row, 1).toString();
    return true;
}

// One step of a walk from a nested file to its root: the returned parentDataId and parentType can
// be passed in again as dataId and type. True with an empty parentDataId means that the root was
// reached, false that the parent could not be read.
bool ScanDbPrivate::getParentDataIdAndDisplayName(const QString& dataId, const QString& type, QString& parentDataId,
                                                  QString& parentType, QString& displayName) const
{
    // Cleared before type is looked at, since the root case returns at once and its empty outputs
    // are the signal to stop. Inputs and outputs must therefore be different strings: with one
    // variable used for both, dataId or type would be wiped here before its use.
    parentDataId.clear();
    parentType.clear();
    displayName.clear();
    QString command;
    // The parent of a batched file and that of an extracted one are found by different commands,
    // though both answer the same three columns.
    switch (stringToOrigin(type)) {
    case Origin::Batched:
        command = QStringLiteral("scan.getBatchParentDataIdAndDisplayName");
        break;
    case Origin::Extracted:
        command = QStringLiteral("scan.getArchiveParentDataIdAndDisplayName");
        break;
    default:
        // A root: the walk up ends here.
        return true;
    }
    QVariant result;
    QString error;
    if (!invokeLogged(command, {dataId}, result, error, 4448, QStringLiteral("Failed to get parent request")))
        return false;
    const QVariantList rows = result.toList();
    const QVariantList row = rows.isEmpty() ? QVariantList() : rows.constFirst().toList();
    // The type promised a parent but none was found. That is reported as a failure and not as a
    // root, so the walk does not take an incomplete path for a finished one.
    if (row.isEmpty())
        return false;
    parentDataId = scanrows::getValueFromQueryResult(row, 0).toString();
    parentType = scanrows::getValueFromQueryResult(row, 1).toString();
    displayName = scanrows::getValueFromQueryResult(row, 2).toString();
    return true;
}

// Appends the ids of the blocked files inside an archive, at most 101 if the command honours its
// limit. Existing ids are kept, which is why the reserve below adds both sizes: with 20 ids
// present and 30 rows, room is made for 50.
bool ScanDbPrivate::getBlockedExtractedIds(quint64 requestId, qint16 requestInstanceId, QList<quint64>& ids,
                                           QString& error) const
{
    QVariant result;
    if (!invoke(QStringLiteral("scan.getBlockedExtractedFilesByRequestId"),
                QVariantList{requestInstanceId, requestId, BLOCKED_CHILDREN_LIMIT}, result, error)) {
        TESK_LOG(Log::WARNING, 4827, scanDbLogCategory(),
                 QStringLiteral("Could not get blocked extracted files of a request"),
                 Log::createLogParameter(QStringLiteral("request_id"), requestId),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return false;
    }
    const QVariantList rows = result.toList();
    ids.reserve(ids.size() + rows.size());
    for (const QVariant& row : rows)
        ids.append(scanrows::getValueFromQueryResult(row.toList(), 0).toULongLong());
    return true;
}

// The error stays inside, so a result of 0 can mean a failed call, an empty reply or a true 0.
// Callers cannot tell these apart.
qint64 ScanDbPrivate::getTotalRequests(quint64 requestId) const
{
    QVariant result;
    QString error;
    if (!invokeLogged(QStringLiteral("scan.getTotalRequests"), {requestId}, result, error, 4055,
                      QStringLiteral("Failed to get total requests"), true))
        return 0;
    return firstValue(result).toLongLong();
}

// True with an empty text means that the call worked but there is no threat to name; false means
// that the call failed.
bool ScanDbPrivate::getLastThreat(QString& text) const
{
    text.clear();
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("scan.getLastThreat"), QVariantList{LAST_THREATS}, result, error)) {
        TESK_LOG(Log::ERROR, 4441, scanDbLogCategory(), QStringLiteral("Failed to get last threat"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return false;
    }
    text = firstValue(result).toString();
    return true;
}

// Fetches the raw result rows for both getScanResults overloads, which pass different log ids.
// False has two meanings: a failed call, or a call that found no rows. In the second case this
// method puts nothing into error, and loadScanResults relies on that difference.
bool ScanDbPrivate::_queryResults(const QString& requestIds, qint16 requestInstanceId, int logId, QVariantList& rows,
                                  QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getResults"), {requestIds, requestInstanceId}, result, error, logId,
                      QStringLiteral("Failed to get results")))
        return false;
    rows = result.toList();
    return !rows.isEmpty();
}

bool ScanDbPrivate::getScanResults(const QString& requestIds, QList<ScanResult>& results, qint16 requestInstanceId,
                                   QString& error) const
{
    QVariantList rows;
    if (!_queryResults(requestIds, requestInstanceId, 4231, rows, error))
        return false;
    // Into an empty list (every caller's) the built one is taken whole, not
    // moved over result by result.
    if (results.isEmpty())
        results = resultsOf(rows);
    else
        results.append(resultsOf(rows));
    return true;
}

// Groups the results by the request they belong to. Each is appended to its request's list, so row
// order is kept within a request and entries already in the map are extended, not replaced.
bool ScanDbPrivate::getScanResults(const QString& requestIds, QMap<quint64, QList<ScanResult>>& results,
                                   qint16 requestInstanceId, QString& error) const
{
    QVariantList rows;
    if (!_queryResults(requestIds, requestInstanceId, 4232, rows, error))
        return false;
    // The loop works on a temporary list that nobody else uses, so its elements can be moved out.
    // The key is read from requestId before append() takes the content.
    for (ScanResult& result : resultsOf(rows))
        results[result.requestId].append(std::move(result));
    return true;
}

// Answers from the cached request if there is one, and that answer is final: the database is not
// asked as well. Without a cached entry the private read decides, and any failure there leaves the
// optional empty.
std::optional<Verdict> ScanDb::getVerdict(const QString& dataId, quint64 requestId) const
{
    std::optional<Verdict> verdict;
    if (readCachedRequest(dataId, [&](const CachedScanRequest& entry) { verdict = entry.request->verdict; }))
        return verdict;
    QString error;
    d->getVerdict(requestId, verdict, error);
    return verdict;
}

Origin ScanDb::getOrigin(const QString& dataId) const
{
    Origin origin = Origin::Unknown;
    // The cached request holds its origin as text, so it goes through the same stringToOrigin as
    // the database answer, and both paths give equal values for equal text.
    if (readCachedRequest(dataId, [&](const CachedScanRequest& entry) {
            origin = ScanDbPrivate::stringToOrigin(entry.request->requestType);
        }))
        return origin;
    QString error;
    d->getOrigin(dataId, origin, error);
    return origin;
}

// Returns an empty string when the lookup fails. An id that is merely unknown gets its log entry
// here, at debug level, since _firstTextOf reports that case through error alone.
QString ScanDb::getDataIdByRequestId(quint64 requestId, qint16 instanceId) const
{
    QString dataId;
    QString error;
    if (!d->getDataIdByRequestId(requestId, instanceId, dataId, error)) {
        TESK_LOG(Log::DEBUG, 4294, scanDbLogCategory(), QStringLiteral("Failed to get data_id from request_id"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return QString();
    }
    return dataId;
}

bool ScanDb::getFileNameAndDataIdFromRequestId(quint64 requestId, qint16 instanceId, QString& fileName,
                                               QString& dataId, QString& error) const
{
    if (d->getFileNameAndDataId(requestId, instanceId, fileName, dataId, error))
        return true;
    // Callers may show error to explain the failure, so a generic text stands in when the call
    // failed without giving a reason. A specific reason is never overwritten.
    if (error.isEmpty())
        error = QStringLiteral("Error querying file name by request ID");
    return false;
}

// An empty list can mean no blocked files or a failed query, so callers have to look at error. On
// failure it is given a text if it has none.
QList<quint64> ScanDb::getBlockedExtractedIds(quint64 requestId, qint16 instanceId, QString& error) const
{
    QList<quint64> ids;
    if (!d->getBlockedExtractedIds(requestId, instanceId, ids, error) && error.isEmpty())
        error = QStringLiteral("Error querying blocked extracted file IDs");
    return ids;
}

bool ScanDb::getParentDataIdAndDisplayName(const QString& dataId, const QString& type, QString& parentDataId,
                                           QString& parentType, QString& displayName) const
{
    return d->getParentDataIdAndDisplayName(dataId, type, parentDataId, parentType, displayName);
}

QList<std::shared_ptr<ScanRequest>> ScanDb::queryExtracted(const QString& archiveDataId, quint64 first,
                                                           quint64 count) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    // Spares the database call for an archive already known to have no children. This returns the
    // same empty list that a query without rows would give.
    if (knownToHaveNoChildren(archiveDataId))
        return requests;
    QString error;
    // getExtracted appends nothing before its call has succeeded, so after a failure the returned
    // list is empty, not half filled. The count goes on as 32 bits and has to fit into them.
    if (!d->getExtracted(archiveDataId, first, quint32(count), requests, error)) {
        TESK_LOG(Log::WARNING, 563, scanDbLogCategory(), QStringLiteral("Database error: get linked extracts"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
    return requests;
}

QList<std::shared_ptr<ScanRequest>> ScanDb::queryBatched(quint64 batchRequestId, quint64 first, quint64 count,
                                                         qint16 instanceId) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    QString error;
    if (!d->getBatched(batchRequestId, first, quint32(count), instanceId, requests, error)) {
        TESK_LOG(Log::WARNING, 2390, scanDbLogCategory(), QStringLiteral("Database error: get batched requests"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
    return requests;
}

// Asks for the whole batch without paging. A failure is logged and gives an empty list, which
// looks to the caller like a batch without members.
QList<std::shared_ptr<ScanRequest>> ScanDb::queryAllBatched(quint64 batchRequestId, qint16 instanceId) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    QString error;
    if (!d->getAllBatched(batchRequestId, instanceId, requests, error)) {
        TESK_LOG(Log::WARNING, 4295, scanDbLogCategory(), QStringLiteral("Database error: get all batched requests"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
    return requests;
}

// Common part of the three hash lookups below. Not found, failed and not yet finished all come
// back as null, so a caller that gets null simply has no earlier scan to reuse.
std::unique_ptr<ScanRequest> ScanDb::queryFinishedByHash(const QString& hashKind, const QString& hash,
                                                         quint64 timeLimiter, qint32 ruleId) const
{
    std::unique_ptr<ScanRequest> request;
    QString error;
    d->getScanRequestByHash(hash, hashKind, timeLimiter, ruleId, request, error);
    // A duration of -1 marks a request whose scan has not ended, and its outcome must not be
    // handed out as a finished one. A duration of 0 passes. The null check has to come first,
    // since a failed lookup leaves request empty.
    if (request && request->duration == -1)
        return nullptr;
    return request;
}

std::unique_ptr<ScanRequest> ScanDb::queryScanRequestMD5(const QString& hash, quint64 timeLimiter,
                                                         qint32 ruleId) const
{
    return queryFinishedByHash(QStringLiteral("md5"), hash, timeLimiter, ruleId);
}

std::unique_ptr<ScanRequest> ScanDb::queryScanRequestSHA1(const QString& hash, quint64 timeLimiter,
                                                          qint32 ruleId) const
{
    return queryFinishedByHash(QStringLiteral("sha1"), hash, timeLimiter, ruleId);
}

std::unique_ptr<ScanRequest> ScanDb::queryScanRequestSHA256(const QString& hash, quint64 timeLimiter,
                                                            qint32 ruleId) const
{
    return queryFinishedByHash(QStringLiteral("sha256"), hash, timeLimiter, ruleId);
}

qint64 ScanDb::getTotalRequests(quint64 requestId) const
{
    return d->getTotalRequests(requestId);
}

QString ScanDb::getLastThreat() const
{
    QString text;
    d->getLastThreat(text);
    return text;
}

// Tries three sources in turn: the cached request, the caching worker, then the database. Each is
// asked when the ones before it had nothing. What was found is then stored with the cached
// request, so that the next call can stop at the first step.
QList<ScanResult> ScanDb::loadScanResults(const QString& dataId, const QString& requestIds, qint16 instanceId,
                                          bool useCache, bool askWorker)
{
    if (useCache) {
        // The optional separates "not loaded yet" from "loaded, and there are none". An empty list
        // alone could not do that, and a request without results would be queried again on every
        // call.
        std::optional<QList<ScanResult>> loaded;
        readCachedRequest(dataId, [&](const CachedScanRequest& entry) {
            if (entry.resultsLoaded)
                loaded = entry.results;
        });
        if (loaded)
            return *loaded;
    }

    QList<ScanResult> results;
    // A request not stored yet has request id 0, under which nothing is stored.
    const bool stored = requestIds != QLatin1String("0");
    if (askWorker && stored) {
        // The worker's error is ignored on purpose of the order: if it fails or has nothing,
        // results stays empty and the database is asked next.
        QString workerError;
        cachingWorker->getCachedScanResults(requestIds, dataId, results, instanceId, workerError);
    }
    QString dbError;
    if (results.isEmpty() && stored)
        d->getScanResults(requestIds, results, instanceId, dbError);

    // A failed read is not remembered: the next call asks again rather than
    // answering "no results" for as long as the request stays cached.
    if (useCache && dbError.isEmpty()) {
        updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
            // The entry may have been loaded since it was checked at the top. Results stored in
            // the meantime are kept, and this call still returns its own.
            if (entry.resultsLoaded)
                return;
            entry.resultsLoaded = true;
            entry.results = results;
        });
    }
    return results;
}

// For a single request, and the one variant that asks the worker. An id of 0 turns into the text
// "0", which loadScanResults recognises as a request not stored yet, so neither the worker nor the
// database is called.
QList<ScanResult> ScanDb::queryScanResults(const QString& dataId, quint64 requestId, qint16 instanceId, bool useCache)
{
    return loadScanResults(dataId, QString::number(requestId), instanceId, useCache, true);
}

// Takes the ids as ready text and goes from the cache directly to the database, leaving out the
// worker. The results of all these ids are stored together under the one dataId.
QList<ScanResult> ScanDb::queryScanResults(const QString& dataId, const QString& requestIds, qint16 instanceId,
                                           bool useCache)
{
    return loadScanResults(dataId, requestIds, instanceId, useCache, false);
}

// Reads the database directly, without cache or worker. A request without results has no key in
// the map, and after a failure the map is empty, so callers should look keys up and not expect
// each id to be there.
QMap<quint64, QList<ScanResult>> ScanDb::queryScanResults(const QString& requestIds, qint16 instanceId) const
{
    QMap<quint64, QList<ScanResult>> results;
    QString error;
    d->getScanResults(requestIds, results, instanceId, error);
    return results;
}

} // namespace tesk::core
