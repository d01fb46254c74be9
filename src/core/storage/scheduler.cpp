/*
 * Drives repeated work from a single-shot timer whose delay adapts to the load. An expiry first
 * emits the signal, then shortens the delay by a step and restarts the timer, so a receiver
 * running on the same thread can lengthen it in between. The clean-up variant swaps in a handler
 * that repeats its signal for a limited time and adapts that limit as well.
 */
#include "core/storage/scheduler.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>

namespace tesk::core {

namespace {

RangeWithValue defaultInterval()
{
    return RangeWithValue(100, 4000, 500);
}

} // namespace

RangeWithValue::RangeWithValue(const int& v)
    : RangeWithValue(v, v, 0, v)
{
}

RangeWithValue::RangeWithValue(const int& min, const int& max, const int& step)
    : RangeWithValue(min, max, step, min)
{
}

RangeWithValue::RangeWithValue(const int& min, const int& max, const int& step, const int& value)
    : min(min)
    , max(max)
    , step(step)
    , value(float(value))
{
}

void RangeWithValue::increase()
{
    value = std::min(float(max), value + float(step));
}

void RangeWithValue::decrease()
{
    value = std::max(float(min), value - float(step));
}

void RangeWithValue::increaseWithFactor(float factor)
{
    value = std::min(float(max), value + float(step) * factor);
}

Scheduler::Scheduler()
    : Scheduler(defaultInterval())
{
}

Scheduler::Scheduler(const RangeWithValue& interval)
    : interval(interval)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &Scheduler::internal_timeout_slot);
}

void Scheduler::setInterval(int min, int max, int step, int value)
{
    interval = RangeWithValue(min, max, step, value);
}

void Scheduler::moveToThread(QThread* thread)
{
    QObject::moveToThread(thread);
    // A QTimer can only be started from the thread it lives on, so it has to follow.
    // QObject::moveToThread() is not virtual: a call through a QObject pointer would leave the
    // timer behind.
    timer.moveToThread(thread);
}

void Scheduler::start()
{
    restartTimer();
}

void Scheduler::stop()
{
    timer.stop();
}

void Scheduler::resetAndStart()
{
    interval.value = float(interval.min);
    restartTimer();
}

void Scheduler::increaseInterval()
{
    interval.increase();
}

void Scheduler::decreaseInterval()
{
    interval.decrease();
}

void Scheduler::increaseIntervalWithFactor(float factor)
{
    interval.increaseWithFactor(factor);
}

void Scheduler::internal_timeout_slot()
{
    // A receiver that lengthens the interval does so before the decrease.
    Q_EMIT timeout();
    // With the default range, one increase during the signal takes 100 to 600 and this step brings
    // it back to 100; at 4000 the increase is capped, so 3500 remains.
    decreaseInterval();
    restartTimer();
}

void Scheduler::restartTimer()
{
    timer.start(int(interval.value));
}

CleanupScheduler::CleanupScheduler()
    : CleanupScheduler(defaultInterval(), RangeWithValue(100, 1500, 50))
{
}

CleanupScheduler::CleanupScheduler(const RangeWithValue& interval, const RangeWithValue& burst)
    : Scheduler(interval)
    , burst(burst)
{
    // Only the burst handling runs at expiry, never Scheduler's.
    disconnect(&timer, &QTimer::timeout, this, nullptr);
    connect(&timer, &QTimer::timeout, this, &CleanupScheduler::cleanup_internal_timeout_slot);
}

void CleanupScheduler::increaseBurst()
{
    burst.increase();
}

void CleanupScheduler::decreaseBurst()
{
    burst.decrease();
}

void CleanupScheduler::cleanup_internal_timeout_slot()
{
    QElapsedTimer elapsed;
    elapsed.start();
    bool finished = false;
    // Emits at least once, whatever the burst. With a burst of 100, an unfinished emission that
    // returns at 100 ms is followed by another, one that returns at 101 ms is the last; a slow
    // receiver is not interrupted.
    do {
        Q_EMIT timeout(finished);
    } while (elapsed.elapsed() <= qint64(burst.value) && !finished);
    decreaseInterval();
    if (finished)
        burst.decrease();
    else
        burst.increase();
    restartTimer();
}

} // namespace tesk::core
