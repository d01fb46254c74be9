#pragma once

#include "common/foundation/serviceregistry.h"
#include "workflow/workflowcontext.h"

namespace tesk::core {

// A service of the run's registry that a block can do without: null, and
// unlike BaseWorkflowBlock::requiredService() nothing logged, when the run
// has none.
template<typename T>
T* optionalService(const workflow::WorkflowContext& context)
{
    return context.m_services ? context.m_services->get<T>() : nullptr;
}

} // namespace tesk::core
