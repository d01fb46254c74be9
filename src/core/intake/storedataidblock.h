#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "StoreDataId": writes the map {"data_id": the run's "data_id" as it is}
// under the variable "output" names (a literal), replacing what was there;
// the entry is there, invalid, when the run has no data id. Always true.
class StoreDataIdBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit StoreDataIdBlock(workflow::WorkflowContext& context);
    ~StoreDataIdBlock() override;
    static QString blockName() { return QStringLiteral("StoreDataId"); }
    bool run() override;
};

} // namespace tesk::core
