#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Writes the migration record as the migration thread last published it under
// "output": its numbers and texts, "overal_status" ("NOT_RUNNING",
// "RUNNING", "FAILED" or "FINISHED"; a finished record short of 100 percent
// reads "FAILED"), "finish_confirmed" and the locations of the migration log
// and of the old databases, relative to their folders. Opens no file. Fails
// without GlobalAsset, setting nothing.
class MigrationStatusBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit MigrationStatusBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("MigrationStatus"); }
    bool run() override;
};

} // namespace tesk::core
