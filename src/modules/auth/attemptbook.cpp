#include "attemptbook.h"

#include "jose.h"

namespace tesk::auth {

QString AttemptBook::add(const LoginAttempt& attempt, Clock::time_point now)
{
    const QString state = QString::fromLatin1(randomToken());
    std::lock_guard lock(m_mutex);
    m_entries.removeIf([now](const auto& entry) { return entry.value().expires <= now; });
    m_entries.insert(state, {attempt, now + Lifetime});
    return state;
}

std::optional<LoginAttempt> AttemptBook::take(const QString& state, Clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(state);
    if (found == m_entries.end())
        return std::nullopt;
    const Entry entry = found.value();
    m_entries.erase(found);
    if (entry.expires <= now)
        return std::nullopt;
    return entry.attempt;
}

void AttemptBook::forget(const QString& setupId)
{
    std::lock_guard lock(m_mutex);
    m_entries.removeIf([&setupId](const auto& entry) { return entry.value().attempt.setupId == setupId; });
}

} // namespace tesk::auth
