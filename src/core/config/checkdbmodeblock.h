#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Writes the core's database mode, as the configuration file gives it (an
// integer, unchecked), into the variable named by "mode"; the workflow's
// transitions decide on it. Without the core configuration loader it logs
// WARNING 4373, leaves "Internal server error" and 500 in the variables
// named by "errorOutput" and "responseCode" and fails. Runs on its
// workflow's thread.
class CheckDbModeBlock : public BaseWorkflowBlock
{
public:
    explicit CheckDbModeBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckDbMode"); }
    bool run() override;
};

} // namespace tesk::workflow
