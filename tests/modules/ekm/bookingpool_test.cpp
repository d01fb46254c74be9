// The booking pool's teardown: work that ignores its stop is left behind
// after the grace period, answered once, and the pool outlives it. And its
// watch: a request is answered at its own time-out whatever came before it.

#include "modules/ekm/bookingpool.h"

#include "common/extension/ekmwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

using tesk::ekm::BookingPool;

// A gate the work waits at until the test opens it.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    bool left = false;
};

// The answers handed to the callback.
struct Answers
{
    std::mutex mutex;
    std::condition_variable added;
    QList<QVariantMap> maps;
};

void collect(QVariantMap* map, void* context)
{
    auto* answers = static_cast<Answers*>(context);
    std::lock_guard lock(answers->mutex);
    answers->maps.append(*map);
    answers->added.notify_all();
}

TEST(BookingPoolTest, ShutdownLeavesWorkThatIgnoresItsStopAfterTheGracePeriod)
{
    Gate gate;
    Answers answers;
    {
        BookingPool pool(1);
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("engine"), 600000,
                                [&gate](const std::atomic<bool>&) {
                                    std::unique_lock lock(gate.mutex);
                                    gate.entered = true;
                                    gate.changed.notify_all();
                                    gate.changed.wait(lock, [&] { return gate.open; });
                                    gate.left = true;
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
        {
            std::unique_lock lock(gate.mutex);
            gate.changed.wait(lock, [&] { return gate.entered; });
        }
        EXPECT_EQ(pool.shutdown(std::chrono::milliseconds(50)), 1);
        {
            std::lock_guard lock(answers.mutex);
            ASSERT_EQ(answers.maps.size(), 1);
            EXPECT_EQ(answers.maps[0].value("error").toString(), "The engine kernel was shut down");
        }
        // A second shutdown has nothing left to do.
        EXPECT_EQ(pool.shutdown(std::chrono::milliseconds(50)), 0);
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        // The pool goes only once the work left behind has ended.
    }
    EXPECT_TRUE(gate.left);
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.maps.size(), 1);
}

TEST(BookingPoolTest, ShutdownWaitsForWorkThatHearsItsStop)
{
    Answers answers;
    BookingPool pool(2);
    std::atomic<int> started{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("engine"), 600000,
                                [&started](const std::atomic<bool>& stop) {
                                    ++started;
                                    while (!stop)
                                        std::this_thread::yield();
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
    }
    while (started < 2)
        std::this_thread::yield();
    EXPECT_EQ(pool.shutdown(std::chrono::milliseconds(600000)), 0);
    std::lock_guard lock(answers.mutex);
    EXPECT_EQ(answers.maps.size(), 2);
}

TEST(BookingPoolTest, QueuedRequestTimesOutAtItsOwnDeadlineWhateverWasBookedBeforeIt)
{
    struct Case
    {
        const char* name;
        // The time-outs of the work that holds the one worker and of the
        // request queued behind it, which never gets to run.
        quint64 holdingMs;
        quint64 queuedMs;
    };
    for (const Case& c : {Case{"an earlier deadline booked after a later one", 600000, 50},
                          Case{"a later deadline booked after an earlier one", 50, 100}}) {
        SCOPED_TRACE(c.name);
        Gate gate;
        Answers answers;
        BookingPool pool(1);
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("holding"), c.holdingMs,
                                [&gate](const std::atomic<bool>&) {
                                    std::unique_lock lock(gate.mutex);
                                    gate.entered = true;
                                    gate.changed.notify_all();
                                    gate.changed.wait(lock, [&] { return gate.open; });
                                    return QVariantMap{{tesk::ekm::key::rc(), 0}};
                                }));
        {
            std::unique_lock lock(gate.mutex);
            gate.changed.wait(lock, [&] { return gate.entered; });
        }
        ASSERT_TRUE(pool.submit(collect, &answers, QStringLiteral("queued"), c.queuedMs,
                                [](const std::atomic<bool>&) { return QVariantMap{{tesk::ekm::key::rc(), 0}}; }));
        {
            std::unique_lock lock(answers.mutex);
            const bool answered = answers.added.wait_for(lock, std::chrono::seconds(60), [&] {
                return std::any_of(answers.maps.cbegin(), answers.maps.cend(), [](const QVariantMap& map) {
                    return map.value(tesk::ekm::key::engineId()).toString() == QLatin1String("queued");
                });
            });
            ASSERT_TRUE(answered);
            for (const QVariantMap& map : std::as_const(answers.maps)) {
                if (map.value(tesk::ekm::key::engineId()).toString() == QLatin1String("queued")) {
                    EXPECT_EQ(map.value("error").toString(), "timed out");
                }
            }
        }
        {
            std::lock_guard lock(gate.mutex);
            gate.open = true;
        }
        gate.changed.notify_all();
        EXPECT_EQ(pool.shutdown(), 0);
    }
}

} // namespace
