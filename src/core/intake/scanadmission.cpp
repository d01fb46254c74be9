#include "core/intake/scanadmission.h"

#include "common/foundation/exception.h"
#include "core/scandb/scandb.h"
#include "core/status/statusconstants.h"
#include "rest/configdb.h"
#include "workflow/baseworkflowblock.h"

namespace tesk::core {

void declareAvEngineOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(CHECK_AV_ENGINE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    block.addBlockOption(AV_ENGINE_NUMBER_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    block.addBlockOption(EXCLUDED_ENGINES_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::List);
}

int maxQueuePerAgent(rest::ConfigDb& configDb)
{
    return configDb.getConfiguration(SCAN_CONFIGURATION_KEY).value(MAX_QUEUE_PER_AGENT).toInt();
}

ScanRequest pendingScanRequest(const workflow::WorkflowVariables& variables, const QString& dataId, qint64 now)
{
    ScanRequest request;
    request.dataId = dataId;
    request.userId = variables.value(USER_ID_VARIABLE).toUInt();
    request.rule = variables.value(RULE_NAME_VARIABLE).toString();
    // The request record keeps rule ids in 32 bits.
    request.ruleId = quint32(variables.value(RULE_ID_VARIABLE).toULongLong());
    request.receiveDataTimestamp = now;
    request.startTime = quint64(now);
    return request;
}

void addPendingScanRequest(ScanDb& scanDb, const ScanRequest& request)
{
    if (!scanDb.addPendingDataId(request.dataId, request))
        throw Exception(QStringLiteral("Could not allocate data id"), 0);
}

} // namespace tesk::core
