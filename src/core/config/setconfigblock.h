#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// Stores "input" under the configuration path "config" through the
// configuration store, which validates it, audits it in the name of "user"
// (nothing is audited without one) and tells the path's listeners.
//
// In a shared database mode (instance, shared) an "input" for exactly
// "/admin/config/update" whose "deleteafterimport" is true is refused
// here: the refusal text goes into the variable named by "output", nothing
// is stored and the block still succeeds, so the workflow learns of it only
// through that variable (without "output" the refusal fails as a validator's
// refusal does). A value the path's validator refuses leaves 400 in
// "_errorCode" and the validator's text in "_errorMsgString" and fails; a
// path without a validator fails without writing anything. Runs on its
// workflow's thread; the mode rule needs the core configuration loader and
// fails closed without it.
class SetConfigBlock : public BaseWorkflowBlock
{
public:
    explicit SetConfigBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetConfig"); }
    bool run() override;
};

} // namespace tesk::workflow
