/*
 * Finds the blocked files at the bottom of a request's tree by a depth-first walk and turns them
 * into maps for a listing. The walk first collects request ids with their place in the tree, then
 * one further query reads the rows of all of them together. The leaf map and the limit flag pass
 * by reference through the whole recursion, while the set of visited requests belongs to the
 * object and is not emptied between calls.
 */
#include "core/results/blockedleaffilesretriever.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/results/childqueries.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"

namespace tesk::core {

BlockedLeafFilesRetriever::BlockedLeafFilesRetriever(ScanDb* scanDb)
    : m_scanDb(scanDb)
{
}

QVariantList BlockedLeafFilesRetriever::getBlockedLeafFilesDetails(const ScanRequest& request, bool& limitReached)
{
    if (!request.blocked)
        return {};
    limitReached = false;
    LeafMap leaves;
    getBlockedLeafFiles(request.requestId, request.instanceId, ExtractionInfo(), leaves, limitReached);
    return fillFilesDetails(leaves);
}

void BlockedLeafFilesRetriever::getBlockedLeafFiles(quint64 requestId, qint16 instanceId, const ExtractionInfo& info,
                                                    LeafMap& leaves, bool& limitReached, int depth)
{
    // Tested on entry, before a further request is looked at: a tree with exactly 100 leaves ends
    // with limitReached false, and only a visit after the 100th leaf sets it.
    if (leaves.size() >= MAX_LEAVES) {
        limitReached = true;
        return;
    }
    // Stored links may loop or nest without end; neither may hold the run.
    const auto stop = [&](const QString& reason) {
        TESK_LOG(Log::WARNING, 4850, workflowLogCategory(),
                 QStringLiteral("Stopped walking the blocked extracted files of a request"),
                 Log::createLogParameter(QStringLiteral("request_id"), requestId),
                 Log::createLogParameter(QStringLiteral("reason"), reason));
    };
    // Comes before the query for children, so a request linked from two archives is queried once
    // and keeps the path on which it was first found.
    if (m_visited.contains(requestId))
        return stop(QStringLiteral("The request was visited before"));
    m_visited.insert(requestId);

    QString error;
    const QList<quint64> children = m_scanDb->getBlockedExtractedIds(requestId, instanceId, error);
    if (!error.isEmpty())
        throw Exception(error, 0);
    if (children.isEmpty()) {
        leaves.insert(requestId, info);
        return;
    }
    if (depth >= MAX_DEPTH) {
        // The deepest file reached stands for what lies below it.
        leaves.insert(requestId, info);
        return stop(QStringLiteral("Nested deeper than %1 levels").arg(MAX_DEPTH));
    }

    QString fileName;
    QString dataId;
    if (!m_scanDb->getFileNameAndDataIdFromRequestId(requestId, instanceId, fileName, dataId, error))
        throw Exception(error, 0);
    // The prefix grows by one name per level: "a.zip/" and the file name "b.zip" give
    // "a.zip/b.zip/", so a leaf "c.exe" below it ends with the path "a.zip/b.zip/c.exe" and the
    // data id of "b.zip" as its parent.
    const ExtractionInfo childInfo{dataId, info.pathPrefix + fileName + QLatin1Char('/')};
    for (const quint64 child : children) {
        getBlockedLeafFiles(child, instanceId, childInfo, leaves, limitReached, depth + 1);
        if (limitReached)
            return;
    }
}

QVariantList BlockedLeafFilesRetriever::fillFilesDetails(const LeafMap& leaves)
{
    QString error;
    const QList<BriefScanRequestInfo> rows = m_scanDb->getFilesBriefInfo(leaves.keys(), error);
    if (!error.isEmpty())
        throw Exception(error, 0);
    QVariantList details;
    details.reserve(rows.size());
    // The rows drive the result, so a leaf for which the database returns no row is left out.
    for (const BriefScanRequestInfo& row : rows) {
        const ExtractionInfo info = leaves.value(row.requestId);
        QVariantMap leaf = listedFileMap(row);
        leaf.insert(QStringLiteral("parent_id"), info.parentDataId);
        leaf.insert(QStringLiteral("path"), QString(info.pathPrefix + row.displayName));
        leaf.insert(QStringLiteral("verdicts"), verdictsOf(row));
        leaf.insert(resultkey::PROCESS_INFO, prepareProcessInfo(row));
        details.append(leaf);
    }
    return details;
}

QVariantMap BlockedLeafFilesRetriever::prepareProcessInfo(const BriefScanRequestInfo& row)
{
    return {{QStringLiteral("post_processing"), postProcessingOf(row)}};
}

} // namespace tesk::core
