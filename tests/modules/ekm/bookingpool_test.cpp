// The booking pool's teardown: work that ignores its stop is left behind
// after the grace period, answered once, and the pool outlives it.

#include "modules/ekm/bookingpool.h"

#include "common/extension/ekmwire.h"

#include <gtest/gtest.h>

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
    QList<QVariantMap> maps;
};

void collect(QVariantMap* map, void* context)
{
    auto* answers = static_cast<Answers*>(context);
    std::lock_guard lock(answers->mutex);
    answers->maps.append(*map);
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

} // namespace
