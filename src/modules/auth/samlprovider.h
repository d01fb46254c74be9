#pragma once

#include "attemptbook.h"
#include "settings.h"

#include <QtCore/QDateTime>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>

#include <map>
#include <mutex>

namespace tesk::auth {

// The ids of accepted assertions, each kept until its NotOnOrAfter (plus
// the clock skew) has passed. Thread-safe.
class ReplayCache
{
public:
    // True, keeping the id, for an id not accepted before; false for a
    // repeat, an empty id or an invalid time. Drops the ids that expired.
    bool accept(const QString& assertionId, const QDateTime& notOnOrAfter, const QDateTime& now);

private:
    std::mutex m_mutex;
    std::map<QString, QDateTime> m_accepted;
};

// One set-up of a SAML directory. Its settings do not change; log-ins and
// redirects of one set-up run concurrently on any threads.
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
    // with the attributes plus "name_id", "issuer" (the provider's entity
    // id) and "id" (the attempt id); rc Cancelled for a provider status
    // other than success; InvalidSignature unless exactly one assertion is
    // there and a verified RSA-SHA256 (or stronger) signature of the
    // provider covers it; DecryptionFailed for an encrypted assertion that
    // does not decrypt or uses algorithms not accepted; WrongUrl for a
    // Destination or Recipient other than the client's "login_url"; Failed
    // for anything else: another Issuer, no audience restriction naming the
    // client's entity id, times, a bearer confirmation without
    // InResponseTo naming the request or without NotOnOrAfter, an
    // assertion accepted before, malformed XML or XML carrying a DTD or
    // xml:id.
    QVariantMap complete(const QString& attemptId, const LoginAttempt& attempt, const QString& response);

    // The AuthnRequest ID of an attempt, which InResponseTo must name.
    static QString requestId(const LoginAttempt& attempt);

private:
    const SamlSettings m_settings;
    ReplayCache m_replays;
};

} // namespace tesk::auth
