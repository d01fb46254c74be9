#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk::workflow {

// The blocks of the browser's way through single sign-on: the start of a
// login, the provider's answer, the user it names, the session and the way
// back to the page first asked for. They call the run's SsoManager, user
// manager and configuration store; a missing service reads as single sign-on
// being off.

// The text as a path on this server: one that starts with "/", not with
// "//" or "/\", and holds no scheme and no control character; anything else
// is "/". Keeps redirects on this origin whatever a request asked for.
QString sameOriginPath(const QString& page);

// {"enabled": whether a single-sign-on directory is active} under "output".
class CheckEnabledSsoBlock : public BaseWorkflowBlock
{
public:
    explicit CheckEnabledSsoBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CheckEnabledSso"); }
    bool run() override;
};

// The Set-Cookie value of a login attempt's browser key: HttpOnly, for the
// login routes, for the attempt's five minutes, SameSite Lax, or None for a
// provider that posts its answer across sites while HTTPS is served (which
// browsers need for it), Secure with HTTPS. Pure.
QString ssoAttemptCookie(const QString& name, const QString& key, bool crossSitePost, bool https);

// Starts a login: {"url": the provider's address} under "output" and the
// flat "<output>.url", the "page" kept for the way back; "Location" (the
// provider's address) and the cookie "sso_attempt_<product name>" holding a
// new random key, the attempt bound to it, added to the header map named by
// "response.headers". RestException 503 "Single sign-on is not available"
// when no login can start.
class GetOidcUrlBlock : public BaseWorkflowBlock
{
public:
    explicit GetOidcUrlBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("GetOidcUrl"); }
    bool run() override;
};

// Hands the provider's answer to the module: a GET's "state", "code" and
// "error" query parameters, or a POST's form fields "SAMLResponse" and
// "RelayState" (a form body of at most 1 MiB), with the key of the
// request's attempt cookie. The user's claims go under "output"; a refusal
// leaves its error word under "error" and fails.
class RedirectSsoBlock : public BaseWorkflowBlock
{
public:
    explicit RedirectSsoBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("RedirectSso"); }
    bool run() override;
};

// Matches the "claims" to roles: the claims with roles and names under
// "output", or "NOT_READY" / "NOROLE_MATCHED" under "error" and a failure.
class MatchUserBlock : public BaseWorkflowBlock
{
public:
    explicit MatchUserBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("MatchUser"); }
    bool run() override;
};

// Stores the matched user of the "claims", new or known, bound to its
// "sso_subject"; a refusal is RestException 403 with the user store's
// reason, or 401 "SUBJECT_MISMATCH" when the account of the name belongs to
// another subject.
class NewSsoUserBlock : public BaseWorkflowBlock
{
public:
    explicit NewSsoUserBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("NewSsoUser"); }
    bool run() override;
};

// Opens the session of the matched user of the "claims", the account
// "sso_user" of the directory "directory_id", as a password login does:
// the CSRF token under "output", the cookie in the header map named by
// "response.headers". RestException 401 when the directory or the user is
// unknown.
class LoginSsoBlock : public BaseWorkflowBlock
{
public:
    explicit LoginSsoBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("LoginSso"); }
    bool run() override;
};

// Sends the browser back to the page kept for the login attempt of the
// "claims" ("/" when none is, or it leaves this origin): "Location" in the
// header map named by "response.headers".
class SsoRedirectReadyBlock : public BaseWorkflowBlock
{
public:
    explicit SsoRedirectReadyBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("SsoRedirectReady"); }
    bool run() override;
};

// Keeps the "session_id" of a local login alive through changes of single
// sign-on, while it is on. Always succeeds.
class CacheBackdoorSessionIdBlock : public BaseWorkflowBlock
{
public:
    explicit CacheBackdoorSessionIdBlock(WorkflowContext& context);
    static QString blockName() { return QStringLiteral("CacheBackdoorSessionId"); }
    bool run() override;
};

} // namespace tesk::workflow
