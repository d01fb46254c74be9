#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Writes {"product_id": ..., "version": ...} of this build under "output".
class StoreVersionBlock : public BaseWorkflowBlock
{
public:
    explicit StoreVersionBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("StoreVersion"); }
    bool run() override;
};

} // namespace tesk::workflow
