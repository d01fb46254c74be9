#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Blocks that check a value or a definition and say so by their result.

// Checks "input" with the named entity field check of "check" ("EMAIL",
// "NON_EMPTY_STRING" and the others), or with several, combined in the
// order given. A refusal is RestException 400 with the check's text, or
// "EMPTY" when it gave none; an unknown name fails the block.
class ValidateFieldBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateFieldBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateField"); }
    bool run() override;
};

// Validates the workflow definition of "input" with the workflow factory,
// without keeping it, and writes the problems (an empty list when there
// are none) under "output"; fails when there are any.
class ValidateWorkflowJsonBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateWorkflowJsonBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateWorkflowJson"); }
    bool run() override;
};

} // namespace tesk::workflow
