/*
 * Checks four sections of the executive report: threats, sanitized objects, vulnerabilities and
 * sensitive data. The inputs are maps for the current period and for a doubled one, and the
 * expected changes follow from taking doubled minus current as the previous period. Expected
 * markup is put together from a count block, a chart where the section has one, and a table, with
 * the count and table made by the same functions the report uses. Row lists are also checked
 * directly, and a last test renders with two contexts on two threads at once.
 */
#include "core/report/detectionsections.h"

#include "core/report/reportformat.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <thread>

namespace detectionsections_test {

using tesk::core::report::ExecutiveReportContext;
namespace Internal = tesk::core::report::Internal;

// The sections must use these same four titles, since the expected tables are built from them.
const QList<QString> HEADERS{QStringLiteral("Result"), QStringLiteral("Number of Objects"),
                             QStringLiteral("Percentage"), QStringLiteral("Change")};

// The defaults give the arrows and root path that the expected markup relies on. Tests that need
// to tell two contexts apart pass their own values.
ExecutiveReportContext context(const char* up = "<svg class=\"up\"/>", const char* down = "<svg class=\"down\"/>",
                               const char* root = "/srv/web")
{
    ExecutiveReportContext result;
    result.arrowUp = QString::fromUtf8(up);
    result.arrowDown = QString::fromUtf8(down);
    result.rootPath = QString::fromUtf8(root);
    result.setHoursRange(24);
    return result;
}

// The change is a QString, unlike the other texts, so that a case can hand over the result of
// getPercent directly.
DetailsInfo row(const char* name, quint64 count, const char* percentage, QString change, bool increased)
{
    return {QString::fromUtf8(name), count, QString::fromUtf8(percentage), change, increased};
}

// Calls the report's own count function, so the cases check which numbers and title a section
// passes to it and not the markup of the block. The second number is the doubled count itself,
// before the current one is taken off.
QString countBlock(quint64 current, quint64 doubled, const char* note)
{
    return Internal::genGeneralCount(context(), {current, doubled, QString::fromUtf8(note)}).toString();
}

// Builds the table through generateDetailsTb, so both sides follow a change in its markup. What is
// left to compare is the rows, their order and whether a table is there.
QString table(const QList<DetailsInfo>& rows)
{
    return Internal::generateDetailsTb(context(), HEADERS, rows).toString();
}

// The three spaces before the bracket are part of the compared output. The content goes in
// unescaped, as it is already markup.
QString div(const char* cls, const QString& content)
{
    return QStringLiteral("<div class=\"") + QString::fromUtf8(cls) + QStringLiteral("\"   >") + content
        + QStringLiteral("</div>");
}

// Makes a list of records and not a map keyed by verdict, so the order given in a case is kept and
// the section has to do its own ordering.
QVariantMap details(std::initializer_list<std::pair<const char*, qint64>> records)
{
    QVariantList list;
    for (const auto& [verdict, amount] : records)
        list << QVariantMap{{QStringLiteral("verdict"), QString::fromUtf8(verdict)}, {QStringLiteral("amount"), amount}};
    return {{QStringLiteral("details"), list}};
}

// The detail map is taken by value, so adding the two totals leaves the caller's map as it was.
// Without one, the result has no "details" key, which the first cases use.
QVariantMap scan(qint64 scanned, qint64 infected, QVariantMap detail = {})
{
    detail.insert(QStringLiteral("total_scanned_files"), scanned);
    detail.insert(QStringLiteral("total_infected_files"), infected);
    return detail;
}

// Threats -------------------------------------------------------------

struct SectionCase
{
    // Used as the gtest name, so it must be unique within its list and hold just letters, digits
    // or underscores.
    const char* name;
    QVariantMap current;
    // Counts for a span that includes the current one. With 30 now and 50 here the previous count
    // is 20, and the change is 10 of 20, or 50% up.
    QVariantMap doubled;
    QString expected;
};

class ReportThreatsSection : public testing::TestWithParam<SectionCase>
{
};

TEST_P(ReportThreatsSection, RendersCountAndVerdictTable)
{
    const SectionCase& c = GetParam();
    EXPECT_EQ(Internal::threatsDetectedBlock(context(), c.current, c.doubled).toString(), c.expected);
}

// Shares are of the scanned files: 30 of 200 is 15%. Verdict names are matched by case, so
// "infected" with 100 goes to Others, which stays last though it is the largest. Its previous
// count is 150 - 100 = 50, hence 100% up. A drop from 25 - 5 = 20 to 5 gives 75% down. A previous
// count of 0 gives the change "0" marked as increased, and with nothing scanned there is no table
// at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportThreatsSection,
    testing::Values(
        SectionCase{"NothingScanned", scan(0, 4), scan(0, 6), div("none", countBlock(4, 6, "Threats Detected"))},
        SectionCase{"NoInfectedNoChange", scan(10, 0), scan(10, 0),
                    div("none", countBlock(0, 0, "Threats Detected") + table({row("Others", 0, "0%", "0", true)}))},
        SectionCase{"LowerCaseGoesToOthersWhichStaysLast",
                    scan(200, 30, details({{"Infected", 30}, {"infected", 100}, {"Failed", 10}})),
                    scan(400, 50, details({{"Infected", 50}, {"infected", 150}, {"Failed", 10}})),
                    div("none", countBlock(30, 50, "Threats Detected")
                                    + table({row("Infected", 30, "15%", "50%", true),
                                             row("Failed", 10, "5%", "0", true),
                                             row("Others", 100, "50%", "100%", true)}))},
        SectionCase{"VerdictMissingFromDoubledCountsPreviousZero",
                    scan(100, 0, details({{"Suspicious", 40}, {"Infected", 60}})),
                    scan(100, 0, details({{"Infected", 70}})),
                    div("none", countBlock(0, 0, "Threats Detected")
                                    + table({row("Infected", 60, "60%", "500%", true),
                                             row("Suspicious", 40, "40%", "0", true),
                                             row("Others", 0, "0%", "0", true)}))},
        SectionCase{"DecreaseShowsDownArrow", scan(100, 5, details({{"Infected", 5}})),
                    scan(300, 25, details({{"Infected", 25}})),
                    div("none", countBlock(5, 25, "Threats Detected")
                                    + table({row("Infected", 5, "5%", "75%", false),
                                             row("Others", 0, "0%", "0", true)}))}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// CDR -----------------------------------------------------------------

QVariantMap cdr(qint64 ok, qint64 partial, qint64 failed, qint64 timeout, qint64 skipped)
{
    // The five counts sit one level down, under a single key, so an empty outer map stands for a
    // period without sanitization data.
    return {{QStringLiteral("quarl_cdr"), QVariantMap{{QStringLiteral("total_sanitized_ok"), ok},
                                                      {QStringLiteral("total_sanitized_partially"), partial},
                                                      {QStringLiteral("total_sanitized_failed"), failed},
                                                      {QStringLiteral("total_sanitized_timeout"), timeout},
                                                      {QStringLiteral("total_sanitized_skipped"), skipped}}}};
}

class ReportCdrSection : public testing::TestWithParam<SectionCase>
{
};

// The wrapper's class is empty here, where the other sections have "none".
TEST_P(ReportCdrSection, RendersCountAndFixedOutcomeRows)
{
    const SectionCase& c = GetParam();
    EXPECT_EQ(Internal::genCDRBlock(context(), c.current, c.doubled).toString(), c.expected);
}

// The count block takes the successful outcome alone: 4 failed objects leave it at 0 but still
// bring up the table. The rows keep their fixed order, so Skipped stays last with 60 of 100.
// Partially sanitized falls from 30 - 10 = 20 to 10, which is 50% down. If the five counts are
// zero now, the table is left out even when the doubled period has some.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportCdrSection,
    testing::Values(
        SectionCase{"AllZeroOnlyCount", cdr(0, 0, 0, 0, 0), cdr(9, 0, 0, 0, 0),
                    div("", countBlock(0, 9, "Objects Sanitized"))},
        SectionCase{"MissingMapOnlyCount", {}, {}, div("", countBlock(0, 0, "Objects Sanitized"))},
        SectionCase{"FailedOnlyFiveRowsWithoutChange", cdr(0, 0, 4, 0, 0), cdr(0, 0, 4, 0, 0),
                    div("", countBlock(0, 0, "Objects Sanitized")
                                + table({row("Sanitized", 0, "0%", "0", true),
                                         row("Sanitized Partially", 0, "0%", "0", true),
                                         row("Sanitization Failed", 4, "100%", "0", true),
                                         row("Sanitization Timed Out", 0, "0%", "0", true),
                                         row("Sanitization Skipped", 0, "0%", "0", true)}))},
        SectionCase{"UpAndDownInFixedOrder", cdr(30, 10, 0, 0, 60), cdr(50, 30, 0, 0, 60),
                    div("", countBlock(30, 50, "Objects Sanitized")
                                + table({row("Sanitized", 30, "30%", "50%", true),
                                         row("Sanitized Partially", 10, "10%", "50%", false),
                                         row("Sanitization Failed", 0, "0%", "0", true),
                                         row("Sanitization Timed Out", 0, "0%", "0", true),
                                         row("Sanitization Skipped", 60, "60%", "0", true)}))}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

TEST(ReportCdrRows, SharesOfTheFiveOutcomes)
{
    // Shares are taken from the sum of the outcomes, 30 + 10 = 40, which gives 75% and 25%.
    const QList<DetailsInfo> rows = Internal::getCDRDetails(cdr(30, 10, 0, 0, 0), cdr(50, 30, 0, 0, 0));
    // Stops here on a wrong size, as reading past the end of the list with at() is not allowed.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows.at(0).percentage, QStringLiteral("75%"));
    EXPECT_EQ(rows.at(1).percentage, QStringLiteral("25%"));
    EXPECT_FALSE(rows.at(1).increased);
    EXPECT_EQ(rows.at(1).change, QStringLiteral("50%"));
}

// Vulnerabilities -------------------------------------------------------

QString marks(int level)
{
    QString result;
    // Draws five marks whatever the level, the first ones dark: level 2 gives two dark and three
    // light.
    for (int i = 0; i < 5; ++i)
        result += QStringLiteral("<span class=\"\" style=\"background-color: ")
            + (i < level ? QStringLiteral("#3d4a68") : QStringLiteral("#D3D9E6")) + QStringLiteral(";\"  ></span>");
    return result;
}

// The percentage appears twice, as the bar's width and as its text. The first argument is markup,
// so the severity and sensitive data charts can share this row.
QString chartRow(const QString& info, const char* percent)
{
    const QString p = QString::fromUtf8(percent);
    return div("row-process-bar", QStringLiteral("<span class=\"process-info\"   >") + info
                                      + QStringLiteral("</span><span class=\"process-bar\"   >"
                                                       "<span class=\"processed\" style=\"width: ")
                                      + p + QStringLiteral(";\"  ></span></span><span class=\"process-percent\"   >")
                                      + p + QStringLiteral("</span>"));
}

QString severityRow(int level, const char* label, const char* percent)
{
    return chartRow(QStringLiteral("<span class=\"certainty\"   >") + marks(level)
                        + QStringLiteral("</span><span class=\"ml-10\"   >") + QString::fromUtf8(label)
                        + QStringLiteral("</span>"),
                    percent);
}

// Needs five percentages, from Critical down to Unknown, as they are read by index. The pointers
// from qPrintable last until the end of the whole expression, long enough for the row helpers to
// copy the text.
QString severityChart(const QStringList& percents)
{
    return div("gen-bar-chart sen-info-chart",
               severityRow(5, "Critical", qPrintable(percents.at(0))) + severityRow(4, "Important", qPrintable(percents.at(1)))
                   + severityRow(3, "Moderate", qPrintable(percents.at(2))) + severityRow(2, "Low", qPrintable(percents.at(3)))
                   + severityRow(1, "Unknown", qPrintable(percents.at(4))));
}

// The charts keep their five rows when there is nothing to count, unlike the tables, which
// disappear.
const QStringList NO_SHARES{QStringLiteral("0%"), QStringLiteral("0%"), QStringLiteral("0%"), QStringLiteral("0%"),
                            QStringLiteral("0%")};

// Severities and verdicts sit under different top-level keys. The first feeds the count and the
// chart, the second the table, so a case can fill one and leave the other empty.
QVariantMap vul(QVariantMap severity, QVariantMap verdicts = {})
{
    return {{QStringLiteral("vul_assesment"), QVariantMap{{QStringLiteral("severity"), severity}}},
            {QStringLiteral("vulnerabilities"), QVariantMap{{QStringLiteral("verdicts"), verdicts}}}};
}

class ReportVulnerabilitySection : public testing::TestWithParam<SectionCase>
{
};

TEST_P(ReportVulnerabilitySection, RendersCountSeverityChartAndVerdicts)
{
    const SectionCase& c = GetParam();
    EXPECT_EQ(Internal::genVulnerabilities(context(), c.current, c.doubled).toString(), c.expected);
}

// The count is the sum of the severities, 1 + 3 = 4, and gives the chart 25% and 75%. The verdicts
// have their own total, 6 + 2 + 2 = 10: key "7" has no name and gets no row, yet it lowers the
// other shares to 60% and 20%. For key "1" the previous count is 7 - 2 = 5, so the change is 3 of
// 5 downwards. With unknown keys alone there is no table.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportVulnerabilitySection,
    testing::Values(
        SectionCase{"EmptyMaps", {}, {},
                    div("none", countBlock(0, 0, "Vulnerabilities Detected") + severityChart(NO_SHARES))},
        SectionCase{"DoubledOnly", {}, vul({{QStringLiteral("LOW"), 4}, {QStringLiteral("CRITICAL"), 3}}),
                    div("none", countBlock(0, 7, "Vulnerabilities Detected") + severityChart(NO_SHARES))},
        SectionCase{"SharesAndUnknownVerdictInTotal",
                    vul({{QStringLiteral("CRITICAL"), 1}, {QStringLiteral("LOW"), 3}},
                        {{QStringLiteral("0"), 6}, {QStringLiteral("1"), 2}, {QStringLiteral("7"), 2}}),
                    vul({{QStringLiteral("CRITICAL"), 2}, {QStringLiteral("LOW"), 3}},
                        {{QStringLiteral("0"), 6}, {QStringLiteral("1"), 7}}),
                    div("none", countBlock(4, 5, "Vulnerabilities Detected")
                                    + severityChart({QStringLiteral("25%"), QStringLiteral("0%"), QStringLiteral("0%"),
                                                     QStringLiteral("75%"), QStringLiteral("0%")})
                                    + table({row("No Vulnerability Found", 6, "60%", "0", true),
                                             row("Potentially Vulnerable File", 2, "20%",
                                                 Internal::getPercent(3, 5), false)}))},
        SectionCase{"OnlyUnknownVerdictsNoTable", vul({}, {{QStringLiteral("9"), 5}}), {},
                    div("none", countBlock(0, 0, "Vulnerabilities Detected") + severityChart(NO_SHARES))}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

struct VerdictCase
{
    const char* name;
    // Just the inner verdict map, from verdict key to count; the test wraps it in the outer
    // layers.
    QVariantMap current;
    QVariantMap doubled;
    QList<DetailsInfo> expected;
};

// Compares field by field and prints the index, so a failure names the row and the field that
// differ.
void expectRows(const QList<DetailsInfo>& actual, const QList<DetailsInfo>& expected)
{
    // Leaves this helper before the loop if the sizes differ, so at(i) stays in range for both
    // lists. An ASSERT inside a helper needs it to return void, and does not end the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual.at(i).name, expected.at(i).name) << i;
        EXPECT_EQ(actual.at(i).count, expected.at(i).count) << i;
        EXPECT_EQ(actual.at(i).percentage, expected.at(i).percentage) << i;
        EXPECT_EQ(actual.at(i).change, expected.at(i).change) << i;
        EXPECT_EQ(actual.at(i).increased, expected.at(i).increased) << i;
    }
}

class ReportVulnerabilityRows : public testing::TestWithParam<VerdictCase>
{
};

TEST_P(ReportVulnerabilityRows, CountsVerdictsAgainstThePreviousPeriod)
{
    const VerdictCase& c = GetParam();
    // The severities are empty, so these rows must come from the verdicts alone.
    expectRows(Internal::getVulInfo(vul({}, c.current), vul({}, c.doubled)), c.expected);
}

// Equal counts come out in key order, "1" before "3", because a QVariantMap sorts its keys
// whatever order they were written in. With 3 now and 7 doubled the previous count is 4, so the
// change is 1 of 4 downwards. With 3 now and 1 doubled the difference would be below zero; it
// counts as 0 and the change is "0". Verdicts that are zero throughout give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportVulnerabilityRows,
    testing::Values(
        VerdictCase{"TimedOutName", {{QStringLiteral("16"), 2}}, {{QStringLiteral("16"), 2}},
                    {row("Timed out", 2, "100%", "0", true)}},
        VerdictCase{"EqualCountsKeepKeyOrder",
                    {{QStringLiteral("3"), 4}, {QStringLiteral("1"), 4}},
                    {{QStringLiteral("3"), 4}, {QStringLiteral("1"), 4}},
                    {row("Potentially Vulnerable File", 4, "50%", "0", true), row("Failed", 4, "50%", "0", true)}},
        VerdictCase{"DownAgainstLargerPrevious", {{QStringLiteral("0"), 3}}, {{QStringLiteral("0"), 7}},
                    {row("No Vulnerability Found", 3, "100%", Internal::getPercent(1, 4), false)}},
        VerdictCase{"DoubledBelowCurrentCountsPreviousZero", {{QStringLiteral("0"), 3}}, {{QStringLiteral("0"), 1}},
                    {row("No Vulnerability Found", 3, "100%", "0", true)}},
        VerdictCase{"AllZeroNoRows", {{QStringLiteral("0"), 0}, {QStringLiteral("1"), 0}}, {}, {}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// Sensitive data ----------------------------------------------------------

QString kindRow(const char* icon, const char* label, const char* percent, const QString& root = QStringLiteral("/srv/web"))
{
    // Three slashes are followed by the root path, so a root that starts with a slash gives four
    // in the result.
    return chartRow(QStringLiteral("<img class=\"icon\"  src=\"file:///") + root + QStringLiteral("/assets/images/dlp/")
                        + QString::fromUtf8(icon) + QStringLiteral("\" ></img><span class=\"\"   >")
                        + QString::fromUtf8(label) + QStringLiteral("</span>"),
                    percent);
}

// The order of the rows is fixed and the percentages are read by index, so the list must hold
// five, with Others last.
QString kindChart(const QStringList& p, const QString& root = QStringLiteral("/srv/web"))
{
    return div("gen-bar-chart sen-info-chart",
               kindRow("Credit-Card.svg", "Credit Card", qPrintable(p.at(0)), root)
                   + kindRow("social-security-number.svg", "Social Security Number", qPrintable(p.at(1)), root)
                   + kindRow("IPv4.svg", "Internet Protocol - IPv4", qPrintable(p.at(2)), root)
                   + kindRow("Regex.svg", "Regular Expression", qPrintable(p.at(3)), root)
                   + kindRow("unknown.svg", "Others", qPrintable(p.at(4)), root));
}

// Verdicts share one map with the hit counts, under their own key. Both maps are copies, so the
// insert does not reach the caller's.
QVariantMap dlp(QVariantMap hits, QVariantMap verdicts = {})
{
    hits.insert(QStringLiteral("verdicts"), verdicts);
    return {{QStringLiteral("dlp"), hits}};
}

class ReportSensitiveDataSection : public testing::TestWithParam<SectionCase>
{
};

TEST_P(ReportSensitiveDataSection, RendersCountKindChartAndVerdicts)
{
    const SectionCase& c = GetParam();
    EXPECT_EQ(Internal::genSensitiveDataDetected(context(), c.current, c.doubled).toString(), c.expected);
}

// The count is the sum of the hits, 1 + 3 = 4, and the chart shows 25% and 75% of it. The doubled
// count of 2 is below it and still goes into the count block unchanged. Verdicts "1" and "2" merge
// into 3 + 2 = 5, which ties with the 5 of verdict "0", and the tie is settled by key order, so
// "No Sensitive Data Found" comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportSensitiveDataSection,
    testing::Values(
        SectionCase{"EmptyMaps", {}, {},
                    div("none", countBlock(0, 0, "Sensitive Data Detected") + kindChart(NO_SHARES))},
        SectionCase{"AllZeroVerdictsNoTable",
                    dlp({{QStringLiteral("total_ccn_hits"), 1}, {QStringLiteral("total_other_hits"), 3}},
                        {{QStringLiteral("0"), 0}, {QStringLiteral("2"), 0}}),
                    dlp({{QStringLiteral("total_ccn_hits"), 2}}),
                    div("none", countBlock(4, 2, "Sensitive Data Detected")
                                    + kindChart({QStringLiteral("25%"), QStringLiteral("0%"), QStringLiteral("0%"),
                                                 QStringLiteral("0%"), QStringLiteral("75%")}))},
        SectionCase{"MergedVerdictsInKeyOrder",
                    dlp({{QStringLiteral("total_ipv4_hits"), 2}},
                        {{QStringLiteral("1"), 3}, {QStringLiteral("2"), 2}, {QStringLiteral("0"), 5}}),
                    dlp({{QStringLiteral("total_ipv4_hits"), 2}},
                        {{QStringLiteral("1"), 3}, {QStringLiteral("2"), 2}, {QStringLiteral("0"), 5}}),
                    div("none", countBlock(2, 2, "Sensitive Data Detected")
                                    + kindChart({QStringLiteral("0%"), QStringLiteral("0%"), QStringLiteral("100%"),
                                                 QStringLiteral("0%"), QStringLiteral("0%")})
                                    + table({row("No Sensitive Data Found", 5, "50%", "0", true),
                                             row("Sensitive Data Found", 5, "50%", "0", true)}))}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

class ReportSensitiveDataRows : public testing::TestWithParam<VerdictCase>
{
};

TEST_P(ReportSensitiveDataRows, MergesSuspiciousIntoFound)
{
    const VerdictCase& c = GetParam();
    expectRows(Internal::getDLPInfo(dlp({}, c.current), dlp({}, c.doubled)), c.expected);
}

// A "2" with a count of 0 is not merged and keeps its own row, whose spelling must match the
// report's text. The doubled verdicts merge as well: 3 + 4 = 7, less the current 5, leaves a
// previous count of 2 and a change of 3 of 2 upwards. Key "100" has no row but counts in the
// total, so 1 of 4 is 25%.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportSensitiveDataRows,
    testing::Values(
        VerdictCase{"SuspiciousZeroNotMerged", {{QStringLiteral("1"), 4}, {QStringLiteral("2"), 0}}, {},
                    {row("Sensitive Data Found", 4, "100%", "0", true),
                     row("Suspisious Data Found", 0, "0%", "0", true)}},
        VerdictCase{"DoubledMergeGivesPrevious", {{QStringLiteral("1"), 5}},
                    {{QStringLiteral("1"), 3}, {QStringLiteral("2"), 4}},
                    {row("Sensitive Data Found", 5, "100%", Internal::getPercent(3, 2), true)}},
        VerdictCase{"UnknownKeyCountsInTotalOnly", {{QStringLiteral("100"), 3}, {QStringLiteral("0"), 1}}, {},
                    {row("No Sensitive Data Found", 1, "25%", "0", true)}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

TEST(ReportSensitiveDataIcons, RootPathComesFromTheRunContext)
{
    // The four slashes are the three of the file scheme and the one that opens the root path.
    const QString other = Internal::genSensitiveDataDetected(context("u", "d", "/opt/ui"), {}, {}).toString();
    EXPECT_TRUE(other.contains(QStringLiteral("src=\"file:////opt/ui/assets/images/dlp/Credit-Card.svg\"")));
    // The default root must not appear, so the path has to come from the context passed in and not
    // from a stored one.
    EXPECT_FALSE(other.contains(QStringLiteral("/srv/web")));
    // The quote in this root would close the src attribute early if it were not escaped.
    const QString quoted = Internal::genSensitiveDataDetected(context("u", "d", "/a\"b"), {}, {}).toString();
    EXPECT_TRUE(quoted.contains(QStringLiteral("file:////a&quot;b/assets"))) << quoted.toStdString();
}

// Two report runs at once ---------------------------------------------------

TEST(ReportSectionsConcurrency, TwoContextsOnTwoThreadsDoNotMix)
{
    QVariantMap current = dlp({{QStringLiteral("total_ccn_hits"), 3}}, {{QStringLiteral("1"), 3}});
    // Adds the scan keys to the sensitive data ones. The two maps have no key in common, so
    // nothing is overwritten and one map serves both sections.
    current.insert(scan(10, 3, details({{"Infected", 3}})));
    QVariantMap doubled = dlp({{QStringLiteral("total_ccn_hits"), 1}}, {{QStringLiteral("1"), 4}});
    doubled.insert(scan(20, 4, details({{"Infected", 4}})));
    // The return type is spelled out so that the lambda gives a finished QString. With Qt's string
    // builder turned on, + yields an object that may refer to temporaries already gone by the time
    // the caller uses it.
    const auto render = [&](const ExecutiveReportContext& c) -> QString {
        return Internal::threatsDetectedBlock(c, current, doubled).toString()
            + Internal::genSensitiveDataDetected(c, current, doubled).toString();
    };
    // The arrows and root path differ between the two, so text taken from the other context
    // changes the output.
    const ExecutiveReportContext first = context("UP-1", "DOWN-1", "/one");
    const ExecutiveReportContext second = context("UP-2", "DOWN-2", "/two");
    // Both references are rendered before a thread starts, so they are made without overlap.
    const QString expectedFirst = render(first);
    const QString expectedSecond = render(second);
    // If the two texts were equal, a mix-up could not be seen. Leaving the test here is possible
    // because no thread is running yet.
    ASSERT_NE(expectedFirst, expectedSecond);
    // One flag for each thread, so neither is written by two threads; they are read after the
    // joins.
    bool firstSame = true;
    bool secondSame = true;
    std::thread a([&] {
        for (int i = 0; i < 200; ++i)
            firstSame = firstSame && render(first) == expectedFirst;
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i)
            secondSame = secondSame && render(second) == expectedSecond;
    });
    // Both joins must come before the flags are read and before the captured locals go out of
    // scope. Destroying a thread that is still joinable would end the program.
    a.join();
    b.join();
    EXPECT_TRUE(firstSame);
    EXPECT_TRUE(secondSame);
    // The loops compare with texts rendered one after the other; this also checks that the first
    // of those does not hold the second context's path.
    EXPECT_FALSE(expectedFirst.contains(QStringLiteral("/two")));
}

} // namespace detectionsections_test
