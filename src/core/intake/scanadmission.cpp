#include "core/intake/scanadmission.h"

#include "common/extension/outage.h"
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
    const Extension::Outage::Watch outage(Extension::Outage::database());
    const QVariantMap settings = configDb.getConfiguration(SCAN_CONFIGURATION_KEY);
    // Settings that could not be read would be a queue without room: the
    // upload is told that the database is out, not that the server is busy.
    if (settings.isEmpty())
        outage.refuseIfHit();
    return settings.value(MAX_QUEUE_PER_AGENT).toInt();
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
