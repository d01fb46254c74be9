// ScanDb and its private part: history search, child listings and export results.
#include "core/scandb/scandb.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/scandb/scandb_p.h"

namespace tesk::core {

namespace {

// Shared by search and count, so that both are limited by the same filter and the count fits the
// rows found.
const QString HISTORY_INSTANCE_KEY = QStringLiteral("instance_id");

} // namespace

bool ScanDbPrivate::searchRequests(QVariantMap& filters, QList<std::shared_ptr<ScanRequest>>& requests,
                                   QString& error) const
{
    // Written into the caller's own map, replacing any instance_id already there, and it remains
    // there after the call.
    filters.insert(HISTORY_INSTANCE_KEY, qint16(instanceId));
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.searchRequests"), filters, result, error, 4241,
                      QStringLiteral("Failed to get requests")))
        return false;
    const QVariantList rows = result.toList();
    // Rows are added behind what the list already holds; it is not cleared.
    requests.reserve(requests.size() + rows.size());
    for (const QVariant& row : rows)
        requests.append(std::make_shared<ScanRequest>(scanrows::fillSearchRow(row.toList())));
    return true;
}

bool ScanDbPrivate::countSearched(QVariantMap& filters, quint64& count, QString& error) const
{
    // Zero is set first, so a caller that ignores the return value still reads a defined count.
    count = 0;
    filters.insert(HISTORY_INSTANCE_KEY, qint16(instanceId));
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.countRequests"), filters, result, error, 4242,
                      QStringLiteral("Failed to count requests")))
        return false;
    const QVariantList rows = result.toList();
    // A count statement should give one row, so an answer without any is reported as a failure,
    // with no error text set here.
    if (rows.isEmpty())
        return false;
    count = scanrows::getValueFromQueryResult(rows.constFirst().toList(), 0).toULongLong();
    return true;
}

bool ScanDbPrivate::getScanRequestsFromHour(QVariantMap& filters, QList<std::shared_ptr<ScanRequest>>& requests,
                                            bool* more) const
{
    QString error;
    const bool found = searchRequests(filters, requests, error);
    // more is only ever turned off, and only when the search worked and the list is empty.
    // Otherwise the caller's value stays, so it must be set beforehand; null is accepted.
    if (found && requests.isEmpty() && more)
        *more = false;
    return found;
}

bool ScanDbPrivate::getInprogressBatches(QList<std::shared_ptr<ScanRequest>>& batches, QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getInProgressBatches"), QVariantList{qint16(instanceId)}, result, error,
                      4245, QStringLiteral("Failed to get inprogress batches")))
        return false;
    // Cleared only after the statement has succeeded, so a failure leaves the caller's list as it
    // was. Unlike searchRequests(), this replaces the contents.
    batches.clear();
    for (const QVariant& row : result.toList())
        batches.append(std::shared_ptr<ScanRequest>(scanrows::fillBatch(row.toList())));
    return true;
}

bool ScanDbPrivate::getFilesBriefInfo(const QList<quint64>& requestIds, QList<BriefScanRequestInfo>& infos,
                                      QString& error) const
{
    // With no ids there is nothing to ask, so this is a success that adds nothing, not the "result
    // empty" failure below.
    if (requestIds.isEmpty())
        return true;
    QStringList ids;
    ids.reserve(requestIds.size());
    for (const quint64 id : requestIds)
        ids.append(QString::number(id));
    // The ids travel as one text argument: 12, 15 and 20 become "12,15,20".
    const QString joined = ids.join(QLatin1Char(','));
    QVariant result;
    if (!invoke(QStringLiteral("scan.getFilesBriefInfo"), QVariantList{joined}, result, error)) {
        TESK_LOG(Log::WARNING, 4830, scanDbLogCategory(), QStringLiteral("Error getting brief info of files"),
                 Log::createLogParameter(QStringLiteral("request_ids"), requestIds),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        // The database's own text, not the empty answer's, tells the caller why.
        return false;
    }
    const QVariantList rows = result.toList();
    // Ids were asked for, so finding none of them counts as a failure here, with its own error
    // text. getFilterChildFilesIds() accepts an empty answer instead.
    if (rows.isEmpty()) {
        error = QStringLiteral("result empty");
        TESK_LOG(Log::WARNING, 4831, scanDbLogCategory(), QStringLiteral("Could not get brief info of files"),
                 Log::createLogParameter(QStringLiteral("request_id"), requestIds),
                 Log::createLogParameter(QStringLiteral("reason"), error),
                 Log::createLogParameter(QStringLiteral("request_ids_arg"), joined));
        return false;
    }
    infos.reserve(infos.size() + rows.size());
    for (const QVariant& row : rows)
        infos.append(scanrows::fillBriefInfo(row.toList()));
    return true;
}

// Collects the files that match the filter, plus a number read from the same rows. An answer
// without rows is a success and leaves children untouched.
bool ScanDbPrivate::getFilterChildFilesIds(const QVariantMap& filter,
                                           std::pair<QList<FilteredFilesInfo>, quint64>& children,
                                           QString& error) const
{
    QVariant result;
    if (!invoke(QStringLiteral("scan.filterFilesByRequestId"), QVariant(filter), result, error)) {
        TESK_LOG(Log::WARNING, 5081, scanDbLogCategory(), QStringLiteral("Could not filter files from request id"),
                 Log::createLogParameter(QStringLiteral("request_id"),
                                         QString::number(filter.value(QStringLiteral("request_id")).toInt())),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return false;
    }
    const QVariantList rows = result.toList();
    children.first.reserve(children.first.size() + rows.size());
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        children.first.append(scanrows::fillFilteredInfo(columns));
        // Each row overwrites the number from its column 10, counted from 0, so the last row's
        // value remains.
        children.second = scanrows::getValueFromQueryResult(columns, 10).toULongLong();
    }
    return true;
}

bool ScanDbPrivate::getScanResultsForHistoryExport(const QString& dataIds, HistoryExportResults& results,
                                                   QString& error) const
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("scan.getScanResultsForHistoryExport"), QVariantList{dataIds}, result, error,
                      4430, QStringLiteral("Failed to get results")))
        return false;
    const QVariantList rows = result.toList();
    // Returns false with results untouched, so the caller sees the same empty map as after a
    // failed statement.
    if (rows.isEmpty())
        return false;
    for (const QVariant& row : rows) {
        const QVariantList columns = row.toList();
        // The whole 16-bit instance id: cut to a byte, instances 44 and 300
        // would share their results.
        const QPair<quint64, quint16> key(scanrows::getValueFromQueryResult(columns, 0).toULongLong(),
                                          quint16(scanrows::getValueFromQueryResult(columns, 3).toUInt()));
        // The first row of a key creates its list and later ones join it in row order. Rows with
        // keys (7, 44), (7, 44) and (7, 300) give two lists, of two results and one.
        results[key].append(scanrows::fillExportResult(columns));
    }
    return true;
}

