#include "workflow/workflowblockregistry.h"

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Each generic block class adds its addBlock line here as it is built.
WorkflowBlockRegistry::WorkflowBlockRegistry() = default;

BaseWorkflowBlock* WorkflowBlockRegistry::createWorkflowBlock(const QString& name, WorkflowContext& context) const
{
    const auto it = m_blocks.constFind(name);
    if (it == m_blocks.cend() || !it.value())
        return nullptr;
    return it.value()(context);
}

} // namespace tesk::workflow
