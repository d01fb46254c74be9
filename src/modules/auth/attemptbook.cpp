/*
 * Files pending attempts in a hash by state and in a map by serial, both under one mutex. A
 * removal must clear both, because add() follows the map's first state into the hash and uses what
 * it finds unchecked. take() removes before it tests the expiry, so a late state is gone as well.
 */
#include "attemptbook.h"

#include "jose.h"

namespace tesk::auth {

// The map goes first, as the serial is read through the iterator that the second erase
// invalidates. Callers hold m_mutex.
void AttemptBook::remove(QHash<QString, Entry>::iterator entry)
{
    m_order.erase(entry.value().serial);
    m_entries.erase(entry);
}

QString AttemptBook::add(const LoginAttempt& attempt, Clock::time_point now)
{
    const QString state = QString::fromLatin1(randomToken());
    std::lock_guard lock(m_mutex);
    while (!m_order.empty()) {
        const auto oldest = m_entries.find(m_order.begin()->second);
        // At 10000 pending even a live oldest goes, leaving 9999.
        if (oldest.value().expires > now && m_entries.size() < MaxPending)
            break;
        remove(oldest);
    }
    const quint64 serial = ++m_serial;
    m_entries.insert(state, {attempt, now + Lifetime, serial});
    m_order.emplace(serial, state);
    return state;
}

std::optional<LoginAttempt> AttemptBook::take(const QString& state, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(state);
    if (found == m_entries.end())
        return std::nullopt;
    const Entry entry = found.value();
    remove(found);
    if (entry.expires <= now)
        return std::nullopt;
    return entry.attempt;
}

void AttemptBook::forget(const QString& setupId)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it.value().attempt.setupId == setupId) {
            m_order.erase(it.value().serial);
            // The loop needs the next iterator, which remove() does not return.
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace tesk::auth
