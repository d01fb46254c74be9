#pragma once

#include "core/archive/completedworkflowhandler.h"

namespace tesk::core {

// Runs once the archive "data_id" has no entry left: waits, in steps of up
// to a second, until every child has finished, folding each one as it
// does, adds the time waited to the archive variable "wait_child_files_time"
// names (unless there was no child), drops the child list and records the
// archive's "_total_extracted_count" (0 when absent) in the scan database.
// A child still unstarted (the collecting block after each entry starts
// them all, unless it failed first) is started as the scan queue and its
// running siblings allow, or once it is the only one left, so that it cannot
// hold the wait forever.
//
// Always follows default. Asked to stop, it stops the children, waits a
// bounded time for them and goes on as if they had finished. Runs on the
// archive workflow's thread.
class WaitAndHandleAllExtractedFileBlock : public CompletedWorkflowHandler
{
public:
    explicit WaitAndHandleAllExtractedFileBlock(workflow::WorkflowContext& context);
    ~WaitAndHandleAllExtractedFileBlock() override;
    static QString blockName() { return QStringLiteral("WaitAndHandleAllExtractedFile"); }
    bool run() override;
};

} // namespace tesk::core
