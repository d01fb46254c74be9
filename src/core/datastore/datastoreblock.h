#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Sets the variable named by "key" (one whole name, dots and all) to "value":
// the literal as written or a copy of the referenced variable, replacing what
// the name held. "value" is read first, so when both options are bad the
// engine is told about "value". Run's thread.
class DataStoreBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit DataStoreBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("DataStore"); }
    bool run() override;
};

} // namespace tesk::core
