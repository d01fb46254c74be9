#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// "AddToCacheIds": puts the data id of "id" (a required reference) at the end
// of the scan database's eviction queue, so that its cached request may be
// dropped once the cache is full; an uncached id is ignored. Always succeeds
// but without the scan database or the option. On the workflow's thread.
class AddToCacheIdsBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit AddToCacheIdsBlock(workflow::WorkflowContext& context);
    ~AddToCacheIdsBlock() override;
    static QString blockName() { return QStringLiteral("AddToCacheIds"); }
    bool run() override;
};

} // namespace tesk::core
