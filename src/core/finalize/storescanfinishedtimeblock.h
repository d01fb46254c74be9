#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "StoreScanFinishedTime": stores on the cached request of "data_id" how many
// milliseconds have passed since "scan_start_timestamp" (0 when that is
// absent or 0). Declares no option and always succeeds: an uncached data id
// changes nothing. On the workflow's thread; fails only without the scan
// database.
class StoreScanFinishedTimeBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreScanFinishedTimeBlock(workflow::WorkflowContext& context);
    ~StoreScanFinishedTimeBlock() override;
    static QString blockName() { return QStringLiteral("StoreScanFinishedTime"); }
    bool run() override;
};

} // namespace tesk::core
