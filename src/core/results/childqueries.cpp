/*
 * Supplies the option declarations, the permission check and the parts of a listed file's map that
 * FilterFileBlock and BlockedLeafFilesRetriever share, which keeps the keys and values of both
 * listings alike. Each function works on the block or row it is given and holds nothing between
 * calls.
 */
#include "core/results/childqueries.h"

#include "core/results/storescanstatusblock.h"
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

bool fetchAllowedByOptions(workflow::BaseWorkflowBlock& block, quint32 owner)
{
    // An invalid QVariant converts to 0 here and to an empty list below, which stand for no caller
    // and no operation.
    const quint64 caller = block.getBlockOptionValue(RESULT_USER_ID_OPTION).toULongLong();
    return callerMayFetch(owner, caller, block.getBlockOptionValue(RESULT_FETCH_RIGHT_OPTION).toStringList());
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
    // The verdict goes out as a list, so readers of "verdicts" must expect an array even for one
    // text.
    return {verdictToString(file.verdict, false)};
}

} // namespace tesk::core
