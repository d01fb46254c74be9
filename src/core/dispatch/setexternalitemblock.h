#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Adds the item "input" to the external-item list of the configuration path
// "config" (the scanners' or the actions') through the configuration store,
// in the name of "user" (audited; may be absent), and writes the item as
// stored, with the "id" and "cmd_hash" the store gave it, to the variable
// "output" names: the first item of the list with the item's name, letter
// case counting; an empty map when none has it.
//
// A refused item, a path without validator (empty text) and a write the
// database did not take fail the block with "_errorCode" 400 and the
// store's text in "_errorMsgString"; nothing is stored. The validator's
// tesk::RestException (an "id" that names no stored item) passes to the
// engine, which leaves its status and text. The store tells the path's
// listeners before the block reads the item back. Runs on its workflow's
// thread.
class SetExternalItemBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetExternalItemBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetExternalItem"); }
    bool run() override;
};

} // namespace tesk::core
