#pragma once

#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QString>

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::workflow {

// The blocks that check callers, open and end login sessions and hand out
// one-time download ids. They ask the user manager (and, for settings and
// user records, the configuration store) of the run's service registry; a
// missing service fails the block. Refusals of callers are
// tesk::RestException with the HTTP status to answer. Session ids, tokens
// and passwords are never logged.

// Whether the configured HTTPS settings serve HTTPS: enabled with a
// certificate.
bool servesHttps(rest::ConfigDb& store);

// A new session or download id: 128 bits of the system's secure random
// source as 32 lower-case hexadecimal digits. Any thread.
QString newSessionId();

// The Set-Cookie value that hands a client its session id: HttpOnly, for
// the whole site, SameSite as given ("Lax" when empty, and for "None"
// without HTTPS, which browsers refuse), Secure with HTTPS. Pure.
QString sessionCookie(const QString& productName, const QString& sessionId, const QString& sameSite, bool https);

// Opens a login session for the user of the full name on behalf of the
// request the context serves (its "source" address and "product_name"):
// a new id, tried once more when the session store already has it; writes
// {"yvo-csrf-token": token} under output, the session id under
// "<output>.id" (for later blocks only: read it through sensitive options)
// and under headersKey {"Set-Cookie": the session cookie}, HttpOnly, with
// the configured SameSite and Secure while HTTPS is served or the cookie
// settings' "secure" is true (TLS ended by a proxy); then records the
// login as the user's last visit (a failure there is logged only). Returns
// the session id. Throws tesk::RestException 401 when the session store
// knows no such user, tesk::Exception when a service is missing or the
// store refuses otherwise. Run's thread.
QString openLoginSession(WorkflowContext& context, const QString& fullName, const QString& output,
                         const QString& headersKey);

// Fails closed: no caller, or a caller that does not resolve, is 401
// "Authentication required"; a caller without the "right" option's right
// and "access" operation is 403 "Permission denied"; a caller that could
// not be looked up because the database or the shared cache is out of
// reach is 503 naming that part (Extension::DATABASE_UNAVAILABLE).
class ValidateSessionBlock : public BaseValidateRequestBlock
{
public:
    explicit ValidateSessionBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateSession"); }
    bool run() override;
};

// Checks the "username" and "password" of the "input" map; every refusal
// is the same 401 "Invalid user name or password". Writes under "output" the
// map of the full "name" and, for a password that expires (a temporary one),
// its "password_expiry_date", and each also as the variable
// "<output>.<key>" for the definition's transitions.
class ValidateLoginBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateLoginBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateLogin"); }
    bool run() override;
};

// Whether every role of the user named by full name still exists; 403 with
// the store's reason otherwise.
class ValidateLoginRoleBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateLoginRoleBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateLoginRole"); }
    bool run() override;
};

// openLoginSession() for the "user" option's full name.
class SaveSessionIdBlock : public BaseWorkflowBlock
{
public:
    explicit SaveSessionIdBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SaveSessionId"); }
    bool run() override;
};

// The request's cookie session id under "output"; false there without one.
class StoreSessionIdBlock : public BaseWorkflowBlock
{
public:
    explicit StoreSessionIdBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("StoreSessionId"); }
    bool run() override;
};

// Ends the session ("session_id", else the cookie's) and writes the
// expiring cookie under "response.headers", whether or not it still existed.
class RemoveSessionBlock : public BaseWorkflowBlock
{
public:
    explicit RemoveSessionBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RemoveSession"); }
    bool run() override;
};

// The caller's current-user reply (with the session's token); 401 for an
// unknown caller, 503 as ValidateSession when it could not be looked up.
class GetCurrentUserBlock : public BaseWorkflowBlock
{
public:
    explicit GetCurrentUserBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetCurrentUser"); }
    bool run() override;
};

// Gives the user a one-time download id bound to the request's address;
// 409 while one is pending.
class SaveDownloadIdBlock : public BaseWorkflowBlock
{
public:
    explicit SaveDownloadIdBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SaveDownloadId"); }
    bool run() override;
};

// Uses up the download id and writes its user as ValidateSession does; 401
// for an unknown, used or foreign id.
class ValidateDownloadIdBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateDownloadIdBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateDownloadId"); }
    bool run() override;
};

// Checks a password-reset token as its link presents it; 401 when it is not
// the user's pending token.
class ValidateLoginByTokenBlock : public BaseWorkflowBlock
{
public:
    explicit ValidateLoginByTokenBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("ValidateLoginByToken"); }
    bool run() override;
};

// Whether the request brings a session cookie that no live session answers
// (then also the expiring cookie under "response.headers"); a session that
// could not be looked up in an outage is not known to be dead. Never fails.
class CheckIgnoredSessionBlock : public BaseWorkflowBlock
{
public:
    explicit CheckIgnoredSessionBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckIgnoredSession"); }
    bool run() override;
};

} // namespace tesk::workflow
