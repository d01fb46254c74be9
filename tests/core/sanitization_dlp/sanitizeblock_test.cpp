// What the sanitization block works out from its options alone: the engine's
// time-out and the wait, and the number of attempts.

#include "core/sanitization_dlp/sanitizeblock_p.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <limits>

namespace sanitizeblock_test {

namespace sanitize = tesk::core::sanitize;

// Feeds option values to timeoutsOf and attemptsOf and compares the numbers that come back, with
// no block or engine started. Both take a plain QVariant, so the rows mix fractions, negatives,
// non-finite doubles and values past the range of an int.
TEST(SanitizeTimeoutsTest, MinutesAreCutToTheLongestTimeOutAndTheWaitAddsASecond)
{
    struct Row
    {
        QVariant minutes;
        quint64 engineMs;
        int waitMs;
    };
    // The cut falls on whole minutes: 35791 * 60000 = 2147460000 is the last that fits an int, and
    // the added 1000 still fits. Zero, negative minutes and NaN give 0, yet the wait keeps its one
    // second.
    const Row rows[] = {{0.5, 30000, 31000},
                        {2, 120000, 121000},
                        {40000, 2147460000, 2147461000},
                        {35791, 2147460000, 2147461000},
                        {0, 0, 1000},
                        {-3, 0, 1000},
                        {std::numeric_limits<double>::quiet_NaN(), 0, 1000},
                        {std::numeric_limits<double>::infinity(), 2147460000, 2147461000}};
    for (const Row& row : rows) {
        const sanitize::Timeouts timeouts = sanitize::timeoutsOf(row.minutes);
        EXPECT_EQ(timeouts.engineMs, row.engineMs) << row.minutes.toDouble();
        EXPECT_EQ(timeouts.waitMs, row.waitMs) << row.minutes.toDouble();
    }
}

TEST(SanitizeAttemptsTest, ARetryCountBelowOneMakesNoAttemptAndAHugeOneIsCut)
{
    // A fraction is dropped, so 2.9 gives 2. Large values stop at 2147483647, even a quint64 that
    // would turn negative as a qint64.
    const std::pair<QVariant, qint64> rows[] = {{3, 3},
                                                {2.9, 2},
                                                {0, 0},
                                                {-1, 0},
                                                {QVariant(qint64(-5000000000)), 0},
                                                {QVariant(quint64(18446744073709551615ULL)), 2147483647},
                                                {2147483648.0, 2147483647}};
    for (const auto& [retry, attempts] : rows)
        EXPECT_EQ(sanitize::attemptsOf(retry), attempts) << retry.toString().toStdString();
}

} // namespace sanitizeblock_test
