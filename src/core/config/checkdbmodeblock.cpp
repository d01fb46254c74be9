#include "core/config/checkdbmodeblock.h"

#include "common/foundation/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/logcategory.h"

namespace tesk::workflow {

namespace {

const QString MODE_OPTION = QStringLiteral("mode");
const QString ERROR_OUTPUT_OPTION = QStringLiteral("errorOutput");
const QString RESPONSE_CODE_OPTION = QStringLiteral("responseCode");

} // namespace

CheckDbModeBlock::CheckDbModeBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this, MODE_OPTION);
    declareVariableName(*this, ERROR_OUTPUT_OPTION, BlockOption::Optional);
    declareVariableName(*this, RESPONSE_CODE_OPTION, BlockOption::Optional);
}

bool CheckDbModeBlock::run()
{
    const QString mode = getBlockOptionValue(MODE_OPTION).toString();
    auto* loader = m_context.m_services ? m_context.m_services->get<core::CoreConfigLoader>() : nullptr;
    if (loader) {
        m_context.insert(mode, loader->getDBMode());
        return true;
    }
    TESK_LOG(Log::WARNING, 4373, logCategory(), QStringLiteral("Could not get core configloader"));
    const QString errorOutput = getBlockOptionValue(ERROR_OUTPUT_OPTION).toString();
    const QString responseCode = getBlockOptionValue(RESPONSE_CODE_OPTION).toString();
    // An absent option names no variable: nothing is written for it.
    if (!errorOutput.isEmpty())
        m_context.insert(errorOutput, QStringLiteral("Internal server error"));
    if (!responseCode.isEmpty())
        m_context.insert(responseCode, 500);
    return false;
}

} // namespace tesk::workflow
