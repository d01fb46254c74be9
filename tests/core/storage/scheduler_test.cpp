/*
 * Checks how a timer's interval and a cleanup burst's length move inside their bounds, first on
 * the plain value range, then on schedulers that use it. An expiry lowers the interval by a step,
 * receivers may raise it, and a changed value takes effect when the timer is next started. Some
 * tests cause expiries by hand on their own thread and so get exact numbers; others move the
 * scheduler to an event-loop thread and collect what its receivers saw. There the scheduler is
 * started, stopped and destroyed on its own thread.
 */
#include "core/storage/scheduler.h"

#include "schedulertestaccess.h"

#include "common/foundation/thread/ownerthreadcall.h"

#include "support/eventloopwait.h"
#include "support/testeventloopthread.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using tesk::core::CleanupScheduler;
using tesk::core::RangeWithValue;
using tesk::core::Scheduler;
using Access = tesk::core::SchedulerTestAccess;

// The arguments are minimum, maximum, step and an optional start value, which defaults to the
// minimum. Changes are clamped, not refused: 3800 + 500 gives 4000, and 300 - 500 gives 100. A
// factor scales the step, so 0.1 of 500 turns 100 into 150.
TEST(RangeWithValueTest, TheValueMovesByItsStepWithinItsBounds)
{
    struct Case
    {
        const char* what;
        RangeWithValue range;
        std::function<void(RangeWithValue&)> change;
        float value;
    };
    const std::vector<Case> cases{
        {"a range of three starts at its minimum", RangeWithValue(25000, 300000, 30000), [](RangeWithValue&) {}, 25000},
        {"an increase adds the step", RangeWithValue(100, 4000, 500), [](RangeWithValue& r) { r.increase(); }, 600},
        {"an increase stops at the maximum", RangeWithValue(100, 4000, 500, 3800),
         [](RangeWithValue& r) { r.increase(); }, 4000},
        {"a decrease stops at the minimum", RangeWithValue(100, 4000, 500, 300),
         [](RangeWithValue& r) { r.decrease(); }, 100},
        {"a factor adds its share of the step", RangeWithValue(100, 4000, 500),
         [](RangeWithValue& r) { r.increaseWithFactor(0.1f); }, 150},
        {"a share of the step stops at the maximum", RangeWithValue(100, 4000, 500, 3990),
         [](RangeWithValue& r) { r.increaseWithFactor(0.1f); }, 4000},
        {"fractions are kept", RangeWithValue(100, 1000, 9),
         [](RangeWithValue& r) { r.increaseWithFactor(0.1f); }, 100.9f},
        {"a range of one int never moves", RangeWithValue(7),
         [](RangeWithValue& r) {
             // With one int the minimum and maximum are equal and the step is 0, so even a factor
             // of 3 adds nothing.
             r.increase();
             r.increaseWithFactor(3);
             r.decrease();
             r.increase();
         },
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases are const, so the change is applied to a copy.
        RangeWithValue range = c.range;
        c.change(range);
        EXPECT_FLOAT_EQ(range.value, c.value);
    }
    const RangeWithValue fixed(7);
    EXPECT_EQ(fixed.min, 7);
    EXPECT_EQ(fixed.max, 7);
    EXPECT_EQ(fixed.step, 0);
}

// The stores' range, with the expiry caused by hand.
TEST(SchedulerTest, IncreasesLengthenTheNextIntervalNotTheRunningOne)
{
    Scheduler scheduler(RangeWithValue(25000, 300000, 30000));
    int timeouts = 0;
    QObject::connect(&scheduler, &Scheduler::timeout, [&] { ++timeouts; });

    scheduler.resetAndStart();
    ASSERT_TRUE(Access::timer(scheduler).isActive());
    // Three increases bring the value to 25000 + 3 * 30000 = 115000, but the running timer keeps
    // the 25000 it was started with.
    EXPECT_EQ(Access::timer(scheduler).interval(), 25000);
    for (int i = 0; i < 3; ++i)
        scheduler.increaseInterval();
    EXPECT_EQ(Access::timer(scheduler).interval(), 25000);

    Access::expire(scheduler);
    EXPECT_EQ(timeouts, 1);
    EXPECT_TRUE(Access::timer(scheduler).isActive());
    // The expiry takes one step off before the timer starts again: 115000 - 30000 = 85000.
    EXPECT_EQ(Access::timer(scheduler).interval(), 85000);
}

TEST(SchedulerTest, TheFactorDefaultsToATenthOfTheStepThroughTheMetaObject)
{
    Scheduler scheduler;

    // Called by name and without the argument, which works only while the method is known to the
    // meta-object system together with its default. The default range starts at 100, and a tenth
    // of its step adds 50.
    ASSERT_TRUE(QMetaObject::invokeMethod(&scheduler, "increaseIntervalWithFactor"));

    EXPECT_FLOAT_EQ(Access::interval(scheduler), 150);
}

TEST(SchedulerTest, AFractionalValueStartsTheTimerWithWholeMilliseconds)
{
    Scheduler scheduler(RangeWithValue(100, 1000, 9));
    // The value becomes 100 + 0.1 * 9 = 100.9. The timer takes whole milliseconds, and the
    // fraction is cut off, not rounded up to 101.
    scheduler.increaseIntervalWithFactor(0.1f);

    scheduler.start();

    EXPECT_EQ(Access::timer(scheduler).interval(), 100);
}

TEST(SchedulerTest, StoppingKeepsTheValueAndResettingReturnsToTheMinimum)
{
    Scheduler scheduler(RangeWithValue(100, 1000, 100));
    scheduler.increaseInterval();
    scheduler.increaseInterval();
    scheduler.start();
    EXPECT_EQ(Access::timer(scheduler).interval(), 300);

    // Two increases had raised the value to 300. Stopping leaves it there for the next start,
    // while resetAndStart goes back to 100.
    scheduler.stop();
    EXPECT_FALSE(Access::timer(scheduler).isActive());
    EXPECT_FLOAT_EQ(Access::interval(scheduler), 300);
    scheduler.start();
    EXPECT_TRUE(Access::timer(scheduler).isActive());
    EXPECT_EQ(Access::timer(scheduler).interval(), 300);

    scheduler.resetAndStart();
    EXPECT_EQ(Access::timer(scheduler).interval(), 100);

    // All four numbers are replaced, in the constructor's order, so the next start uses the given
    // value 15 and not the new minimum 10.
    scheduler.setInterval(10, 20, 5, 15);
    scheduler.start();
    EXPECT_EQ(Access::timer(scheduler).interval(), 15);
}

// A scheduler moved to an event-loop thread, with what its receivers saw
// there; destroyed on that thread.
class ThreadedScheduler
{
public:
    explicit ThreadedScheduler(std::unique_ptr<Scheduler> made)
        : scheduler(std::move(made))
    {
        thread.start();
        // Moved from the thread that made it, as Qt requires. From here on its timer may be
        // started and stopped on the event-loop thread only.
        scheduler->moveToThread(&thread);
    }
    ~ThreadedScheduler()
    {
        // Runs before any member is destroyed: the thread still has its event loop, and no expiry
        // can reach note() once the mutex and the list are gone.
        tesk::runOnOwnerThread(&thread, [&] { scheduler.reset(); });
    }

    void note(float value)
    {
        // Values are added on the scheduler's thread and read on the test's, so both sides take
        // the lock.
        std::lock_guard locker(mutex);
        seen.push_back(value);
    }
    // The first count values noted, once there are that many.
    std::vector<float> firstNoted(size_t count)
    {
        EXPECT_TRUE(testsupport::spinUntil(
            [&] {
                std::lock_guard locker(mutex);
                return seen.size() >= count;
            },
            30000));
        // Stopped on its own thread, since a timer cannot be stopped from another one. Afterwards
        // no further expiry adds values while the result is copied.
        tesk::runOnOwnerThread(&thread, [&] { scheduler->stop(); });
        std::lock_guard locker(mutex);
        // More than count values may have arrived before the stop, or fewer if the wait ran out;
        // the smaller number keeps the copy inside the list.
        return std::vector<float>(seen.begin(), seen.begin() + qsizetype(std::min(count, seen.size())));
    }

    testsupport::TestEventLoopThread thread;
    std::unique_ptr<Scheduler> scheduler;

private:
    std::mutex mutex;
    std::vector<float> seen;
};

// The intervals are those of the timer at each emission, before the expiry changes them. Starting
// at 70 with a step of 30 gives 70, 40, 10, and then 10 again at the minimum. In the raising case
// 40 + 30 - 30 stays 40.
TEST(SchedulerThreadTest, ExpiriesShortenTheIntervalDownToTheMinimum)
{
    struct Case
    {
        const char* what;
        std::function<std::unique_ptr<Scheduler>()> make;
        bool raiseOnTimeout;
        std::vector<float> intervals;
    };
    const std::vector<Case> cases{
        {"the default range runs at its minimum", [] { return std::make_unique<Scheduler>(); }, false,
         {100, 100, 100}},
        {"a longer start shrinks step by step",
         [] { return std::make_unique<Scheduler>(RangeWithValue(10, 70, 30, 70)); }, false, {70, 40, 10, 10}},
        // The receiver's raise comes before the expiry's decrease.
        {"a receiver that raises keeps the interval",
         [] { return std::make_unique<Scheduler>(RangeWithValue(10, 100, 30, 40)); }, true, {40, 40, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ThreadedScheduler threaded(c.make());
        Scheduler* scheduler = threaded.scheduler.get();
        QObject::connect(
            scheduler, &Scheduler::timeout, scheduler,
            [&threaded, scheduler, raise = c.raiseOnTimeout] {
                threaded.note(float(Access::timer(*scheduler).interval()));
                if (raise)
                    scheduler->increaseInterval();
            },
            Qt::DirectConnection);
        // Queued, so that the timer starts on the scheduler's own thread, and after the receiver
        // is connected, so that the first interval is not missed.
        QMetaObject::invokeMethod(scheduler, &Scheduler::start, Qt::QueuedConnection);

        EXPECT_EQ(threaded.firstNoted(c.intervals.size()), c.intervals);
    }
}

TEST(CleanupSchedulerThreadTest, BurstsRunFromTheTimerOnTheSchedulersThread)
{
    ThreadedScheduler threaded(
        std::make_unique<CleanupScheduler>(RangeWithValue(10), RangeWithValue(100, 1500, 50, 300)));
    auto* scheduler = static_cast<CleanupScheduler*>(threaded.scheduler.get());
    std::atomic<int> plainTimeouts{0};
    // Counts the inherited signal without an argument. The counter is atomic because it is raised
    // on one thread and read on the other.
    QObject::connect(scheduler, &Scheduler::timeout, scheduler, [&] { ++plainTimeouts; }, Qt::DirectConnection);
    // The receiver answers through the reference, so the connection has to be direct: the value
    // must be back before the emission returns.
    QObject::connect(
        scheduler, qOverload<bool&>(&CleanupScheduler::timeout), scheduler,
        [&threaded, scheduler](bool& finished) {
            EXPECT_EQ(QThread::currentThread(), &threaded.thread);
            threaded.note(Access::burst(*scheduler));
            finished = true;
        },
        Qt::DirectConnection);
    // This resets the interval but not the burst, which still begins at its start value 300 in the
    // list below.
    QMetaObject::invokeMethod(scheduler, &Scheduler::resetAndStart, Qt::QueuedConnection);

    // Finished at once: one emission per expiry, each burst 50 ms shorter.
    EXPECT_EQ(threaded.firstNoted(6), std::vector<float>({300, 250, 200, 150, 100, 100}));
    EXPECT_EQ(plainTimeouts, 0);
}

// Expiries caused by hand, one burst per call.
class CleanupSchedulerTest : public testing::Test
{
protected:
    // The first range is the interval, starting at 2010, the second the burst, starting at its
    // minimum of 20.
    CleanupScheduler scheduler{RangeWithValue(10, 4000, 500, 2010), RangeWithValue(20, 60, 20)};
    int calls = 0;
};

TEST_F(CleanupSchedulerTest, AnUnfinishedBurstUsesItsTimeAndGrowsTheNextOne)
{
    QObject::connect(&scheduler, qOverload<bool&>(&CleanupScheduler::timeout), [&](bool&) { ++calls; });

    QElapsedTimer clock;
    clock.start();
    // The expiry runs the entire burst before it returns, so the clock measures the burst. How
    // often the receiver is called in that time depends on the machine, hence at least once.
    Access::expire(scheduler);
    EXPECT_GT(clock.elapsed(), 20);
    EXPECT_GE(calls, 1);
    EXPECT_FLOAT_EQ(Access::burst(scheduler), 40);

    Access::expire(scheduler);
    Access::expire(scheduler);
    // Each unfinished burst adds 20: 20, 40, 60, and the third stops at the maximum. The interval
    // meanwhile falls three times by 500, from 2010 to 510.
    EXPECT_FLOAT_EQ(Access::burst(scheduler), 60);
    // The interval shrinks at every expiry, bursts or not.
    EXPECT_EQ(Access::timer(scheduler).interval(), 510);
    EXPECT_TRUE(Access::timer(scheduler).isActive());
}

TEST_F(CleanupSchedulerTest, WithoutAReceiverABurstRunsOutOfTime)
{
    // With nobody to report the end, each burst counts as unfinished: 20 grows to 40, then 60, and
    // stays there at the third expiry.
    Access::expire(scheduler);
    Access::expire(scheduler);
    Access::expire(scheduler);

    EXPECT_FLOAT_EQ(Access::burst(scheduler), 60);
}

TEST_F(CleanupSchedulerTest, TheReceiverIsCalledAgainUntilItFinishes)
{
    // Time enough for any number of calls that a loaded machine may need.
    CleanupScheduler roomy{RangeWithValue(10), RangeWithValue(100, 60000, 50, 60000)};
    QObject::connect(&roomy, qOverload<bool&>(&CleanupScheduler::timeout), [&](bool& finished) {
        // False on the first two calls and true on the third, so one expiry has to call three
        // times and then stop, far inside the time allowed.
        finished = ++calls == 3;
    });

    Access::expire(roomy);

    EXPECT_EQ(calls, 3);
    // A burst that finished is shortened by its step, 60000 - 50 = 59950, whereas one that ran out
    // of time grows.
    EXPECT_FLOAT_EQ(Access::burst(roomy), 59950);
}

} // namespace
