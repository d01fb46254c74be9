#pragma once

#include "core/dbadmin/pinattemptguard.h"

#include <functional>
#include <mutex>

namespace tesk::core {

// Clears a process-wide guard's attempt counts (the PIN codes' unless named)
// and sets its clock.
class PinAttemptGuardTestAccess
{
public:
    static void reset(std::function<qint64()> clock = {}, PinAttemptGuard& guard = PinAttemptGuard::instance())
    {
        const std::lock_guard locker(guard.m_lock);
        guard.m_attempts.clear();
        guard.m_clock = std::move(clock);
    }
};

} // namespace tesk::core
