// The steps the engine-task blocks share that need no engine: the
// preferences taken from the run and the time an answer reports.

#include "core/engines/enginetask.h"

#include "common/foundation/util/jsonutils.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <limits>

namespace enginetask_test {

namespace enginetask = tesk::core::enginetask;

TEST(EngineTaskPreferencesTest, OnlyVariablesWithThePrefixAreTakenWithTheirFirstCharactersCut)
{
    const QVariantMap variables{{"dlp.ccn", true},
                                {"dlpx.ssn", true},
                                {"dlp.regex.regexlist", QVariantList{QVariantMap{{"redact", true}}}},
                                {"DLP.upper", true},
                                {"other", 1}};
    const QVariantMap expected{{"ccn", true}, {"regex.regexlist", QVariantList{QVariantMap{{"redact", true}}}}};
    EXPECT_EQ(enginetask::collectPreferences(variables, "dlp.", 4), expected);

    // A shorter cut keeps part of the prefix, as an excluded prefix asks.
    const QVariantMap sanitizing{{"ds.filescan.level", 3}, {"ds.other", 1}, {"ds.filescan", 2}};
    EXPECT_EQ(enginetask::collectPreferences(sanitizing, "ds.filescan.", 3), (QVariantMap{{"filescan.level", 3}}));
}

TEST(EngineTaskAnswerTimeTest, TheEnginesDurationElseZeroForAFinishedScanElseTheMeasuredTime)
{
    struct Row
    {
        const char* answer;
        qint64 expected;
    };
    const Row rows[] = {{R"({"duration": 0, "scan_complete": false})", 1234},
                        {R"({"duration": 0, "scan_complete": true})", 0},
                        {R"({"duration": 77, "scan_complete": false})", 77},
                        {R"({"duration": 77, "scan_complete": true})", 77},
                        {"{}", 1234}};
    for (const Row& row : rows)
        EXPECT_EQ(enginetask::engineAnswerTime(tesk::jsonToMap(QString::fromUtf8(row.answer)), 1234), row.expected)
            << row.answer;
}

// The encryption block's margin of 5 s: the longest time-out still leaves
// its wait inside a signed 32-bit count.
TEST(EngineTaskTimeoutsTest, MinutesAreHeldBetweenZeroAndTheLongestAndTheWaitAddsTheMargin)
{
    struct Row
    {
        QVariant minutes;
        quint64 engineMs;
        int waitMs;
    };
    const Row rows[] = {{0.5, 30000, 35000},
                        {0, 0, 5000},
                        {35791, 2147460000, 2147465000},
                        {35792, 2147460000, 2147465000},
                        {1e12, 2147460000, 2147465000},
                        {-0.5, 0, 5000},
                        {QStringLiteral("soon"), 0, 5000},
                        {std::numeric_limits<double>::quiet_NaN(), 0, 5000}};
    for (const Row& row : rows) {
        const enginetask::Timeouts timeouts = enginetask::timeoutsOf(row.minutes, 5000);
        EXPECT_EQ(timeouts.engineMs, row.engineMs) << row.minutes.toString().toStdString();
        EXPECT_EQ(timeouts.waitMs, row.waitMs) << row.minutes.toString().toStdString();
    }
}

} // namespace enginetask_test
