#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// The blocks that administer user accounts and their rights. Each runs on
// its workflow's thread and calls the user manager or the user and role
// stores of the run's configuration store, which guard themselves. A refusal
// is a tesk::RestException, so that the definition's error branch answers
// with its code and text; a missing service is logged and fails the block.

// Changes the password of the local user whose full name "user" gives, to
// "new_password" of "input", in that user's name. With
// "require_old_password" (default true) "old_password" must first pass a
// login check, whose failure counts toward the account's lockout (401
// "Invalid user name or password"). A user of another directory: 403; no
// such user: 404 "User does not exist"; a missing key: 400 "Missing key:
// <key>"; a password the store refuses (the policy, the history): 400 with
// the store's text. The store clears the password's expiry and any pending
// reset token. A stored change ends the user's other sessions (all but the
// one of the request's session cookie), or every session of the user
// without "require_old_password" (a reset); a failure there is logged and
// the change stands.
class ChangePasswordBlock : public BaseWorkflowBlock
{
public:
    explicit ChangePasswordBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ChangePassword"); }
    bool run() override;
};

// Clears the API key of the local user "user_id", in that user's name, so
// that the old key no longer finds anybody. Another directory's user: 403;
// no such user: 404; a refused change: 400 with the store's text.
class RemoveAPIBlock : public BaseWorkflowBlock
{
public:
    explicit RemoveAPIBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RemoveAPI"); }
    bool run() override;
};

// Forgets every failed login, which unlocks every locked account.
class ReleaseLockoutBlock : public BaseWorkflowBlock
{
public:
    explicit ReleaseLockoutBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ReleaseLockout"); }
    bool run() override;
};

// Writes under "output" the rights a role may be given, in the role store's
// order, each as {"id", "display_name", "group_name"}.
class GetAvailableUserRightsBlock : public BaseWorkflowBlock
{
public:
    explicit GetAvailableUserRightsBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetAvailableUserRights"); }
    bool run() override;
};

// Writes under "output" the REST form of the user the login name "name"
// chooses (in an enabled directory); none: 404 "User does not exist".
class GetUserByNameBlock : public BaseWorkflowBlock
{
public:
    explicit GetUserByNameBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetUserByName"); }
    bool run() override;
};

// Whether the caller ("user_id", with its "rights") may "read" or "write"
// users: its right "users" holds the access word, or "target_id" is the
// caller and "users" holds "selfonly". Any other access word is refused.
// A refusal is 403 "Permission denied".
class ValidateUserMgmtRightsBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateUserMgmtRightsBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateUserMgmtRights"); }
    bool run() override;
};

// Whether "input" may be stored as a user's UI settings, by the users'
// own rule for that field (a JSON object with at least one member); else
// 400 with the rule's code.
class CheckUserUISettingBlock : public BaseWorkflowBlock
{
public:
    explicit CheckUserUISettingBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckUserUISetting"); }
    bool run() override;
};

} // namespace tesk::workflow
