#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Base of the blocks that hand long work on a file to engines and must stop
// once the file or its batch is cancelled. Declares the required option
// "data_id" (a context reference to the file's data id). Used on the run's
// thread only, like every block.
class CancellableBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit CancellableBlock(workflow::WorkflowContext& context);
    ~CancellableBlock() override;

    // Whether the batch of the context variable "batch_id", or else the file
    // (the context variable "archive" when set, otherwise the option
    // "data_id"), is cancelled in the scan database's cache; an uncached id
    // is not. Calls handleCancelled() each time before answering true.
    // Throws tesk::Exception when "data_id" is needed and cannot be read.
    bool checkCancelled();

    // Records the cancelled outcome of the block's own step; nothing here.
    virtual void handleCancelled();
};

} // namespace tesk::core
