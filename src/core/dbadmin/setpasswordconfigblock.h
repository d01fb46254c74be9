#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Changes the password policy of local accounts: merges the keys of "input"
// into the object stored under "config" and stores it through the
// configuration store, in the name of "user" (may be absent), which
// validates, audits and announces it. "input" may hold only
// "minimum_password_length" (a JSON whole number 0 to 128, not a text),
// "password_complexity" (a JSON boolean) and "password_history_range" (a JSON
// whole number 0 to 24),
// tested in ascending key order; one refused entry refuses the whole input
// and nothing is stored. A complex password needs at least 4 characters, so
// a stored minimum of 3 or less is raised to 4 while complexity is on.
// Leaves "_isInvalidConfig" (whether the input was refused) and fails on a
// refusal or when the store refuses the object. Runs on its workflow's
// thread.
class SetPasswordConfigBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetPasswordConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetPasswordConfig"); }
    bool run() override;
};

} // namespace tesk::core
