#include "core/results/retrieveblockedleafblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/results/blockedleaffilesretriever.h"
#include "core/results/childqueries.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <memory>

namespace tesk::core {

RetrieveBlockedLeafBlock::RetrieveBlockedLeafBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareChildQueryOptions(*this);
}

RetrieveBlockedLeafBlock::~RetrieveBlockedLeafBlock() = default;

bool RetrieveBlockedLeafBlock::hasFetchPermission(quint32 owner)
{
    return fetchAllowedByOptions(*this, owner);
}

bool RetrieveBlockedLeafBlock::run()
{
    auto* scanDb = requiredService<ScanDb>(QStringLiteral("RetrieveBlockedLeafBlock"));
    const QString dataId = getBlockOptionValue(DATA_ID_OPTION).toString();
    const QString errorKey = getBlockOptionValue(RESULT_ERROR_OPTION).toString();
    if (!scanDb)
        return false;

    const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(dataId);
    if (!request || request->requestType == QLatin1String("batch")) {
        TESK_LOG(Log::WARNING, 4841, workflowLogCategory(),
                 QStringLiteral("Failed to retrieve blocked leaf files. Scan request not found or invalid"),
                 Log::createLogParameter(DATA_ID_OPTION, dataId));
        m_context.insert(errorKey, INVALID_REQUEST_ERROR);
        return false;
    }
    if (request->verdict == Verdict::InProgress || request->duration == -1) {
        m_context.insert(errorKey, IN_PROGRESS_ERROR);
        return false;
    }
    if (!hasFetchPermission(request->userId)) {
        m_context.insert(errorKey, PERMISSION_ERROR);
        return false;
    }

    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    BlockedLeafFilesRetriever retriever(scanDb);
    bool limitReached = false;
    QVariantList details;
    try {
        details = retriever.getBlockedLeafFilesDetails(*request, limitReached);
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 4842, workflowLogCategory(),
                 QStringLiteral("Failed to retrieve blocked leaf files from database"),
                 Log::createLogParameter(DATA_ID_OPTION, dataId),
                 Log::createLogParameter(QStringLiteral("message"), e.message()));
        return false;
    }
    m_context.insert(output, QVariantMap{
                                 {QStringLiteral("total"), qint64(details.size())},
                                 {QStringLiteral("limit_reached"), limitReached},
                                 {QStringLiteral("details"), details},
                             });
    return true;
}

} // namespace tesk::core
