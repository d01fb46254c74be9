#pragma once

#include "attemptbook.h"
#include "modules/https/httpsclient.h"
#include "jose.h"
#include "settings.h"

#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

namespace tesk::auth {

// One set-up of an OpenID Connect directory: its settings and the provider's
// key set. Thread-safe: log-ins and redirects of one set-up run concurrently.
class OidcProvider
{
public:
    // Reads the discovery document at the issuer, which must name the same
    // issuer and an accepted "jwks_uri", then the key set. Null with the
    // reason in error.
    static std::shared_ptr<OidcProvider> discover(const OidcSettings& settings, modules::HttpsClient& http, QString* error);

    // The authorization request of an attempt filed under state: the code
    // flow with the attempt's nonce and its verifier's S256 challenge.
    QUrl authorizationUrl(const QString& state, const LoginAttempt& attempt) const;

    // Redeems the code, checks the ID token and reads the user's claims.
    // The answer: rc 0 with the userinfo claims plus "sub", "subject_issuer"
    // (the token's issuer) and "id" (the state), rc InvalidSignature for a
    // token not signed by the key set, rc Failed for anything else (issuer,
    // audience, "azp" other than the client with several audiences or at
    // all, expiry, "nbf" or "iat" ahead beyond the clock skew, nonce).
    QVariantMap complete(const QString& state, const LoginAttempt& attempt, const QString& code, modules::HttpsClient& http);

private:
    OidcProvider(const OidcSettings& settings, const QUrl& keySetUrl, KeySet keys);

    // The key of kid; reads the key set again once when it does not know it.
    std::optional<VerificationKey> verificationKey(const QString& kid, modules::HttpsClient& http);

    const OidcSettings m_settings;
    const QUrl m_keySetUrl;
    std::mutex m_keysMutex; // guards m_keys
    std::shared_ptr<const KeySet> m_keys;
};

} // namespace tesk::auth
