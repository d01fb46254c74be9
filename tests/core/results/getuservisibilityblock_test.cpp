// The pure parts of the user visibility block: the time limit of a hash
// lookup and the visibility mode.

#include "core/results/getuservisibilityblock.h"

#include <gtest/gtest.h>

#include <optional>

namespace getuservisibilityblock_test {

namespace {

using tesk::core::hashLookupTimeLimit;
using tesk::core::VisibilityMode;

constexpr qint64 NOW = 1790000000000;
constexpr qint64 HOUR = 3600000;

TEST(HashLookupTimeLimitTest, WholeHoursUpToAYearReachBackThatFarAndNothingElseIsARange)
{
    struct Case
    {
        const char* hours;
        std::optional<quint64> limit;
    };
    const Case cases[] = {
        {"", 0},
        {"0", 0},
        {"1", NOW - HOUR},
        {"8760", NOW - 8760 * HOUR},
        {"8761", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"2147483648", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hours);
        EXPECT_EQ(hashLookupTimeLimit(QString::fromLatin1(c.hours), NOW), c.limit);
    }
    // A limit before the epoch holds back nothing.
    EXPECT_EQ(hashLookupTimeLimit(QStringLiteral("2"), HOUR), quint64(0));
}

TEST(VisibilityModeTest, OnlyTheExactModeNamesLeaveRuleMode)
{
    EXPECT_EQ(tesk::core::visibilityModeOf(QStringLiteral("Highest")), VisibilityMode::Highest);
    EXPECT_EQ(tesk::core::visibilityModeOf(QStringLiteral("Owner")), VisibilityMode::Owner);
    for (const char* other : {"highest", "OWNER", "", "Rule"})
        EXPECT_EQ(tesk::core::visibilityModeOf(QString::fromLatin1(other)), VisibilityMode::Rule) << other;
}

} // namespace

} // namespace getuservisibilityblock_test
