/*
 * Checks the chart of average processing times: a bar of segments, its legend and a table of
 * stages and engines. The chart cases feed an active and a processing map to
 * genProcessingTimeChart() and compare the whole markup. chart() puts the expected text together
 * with the part builders of the Internal namespace, so these cases check which segments and rows
 * are chosen and with which numbers, not how each part is drawn. The last tests look at escaping,
 * row collecting and sorting on their own.
 */
#include "core/report/processingchart.h"

#include "core/report/stagebar.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace processingchart_test {

namespace Internal = tesk::core::report::Internal;
using Internal::ProcessingStage;
using Internal::State;

const QList<QString> HEADERS{QStringLiteral("Processing Stage"), QStringLiteral("Average"), QStringLiteral("Max"),
                             QStringLiteral("Min")};
// The whole result when neither map has an entry: no bar, legend or table.
const QString NO_DATA = QStringLiteral("<div class=\"table-info\"   >No data to report.</div>");

QVariantMap times(qint64 avg, qint64 max, qint64 min)
{
    return {{QStringLiteral("avg"), avg}, {QStringLiteral("max"), max}, {QStringLiteral("min"), min}};
}

// Takes the numbers as already formatted text, such as 1,200 for a time of 1200.
ProcessingStage stage(const char* name, const char* avg, const char* max, const char* min)
{
    return {QString::fromUtf8(name), QString::fromUtf8(avg), QString::fromUtf8(max), QString::fromUtf8(min)};
}

// The label is the short one of the bar: the extraction segment is named Extraction, its table row
// Archive extraction.
State segment(const char* percent, const char* name)
{
    return State(QString::fromUtf8(percent), QString::fromUtf8(name), QString());
}

// The four fixed slots (empty where missing) followed by the other rows.
QList<ProcessingStage> slots(const ProcessingStage& hashing, const ProcessingStage& queue,
                             const ProcessingStage& extraction, const ProcessingStage& waiting,
                             const QList<ProcessingStage>& rest = {})
{
    return QList<ProcessingStage>{hashing, queue, extraction, waiting} + rest;
}

QString chart(const QList<State>& segments, const QList<ProcessingStage>& stages,
              const QList<ProcessingStage>& engines = {})
{
    // Expected order inside the block: bar, legend, table. The two keys tell the table builder
    // which rows are stages and which are engines.
    return QStringLiteral("<div class=\"processing-chart mt-30\"   >") + Internal::genTableChart(segments).toString()
        + Internal::genLabelGroup(segments).toString()
        + Internal::generateDetailsTb(HEADERS, {{QStringLiteral("avgProcess"), stages},
                                                {QStringLiteral("avgAvProcess"), engines}})
              .toString()
        + QStringLiteral("</div>");
}

struct ChartCase
{
    const char* name;
    QVariantMap active;
    QVariantMap processing;
    QString expected;
};

class ReportProcessingChart : public testing::TestWithParam<ChartCase>
{
};

TEST_P(ReportProcessingChart, DrawsTheBarLegendAndTable)
{
    const ChartCase& c = GetParam();
    EXPECT_EQ(Internal::genProcessingTimeChart(c.active, c.processing).toString(), c.expected);
}

// Fills a slot whose stage has no data; the list still needs a record there, as the slots go by
// position.
const ProcessingStage NONE;

// Shares are taken of the active stages plus the engine total. An average of 0 gives a row but no
// segment. Shares need not add up to 100: 1 of 1000 is drawn at 2.00% beside 99.90%, and an
// extraction of 40 has its own segment and counts again within the engine share. In the last case
// waiting and the keys av, cloud and yara have 25 each, so 75% is engine work; cloud and yara get
// no row, while Cloud with a capital gets an engine row but adds nothing to the total.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportProcessingChart,
    testing::Values(
        ChartCase{"BothEmpty", {}, {}, NO_DATA},
        ChartCase{"EmptyActiveEntryNoRowAvgZeroRowNoSegment",
                  {{QStringLiteral("hash_time"), QVariantMap()}, {QStringLiteral("queue_time"), times(0, 0, 0)}},
                  {{QStringLiteral("av"), times(50, 90, 10)}},
                  chart({segment("100.00%", "Engine Processing")},
                        slots(NONE, stage("In-Queue", "0", "0", "0"), NONE, NONE,
                              {stage("Veltrix&trade;", "50", "90", "10")}))},
        ChartCase{"EngineWorkOnly",
                  {},
                  {{QStringLiteral("cdr"), times(1200, 5000, 3)}},
                  chart({segment("100.00%", "Engine Processing")},
                        slots(NONE, NONE, NONE, NONE, {stage("Quarl CDR", "1,200", "5,000", "3")}))},
        ChartCase{"SmallShareDrawnAtTheMinimum",
                  {{QStringLiteral("hash_time"), times(1, 1, 1)}},
                  {{QStringLiteral("dlp"), times(999, 999, 999)}},
                  chart({segment("2.00%", "Hashing"), segment("99.90%", "Engine Processing")},
                        slots(stage("Hashing", "1", "1", "1"), NONE, NONE, NONE,
                              {stage("Wardex DLP", "999", "999", "999")}))},
        ChartCase{"ExtractionIsInsideTheEngineShare",
                  {{QStringLiteral("hash_time"), times(60, 70, 50)}},
                  {{QStringLiteral("extraction"), times(40, 80, 20)}},
                  chart({segment("60.00%", "Hashing"), segment("40.00%", "Extraction"),
                         segment("40.00%", "Engine Processing")},
                        slots(stage("Hashing", "60", "70", "50"), NONE, stage("Archive extraction", "40", "80", "20"),
                              NONE))},
        ChartCase{"IgnoredEnginesCountWithoutRowOtherCaseIsAnEngine",
                  {{QStringLiteral("wait_time"), times(25, 30, 20)}},
                  {{QStringLiteral("Cloud"), times(7, 8, 6)},
                   {QStringLiteral("av"), times(25, 30, 20)},
                   {QStringLiteral("cloud"), times(25, 30, 20)},
                   {QStringLiteral("yara"), times(25, 30, 20)}},
                  chart({segment("25.00%", "Waiting"), segment("75.00%", "Engine Processing")},
                        slots(NONE, NONE, NONE, stage("Waiting", "25", "30", "20"),
                              {stage("Veltrix&trade;", "25", "30", "20")}),
                        {stage("Cloud", "7", "8", "6")})}),
    [](const testing::TestParamInfo<ChartCase>& info) { return std::string(info.param.name); });

