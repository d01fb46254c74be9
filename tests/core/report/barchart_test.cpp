/*
 * Compares the HTML that generateBarChartFileNumber returns for a list of label and amount maps
 * with markup joined by the helpers here. A BarCase carries the entries, the total and the
 * expected chart, and the parameterised test turns it into a BarChartInfo and one call. The match
 * is on the whole string, so row order, attribute spacing and the closing Others bar count as much
 * as the numbers. The sort of the bars is also called directly, on equal values.
 */
#include "core/report/barchart.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace barchart_test {

using tesk::core::BarChartInfo;
using tesk::core::ExtractedBarChartData;
namespace Internal = tesk::core::report::Internal;

const QString OPEN = QStringLiteral("<div class=\"gen-bar-chart sen-info-chart mb-50\"   >");
const QString CAPTION = QStringLiteral("<div class=\"table-info\"   >Result</div>");
const QString NO_DATA = QStringLiteral("<div class=\"table-info\"   >No data to report.</div>");

// The keys must stay the same as the two names the test puts in BarChartInfo. Both values are
// QVariants so that a case can pass text such as "many" where a number belongs.
QVariant entry(const QVariant& label, const QVariant& amount)
{
    return QVariantMap{{QStringLiteral("verdict"), label}, {QStringLiteral("amount"), amount}};
}

// Joins the arguments in unescaped, so a case whose label holds markup passes the escaped text it
// expects. The share sets the width and the count is the text at the end.
QString bar(const char* label, const char* share, const char* count)
{
    return QStringLiteral("<div class=\"row-process-bar\"   ><span class=\"process-info\"   >") + QString::fromUtf8(label)
        + QStringLiteral("</span><span class=\"process-bar\"   ><span class=\"processed\" style=\"width: ")
        + QString::fromUtf8(share) + QStringLiteral(";\"  ></span></span><span class=\"process-percent\"   >")
        + QString::fromUtf8(count) + QStringLiteral("</span></div>");
}

QString chart(const QStringList& rows)
{
    return OPEN + CAPTION + rows.join(QString()) + QStringLiteral("</div>");
}

struct BarCase
{
    // Becomes part of the gtest name, so it must be unique in the list and hold just letters,
    // digits or underscores.
    const char* name;
    QList<QVariant> entries;
    quint64 total;
    QString expected;
};

class ReportBarChart : public testing::TestWithParam<BarCase>
{
};

TEST_P(ReportBarChart, DrawsOneRowPerPositiveEntry)
{
    const BarCase& c = GetParam();
    const BarChartInfo info{QStringLiteral("Result"), QStringLiteral("verdict"), QStringLiteral("amount"), c.total};
    EXPECT_EQ(Internal::generateBarChartFileNumber(c.entries, info).toString(), c.expected);
}

// Of a total of 1000, 25 is 2.5% and shows 3%, 1 is 0.1% and still shows 1%, and the 974 left go
// to Others as 97%. Others comes last even when it is the largest, and is left out once the
// amounts reach or pass the total, as with 80 + 60 of 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportBarChart,
    testing::Values(
        BarCase{"NoEntries", {}, 10, chart({NO_DATA})},
        BarCase{"OnlyZeroNegativeOrNotNumbers",
                {entry("Infected", 0), entry("Failed", -3), entry("Suspicious", "many"), QVariant(7)},
                10,
                chart({NO_DATA})},
        BarCase{"AllowAndBlockListedRenamed",
                {entry("WhiteListed", 50), entry("BLACKLISTED", 50)},
                100,
                chart({bar("Allowlisted", "50%", "50"), bar("Blocklisted", "50%", "50")})},
        BarCase{"SmallSharesRoundUp",
                {entry("Infected", 25), entry("Failed", 1)},
                1000,
                chart({bar("Infected", "3%", "25"), bar("Failed", "1%", "1"), bar("Others", "97%", "974")})},
        BarCase{"ExampleWithRemainderLast",
                {entry("No Threat Detected", 30), entry("Infected", 60), entry("Blacklisted", 0)},
                100,
                chart({bar("Infected", "60%", "60"), bar("No Threat Detected", "30%", "30"),
                       bar("Others", "10%", "10")})},
        BarCase{"ExactCoverNoOthers",
                {entry("Infected", 40), entry("Failed", 60)},
                100,
                chart({bar("Failed", "60%", "60"), bar("Infected", "40%", "40")})},
        BarCase{"OverCoverNoOthers",
                {entry("Infected", 80), entry("Failed", 60)},
                100,
                chart({bar("Infected", "80%", "80"), bar("Failed", "60%", "60")})},
        BarCase{"MillionsShortened",
                {entry("Infected", 2500000)},
                2500000,
                chart({bar("Infected", "100%", "2.5M")})},
        BarCase{"LabelEscaped",
                {entry("<script>x</script>", 5)},
                5,
                chart({bar("&lt;script&gt;x&lt;/script&gt;", "100%", "5")})},
        BarCase{"TotalZeroDrawsNoWidth",
                {entry("Infected", 5)},
                0,
                chart({bar("Infected", "0%", "5")})}),
    [](const testing::TestParamInfo<BarCase>& info) { return std::string(info.param.name); });

TEST(ReportBarChartSort, EqualValuesKeepTheirOrderInSixteenBars)
{
    QList<ExtractedBarChartData> bars;
    // Odd positions get 9 and even ones 5, so a stable descending sort gives 1 to 15 odd, then 0
    // to 14 even.
    for (int i = 0; i < 16; ++i)
        bars.append({QString::number(i), i % 2 == 0 ? 5.0 : 9.0});
    Internal::sortVariant(bars);
    QStringList order;
    for (const ExtractedBarChartData& b : bars)
        order << b.label;
    EXPECT_EQ(order.join(QLatin1Char(',')), QStringLiteral("1,3,5,7,9,11,13,15,0,2,4,6,8,10,12,14"));
}

} // namespace barchart_test
