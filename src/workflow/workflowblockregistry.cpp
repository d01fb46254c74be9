#include "workflow/workflowblockregistry.h"

#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/checkblocks.h"
#include "workflow/blocks/contextvalueblocks.h"
#include "workflow/blocks/requestbodyblocks.h"
#include "workflow/blocks/responseblocks.h"
#include "workflow/blocks/runblocks.h"
#include "workflow/blocks/settingblocks.h"
#include "workflow/blocks/storeauditlogblock.h"
#include "workflow/blocks/storeissuesblock.h"
#include "workflow/blocks/storeversionblock.h"

namespace tesk::workflow {

// Each generic block class adds its addBlock line here as it is built.
WorkflowBlockRegistry::WorkflowBlockRegistry()
{
    addBlock<RestResponseBlock>();
    addBlock<ErrorRestResponseBlock>();
    addBlock<RawResponseBlock>();
    addBlock<GenerateUuidBlock>();
    addBlock<ParseJsonBodyBlock>();
    addBlock<EmptyBlock>();
    addBlock<GetRawBodyBlock>();
    addBlock<GetValueFromMapBlock>();
    addBlock<PushValueToArrayBlock>();
    addBlock<PopValueFromArrayBlock>();
    addBlock<AddValueToMapBlock>();
    addBlock<GenerateTimestampBlock>();
    addBlock<ChildWorkflowBlock>();
    addBlock<SetInContextBlock>();
    addBlock<ValidateWorkflowJsonBlock>();
    addBlock<JsBlock>();
    addBlock<ValidateFieldBlock>();
    addBlock<GenerateStrongPasswordBlock>();
    addBlock<ServeWelcomeWizardBlock>();
    addBlock<InvokeExtensionBlock>();
    addBlock<StoreAuditLogBlock>();
    addBlock<StoreIssuesBlock>();
    addBlock<StoreVersionBlock>();
}

BaseWorkflowBlock* WorkflowBlockRegistry::createWorkflowBlock(const QString& name, WorkflowContext& context) const
{
    const auto it = m_blocks.constFind(name);
    if (it == m_blocks.cend() || !it.value())
        return nullptr;
    return it.value()(context);
}

} // namespace tesk::workflow
