// ScanDb and its private part: webhook delivery state.
#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "core/scandb/cachingworker.h"
#include "core/logcategory.h"
#include "core/scandb/scandb_p.h"

namespace tesk::core {

namespace {

// The first column of every row, as text.
QList<QString> firstColumnTexts(const QVariant& result)
{
    // One text per row and in row order. An empty value is kept as an empty string, so the list is
    // as long as the reply.
    QList<QString> texts;
    for (const QVariant& row : result.toList())
        texts.append(scanrows::getValueFromQueryResult(row.toList(), 0).toString());
    return texts;
}

// A status or retry as it travels: its low 16 bits, widened.
qint32 deliveryValue(quint16 value)
{
    // Going through an unsigned 16-bit type keeps the value from turning negative on the way: a
    // status of -1 arrives here as 65535 and is sent as 65535, where a signed 16-bit value would
    // be sent as -1.
    return qint32(value);
}

} // namespace

// Stores the url under this object's own instance and the given request id. The writes below also
// send the instance first, so a delivery state belongs to the instance that wrote it.
bool ScanDbPrivate::newCallbackUrl(quint64 requestId, const QString& url, QString& error) const
{
    QVariant result;
    return invokeLogged(QStringLiteral("webhook.insertCallbackUrl"), {qint16(instanceId), requestId, url}, result,
                        error, 4236, QStringLiteral("Failed to insert callback url"));
}

// The value goes before the key in the argument list, the reverse of this method's parameters.
// File and batch callbacks are keyed by data id, sanitized ones further down by request id.
bool ScanDbPrivate::updateCallbackStatus(const QString& dataId, quint16 status, QString& error) const
{
    QVariant result;
    return invokeLogged(QStringLiteral("webhook.updateCallbackStatus"),
                        {qint16(instanceId), deliveryValue(status), dataId}, result, error, 4234,
                        QStringLiteral("Failed to update callback status"));
}

bool ScanDbPrivate::updateCallbackRetry(const QString& dataId, quint16 retry, QString& error) const
{
    QVariant result;
    return invokeLogged(QStringLiteral("webhook.updateCallbackRetry"),
                        {qint16(instanceId), deliveryValue(retry), dataId}, result, error, 4432,
                        QStringLiteral("Failed to update callback retry count"));
}

bool ScanDbPrivate::updateSanitizedCallbackStatus(quint64 requestId, quint16 status, QString& error) const
{
    QVariant result;
    return invokeLogged(QStringLiteral("webhook.updateSanitizedCallbackStatus"),
                        {qint16(instanceId), deliveryValue(status), requestId}, result, error, 4706,
                        QStringLiteral("Failed to update sanitized callback status"));
}

bool ScanDbPrivate::updateSanitizedCallbackRetry(quint64 requestId, quint16 retry, QString& error) const
{
    QVariant result;
    return invokeLogged(QStringLiteral("webhook.updateSanitizedCallbackRetry"),
                        {qint16(instanceId), deliveryValue(retry), requestId}, result, error, 4709,
                        QStringLiteral("Failed to update sanitized callback retry count"));
}

// Gives 0 for a failed call, for no row and for a stored 0. Error is what marks the first case, so
// a caller that drops it treats all three as "not retried yet".
int ScanDbPrivate::getCallbackRetry(const QString& dataId, QString& error) const
{
    QVariant result;
    if (!invoke(QStringLiteral("webhook.getCallbackRetry"), QVariantList{qint16(instanceId), dataId}, result, error)) {
        TESK_LOG(Log::ERROR, 4433, scanDbLogCategory(), QStringLiteral("Failed to get tcallback retry"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return 0;
    }
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? 0 : scanrows::getValueFromQueryResult(rows.constFirst().toList(), 0).toInt();
}

// Lists the data ids of files whose callback is still open for this instance. A failed call gives
// an empty list as well, and error tells the two apart.
QList<QString> ScanDbPrivate::getIncompletedCallbackFiles(QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("webhook.getWebhookFilesInProgress"), {qint16(instanceId)}, result, error, 4434,
                      QStringLiteral("Failed to get incompleteted callback files")))
        return {};
    return firstColumnTexts(result);
}

QList<QString> ScanDbPrivate::getIncompletedCallbackBatches(QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("webhook.getWebhookBatchesInProgress"), {qint16(instanceId)}, result, error,
                      4435, QStringLiteral("Failed to get incompleteted callback batches")))
        return {};
    return firstColumnTexts(result);
}

// Turns each row into a map, so that callers read the fields by name and need not know the column
// order. The values stay variants as the query gave them; converting the retry to a number is left
// to the reader.
QVariantList ScanDbPrivate::getIncompletedSanitizedCallback(QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("webhook.getSanitizedWebhookInProgress"), {qint16(instanceId)}, result, error,
                      4710, QStringLiteral("Failed to get incompleteted sanitized callbacks")))
        return {};
    QVariantList callbacks;
    for (const QVariant& row : result.toList()) {
        const QVariantList columns = row.toList();
        callbacks.append(QVariantMap{{QStringLiteral("data_id"), scanrows::getValueFromQueryResult(columns, 0)},
                                     {QStringLiteral("url"), scanrows::getValueFromQueryResult(columns, 1)},
                                     {QStringLiteral("retry"), scanrows::getValueFromQueryResult(columns, 2)}});
    }
    return callbacks;
}

