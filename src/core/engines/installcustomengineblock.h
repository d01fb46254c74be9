#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "InstallCustomEngine": asks the engine kernel to install a custom engine
// by its id and target version (options "engine", "engine_version" as
// references, "timeout" in minutes). Every failure, whatever the kernel
// answered, puts the engine among the status manager's engines with issues;
// a success leaves that set as it is, and nothing touches the update pool.
// Writes nothing into the context; the result is the kernel's, false also
// when a service it needs is missing (WARNING 4756). Run's thread, which
// waits for the kernel.
class InstallCustomEngineBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit InstallCustomEngineBlock(tesk::workflow::WorkflowContext& context);
    ~InstallCustomEngineBlock() override;
    static QString blockName() { return QStringLiteral("InstallCustomEngine"); }
    bool run() override;
};

} // namespace tesk::core
