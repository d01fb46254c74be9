/*
 * Checks the constant tables of the report, the hours-to-days arithmetic of the context, and that
 * two reports built at the same time do not mix. setHoursRange() has to be called before building,
 * since the wording of the period comes from the values it sets. The arrows are plain text put
 * into the context, which makes each report recognisable by its own marks.
 */
#include "core/report/reportformat.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <thread>

namespace reportcontext_test {

using tesk::core::report::ExecutiveReportContext;
namespace Internal = tesk::core::report::Internal;

TEST(ReportConstants, HoldTheTablesTheSectionsRead)
{
    EXPECT_EQ(Internal::colorsCode,
              (QStringList{QStringLiteral("#586687"), QStringLiteral("#566CBC"), QStringLiteral("#83A5EE"),
                           QStringLiteral("#99C2F3"), QStringLiteral("#B2DEF8"), QStringLiteral("#D9D9D9")}));
    EXPECT_EQ(Internal::META_SCAN_RESULS,
              (QStringList{QStringLiteral("No Threat Detected"), QStringLiteral("Infected"),
                           QStringLiteral("Potentially Unwanted"), QStringLiteral("Suspicious"),
                           QStringLiteral("Unsupported File Type"), QStringLiteral("Failed")}));
    EXPECT_EQ(Internal::verdictStringMappingDlp,
              (QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("No Sensitive Data Found")},
                                      {QStringLiteral("1"), QStringLiteral("Sensitive Data Found")},
                                      {QStringLiteral("2"), QStringLiteral("Suspisious Data Found")},
                                      {QStringLiteral("3"), QStringLiteral("Failed")},
                                      {QStringLiteral("4"), QStringLiteral("Unsupported File Type")},
                                      {QStringLiteral("5"), QStringLiteral("Process Timed Out")}}));
    // The keys have gaps: nothing lies between 3 and 16, and the absence of 2 is checked on its
    // own below.
    EXPECT_EQ(Internal::verdictStringMappingVul,
              (QMap<QString, QString>{{QStringLiteral("0"), QStringLiteral("No Vulnerability Found")},
                                      {QStringLiteral("1"), QStringLiteral("Potentially Vulnerable File")},
                                      {QStringLiteral("3"), QStringLiteral("Failed")},
                                      {QStringLiteral("16"), QStringLiteral("Timed out")}}));
    EXPECT_FALSE(Internal::verdictStringMappingVul.contains(QStringLiteral("2")));
}

TEST(ReportContext, DaysAreWholeDaysOfTheHours)
{
    // Whole division by 24: 47 hours count as 1 day and 12 as 0, so zero days does not mean an
    // empty period.
    const std::pair<int, int> cases[] = {{24, 1}, {72, 3}, {12, 0}, {47, 1}, {0, 0}};
    for (const auto& [hours, days] : cases) {
        ExecutiveReportContext context;
        context.setHoursRange(hours);
        EXPECT_EQ(context.hoursRange, hours);
        EXPECT_EQ(context.dayPassed, days) << hours;
    }
}

// What one report builds from its own context: the summary sentence and a
// count block with its arrow.
QString reportText(const ExecutiveReportContext& context)
{
    const QVariantMap statistics{{QStringLiteral("total_blocked_files"), 10},
                                 {QStringLiteral("total_scanned_files"), 120}};
    // 4 now and 6 over both periods leave 2 for the one before, so the count has risen and the
    // text carries the context's arrowUp.
    return Internal::genSummaryDes(context, statistics).toString()
        + Internal::genGeneralCount(context, MainBlockInfo{4, 6, QString()}).toString();
}

TEST(ReportContext, TwoReportsBuiltAtOnceKeepTheirOwnValues)
{
    ExecutiveReportContext daily;
    daily.arrowUp = QStringLiteral("<svg>daily up</svg>");
    daily.arrowDown = QStringLiteral("<svg>daily down</svg>");
    daily.setHoursRange(24);
    ExecutiveReportContext hourly;
    hourly.arrowUp = QStringLiteral("<svg>hourly up</svg>");
    hourly.arrowDown = QStringLiteral("<svg>hourly down</svg>");
    hourly.setHoursRange(6);

    // Built one after the other, before a thread starts, as the reference for both loops.
    const QString dailyExpected = reportText(daily);
    const QString hourlyExpected = reportText(hourly);
    // Proves that each reference holds its own period and arrow. If both texts were alike or
    // empty, the loops could not notice a mix-up.
    ASSERT_NE(dailyExpected.indexOf(QStringLiteral("past 1 days")), -1);
    ASSERT_NE(dailyExpected.indexOf(QStringLiteral("daily up")), -1);
    ASSERT_NE(hourlyExpected.indexOf(QStringLiteral("past 6 hours")), -1);
    ASSERT_NE(hourlyExpected.indexOf(QStringLiteral("hourly up")), -1);

    constexpr int ROUNDS = 200;
    // Each counter is written by one thread and read after its join(), so plain integers do.
    int dailyMismatches = 0;
    int hourlyMismatches = 0;
    std::thread dailyThread([&] {
        for (int i = 0; i < ROUNDS; ++i)
            dailyMismatches += reportText(daily) != dailyExpected;
    });
    std::thread hourlyThread([&] {
        for (int i = 0; i < ROUNDS; ++i)
            hourlyMismatches += reportText(hourly) != hourlyExpected;
    });
    // Both threads use the local variables by reference, so they have to end before the counters
    // are read and the test returns.
    dailyThread.join();
    hourlyThread.join();

    EXPECT_EQ(dailyMismatches, 0);
    EXPECT_EQ(hourlyMismatches, 0);
}

} // namespace reportcontext_test
