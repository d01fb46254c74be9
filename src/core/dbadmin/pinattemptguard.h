#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <mutex>

namespace tesk::core {

// Counts the wrong codes each client offers, process-wide, under the
// client's guess-counting key (an IPv4 address as it is, an IPv6 address by
// its /64): five wrong codes within 15 minutes refuse every check from that
// key for the next 15 minutes, and a right one clears the key's count.
// Without it the connection routes and the open result-template log route,
// which the front end does not throttle, would let anyone try PIN codes or
// one-time passcodes without limit. The PIN codes and the passcodes have a
// guard each, so that neither locks the other out.
//
// A check reserves its attempt before it compares and settles it after, all
// under one lock, so that checks running at once from one client get no more
// comparisons than checks one after another. Any thread.
class PinAttemptGuard
{
public:
    static constexpr int MaxFailures = 5;
    static constexpr qint64 WindowMs = 15 * 60 * 1000;

    enum class Outcome {
        Passed,     // the right PIN code: the key starts afresh
        Mismatched, // a wrong PIN code: a guess that counts
        NoGuess,    // nothing was compared: the attempt is given back
    };

    // The guard of the PIN code blocks.
    static PinAttemptGuard& instance();
    // The guard of the result-template log's passcodes.
    static PinAttemptGuard& passcodes();

    // Reserves an attempt for the client address; false (nothing to settle)
    // while the key is locked out or its counted failures and the attempts
    // in flight reach the limit.
    bool reserve(const QString& source);
    // Settles an attempt reserve() gave. The failure that locks the key logs
    // one WARNING naming it (never the code): 4459 for PIN codes, 5136 for
    // passcodes.
    void settle(const QString& source, Outcome outcome);

private:
    friend class PinAttemptGuardTestAccess;

    PinAttemptGuard(quint64 lockLogId, QString lockText);

    struct Attempts
    {
        // Times of the failures within the window, oldest first.
        QList<qint64> failures;
        qint64 lockedUntil = 0;
        // Reserved attempts not settled yet.
        int inFlight = 0;
    };

    qint64 now() const;
    // Forgets failures and locks that have run out, so that the table stays
    // as small as the keys that failed lately or have attempts in flight.
    // The caller holds m_lock.
    void prune(qint64 time);

    const quint64 m_lockLogId;
    // The lock's log text; %1 is the key.
    const QString m_lockText;
    std::mutex m_lock;
    QHash<QString, Attempts> m_attempts;
    // Milliseconds since the epoch; the system clock when empty.
    std::function<qint64()> m_clock;
};

} // namespace tesk::core
