#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Blocks that read settings of the configuration store.

// Writes {"finished": bool} under "output": whether the first-start wizard
// has been finished (false when the stored object says nothing). Fails when
// the run has no configuration store.
class ServeWelcomeWizardBlock : public BaseWorkflowBlock
{
public:
    explicit ServeWelcomeWizardBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ServeWelcomeWizard"); }
    bool run() override;
};

} // namespace tesk::workflow
