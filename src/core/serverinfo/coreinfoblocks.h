#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes {"id": instance name, "mode": name of the database mode} under
// "output": "pelion", "standalone", "instance", "impersistent", "shared",
// or "unknown" for any other mode. Fails without the configuration loader.
class GetCoreInfoBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetCoreInfoBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCoreInfo"); }
    bool run() override;
};

// Writes {"core_mode": the current CoreMode as a number} under "output".
// Fails without GlobalAsset.
class GetCoreModeBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetCoreModeBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCoreMode"); }
    bool run() override;
};

} // namespace tesk::core
