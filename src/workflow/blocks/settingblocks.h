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

// Writes the object stored under the configuration path "config" (a
// reference: a definition names the path through a variable such as
// "&rest.url") into the variable "output"; an empty object for a path that
// holds nothing or no object. Fails only when the run has no configuration
// store.
class GetConfigBlock : public BaseWorkflowBlock
{
public:
    explicit GetConfigBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetConfig"); }
    bool run() override;
};

} // namespace tesk::workflow
