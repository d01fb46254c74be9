#include "core/results/childqueries.h"

#include "core/results/storescanstatusblock.h"
#include "rest/right.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

void declareChildQueryOptions(workflow::BaseWorkflowBlock& block)
{
    using workflow::BlockOption;
    block.addBlockOption(DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(block);
    workflow::declareVariableName(block, RESULT_ERROR_OPTION);
    block.addBlockOption(RESULT_USER_ID_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    block.addBlockOption(RESULT_FETCH_RIGHT_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::List);
}

bool fetchAllowed(quint32 owner, const QVariant& userId, const QStringList& fetchRights)
{
    const bool selfOnly = fetchRights.size() == 1 && fetchRights.constFirst() == rest::SELF_ONLY_OPERATION;
    if (!fetchRights.isEmpty() && !selfOnly)
        return true;
    const quint64 caller = userId.isValid() ? userId.toULongLong() : 0;
    if (owner == 0)
        return caller == 0;
    return selfOnly && caller == owner;
}

bool fetchAllowedByOptions(workflow::BaseWorkflowBlock& block, quint32 owner)
{
    const QStringList rights = block.getBlockOptionValue(RESULT_FETCH_RIGHT_OPTION).toStringList();
    return fetchAllowed(owner, block.getBlockOptionValue(RESULT_USER_ID_OPTION), rights);
}

QVariantMap listedFileMap(const BriefScanRequestInfo& file)
{
    return {
        {resultkey::DATA_ID, file.dataId},
        {resultkey::DISPLAY_NAME, file.displayName},
        {QStringLiteral("blocked_reasons"), QVariant(verdictsSetToStringList(file.blockedReason))},
        {QStringLiteral("file_type"), file.fileType},
    };
}

QVariantMap postProcessingOf(const BriefScanRequestInfo& file)
{
    return {
        {QStringLiteral("actions_ran"), file.actionRan},
        {QStringLiteral("actions_failed"), file.actionFailed},
    };
}

QStringList verdictsOf(const BriefScanRequestInfo& file)
{
    return {verdictToString(file.verdict, false)};
}

} // namespace tesk::core
