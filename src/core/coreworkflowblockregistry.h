#pragma once

#include "workflow/workflowblockregistry.h"

namespace tesk::core {

// The block registry the core uses: the generic blocks and the core's own.
// Filled on one thread while the core is built, then only read, as its
// base.
class CoreWorkflowBlockRegistry : public workflow::WorkflowBlockRegistry
{
public:
    // Registers the generic blocks, then the core blocks; a core name equal
    // to a generic one takes its place.
    CoreWorkflowBlockRegistry();
};

} // namespace tesk::core
