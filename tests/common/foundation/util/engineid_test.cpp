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

// "_*_" reads one way wherever a caller names an engine: any interface
// number, which is a run of ASCII digits, and nothing but the whole id.
TEST(EngineIdTest, TheWildcardFormNamesEveryInterfaceNumberAndNothingElse)
{
    const struct
    {
        const char* named;
        const char* id;
        bool expected;
    } cases[] = {
        {"x_*_linux", "x_1_linux", true},
        {"x_*_linux", "x_12_linux", true},
        {"x_*_linux", "x_linux", false},
        {"x_*_linux", "x__linux", false},
        {"x_*_linux", "x_beta_linux", false},
        {"x_*_linux", "x_1_2_linux", false},
        {"x_*_linux", "x_1_linux6", false},
        {"x_*_linux", "ax_1_linux", false},
        {"x.*_*_linux", "xy_1_linux", false},
        {"x_*_y_*_z", "x_1_y_2_z", true},
        {"x_1_linux", "x_1_linux", true},
        {"x_1_linux", "x_2_linux", false},
        {"x%_linux", "x1_linux", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesk::engineIdNamedBy(QString::fromLatin1(c.named), QString::fromLatin1(c.id)), c.expected)
            << c.named << " / " << c.id;
}
