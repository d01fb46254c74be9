/*
 * Checks the small text and element builders of the report: numbers, percent shares, escaping,
 * change indicators, count blocks, the summary sentence and two lookups. The table-driven groups
 * follow one pattern of row type, fixture, one test body and a table, so a new case is a new row.
 * Builders that need a period or arrows get a fresh context from contextFor(). Change indicators
 * are read back from the element tree, while count and main blocks are compared as complete
 * markup.
 */
#include "core/report/reportformat.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

#include <limits>

namespace reportformat_test {

using tesk::core::report::ExecutiveReportContext;
namespace Internal = tesk::core::report::Internal;

// Two different texts, so a test can tell from the arrow alone which direction was chosen.
const QString UP = QStringLiteral("<svg class=\"up\"/>");
const QString DOWN = QStringLiteral("<svg class=\"down\"/>");

// The period is set through setHoursRange() and not by writing hoursRange, because the call also
// works out the days.
ExecutiveReportContext contextFor(int hours)
{
    ExecutiveReportContext context;
    context.arrowUp = UP;
    context.arrowDown = DOWN;
    context.setHoursRange(hours);
    return context;
}

TEST(ReportNumbers, PrettyNumberWritesEnglishThousandsSeparators)
{
    EXPECT_EQ(Internal::prettyNumber(0), QStringLiteral("0"));
    EXPECT_EQ(Internal::prettyNumber(999), QStringLiteral("999"));
    EXPECT_EQ(Internal::prettyNumber(1234567), QStringLiteral("1,234,567"));
    // The largest 64-bit value shows that the number does not pass through a signed or floating
    // type on its way.
    EXPECT_EQ(Internal::prettyNumber(std::numeric_limits<quint64>::max()),
              QStringLiteral("18,446,744,073,709,551,615"));
}

struct PercentRow
{
    std::string name;
    QString (*format)(const quint64&, const quint64&);
    quint64 value;
    quint64 total;
    QString expected;
};

class ReportPercent : public testing::TestWithParam<PercentRow>
{
};

TEST_P(ReportPercent, FormatsTheShare)
{
    EXPECT_EQ(GetParam().format(GetParam().value, GetParam().total), GetParam().expected);
}

// getPercent rounds to one decimal and drops a zero one: 1999 of 2000 is 99.95 and becomes 100%.
// getPercentTb cuts, so the same share stays 99.9%, and a share between zero and a tenth is
// written as below 0.1%. Its row with 29 of 100 guards against binary fractions, where 0.29 times
// 100 falls just under 29 and a plain cut would give 28.9%. getPercentHasMinimun writes two
// decimals and lifts small shares to 2.00%, but not zero. A zero value or total gives 0% in all
// three.
const PercentRow PERCENT_TABLE[] = {
    {"rounded one third", Internal::getPercent, 1, 3, QStringLiteral("33.3%")},
    {"rounded two thirds", Internal::getPercent, 2, 3, QStringLiteral("66.7%")},
    {"rounded half drops zero decimal", Internal::getPercent, 1, 2, QStringLiteral("50%")},
    {"rounded eighth", Internal::getPercent, 1, 8, QStringLiteral("12.5%")},
    {"rounded tiny share is zero", Internal::getPercent, 1, 3000, QStringLiteral("0%")},
    {"rounded above whole", Internal::getPercent, 3, 2, QStringLiteral("150%")},
    {"rounded up to whole", Internal::getPercent, 1999, 2000, QStringLiteral("100%")},
    {"rounded zero value", Internal::getPercent, 0, 5, QStringLiteral("0%")},
    {"rounded zero total", Internal::getPercent, 5, 0, QStringLiteral("0%")},
    {"cut two thirds", Internal::getPercentTb, 2, 3, QStringLiteral("66.6%")},
    {"cut half", Internal::getPercentTb, 1, 2, QStringLiteral("50%")},
    {"cut tiny share", Internal::getPercentTb, 1, 2000, QStringLiteral("<0.1%")},
    {"cut tiny share of three thousand", Internal::getPercentTb, 1, 3000, QStringLiteral("<0.1%")},
    {"cut exactly a tenth", Internal::getPercentTb, 1, 1000, QStringLiteral("0.1%")},
    {"cut below whole", Internal::getPercentTb, 1999, 2000, QStringLiteral("99.9%")},
    {"cut exact hundredths stay whole", Internal::getPercentTb, 29, 100, QStringLiteral("29%")},
    {"cut zero value", Internal::getPercentTb, 0, 5, QStringLiteral("0%")},
    {"cut zero total", Internal::getPercentTb, 5, 0, QStringLiteral("0%")},
    {"minimum raises a tiny share", Internal::getPercentHasMinimun, 1, 1000, QStringLiteral("2.00%")},
    {"minimum raises one of a hundred", Internal::getPercentHasMinimun, 1, 100, QStringLiteral("2.00%")},
    {"minimum keeps a larger share", Internal::getPercentHasMinimun, 50, 200, QStringLiteral("25.00%")},
    {"minimum two decimals", Internal::getPercentHasMinimun, 1, 3, QStringLiteral("33.33%")},
    {"minimum zero value", Internal::getPercentHasMinimun, 0, 5, QStringLiteral("0%")},
    {"minimum zero total", Internal::getPercentHasMinimun, 5, 0, QStringLiteral("0%")},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReportPercent, testing::ValuesIn(PERCENT_TABLE), testsupport::rowName<PercentRow>);

struct EscapeRow
{
    std::string name;
    QString text;
    QString expected;
};

class ReportEscape : public testing::TestWithParam<EscapeRow>
{
};

TEST_P(ReportEscape, EscapesMarkupCharacters)
{
    // processHTMLString() changes its argument and the parameter is const, so it works on a copy;
    // escapedHTML() must return the same text.
    QString text = GetParam().text;
    Internal::processHTMLString(text);
    EXPECT_EQ(text, GetParam().expected);
    EXPECT_EQ(Internal::escapedHTML(GetParam().text), GetParam().expected);
}

// The ampersand has to be replaced before the other characters. Done last, it would hit the
// ampersands of the entities just written, and a less-than sign would end up escaped twice. Text
// that already looks like an entity is escaped too, so a text must go through this once only.
const EscapeRow ESCAPE_TABLE[] = {
    {"tag", QStringLiteral("a<b>c"), QStringLiteral("a&lt;b&gt;c")},
    {"ampersand first so entities are not doubled", QStringLiteral("&lt;"), QStringLiteral("&amp;lt;")},
    {"both quotes", QStringLiteral("\"x' y"), QStringLiteral("&quot;x&#39; y")},
    {"hostile file name",
     QStringLiteral("evil\"><iframe src='file:///etc/passwd'></iframe>.exe"),
     QStringLiteral("evil&quot;&gt;&lt;iframe src=&#39;file:///etc/passwd&#39;&gt;&lt;/iframe&gt;.exe")},
    {"plain text unchanged", QStringLiteral("Engine 1.2 %1"), QStringLiteral("Engine 1.2 %1")},
    {"empty", QString(), QString()},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReportEscape, testing::ValuesIn(ESCAPE_TABLE), testsupport::rowName<EscapeRow>);

// The arrow and the percent text of a change indicator, read back from
// its tree.
struct Change
{
    QString arrow;
    QString percent;
};

Change changeOf(const tesk::core::BaseElement& block)
{
    EXPECT_EQ(block.classes(), QStringList{QStringLiteral("change-block")});
    EXPECT_EQ(block.children().size(), 1);
    // ASSERT macros work only in functions returning void, so the size is tested again before
    // at(0). The filler equals no expected percent, so the comparison in the calling test fails
    // too.
    if (block.children().size() != 1)
        return {block.text(), QStringLiteral("<missing>")};
    // The reference is good only while block lives; the result holds copies and can outlast a
    // temporary passed in.
    const tesk::core::BaseElement& percent = block.children().at(0);
    EXPECT_EQ(percent.classes(), QStringList{QStringLiteral("percent")});
    return {block.text(), percent.text()};
}

struct ChangeRow
{
    std::string name;
    quint64 current;
    // Count over the current and the previous period together, so the previous one is doubled
    // minus current.
    quint64 doubled;
    QString arrow;
    QString percent;
};

class ReportChangeBlock : public testing::TestWithParam<ChangeRow>
{
};

TEST_P(ReportChangeBlock, ComparesWithThePreviousPeriod)
{
    const Change change = changeOf(Internal::genChangeBlock(contextFor(24), GetParam().current, GetParam().doubled));
    EXPECT_EQ(change.arrow, GetParam().arrow);
    EXPECT_EQ(change.percent, GetParam().percent);
}

// With 2 now and 10 together, 8 came before, and a drop of 6 in 8 is 75%. With 9 and 13 it was 4,
// and 5 more is 125%. Equal counts take the up arrow. When either period is zero there is an arrow
// but no percent. In the last row 5 - 7 would wrap round in unsigned arithmetic, so a doubled
// count below the current one is taken as nothing before.
const ChangeRow CHANGE_TABLE[] = {
    {"fewer than before", 2, 10, DOWN, QStringLiteral("75%")},
    {"as many as before", 5, 10, UP, QStringLiteral("0%")},
    {"more than before", 9, 13, UP, QStringLiteral("125%")},
    {"nothing before", 5, 5, UP, QString()},
    {"nothing now", 0, 4, DOWN, QString()},
    {"doubled below current counts nothing before", 7, 5, UP, QString()},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReportChangeBlock, testing::ValuesIn(CHANGE_TABLE), testsupport::rowName<ChangeRow>);

struct AverageRow
{
    std::string name;
    double current;
    // Given directly, not as a sum of both periods as for the counts.
    double previous;
    QString arrow;
    QString percent;
};

class ReportAverageChangeBlock : public testing::TestWithParam<AverageRow>
{
};

TEST_P(ReportAverageChangeBlock, ComparesWithThePreviousAverage)
{
    const Change change =
        changeOf(Internal::genAVGChangeBlock(contextFor(24), GetParam().current, GetParam().previous));
    EXPECT_EQ(change.arrow, GetParam().arrow);
    EXPECT_EQ(change.percent, GetParam().percent);
}

// The difference is divided by the previous average: from 2.0 to 1.5 is 25% down. A zero on either
// side leaves the percent empty; a negative previous average gives an up arrow and 0%.
const AverageRow AVERAGE_TABLE[] = {
    {"slower", 3.0, 2.0, UP, QStringLiteral("50%")},
    {"faster", 1.5, 2.0, DOWN, QStringLiteral("25%")},
    {"one third faster", 2.0, 3.0, DOWN, QStringLiteral("33.3%")},
    {"unchanged", 2.5, 2.5, UP, QStringLiteral("0%")},
    {"no previous average", 2.0, 0.0, UP, QString()},
    {"no current average", 0.0, 2.0, DOWN, QString()},
    {"negative previous", 1.0, -1.0, UP, QStringLiteral("0%")},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReportAverageChangeBlock, testing::ValuesIn(AVERAGE_TABLE),
                         testsupport::rowName<AverageRow>);

TEST(ReportCountBlock, ShowsNumberChangeAndNote)
{
    // 1234 of 2000 leaves 766 for the period before, and the rise of 468 is 61.1% of that. The
    // change block is a child of the number span, so it follows the number's text.
    const MainBlockInfo info{1234, 2000, QStringLiteral("Threats Detected")};
    EXPECT_EQ(Internal::genGeneralCount(contextFor(24), info).toString(),
              QStringLiteral("<div class=\"general-count\"   ><span class=\"number\"   >1,234"
                             "<span class=\"change-block\"   >")
                  + UP
                  + QStringLiteral("<span class=\"percent\"   >61.1%</span></span></span>"
                                   "<div class=\"small-note\"   >Threats Detected</div></div>"));
}

TEST(ReportCountBlock, ZeroCountHasNoChangeAndEmptyNoteNoCaption)
{
    EXPECT_EQ(Internal::genGeneralCount(contextFor(24), MainBlockInfo{0, 7, QString()}).toString(),
              QStringLiteral("<div class=\"general-count\"   ><span class=\"number\"   >0</span></div>"));
}

TEST(ReportMainBlock, ShowsTheTitleOverTheShortNumber)
{
    // The short form gives 1.2K for 1234, and 2468 is exactly twice the count, so the change is 0%
    // with the up arrow.
    EXPECT_EQ(Internal::genMainBlock(contextFor(24), QStringLiteral("BLOCKED OBJECTS"), 1234, 2468).toString(),
              QStringLiteral("<div class=\"average-processing-time\"   ><div class=\"left-average-processing-time\"   >"
                             "<div class=\"title\"   >BLOCKED OBJECTS</div><div class=\"general-count\"   >"
                             "<span class=\"number\"   >1.2K<span class=\"change-block\"   >")
                  + UP
                  + QStringLiteral("<span class=\"percent\"   >0%</span></span></span></div></div></div>"));
    EXPECT_EQ(Internal::genMainBlock(contextFor(24), QStringLiteral("T"), 0, 9).toString(),
              QStringLiteral("<div class=\"average-processing-time\"   ><div class=\"left-average-processing-time\"   >"
                             "<div class=\"title\"   >T</div><div class=\"general-count\"   >"
                             "<span class=\"number\"   >0</span></div></div></div>"));
}

struct SummaryRow
{
    std::string name;
    int hours;
    QVariantMap statistics;
    QStringList classes;
    QString sentence;
};

class ReportSummary : public testing::TestWithParam<SummaryRow>
{
};

TEST_P(ReportSummary, WordsThePeriod)
{
    const tesk::core::DivElement summary = Internal::genSummaryDes(contextFor(GetParam().hours), GetParam().statistics);
    EXPECT_EQ(summary.tag(), QStringLiteral("div"));
    EXPECT_EQ(summary.classes(), GetParam().classes);
    EXPECT_EQ(summary.text(), GetParam().sentence);
    EXPECT_TRUE(summary.children().isEmpty());
}

// The keys genSummaryDes() reads; a missing key counts as zero, as the row with an empty map
// shows.
QVariantMap counts(qint64 blocked, qint64 scanned)
{
    return {{QStringLiteral("total_blocked_files"), blocked}, {QStringLiteral("total_scanned_files"), scanned}};
}

const QStringList SUMMARY_CLASS{QStringLiteral("sum-description")};

// From 24 hours on the average is per day, below that per hour: 9000 in 72 hours is 3.0K a day,
// 1205 in 12 hours is 100 an hour. A period of 0 hours is divided as 1. The blocked part is
// written just when something was blocked, and with blocked but no scanned files the element has
// neither text nor class. Text that is no number and negative counts are read as zero.
const SummaryRow SUMMARY_TABLE[] = {
    {"one day blocked and scanned", 24, counts(12, 4800), SUMMARY_CLASS,
     QStringLiteral("12 objects have been blocked over the past 1 days - \tpreventing potential harm to your "
                    "organization. An average of 4.8K objects per day are processed with Corvane Core.")},
    {"three days", 72, counts(1500, 9000), SUMMARY_CLASS,
     QStringLiteral("1.5K objects have been blocked over the past 3 days - \tpreventing potential harm to your "
                    "organization. An average of 3.0K objects per day are processed with Corvane Core.")},
    {"twelve hours", 12, counts(3, 1205), SUMMARY_CLASS,
     QStringLiteral("3 objects have been blocked over the past 12 hours - \tpreventing potential harm to your "
                    "organization. An average of 100 objects per hour are processed with Corvane Core.")},
    {"scanned only by day", 48, counts(0, 10), SUMMARY_CLASS,
     QStringLiteral("An average of 5 objects per day are processed with Corvane Core.")},
    {"scanned only by hour", 5, counts(0, 11), SUMMARY_CLASS,
     QStringLiteral("An average of 2 objects per hour are processed with Corvane Core.")},
    {"nothing in two days", 48, counts(0, 0), SUMMARY_CLASS,
     QStringLiteral("No objects have been processed in the last 2 days.")},
    {"nothing in one day", 24, QVariantMap(), SUMMARY_CLASS,
     QStringLiteral("No objects have been processed in the last 1 day.")},
    {"nothing in hours", 12, counts(0, 0), SUMMARY_CLASS,
     QStringLiteral("No objects have been processed in the last 0 day.")},
    {"blocked without scanned", 24, counts(4, 0), QStringList(), QString()},
    {"zero hour period counts as one", 0, counts(0, 7), SUMMARY_CLASS,
     QStringLiteral("An average of 7 objects per hour are processed with Corvane Core.")},
    {"unreadable counts are zero", 48,
     {{QStringLiteral("total_blocked_files"), QStringLiteral("many")},
      {QStringLiteral("total_scanned_files"), -3}},
     SUMMARY_CLASS, QStringLiteral("No objects have been processed in the last 2 days.")},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReportSummary, testing::ValuesIn(SUMMARY_TABLE), testsupport::rowName<SummaryRow>);

struct LookupRow
{
    std::string name;
    QString (*lookup)(const QString&);
    QString key;
    QString expected;
};

class ReportLookup : public testing::TestWithParam<LookupRow>
{
};

TEST_P(ReportLookup, MapsTheKey)
{
    EXPECT_EQ(GetParam().lookup(GetParam().key), GetParam().expected);
}

// Keys are matched exactly, letter case included, and an unknown key gives an empty string, which
// a caller has to handle. The name for av already holds an HTML entity, so escaping it again would
// show the entity as text. The class for Extraction is archive-extraction, not the label in lower
// case.
const LookupRow LOOKUP_TABLE[] = {
    {"name av", Internal::getName, QStringLiteral("av"), QStringLiteral("Veltrix&trade;")},
    {"name cdr", Internal::getName, QStringLiteral("cdr"), QStringLiteral("Quarl CDR")},
    {"name dlp", Internal::getName, QStringLiteral("dlp"), QStringLiteral("Wardex DLP")},
    {"name vulnerability", Internal::getName, QStringLiteral("vulnerability"),
     QStringLiteral("Vulnerability Assessment")},
    {"name filetype", Internal::getName, QStringLiteral("filetype"), QStringLiteral("Filetype")},
    {"name extraction", Internal::getName, QStringLiteral("extraction"), QStringLiteral("Archive extraction")},
    {"name unknown", Internal::getName, QStringLiteral("yara"), QString()},
    {"name upper case", Internal::getName, QStringLiteral("AV"), QString()},
    {"class hashing", Internal::convertClass, QStringLiteral("Hashing"), QStringLiteral("hashing")},
    {"class in queue", Internal::convertClass, QStringLiteral("In-Queue"), QStringLiteral("in-queue")},
    {"class extraction", Internal::convertClass, QStringLiteral("Extraction"), QStringLiteral("archive-extraction")},
    {"class waiting", Internal::convertClass, QStringLiteral("Waiting"), QStringLiteral("waiting")},
    {"class engine processing", Internal::convertClass, QStringLiteral("Engine Processing"),
     QStringLiteral("engine-processing")},
    {"class lower case hashing", Internal::convertClass, QStringLiteral("hashing"), QString()},
    {"class unknown", Internal::convertClass, QStringLiteral("Waiting Child Files"), QString()},
};

INSTANTIATE_TEST_SUITE_P(Rows, ReportLookup, testing::ValuesIn(LOOKUP_TABLE), testsupport::rowName<LookupRow>);

} // namespace reportformat_test
