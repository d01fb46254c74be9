#include "common/foundation/util/engineid.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(EngineIdTest, NormalForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"engine_12_linux", "engine_linux"},
        {"engine_linux", "engine_linux"},
        {"a_1_2_b", "a_2_b"},       // the second part shares its leading underscore
        {"a_1_b_2_c", "a_b_c"},
        {"a_1__2_b", "a__b"},
        {"_7_", "_"},
        {"engine_12", "engine_12"}, // no closing underscore
        {"12_engine", "12_engine"},
        {"engine__linux", "engine__linux"},
        {"engine_1a_linux", "engine_1a_linux"},
        {"engine_0001_x_99_y", "engine_x_y"},
        {"", ""},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(tesk::getEngineId(id), QString::fromLatin1(expected)) << id;
        // A second look-up answers from the cache with the same text.
        EXPECT_EQ(tesk::getEngineId(id), QString::fromLatin1(expected)) << id;
    }
}

TEST(EngineIdTest, Compare)
{
    EXPECT_TRUE(tesk::compareEngineIds("engine_12_linux", "engine_3_linux"));
    EXPECT_TRUE(tesk::compareEngineIds("engine_12_linux", "engine_linux"));
    EXPECT_FALSE(tesk::compareEngineIds("engine_12_linux", "Engine_12_linux"));
    EXPECT_FALSE(tesk::compareEngineIds("engine_12_linux", "engine_12_windows"));
}

TEST(EngineIdTest, ConcurrentLookups)
{
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&mismatches] {
            for (int i = 0; i < 500; ++i) {
                const QString id =
                    QStringLiteral("concurrent_%1_engine%2").arg(QString::number(i), QString::number(i % 7));
                if (tesk::getEngineId(id) != QStringLiteral("concurrent_engine%1").arg(i % 7))
                    ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}
