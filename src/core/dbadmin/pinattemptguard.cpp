#include "core/dbadmin/pinattemptguard.h"

#include "core/logcategory.h"

#include "common/foundation/log/logger.h"

#include <QtCore/QDateTime>

namespace tesk::core {

PinAttemptGuard& PinAttemptGuard::instance()
{
    static PinAttemptGuard guard;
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
        while (!attempts.failures.isEmpty() && attempts.failures.first() <= time - WindowMs)
            attempts.failures.removeFirst();
        if (attempts.lockedUntil <= time)
            attempts.lockedUntil = 0;
        if (attempts.failures.isEmpty() && attempts.lockedUntil == 0)
            it = m_attempts.erase(it);
        else
            ++it;
    }
}

bool PinAttemptGuard::isLocked(const QString& source)
{
    const QMutexLocker locker(&m_lock);
    const qint64 time = now();
    prune(time);
    const auto it = m_attempts.constFind(source);
    return it != m_attempts.cend() && it->lockedUntil > time;
}

void PinAttemptGuard::recordFailure(const QString& source)
{
    bool locked = false;
    {
        const QMutexLocker locker(&m_lock);
        const qint64 time = now();
        prune(time);
        Attempts& attempts = m_attempts[source];
        attempts.failures.append(time);
        if (attempts.lockedUntil == 0 && attempts.failures.size() >= MaxFailures) {
            attempts.lockedUntil = time + WindowMs;
            attempts.failures.clear();
            locked = true;
        }
    }
    if (locked) {
        TESK_LOG(Log::WARNING, 4459, workflowLogCategory(),
                 QStringLiteral("Too many wrong PIN codes from \"%1\"; PIN code checks refused for 15 minutes")
                     .arg(source),
                 Log::createLogParameter(QStringLiteral("source"), source));
    }
}

void PinAttemptGuard::recordSuccess(const QString& source)
{
    const QMutexLocker locker(&m_lock);
    m_attempts.remove(source);
}

} // namespace tesk::core
