#pragma once

#include <QtCore/QObject>
#include <QtCore/QTimer>

class QThread;

namespace tesk::core {

// A value kept between a lower and an upper bound, moved by a fixed step.
// The bounds are not checked against each other; the arithmetic is done in
// float and stored without rounding.
struct RangeWithValue
{
    // A range that never moves: min = max = value = v, step 0.
    RangeWithValue(const int& v);
    RangeWithValue(const int& min, const int& max, const int& step);
    RangeWithValue(const int& min, const int& max, const int& step, const int& value);

    // value + step, not above max.
    void increase();
    // value - step, not below min.
    void decrease();
    // value + step * factor, not above max.
    void increaseWithFactor(float factor);

    int min;
    int max;
    int step;
    float value;
};

// A single-shot clock whose interval (milliseconds) lives in a range: every
// expiry emits timeout(), shortens the next interval by one step and restarts
// the timer, while the owner lengthens it when busy. Changes of the interval
// take effect at the next start.
//
// Lives on the thread it was created on or moved to (with moveToThread, which
// takes the timer along); its slots, timer and signals run there and others
// reach it through queued connections. Holds no lock. Destruction stops it.
class Scheduler : public QObject
{
    Q_OBJECT

public:
    // Interval 100 to 4000 ms in steps of 500, starting at 100.
    Scheduler();
    explicit Scheduler(const RangeWithValue& interval);

    void setInterval(int min, int max, int step, int value);
    // Moves the scheduler and then its timer, which has no parent.
    void moveToThread(QThread* thread);

Q_SIGNALS:
    void timeout();

public Q_SLOTS:
    // Starts (or restarts) the timer with the current value, truncated to
    // whole milliseconds.
    void start();
    // Stops the timer; the value stays.
    void stop();
    // Starts the timer with the value back at the minimum.
    void resetAndStart();
    virtual void increaseInterval();
    virtual void decreaseInterval();
    virtual void increaseIntervalWithFactor(float factor = 0.1f);

protected Q_SLOTS:
    void internal_timeout_slot();

protected:
    // Starts the timer with the interval's value truncated toward zero.
    void restartTimer();

    QTimer timer;
    RangeWithValue interval;

private:
    friend class SchedulerTestAccess;
};

// A Scheduler whose expiry runs a time-boxed burst: timeout(finished) is
// emitted again and again until a receiver sets finished or more than the
// burst's value (milliseconds) has passed; a finished burst makes the next
// one shorter, a burst that ran out of time the next one longer. Receivers
// run directly on the scheduler's thread, which the burst keeps busy.
// Emits only timeout(bool&), never Scheduler's timeout().
class CleanupScheduler : public Scheduler
{
    Q_OBJECT

public:
    // The default interval; burst 100 to 1500 ms in steps of 50, starting at 100.
    CleanupScheduler();
    CleanupScheduler(const RangeWithValue& interval, const RangeWithValue& burst);

Q_SIGNALS:
    void timeout(bool& finished);

public Q_SLOTS:
    virtual void increaseBurst();
    virtual void decreaseBurst();

protected Q_SLOTS:
    void cleanup_internal_timeout_slot();

protected:
    RangeWithValue burst;

private:
    friend class SchedulerTestAccess;
};

} // namespace tesk::core
