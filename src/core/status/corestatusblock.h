#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes the core's status report under "output" (a literal): one status
// record in "statuses" with the host's load, processors, memory and disk,
// the version and system, the scan queue and its capacity ("max_queue_per_
// agent" of the scan settings), the uptime, the engines the status manager
// holds (in id order) followed by the engine packages of the update pool
// whose engine is not among them, and at most one issue about the engines;
// "external_nodes_allowed" is false. Runs on the run's thread; the pool
// answers from its own. Fails, setting nothing, without the status manager,
// the update pool or the configuration store; a host probe that fails
// throws its tesk::Exception, which also sets nothing.
class GetCoreStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetCoreStatusBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCoreStatus"); }
    bool run() override;
};

} // namespace tesk::core
