/*
 * Puts one client under load from many threads against a shared Redis test server and compares
 * what the server holds with what the calls reported. The workers make no gtest checks; they count
 * into atomics, and the main thread asserts on the totals after joining them. The teardown test
 * also stops the manager in mid-run and sets the client up again to read the final count.
 */
#include "modules/cshrd/cshrdtestsupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace cshrdconcurrency_it {

using namespace cshrdtest;

class CshrdConcurrencyIT : public testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::RedisTestServer* server = sharedServer();
        // A fatal failure in SetUp keeps the test body from running, and this check comes before
        // the pointer is used.
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(cache.setUp(server->setup()));
    }

    CshrdClient cache;
};

// Many more threads than connections: each increment lands exactly once.
TEST_F(CshrdConcurrencyIT, ConcurrentIncrementsAreNeitherLostNorDoubled)
{
    constexpr int threadCount = 64;
    constexpr int perThread = 100;
    const QString counter = cache.key("counter");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // Capturing by reference is sound because all threads are joined before the locals go out
        // of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                const QVariantMap answer = cache.call(
                    mid::IncrementField, {{key::key(), counter}, {key::field(), "n"}, {key::increment(), qint64(1)}});
                // A missing code reads as 0 and would not count as a failure here; the comparison
                // of the total below still catches an increment that never arrived.
                if (answer.value(key::rc()).toInt() < 0)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 64 threads times 100 increments make 6400, which comes back as the string "6400" in a list
    // with one entry.
    EXPECT_EQ(cache.results(mid::GetFields, {{key::key(), counter}, {key::fields(), QVariantList{"n"}}}),
              QVariant(QVariantList{QString::number(threadCount * perThread)}));
}

// Each thread reads back what it wrote, never another thread's answer.
TEST_F(CshrdConcurrencyIT, ThreadsMixingReadsAndWritesEachSeeTheirOwnRecord)
{
    constexpr int threadCount = 32;
    constexpr int rounds = 40;
    QStringList keys;
    for (int t = 0; t < threadCount; ++t)
        keys.append(cache.key(QStringLiteral("record-%1").arg(t)));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const QString record = keys.at(t);
            for (int i = 0; i < rounds; ++i) {
                // Thread 3 writes "3-7" in round 7. No other thread or round writes that value, so
                // a stale answer shows up as clearly as a foreign one.
                const QString value = QStringLiteral("%1-%2").arg(t).arg(i);
                cache.call(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"v", value}, {"t", t}}}});
                // A failed or misshapen answer unpacks to an empty list and is counted as a
                // mismatch below.
                const QVariantList fields = cache.call(mid::GetFields, {{key::key(), record}, {key::fields(), QVariantList{"v"}}})
                                                .value(key::output())
                                                .toMap()
                                                .value(key::results())
                                                .toList();
                const QVariantMap all = cache.call(mid::GetAllFields, {{key::key(), record}})
                                            .value(key::output())
                                            .toMap()
                                            .value(key::results())
                                            .toMap();
                // The number t was written as an integer but is expected back as a string, hence
                // QString::number. Comparing the whole map also rejects stray fields.
                if (fields != QVariantList{value} || all != QVariantMap{{"v", value}, {"t", QString::number(t)}})
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Teardown while threads call: each call runs whole or is refused, and every
// call after teardown is refused.
TEST_F(CshrdConcurrencyIT, ATeardownAmidCallsRefusesTheLaterOnesAndLosesNoIncrement)
{
    constexpr int threadCount = 16;
    const QString counter = cache.key("counter");
    std::atomic<bool> tornDown{false};
    std::atomic<int> started{0};
    std::atomic<int> succeeded{0};
    std::atomic<int> succeededAfterTeardown{0};
    std::atomic<int> otherFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            // Until a few calls after teardown, which are all refused.
            for (int afterTeardown = 0; afterTeardown < 3;) {
                // Read before the call: if the flag is already set, the whole call lies after the
                // teardown and must be refused. Read afterwards, it could mark as late a call that
                // rightly succeeded before.
                const bool late = tornDown.load();
                ++started;
                const QVariantMap answer = cache.call(
                    mid::IncrementField, {{key::key(), counter}, {key::field(), "n"}, {key::increment(), qint64(1)}});
                const int rc = answer.value(key::rc()).toInt();
                // NotRunning and Failed both count as a refusal, whereas other codes are
                // unexpected.
                if (rc == tesk::cshrd::rc::Ok) {
                    ++succeeded;
                    if (late)
                        ++succeededAfterTeardown;
                } else if (rc != tesk::cshrd::rc::NotRunning && rc != tesk::cshrd::rc::Failed) {
                    ++otherFailures;
                }
                // Only late calls move the loop on, so each thread ends after exactly three of
                // them, however many it made before.
                if (late)
                    ++afterTeardown;
            }
        });
    }
    // Calls in flight on every thread before the teardown.
    while (started.load() < threadCount * 20)
        std::this_thread::yield();
    // Reached once 320 calls have started in total, 16 times 20. The flag is set only after deinit
    // has returned; set earlier, it would mark calls as late that may still succeed.
    cache.manager->deinit();
    tornDown = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(succeededAfterTeardown.load(), 0);
    EXPECT_EQ(otherFailures.load(), 0);

    testsupport::RedisTestServer* server = sharedServer();
    ASSERT_TRUE(cache.setUp(server->setup()));
    // The counter must equal the successes exactly: a lower value means a lost increment, a higher
    // one a call that was reported as refused but still took effect.
    EXPECT_EQ(cache.results(mid::GetFields, {{key::key(), counter}, {key::fields(), QVariantList{"n"}}}),
              QVariant(QVariantList{QString::number(succeeded.load())}));
}

} // namespace cshrdconcurrency_it
