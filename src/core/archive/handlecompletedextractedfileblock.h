#pragma once

#include "core/archive/completedworkflowhandler.h"

namespace tesk::core {

// Runs after each "HandleExtractedFile": folds the archive's finished
// children and starts the newest one, waiting in steps of up to a second,
// folding after each, while the scan queue or its running siblings hold it
// back. Returns once the newest child runs or no child is left; adds the
// time waited to the archive variable "wait_child_files_time" names (left as
// it was when there was no child to wait for).
//
// Always follows default. Asked to stop, it stops the children and returns.
// Runs on the archive workflow's thread.
class HandleCompletedExtractedFileBlock : public CompletedWorkflowHandler
{
public:
    explicit HandleCompletedExtractedFileBlock(workflow::WorkflowContext& context);
    ~HandleCompletedExtractedFileBlock() override;
    static QString blockName() { return QStringLiteral("HandleCompletedExtractedFile"); }
    bool run() override;
};

} // namespace tesk::core
