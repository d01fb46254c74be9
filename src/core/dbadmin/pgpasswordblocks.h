#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// Blocks that change the password with which the core connects to its
// database. Storing the new password is "SavePgConnection"'s work, with the
// map that VerifyPasswdPgConnectionBlock leaves. Each runs on its workflow's
// thread and sends no reply.

// Requires "new_password" in "configs"; writes under "new_passwd_configs"
// the stored settings of the credentials data file (the PIN code included)
// with that password, and under "is_changed_pg_password" whether the server's
// password must be changed too: never on a shared database, otherwise the
// request's "is_changed_pg_password", true when absent. Touches no file and
// no server.
class VerifyPasswdPgConnectionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit VerifyPasswdPgConnectionBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("VerifyPasswdPgConnection"); }
    bool run() override;
};

// Sets the password of the database user "user" of "configs" to its
// "password" through the configuration store's database command; the
// database module refuses other users than its own. A failure is logged by
// the store (WARNING 4456), not here.
class ChangePasswdPgConnectionBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ChangePasswdPgConnectionBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ChangePasswdPgConnection"); }
    bool run() override;
};

} // namespace tesk::core
