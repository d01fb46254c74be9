#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <chrono>
#include <mutex>
#include <optional>

namespace tesk::auth {

// What a log-in keeps until the provider sends the browser back.
struct LoginAttempt
{
    QString setupId;
    // What the provider's answer must echo: the ID token's "nonce", or the
    // SAML response's InResponseTo (as SamlProvider::requestId()).
    QByteArray nonce;
    // OpenID Connect only: the PKCE verifier.
    QByteArray codeVerifier;
};

// Pending log-in attempts by state. An attempt is taken once, and only within
// Lifetime of its filing. Thread-safe.
class AttemptBook
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Lifetime{300000};

    // Files the attempt under a fresh random state and returns the state;
    // drops the attempts that expired by now.
    QString add(const LoginAttempt& attempt, Clock::time_point now);
    // Removes the attempt; null when the state is unknown, taken or expired.
    std::optional<LoginAttempt> take(const QString& state, Clock::time_point now);
    // Drops every attempt of the set-up.
    void forget(const QString& setupId);

private:
    struct Entry
    {
        LoginAttempt attempt;
        Clock::time_point expires;
    };

    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
};

} // namespace tesk::auth
