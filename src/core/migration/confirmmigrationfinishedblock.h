#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Acknowledges a migration that is not running: sets "confirmed" true in the
// migration tool's progress file (created when missing, after WARNING 4198;
// rewritten whole through the atomic writer, so a failed write leaves the old
// file) and in GlobalAsset's migration record, then writes {"result":
// "Migration finish confirmed"} under "output".
//
// Leaves "_errorCode" and "_errorMsg" (a text) for the error reply: 500
// "Unexpected error" from the start, 400 "Migration is running" while the
// record is running, 500 "Could not open log file for writing" when the file
// cannot be read or replaced; a success leaves them at 500 "Unexpected error".
class ConfirmMigrationFinishedBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ConfirmMigrationFinishedBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ConfirmMigrationFinished"); }
    bool run() override;
};

} // namespace tesk::core
