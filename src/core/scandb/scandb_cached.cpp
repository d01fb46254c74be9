// ScanDbPrivate: the shared mode's copy of the requests in progress, the "cached_scan" commands.
#include "core/scandb/scandb_p.h"

namespace tesk::core {

// Sends each operation on the shared copy of the requests in progress as one "cached_scan" command
// through invokeLogged, with a log id and failure text of its own. Commands take their arguments
// by position. Most writes pass through sendCachedWrite, which puts this object's instance id
// first, while whole-request writes let a scanrows builder place that id. The two reads turn the
// returned rows back into objects through scanrows and report an empty answer as false.
bool ScanDbPrivate::sendCachedWrite(const QString& command, const QVariantList& arguments, QString& error, int logId,
                                    const QString& failure) const
{
    QVariant result;
    // The id is joined on in front, so {dataId, 40} from a caller goes out as {instanceId, dataId,
    // 40}. Callers must therefore leave the id out of their own list. The command's result value
    // is dropped; only success or failure comes back.
    return invokeLogged(command, QVariantList{qint16(instanceId)} + arguments, result, error, logId, failure);
}

bool ScanDbPrivate::newCachedScanRequest(const ScanRequest& request, QString& error)
{
    QVariant result;
    // The builder is given the instance id itself, so this calls invokeLogged directly. Going
    // through sendCachedWrite would put a second id in front and shift the other arguments by one.
    return invokeLogged(QStringLiteral("cached_scan.insertCachedRequest"),
                        scanrows::cachedRequestInsertArguments(qint16(instanceId), request), result, error, 4405,
                        QStringLiteral("Failed to insert new cached scan request"));
}

bool ScanDbPrivate::updateCachedScanRequest(const ScanRequest& request, QString& error)
{
    QVariant result;
    return invokeLogged(QStringLiteral("cached_scan.updateCachedRequest"),
                        scanrows::cachedRequestUpdateArguments(qint16(instanceId), request), result, error, 4406,
                        QStringLiteral("Failed to update cached scan request"));
}

bool ScanDbPrivate::updateCacheOnFileDownloaded(const ScanRequest& request, QString& error)
{
    QVariant result;
    return invokeLogged(QStringLiteral("cached_scan.updateCacheOnFileDownloaded"),
                        scanrows::cacheOnFileDownloadedArguments(qint16(instanceId), request), result, error, 4407,
                        QStringLiteral("Failed to update cached scan request on file downloaded"));
}

bool ScanDbPrivate::getCachedScanRequest(const QString& dataId, std::unique_ptr<ScanRequest>& request,
                                         QString& error)
{
    // Cleared before the command runs, so a failed call or an unknown data id leaves the caller
    // with a null pointer and not with a request from an earlier call.
    request.reset();
    QVariant result;
    // No instance id: the data id alone names any instance's row.
    if (!invokeLogged(QStringLiteral("cached_scan.getCachedRequest"), QVariantList{dataId}, result, error, 4413,
                      QStringLiteral("Failed to get cached request")))
        return false;
    const QVariantList rows = result.toList();
    // An unknown data id returns false just as a failed command does, so the return value alone
    // does not tell the two apart.
    if (rows.isEmpty())
        return false;
    // Each row is itself a list of column values. Further rows, if the command returned several,
    // are ignored.
    request = scanrows::fillCachedRequest(rows.constFirst().toList());
    return true;
}

bool ScanDbPrivate::removeCachedScanRequest(const QString& dataIds, QString& error)
{
    // The ids travel as one string argument; nothing here splits or checks it.
    return sendCachedWrite(QStringLiteral("cached_scan.removeCachedRequest"), {dataIds}, error, 4414,
                           QStringLiteral("Failed to remove cached scan requests"));
}

bool ScanDbPrivate::updateFiletypeCR(const QString& dataId, const QString& json, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.updateFileTypeCachedRequest"), {dataId, json}, error, 4408,
                           QStringLiteral("Failed to update filetype on cached scan request"));
}

bool ScanDbPrivate::updateDSDetails(const QString& dataId, const QString& json, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.updateDSDetails"), {dataId, json}, error, 4409,
                           QStringLiteral("Failed to update sanitization details on cached scan request"));
}

bool ScanDbPrivate::updateDLPDetails(const QString& dataId, const QString& json, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.updateDLPDetails"), {dataId, json}, error, 4410,
                           QStringLiteral("Failed to update dlp details on cached scan request"));
}

bool ScanDbPrivate::updateAVEngineCountCR(const QString& dataId, unsigned char count, QString& error)
{
    // The parameter type limits the count to 0 to 255: a caller passing 256 has it converted to 0
    // before this line runs.
    return sendCachedWrite(QStringLiteral("cached_scan.updateAVEngineCount"), {dataId, quint8(count)}, error, 4411,
                           QStringLiteral("Failed to update av engine count on cached scan request"));
}

bool ScanDbPrivate::updateCachedParentDataId(quint64 requestId, const QString& parentDataId, QString& error)
{
    // The row is named by the numeric request id here, not by the data id that the neighbouring
    // updates use.
    return sendCachedWrite(QStringLiteral("cached_scan.setCachedParentDataId"), {requestId, parentDataId}, error,
                           4412, QStringLiteral("Failed to update cached parent data Id"));
}

