/*
 * Checks two conversions on plain values, with no engine running. Minutes held in a variant become
 * a time limit for the engine plus a longer one for the waiting block, and a shared tree counter
 * comes back from its variant as the same object, while other variants give null.
 */
#include "core/archive/archivetask.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace archivetask_test {

using tesk::core::archiveTaskTimes;

TEST(ArchiveTaskTest, TheEngineGetsTheMinutesInMillisecondsAndTheBlockWaitsFiveSecondsMore)
{
    struct Case
    {
        QVariant minutes;
        quint32 engineMs;
        int waitMs;
    };
    // 0.0001 minutes is 6 ms, hence a wait of 5006. 1e9 minutes would be 6e13 ms, so both results
    // stop at their type's maximum.
    const Case cases[] = {
        {0.5, 30000, 35000},
        {1, 60000, 65000},
        {2, 120000, 125000},
        {QVariant(0.0001f), 6, 5006},
        {0, 0, 5000},
        {-3, 0, 5000},
        {std::numeric_limits<double>::quiet_NaN(), 0, 5000},
        {1e9, UINT_MAX, INT_MAX},
    };
    for (const Case& c : cases) {
        const tesk::core::ArchiveTaskTimes times = archiveTaskTimes(c.minutes);
        EXPECT_EQ(times.engineMs, c.engineMs) << c.minutes.toString().toStdString();
        EXPECT_EQ(times.waitMs, c.waitMs) << c.minutes.toString().toStdString();
    }
}

TEST(ArchiveTaskTest, OnlyASharedCounterValueGivesTheCounter)
{
    const auto counter = QSharedPointer<tesk::core::ArchiveTreeCounter>::create(7);
    EXPECT_EQ(tesk::core::archiveTreeCounterOf(tesk::core::archiveTreeCounterValue(counter)), counter);
    for (const QVariant& other : {QVariant(), QVariant(quint64(7)), QVariant(QStringLiteral("0x1000"))})
        EXPECT_TRUE(tesk::core::archiveTreeCounterOf(other).isNull()) << other.toString().toStdString();
}

} // namespace archivetask_test
