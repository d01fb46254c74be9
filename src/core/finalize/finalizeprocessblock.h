#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

class ScanDb;

// "FinalizeProcess": closes the processing of the request "data_id"
// ("request_id"): the scan database writes it with its results and ends its
// caching record; then the decoded file name header becomes the latest
// processed name of the archive ("archive") and then of the batch ("batch")
// the file belongs to, where the scan database caches them.
//
// Handing an extracted file's result to the shared cache in distributed
// extraction comes with the shared-cache client; until then the block
// declares no option, so a definition that asks for it is refused.
//
// On the workflow's thread; always succeeds but without the scan database.
class FinalizeProcessBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FinalizeProcessBlock(workflow::WorkflowContext& context);
    ~FinalizeProcessBlock() override;
    static QString blockName() { return QStringLiteral("FinalizeProcess"); }
    bool run() override;

private:
    // Records the file name on the archive, then on the batch.
    void updateRootCurrentProcessed(ScanDb& scanDb);
};

} // namespace tesk::core