// A failed search is logged and gives an empty list, so the caller cannot tell it from a search
// without matches. The filters come back with the instance id added.
QList<std::shared_ptr<ScanRequest>> ScanDb::queryScanRequests(QVariantMap& filters) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    QString error;
    if (!d->searchRequests(filters, requests, error)) {
        TESK_LOG(Log::WARNING, 465, scanDbLogCategory(), QStringLiteral("Querying scan request failed"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
    }
    return requests;
}

// Returns 0 both when nothing matches and when the count failed.
quint64 ScanDb::getScanRequestCount(QVariantMap& filters) const
{
    quint64 count = 0;
    QString error;
    d->countSearched(filters, count, error);
    return count;
}

// The error text stays inside the private part. After a failure the list is empty and more keeps
// the caller's value, so an empty list with more still true can mean a failed search.
QList<std::shared_ptr<ScanRequest>> ScanDb::queryScanRequestsFromHour(QVariantMap& filters, bool* more) const
{
    QList<std::shared_ptr<ScanRequest>> requests;
    d->getScanRequestsFromHour(filters, requests, more);
    return requests;
}

// An empty list can mean no open batches or a failed statement; the error is not passed on.
QList<std::shared_ptr<ScanRequest>> ScanDb::queryBatchesInProgress() const
{
    QList<std::shared_ptr<ScanRequest>> batches;
    QString error;
    d->getInprogressBatches(batches, error);
    return batches;
}

QList<BriefScanRequestInfo> ScanDb::getFilesBriefInfo(const QList<quint64>& requestIds, QString& error) const
{
    QList<BriefScanRequestInfo> infos;
    // The fallback text is used only when the failure brought none of its own, so error is never
    // empty after a failure and a more exact reason is not overwritten.
    if (!d->getFilesBriefInfo(requestIds, infos, error) && error.isEmpty())
        error = QStringLiteral("Error querying files brief information");
    return infos;
}

std::pair<QList<FilteredFilesInfo>, quint64> ScanDb::getFilterChildFilesIds(const QVariantMap& filter,
                                                                            QString& error) const
{
    // The number starts at 0 because an answer without rows never sets it.
    std::pair<QList<FilteredFilesInfo>, quint64> children{{}, 0};
    // The same rule as in getFilesBriefInfo(): a failure always leaves some text in error, which
    // tells it apart from a filter that matched nothing.
    if (!d->getFilterChildFilesIds(filter, children, error) && error.isEmpty())
        error = QStringLiteral("Error filter file name by request ID");
    return children;
}

// dataIds goes to the statement as a single text, unsplit. The results come back grouped by the
// first id column and the instance, and the map is empty when nothing was found or the statement
// failed.
HistoryExportResults ScanDb::queryScanResultsForHistoryExport(const QString& dataIds) const
{
    HistoryExportResults results;
    QString error;
    d->getScanResultsForHistoryExport(dataIds, results, error);
    return results;
}

} // namespace tesk::core
