/*
 * Wraps the run's data id in a one-entry map and puts it under the output variable; it works on
 * the run's own variables alone and asks no database.
 */
#include "core/intake/storedataidblock.h"

#include "core/intake/scanadmission.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

StoreDataIdBlock::StoreDataIdBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

StoreDataIdBlock::~StoreDataIdBlock() = default;

bool StoreDataIdBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    m_context.insert(output, QVariantMap{{DATA_ID_VARIABLE, m_context.m_variables.value(DATA_ID_VARIABLE)}});
    return true;
}

} // namespace tesk::core
