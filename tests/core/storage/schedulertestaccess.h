/*
 * Hands tests the schedulers' timer, interval and burst and calls their timeout slots directly, so
 * a test can go through an expiry without waiting for the timer or running an event loop.
 */
#pragma once

#include "core/storage/scheduler.h"

namespace tesk::core {

class SchedulerTestAccess
{
public:
    static const QTimer& timer(const Scheduler& scheduler) { return scheduler.timer; }
    static float interval(const Scheduler& scheduler) { return scheduler.interval.value; }
    static float burst(const CleanupScheduler& scheduler) { return scheduler.burst.value; }
    // One expiry, as the timer would cause it.
    static void expire(Scheduler& scheduler) { scheduler.internal_timeout_slot(); }
    static void expire(CleanupScheduler& scheduler) { scheduler.cleanup_internal_timeout_slot(); }
};

} // namespace tesk::core
