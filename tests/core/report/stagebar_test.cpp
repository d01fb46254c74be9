/*
 * Checks the stage bar of the report and its legend as exact markup. Each State carries a share
 * and a stage name; genTableChart turns the list into cells as wide as the shares, and
 * genLabelGroup into pairs of a coloured square and a name built by genLabel.
 */
#include "core/report/stagebar.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace stagebar_test {

namespace Internal = tesk::core::report::Internal;
using Internal::State;

TEST(ReportStageBar, DrawsOneCellPerStageAsWideAsItsShare)
{
    // The class comes from the name, so Engine Processing gives engine-processing. The third
    // string, x, shows up in neither output.
    const QList<State> states{State(QStringLiteral("30.00%"), QStringLiteral("Hashing"), QString()),
                              State(QStringLiteral("70.00%"), QStringLiteral("Engine Processing"), QStringLiteral("x"))};

    // The runs of blanks belong to the output and have to match exactly.
    EXPECT_EQ(Internal::genTableChart(states).toString(),
              QStringLiteral("<table class=\"table-chart\"  cellspacing=\"0\" cellpadding=\"0\" >"
                             "<td class=\"bar hashing\" style=\"width: 30.00%;\"  ></td>"
                             "<td class=\"bar engine-processing\" style=\"width: 70.00%;\"  ></td></table>"));
    EXPECT_EQ(Internal::genLabelGroup(states).toString(),
              QStringLiteral("<table class=\"filter-item\"  cellspacing=\"0\" cellpadding=\"0\" >"
                             "<tr class=\"item\"   >"
                             "<td class=\"\"   ><div class=\"hashing square\"   ></div></td>"
                             "<td class=\"name\"   >Hashing</td>"
                             "<td class=\"\"   ><div class=\"engine-processing square\"   ></div></td>"
                             "<td class=\"name\"   >Engine Processing</td></tr></table>"));
}

TEST(ReportStageBar, AnEmptyListGivesAnEmptyBarAndOneEmptyLegendRow)
{
    // Without stages the bar has no cell at all, while the legend keeps its one row element.
    EXPECT_EQ(Internal::genTableChart({}).toString(),
              QStringLiteral("<table class=\"table-chart\"  cellspacing=\"0\" cellpadding=\"0\" ></table>"));
    EXPECT_EQ(Internal::genLabelGroup({}).toString(),
              QStringLiteral("<table class=\"filter-item\"  cellspacing=\"0\" cellpadding=\"0\" >"
                             "<tr class=\"item\"   ></tr></table>"));
}

TEST(ReportStageBar, AnUnknownStageHasNoStageClassAndAnEmptyShareNoStyle)
{
    // The unknown name gives an empty class that is still joined, hence the blank after bar in the
    // expected cell. The empty share drops the whole style attribute.
    const State unknown(QString(), QStringLiteral("Waiting Child Files"), QString());

    const QString bar = Internal::genTableChart({unknown}).toString();
    EXPECT_NE(bar.indexOf(QStringLiteral("<td class=\"bar \"   ></td>")), -1) << bar.toStdString();

    const QList<tesk::core::TdElement> label = Internal::genLabel(unknown);
    // The sizes are asserted first because at() must not be called beyond the end.
    ASSERT_EQ(label.size(), 2);
    ASSERT_EQ(label.at(0).children().size(), 1);
    EXPECT_EQ(label.at(0).children().at(0).classes(), (QStringList{QString(), QStringLiteral("square")}));
    EXPECT_EQ(label.at(1).classes(), QStringList{QStringLiteral("name")});
    EXPECT_EQ(label.at(1).text(), QStringLiteral("Waiting Child Files"));
}

TEST(ReportStageBar, EscapesTheNameAndTheShare)
{
    // Unescaped, the quote in the share would end the style attribute and start a new one.
    const State hostile(QStringLiteral("1%\" onload=\"x"), QStringLiteral("<script>alert('x')</script>"), QString());

    const QString bar = Internal::genTableChart({hostile}).toString();
    EXPECT_NE(bar.indexOf(QStringLiteral("style=\"width: 1%&quot; onload=&quot;x;\"")), -1) << bar.toStdString();
    EXPECT_EQ(Internal::genLabel(hostile).at(1).toString(),
              QStringLiteral("<td class=\"name\"   >&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</td>"));
}

} // namespace stagebar_test
