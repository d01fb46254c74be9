#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The blocks that reset the password of a user account. Neither sends mail
// nor a reply: each leaves under the variable "output_email_data" names a
// message map for the send-mail block ("email_from" the "email" of
// "email_config", "to" the account's "email", "subject", "message" the HTML
// body, "name" and "name_from" empty), in which the account name and the
// temporary password are HTML-escaped. A failure leaves "err_code" and
// "err_desc" (2000006 "User not found", 2000006 "Invalid input: ...",
// 2000007 for a non-local account) or "_error", as each block says. Reset
// tokens and temporary passwords never reach a log line. Each runs on its
// workflow's thread; the user manager and user store guard themselves.

// A forgotten password: "user_info" names the account ("username", with an
// optional directory part) and the web interface's base address
// ("domain"). Stores the MD5 digest of a new reset token valid for 24 hours
// in place of any earlier one (a refused store logs WARNING 4666 and fails,
// without "err_code") and mails the link "<domain>/#/rspw?u=<id>&t=<token>".
// Ends no session: they end when the reset completes. A name that finds no
// local account succeeds alike, leaving no message under
// "output_email_data", so the answer does not tell names apart. Logs under
// "core.workflow".
class HandleForgotPasswordBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit HandleForgotPasswordBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("HandleForgotPassword"); }
    bool run() override;

    // A new reset token: a new data id (32 lower-case hexadecimal digits).
    static QString generateResetPasswordToken();
};

// An administrator's reset of a local account ("user_id", decimal): stores
// "new_password" of "modification" as a temporary password that expires
// after 72 hours, in the name of "resetting_user_name", then ends the
// account's sessions whatever the store answered (a failure is logged,
// WARNING 4589). A password the policy or the store refuses logs ERROR 3510,
// leaves the store's reason in "_error" and fails. Logs under
// "common.workflow".
class ResetPasswordBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit ResetPasswordBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ResetPassword"); }
    bool run() override;
};

} // namespace tesk::core
