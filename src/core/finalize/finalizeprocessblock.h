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
// With "is_distribute_extracted_request" the boolean true (an extracted file
// of a distributed extraction) the file's twelve values then go to the
// shared cache's script that folds it into its archive's hash: the ones the
// final verdict block left, else built around the verdict and blocked flag
// the database finalized (nothing is sent for a request it no longer has).
//
// On the workflow's thread; always succeeds but without the scan database.
// A failed hand-over is logged by the shared-cache client.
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
