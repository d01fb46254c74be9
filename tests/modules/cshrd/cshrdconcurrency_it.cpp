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
        threads.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                const QVariantMap answer = cache.call(
                    mid::IncrementField, {{key::key(), counter}, {key::field(), "n"}, {key::increment(), qint64(1)}});
                if (answer.value(key::rc()).toInt() < 0)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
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
                const QString value = QStringLiteral("%1-%2").arg(t).arg(i);
                cache.call(mid::SetFields, {{key::key(), record}, {key::value(), QVariantMap{{"v", value}, {"t", t}}}});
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
                if (fields != QVariantList{value} || all != QVariantMap{{"v", value}, {"t", QString::number(t)}})
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace cshrdconcurrency_it