bool ScanDbPrivate::setCachedLatestProcessedName(const QString& dataId, const QString& name, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.setCachedLatestProcessedName"), {dataId, name}, error, 4415,
                           QStringLiteral("Failed to set cached latest process name"));
}

bool ScanDbPrivate::increaseCachedExtractedNum(const QString& dataId, QString& error)
{
    // No number is sent, so the caller need not know the current count. Each call asks for one
    // more increase, which means that repeating a call is not neutral.
    return sendCachedWrite(QStringLiteral("cached_scan.increaseCachedExtractedNum"), {dataId}, error, 4416,
                           QStringLiteral("Failed to increase cached extracted number"));
}

bool ScanDbPrivate::updateCachedDownloadProgress(const QString& dataId, int percent, QString& error)
{
    // The percentage is passed on unchecked. ScanDb::updateDownloadProgress does the range check,
    // refusing values outside -1 to 100.
    return sendCachedWrite(QStringLiteral("cached_scan.updateDownloadProgress"), {dataId, qint32(percent)}, error,
                           4417, QStringLiteral("Failed to update cached download progress"));
}

bool ScanDbPrivate::updateCachedCallBackStatus(const QString& dataId, int status, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.updateCachedCallBackStatus"), {dataId, qint32(status)}, error,
                           4431, QStringLiteral("Failed to update cached callback status"));
}

bool ScanDbPrivate::updateCachedSanitizedCallBackStatus(const QString& dataId, int status, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.updateCachedSanitizedCallBackStatus"),
                           {dataId, qint32(status)}, error, 4707,
                           QStringLiteral("Failed to update cached sanitized callback status"));
}

bool ScanDbPrivate::updateCachedSanitizedCallBackRetry(const QString& dataId, int retry, QString& error)
{
    return sendCachedWrite(QStringLiteral("cached_scan.updateCachedSanitizedCallBackRetry"), {dataId, qint32(retry)},
                           error, 4708, QStringLiteral("Failed to update cached sanitized callback retry"));
}

// mid(1) drops that leading id because sendCachedWrite adds it again: {7, a, b} is cut to {a, b}
// and goes out as {7, a, b}. Without the cut the command would receive {7, 7, a, b}.
bool ScanDbPrivate::newCachedScanResult(const ScanResult& result, QString& error)
{
    // The shared argument list leads with the instance id itself.
    return sendCachedWrite(QStringLiteral("cached_scan.insertResult"),
                           scanrows::scanResultArguments(qint16(instanceId), result).mid(1), error, 4418,
                           QStringLiteral("Failed to insert cached scan result"));
}

// The instance is the caller's choice and not this object's instanceId, so results of another
// instance can be read too.
bool ScanDbPrivate::getCachedScanResults(const QString& requestIds, QList<ScanResult>& results, qint16 instance,
                                         QString& error)
{
    QVariant result;
    if (!invokeLogged(QStringLiteral("cached_scan.getResults"), QVariantList{requestIds, instance}, result, error,
                      4429, QStringLiteral("Failed to get cached results")))
        return false;
    const QVariantList rows = result.toList();
    if (rows.isEmpty())
        return false;
    // Rows are added after whatever the list already holds: a list of 2 and an answer of 3 rows
    // give 5. Callers wanting only the new results must pass an empty list.
    results.reserve(results.size() + rows.size());
    for (const QVariant& row : rows)
        results.append(scanrows::fillResult(row.toList()));
    return true;
}

bool ScanDbPrivate::insertEstSize(quint64 requestId, quint64 estimatedSize)
{
    // The signature has no error parameter, so the text ends with this local. The caller sees only
    // the returned flag; the same holds for the other size and delete methods below.
    QString error;
    return sendCachedWrite(QStringLiteral("cached_scan.insertEstSize"), {requestId, estimatedSize}, error, 4425,
                           QStringLiteral("Failed to insert estimated extraction size"));
}

bool ScanDbPrivate::updateCurrentSize(quint64 requestId, quint64 currentSize)
{
    QString error;
    // The size is sent as it stands, not as an increment; any adding up has to be done before the
    // call.
    return sendCachedWrite(QStringLiteral("cached_scan.updateCurrentSize"), {requestId, currentSize}, error, 4426,
                           QStringLiteral("Failed to update current size"));
}

bool ScanDbPrivate::deleteEstSize(quint64 requestId)
{
    QString error;
    // Names the estimate by the same pair that insertEstSize sends, this instance's id and the
    // request id.
    return sendCachedWrite(QStringLiteral("cached_scan.deleteEstSize"), {requestId}, error, 4422,
                           QStringLiteral("Failed to delete estimated extraction size"));
}

bool ScanDbPrivate::deleteCachedScanResults(quint64 requestId)
{
    QString error;
    // Takes one numeric request id, whereas getCachedScanResults takes its request ids as a
    // string.
    return sendCachedWrite(QStringLiteral("cached_scan.deleteCachedScanResults"), {requestId}, error, 4423,
                           QStringLiteral("Failed to delete cached scan results"));
}

} // namespace tesk::core
