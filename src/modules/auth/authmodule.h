#pragma once

#include "attemptbook.h"
#include "modules/https/httpsclient.h"
#include "oidcprovider.h"
#include "samlprovider.h"

#include <QtCore/QHash>
#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

namespace tesk::auth {

// The single-sign-on module: checks directory settings and runs the OpenID
// Connect code flow with PKCE, or the SAML web browser flow, against the
// directory's provider. Messages and
// keys are those of common/extension/authwire.h; every answer carries "rc"
// and, on failure, an "error" text that names no secret, code or token.
//
// - validate (oidc::ValidateMid, saml::ValidateMid), input {"idp", "sp"}:
//   rc 0, or rc Failed with the first fault. OpenID Connect needs "issuer" and
//   the authorization, token and userinfo endpoints, all https (plain http
//   only to 127.0.0.0/8, ::1 or localhost; the end-session endpoint is held
//   to the same when given), and the client's "client_id", "client_secret"
//   and "login_url". SAML: see readSamlSettings().
// - set up (oidc::SetupMid), input {"idp", "sp" with "scopes"}: validates,
//   reads the discovery document at "issuer" + "/.well-known/openid-configuration",
//   which must name the same issuer, and its key set; output {"id"}, a random
//   id of this set-up.
// - tear down (oidc::TeardownMid), input {"id"}: forgets the set-up and its
//   pending attempts; rc 0 also for an unknown id.
// - log in (oidc::LoginMid), input {"id", "browser_digest"}: output {"url", "id"}, the
//   provider's authorization address and the attempt id, which the URL
//   carries as "state". An attempt is redeemed once within AttemptBook::Lifetime,
//   and only by a redirect whose "browser_key" has the log-in's digest
//   (authwire's browserKeyDigest()); a log-in without a digest is refused.
// - redirect (oidc::RedirectMid), input {"state", "code", "error",
//   "browser_key"}: an
//   "error" that is not empty answers rc Cancelled (with the attempt "id"
//   when the state is known); an unknown, used or expired state rc Failed;
//   so is one of another browser; otherwise OidcProvider::complete() decides.
//   Either way the attempt is used up.
// - SAML set up (saml::SetupMid), input {"idp", "sp"}: validates; output {"id"}.
//   Tear down (saml::TeardownMid) as for OpenID Connect.
// - SAML log in (saml::LoginMid), input {"id", "browser_digest"}: output {"url", "id"}, an
//   HTTP-Redirect AuthnRequest to "login_method"."redirect" with RelayState =
//   the attempt id, signed with "private_key" when the provider's
//   "authn_request_signed" and the client's "support_private_key" are true.
//   The attempt is bound to the request's ID and redeemed as above.
// - SAML redirect (saml::RedirectMid), input {"SAMLResponse", "RelayState",
//   "browser_key"}, the form fields of the provider's POST and the browser's
//   key: an unknown, used or expired attempt, or one of another browser,
//   answers rc Failed; otherwise SamlProvider::complete() decides
//   (rc InvalidSignature, DecryptionFailed, WrongUrl, Failed or Cancelled).
//   No XML is read with a DTD, entities or network access.
//
// Provider traffic goes through HttpsClient: peer verification against the
// process's trust store, time-outs, no redirects, bounded answers.
//
// The module's set-up map holds only "allow_aes_cbc" (authwire's setting
// allowAesCbc()); its time-outs and limits are constants. Every method may
// run on any thread at once.
class AuthModule
{
public:
    explicit AuthModule(bool allowAesCbc = false);
    AuthModule(const AuthModule&) = delete;
    AuthModule& operator=(const AuthModule&) = delete;

    // One message {"mid", "input"}; blocks while the provider is asked.
    QVariantMap invoke(const QVariantMap& message);

    // Ends the exchanges in flight, whose calls then answer rc Failed, and
    // refuses provider traffic from now on. Not from the module's thread.
    void shutdown();

private:
    QVariantMap setUp(const QVariantMap& input);
    QVariantMap setUpSaml(const QVariantMap& input);
    QVariantMap tearDown(const QVariantMap& input);
    QVariantMap logIn(const QVariantMap& input);
    QVariantMap logInSaml(const QVariantMap& input);
    QVariantMap redirect(const QVariantMap& input);
    QVariantMap redirectSaml(const QVariantMap& input);
    // Files the provider under a fresh id and returns the set-up answer.
    template<typename Provider>
    QVariantMap keep(QHash<QString, std::shared_ptr<Provider>>& setups, std::shared_ptr<Provider> provider);
    template<typename Provider>
    std::shared_ptr<Provider> find(const QHash<QString, std::shared_ptr<Provider>>& setups, const QString& id);

    const bool m_allowAesCbc;
    modules::HttpsClient m_http{QStringLiteral("auth-https")};
    AttemptBook m_attempts;
    std::mutex m_setupsMutex; // guards m_setups and m_samlSetups
    QHash<QString, std::shared_ptr<OidcProvider>> m_setups;
    QHash<QString, std::shared_ptr<SamlProvider>> m_samlSetups;
};

} // namespace tesk::auth
