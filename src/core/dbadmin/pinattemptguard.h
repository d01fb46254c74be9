#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <functional>

namespace tesk::core {

// Counts the wrong PIN codes each client address offers to the PIN code
// blocks, process-wide: five wrong PIN codes within 15 minutes refuse every
// PIN check from that address for the next 15 minutes, and a right one clears
// the address's count. Without it the connection routes, which the front end
// does not throttle, would let anyone try PIN codes without limit. Any thread.
class PinAttemptGuard
{
public:
    static constexpr int MaxFailures = 5;
    static constexpr qint64 WindowMs = 15 * 60 * 1000;

    // The one guard of the process.
    static PinAttemptGuard& instance();

    // Whether PIN checks from the address are refused now.
    bool isLocked(const QString& source);
    // Counts a wrong PIN code; the failure that locks the address logs one
    // WARNING 4459 naming the address (never the PIN code).
    void recordFailure(const QString& source);
    // A right PIN code: the address starts afresh.
    void recordSuccess(const QString& source);

private:
    friend class PinAttemptGuardTestAccess;

    struct Attempts
    {
        // Times of the failures within the window, oldest first.
        QList<qint64> failures;
        qint64 lockedUntil = 0;
    };

    qint64 now() const;
    // Forgets failures and locks that have run out, so that the table stays
    // as small as the addresses that failed lately. The caller holds m_lock.
    void prune(qint64 time);

    QMutex m_lock;
    QHash<QString, Attempts> m_attempts;
    // Milliseconds since the epoch; the system clock when empty.
    std::function<qint64()> m_clock;
};

} // namespace tesk::core
