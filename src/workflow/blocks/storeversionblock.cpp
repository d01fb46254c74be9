#include "workflow/blocks/storeversionblock.h"

#include "common/foundation/version.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

namespace tesk::workflow {

StoreVersionBlock::StoreVersionBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

bool StoreVersionBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    m_context.insert(output, QVariantMap{{QStringLiteral("product_id"), QString::fromStdString(getProductId())},
                                         {QStringLiteral("version"), getVersion()}});
    return true;
}

} // namespace tesk::workflow