bool ScanDbPrivate::getIncompletedCallbackFileRequests(const QString& ids,
                                                       QList<std::shared_ptr<ScanRequest>>& requests,
                                                       QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getFiles"), {qint16(instanceId), ids}, result, error, 4436,
                      QStringLiteral("Failed to get incompleteted callback file requests")))
        return false;
    for (const QVariant& row : result.toList()) {
        // The parent is passed as an empty string because this query, unlike the listing of an
        // archive, has no parent at hand.
        std::shared_ptr<ScanRequest> request = scanrows::fillFile(row.toList(), QString());
        // -1 again means that the row had no child count. These rows are not read for an extra
        // column as in getExtracted, so the count is obtained by request id, one call for each
        // such file.
        if (request->extractedNum == -1)
            request->extractedNum = _updateRequestIdNumberOfDirectChild(request->requestId);
        requests.append(std::move(request));
    }
    return true;
}

// Batches are filled by fillBatch from their own row layout and need no step for a missing child
// count. As with files, requests are appended and nothing is added when the call fails.
bool ScanDbPrivate::getIncompletedCallbackBatchRequests(const QString& ids,
                                                        QList<std::shared_ptr<ScanRequest>>& requests,
                                                        QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getBatches"), {qint16(instanceId), ids}, result, error, 4437,
                      QStringLiteral("Failed to get incompleteted callback batch requests")))
        return false;
    for (const QVariant& row : result.toList())
        requests.append(std::shared_ptr<ScanRequest>(scanrows::fillBatch(row.toList())));
    return true;
}

void ScanDb::insertCallbackUrl(const QString& dataId, const QString& url)
{
    // The cached entry supplies the request id that the database row is stored under, so the cache
    // update has to run before newCallbackUrl. Moving the write up would store the url under id 0.
    quint64 requestId = 0;
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->callbackUrl = url;
        requestId = entry.request->requestId;
    });
    QString error;
    d->newCallbackUrl(requestId, url, error);
}

// Three places hold the status: the cached request, the worker and the database. The worker is
// told from inside the cache update, so it hears of a status just when that update runs, while the
// database is written in either case.
void ScanDb::updateCallbackStatus(const QString& dataId, int status)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->callbackStatus = quint32(status);
        cachingWorker->updateCachedCallbackStatus(dataId, status);
    });
    QString error;
    // The database gets the low 16 bits while the cache takes the full value, so both agree for 0
    // to 65535 and callers should stay within that range.
    d->updateCallbackStatus(dataId, quint16(status), error);
}

void ScanDb::updateCallbackRetry(const QString& dataId, int retry)
{
    // A retry of a file or batch is counted in the database alone: the
    // replayer reads it back from there.
    QString error;
    d->updateCallbackRetry(dataId, quint16(retry), error);
}

int ScanDb::getCallbackRetry(const QString& dataId) const
{
    QString error;
    return d->getCallbackRetry(dataId, error);
}

// Needs both ids: dataId finds the cached request and the worker's copy, requestId the row in the
// database. They must belong to the same request, or the places would drift apart.
void ScanDb::updateSanitizedCallbackStatus(const QString& dataId, quint64 requestId, int status)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->sanitizedCallbackStatus = quint32(status);
        cachingWorker->updateCachedSanitizedCallbackStatus(dataId, status);
    });
    QString error;
    d->updateSanitizedCallbackStatus(requestId, quint16(status), error);
}

// Unlike the retry of a file or batch, this one is also kept in the cached request and the worker,
// so a change here has to reach all three.
void ScanDb::updateSanitizedCallbackRetry(const QString& dataId, quint64 requestId, int retry)
{
    updateCachedRequest(dataId, [&](CachedScanRequest& entry) {
        entry.request->sanitizedCallbackRetry = quint32(retry);
        cachingWorker->updateCachedSanitizedCallbackRetry(dataId, retry);
    });
    QString error;
    d->updateSanitizedCallbackRetry(requestId, quint16(retry), error);
}

// The error is dropped here and in the four queries that follow. A failure therefore looks like
// "nothing left to deliver", and the log entry made by the private call is the trace of it.
QList<QString> ScanDb::queryInCompletedFilesCallback() const
{
    QString error;
    return d->getIncompletedCallbackFiles(error);
}

QList<QString> ScanDb::queryInCompletedBatchesCallback() const
{
    QString error;
    return d->getIncompletedCallbackBatches(error);
}

QVariantList ScanDb::queryInCompletedSanitizedCallback() const
{
    QString error;
    return d->getIncompletedSanitizedCallback(error);
}

// Takes the ids as one text, passed on unchanged to the query, and returns full requests where
// queryInCompletedFilesCallback gives bare data ids.
QList<std::shared_ptr<ScanRequest>> ScanDb::queryInCompletedFileRequestsCallback(const QString& ids) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    QString error;
    d->getIncompletedCallbackFileRequests(ids, requests, error);
    return requests;
}

QList<std::shared_ptr<ScanRequest>> ScanDb::queryInCompletedBatchRequestsCallback(const QString& ids) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    QString error;
    d->getIncompletedCallbackBatchRequests(ids, requests, error);
    return requests;
}

} // namespace tesk::core