TEST(ReportProcessingChartRows, AnEngineKeyIsShownEscapedUnderTheAntivirusStage)
{
    const QString html = Internal::genProcessingTimeChart(
                             {}, {{QStringLiteral("av"), times(10, 10, 10)}, {QStringLiteral("a<b"), times(4, 5, 3)}})
                             .toString();
    EXPECT_TRUE(html.contains(QStringLiteral("<td class=\"first-col\"   >a&lt;b</td>"))) << html.toStdString();
    // The key must be escaped exactly once: the raw form must not appear, nor one whose ampersand
    // was escaped again.
    EXPECT_FALSE(html.contains(QStringLiteral("a<b")));
    EXPECT_FALSE(html.contains(QStringLiteral("&amp;lt;")));
}

TEST(ReportProcessingChartRows, CollectsStagesAndEnginesAndTheEngineTotal)
{
    // Starts above zero to show that the call adds to the total and does not reset it: 5 + 10 for
    // av + 2 for yara = 17. The 100 of engineX is left out.
    quint64 engineTotal = 5;
    const Internal::ProcessingStageMap map = Internal::getAvgProcessingTimeInfo(
        {{QStringLiteral("wait_child_files_time"), times(3, 4, 2)}},
        {{QStringLiteral("av"), times(10, 11, 9)},
         {QStringLiteral("engineX"), times(100, 100, 100)},
         {QStringLiteral("yara"), times(2, 2, 2)}},
        engineTotal);
    EXPECT_EQ(engineTotal, 17u);
    ASSERT_EQ(map.size(), 2);
    const QList<ProcessingStage> stages = map.value(QStringLiteral("avgProcess"));
    // The four slots come first, then child waiting and av; yara has no row.
    ASSERT_EQ(stages.size(), 6);
    EXPECT_EQ(stages.at(4).name, QStringLiteral("Waiting Child Files"));
    EXPECT_EQ(stages.at(5).name, QStringLiteral("Veltrix&trade;"));
    ASSERT_EQ(map.value(QStringLiteral("avgAvProcess")).size(), 1);
    EXPECT_EQ(map.value(QStringLiteral("avgAvProcess")).at(0).name, QStringLiteral("engineX"));
}

TEST(ReportProcessingChartRows, SortKeepsTheEarlierOfTwoRowsWithOneSlotName)
{
    QList<ProcessingStage> rows{stage("Filetype", "1", "1", "1"), stage("Waiting", "first", "", ""),
                                stage("Hashing", "2", "2", "2"), stage("Waiting", "second", "", "")};
    const QList<ProcessingStage> sorted = Internal::sortProcess(rows);
    // Four slots and the Filetype row; the second Waiting row is dropped, otherwise there would be
    // six.
    ASSERT_EQ(sorted.size(), 5);
    EXPECT_EQ(sorted.at(0).name, QStringLiteral("Hashing"));
    EXPECT_TRUE(sorted.at(1).name.isEmpty());
    EXPECT_TRUE(sorted.at(2).name.isEmpty());
    EXPECT_EQ(sorted.at(3).average, QStringLiteral("first"));
    EXPECT_EQ(sorted.at(4).name, QStringLiteral("Filetype"));
}

TEST(ReportProcessingChartRows, SortOfNoRowsGivesFourEmptyRecords)
{
    QList<ProcessingStage> rows;
    const QList<ProcessingStage> sorted = Internal::sortProcess(rows);
    // Even without input the four slots exist, so positions 0 to 3 can be read.
    ASSERT_EQ(sorted.size(), 4);
    for (const ProcessingStage& row : sorted) {
        EXPECT_TRUE(row.name.isEmpty() && row.average.isEmpty() && row.maximum.isEmpty() && row.minimum.isEmpty());
    }
}

} // namespace processingchart_test
