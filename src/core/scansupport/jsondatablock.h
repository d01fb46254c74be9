#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Parses the percent-encoded JSON text of "value" (a reference; absent
// reads as empty) and stores the object as a map, or the array as a list,
// under the variable "key" names (a literal), replacing what was there.
// Empty text stores nothing and succeeds; text that is not a JSON object or
// array stores nothing and fails, logging the parser's reason. Runs on the
// run's thread; option faults throw as for every block.
class ValidateAndStoreJsonDataBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ValidateAndStoreJsonDataBlock(workflow::WorkflowContext& context);
    ~ValidateAndStoreJsonDataBlock() override;
    static QString blockName() { return QStringLiteral("ValidateAndStoreJsonData"); }
    bool run() override;
};

} // namespace tesk::core
