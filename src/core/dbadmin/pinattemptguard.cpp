/*
 * Limits code guessing with a table of recent failures, running attempts and lock times per client
 * key. A caller first reserves an attempt, compares the code outside this class, then settles with
 * the outcome; each granted reservation needs exactly one settlement. Both steps derive the same
 * key from the address and prune expired entries under the shared mutex.
 */
#include "core/dbadmin/pinattemptguard.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/network/clientaddress.h"

#include <QtCore/QDateTime>

namespace tesk::core {

PinAttemptGuard::PinAttemptGuard(quint64 lockLogId, QString lockText)
    : m_lockLogId(lockLogId)
    , m_lockText(std::move(lockText))
{
}

PinAttemptGuard& PinAttemptGuard::instance()
{
    static PinAttemptGuard guard(
        4459, QStringLiteral("Too many wrong PIN codes from \"%1\"; PIN code checks refused for 15 minutes"));
    return guard;
}

PinAttemptGuard& PinAttemptGuard::passcodes()
{
    static PinAttemptGuard guard(
        5136, QStringLiteral("Too many wrong passcodes from \"%1\"; passcode checks refused for 15 minutes"));
    return guard;
}

qint64 PinAttemptGuard::now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

void PinAttemptGuard::prune(qint64 time)
{
    for (auto it = m_attempts.begin(); it != m_attempts.end();) {
        Attempts& attempts = it.value();
        // Failures are stored oldest first, so the loop can stop at the first recent one. A
        // failure at 0 ms is dropped once the time reaches 900000.
        while (!attempts.failures.isEmpty() && attempts.failures.first() <= time - WindowMs)
            attempts.failures.removeFirst();
        if (attempts.lockedUntil <= time)
            attempts.lockedUntil = 0;
        // An entry with attempts in flight must stay, or settle() would find no entry and lose the
        // outcome.
        if (attempts.failures.isEmpty() && attempts.lockedUntil == 0 && attempts.inFlight == 0)
            it = m_attempts.erase(it);
        else
            ++it;
    }
}

bool PinAttemptGuard::reserve(const QString& source)
{
    const QString key = guessCountingKey(source);
    const std::lock_guard locker(m_lock);
    const qint64 time = now();
    prune(time);
    Attempts& attempts = m_attempts[key];
    // Running attempts count as if they had failed already: with 3 failures and 1 in flight a
    // fifth attempt is granted, and the next is refused until one settles.
    if (attempts.lockedUntil > time || attempts.failures.size() + attempts.inFlight >= MaxFailures)
        return false;
    ++attempts.inFlight;
    return true;
}

void PinAttemptGuard::settle(const QString& source, Outcome outcome)
{
    const QString key = guessCountingKey(source);
    bool locked = false;
    {
        const std::lock_guard locker(m_lock);
        const qint64 time = now();
        // Looked up with find(), since operator[] would create an entry for an unknown key.
        const auto it = m_attempts.find(key);
        if (it == m_attempts.end())
            return;
        Attempts& attempts = it.value();
        attempts.inFlight = qMax(0, attempts.inFlight - 1);
        if (outcome == Outcome::Passed) {
            attempts.failures.clear();
            attempts.lockedUntil = 0;
        } else if (outcome == Outcome::Mismatched) {
            attempts.failures.append(time);
            if (attempts.lockedUntil == 0 && attempts.failures.size() >= MaxFailures) {
                attempts.lockedUntil = time + WindowMs;
                // The lock alone refuses from now on; with the list emptied, the key has its full
                // five attempts again when the lock ends.
                attempts.failures.clear();
                locked = true;
            }
        }
        prune(time);
    }
    // Logged after the mutex is released, so that other clients' checks do not wait for the
    // logger.
    if (locked) {
        TESK_LOG(Log::WARNING, m_lockLogId, workflowLogCategory(), m_lockText.arg(key),
                 Log::createLogParameter(QStringLiteral("source"), key));
    }
}

} // namespace tesk::core
