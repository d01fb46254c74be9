#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <chrono>
#include <map>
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
    // The digest of the key the browser that started the log-in holds
    // (authwire's browserKeyDigest()).
    QString browserDigest;
};

// Pending log-in attempts by state. An attempt is taken once, and only within
// Lifetime of its filing. Log-ins need no caller, so at most MaxPending are
// kept: a new one beyond that drops the oldest. Thread-safe.
class AttemptBook
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds Lifetime{300000};
    static constexpr int MaxPending = 10000;

    // Files the attempt under a fresh random state and returns the state;
    // drops the attempts that expired by now, then the oldest beyond MaxPending.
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
        quint64 serial;
    };

    void remove(QHash<QString, Entry>::iterator entry);

    std::mutex m_mutex;
    QHash<QString, Entry> m_entries;
    // The states in filing order, which is also the order of expiry.
    std::map<quint64, QString> m_order;
    quint64 m_serial = 0;
};

} // namespace tesk::auth
