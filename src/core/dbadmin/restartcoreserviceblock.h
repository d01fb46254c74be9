#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Restarts the core's own service as root: `systemctl restart quillon` where
// systemd is in charge, else `service quillon restart`, with the service
// managers found only in the system's program folders. Restarting ends the
// core and the workflow with it, so a workflow answers its caller before
// this block. Always succeeds: a failed or overlong restart (30 s) leaves
// only the INFO line 4719. Runs on its workflow's thread.
class RestartCoreServiceBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit RestartCoreServiceBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RestartCoreService"); }
    bool run() override;
};

} // namespace tesk::core
