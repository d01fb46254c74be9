#pragma once

#include "attemptbook.h"
#include "settings.h"

#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

namespace tesk::auth {

// One set-up of a SAML directory. Immutable: log-ins and redirects of one
// set-up run concurrently on any threads.
class SamlProvider
{
public:
    explicit SamlProvider(SamlSettings settings);

    // The HTTP-Redirect address of an attempt filed under attemptId: an
    // AuthnRequest whose ID is requestId(attempt), deflated and in Base64,
    // with the attempt id as RelayState. With signRequests the request
    // carries an enveloped signature and the query the binding's SigAlg and
    // Signature. Empty when the request could not be built or signed.
    QUrl logInUrl(const QString& attemptId, const LoginAttempt& attempt) const;

    // Checks the provider's Base64 response to the attempt. The answer: rc 0
    // with the attributes plus "name_id" and "id" (the attempt id); rc
    // Cancelled for a provider status other than success; InvalidSignature
    // unless exactly one assertion is there and a verified signature of the
    // provider covers it; DecryptionFailed for an encrypted assertion that
    // does not decrypt; WrongUrl for a Destination or Recipient other than
    // the client's "login_url"; Failed for anything else (audience, times,
    // InResponseTo, malformed or DTD-carrying XML).
    QVariantMap complete(const QString& attemptId, const LoginAttempt& attempt, const QString& response) const;

    // The AuthnRequest ID of an attempt, which InResponseTo must name.
    static QString requestId(const LoginAttempt& attempt);

private:
    const SamlSettings m_settings;
};

} // namespace tesk::auth
