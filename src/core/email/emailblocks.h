#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::core {

// The outgoing-mail blocks. Each runs on its workflow's thread and holds
// nothing beyond one run. Failures leave "err_code" 2000017 and a fixed
// "err_desc" in the context where the blocks' own failures are named below;
// options that cannot be read throw to the engine.

// The key file beside the data directory and the trust store of the mail
// server's certificates.
inline const QString EMAIL_KEY_FILE = QStringLiteral("%1/emailConfig.key");
inline const QString SMTP_CA_CERTIFICATE_FILE = QStringLiteral("smtp-ca.pem");

// Writes the settings of "/admin/config/email" with the password in clear
// text under "output". Rewrites the key file from the shared secret first;
// no secret (settings never saved as verified) fails with "Email not config".
class GetEmailConfigBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetEmailConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetEmailConfig"); }
    bool run() override;
};

// Writes the settings without "password" and "salt" under "output"; never fails.
class GetEmailConfigWithoutPasswordBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit GetEmailConfigWithoutPasswordBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetEmailConfigWithoutPassword"); }
    bool run() override;
};

// Stores "input" under "config" with the password encrypted under a new
// key, which becomes the shared secret when "isverified" (default true) and
// is dropped from it otherwise. An object the path's validator refuses
// changes nothing; when the store fails later, the previous key file and
// secret are put back. The reason of a failure (the store's text for a
// refused object) goes to the variable "error" names, when given. The key steps of this block and GetEmailConfig are
// serialised process-wide.
class SetEmailConfigBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SetEmailConfigBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SetEmailConfig"); }
    bool run() override;
};

// Sends the mail of "data" (an HTML body, at most one attachment) with the
// settings of "input"; a mail the server did not take fails with "Error
// occurred sending email".
class SendMailBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SendMailBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SendMail"); }
    bool run() override;
};

// Connects and logs in with the settings of "input" and sends nothing;
// "isverified" false passes without contacting anyone. A failure is
// "Invalid email configuration".
class VerifyEmailBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit VerifyEmailBlock(workflow::WorkflowContext& context);
    static QString blockName() { return QStringLiteral("VerifyEmail"); }
    bool run() override;
};

} // namespace tesk::core
