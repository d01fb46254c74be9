/*
 * Checks the two report tables built by the overloads of generateDetailsTb, and the sort of the
 * counted rows. With a context, headers and DetailsInfo rows the result is a total line followed
 * by a table; with headers and a map of processing stages it is the table alone. Small helpers
 * build the expected markup from the cell outwards, and the tests either compare the whole string,
 * search it for a cell, or walk the element tree. None of the helpers for cells and rows escape,
 * apart from one field in stageRow.
 */
#include "core/report/detailstables.h"

#include "support/qtprinters.h"

#include <gtest/gtest.h>

namespace detailstables_test {

using tesk::core::BaseElement;
using tesk::core::report::ExecutiveReportContext;
namespace Internal = tesk::core::report::Internal;
using Internal::ProcessingStage;

const QString UP = QStringLiteral("<svg class=\"up\"/>");
const QString DOWN = QStringLiteral("<svg class=\"down\"/>");
// Holds an HTML entity as text, and the stage table must pass it through as it is. Escaping it
// would turn the & into &amp; and break both the display and the match with this stage.
const QString AV_STAGE = QStringLiteral("Veltrix&trade;");
const QList<QString> COUNTED_HEADERS{QStringLiteral("Result"), QStringLiteral("Number of Objects"),
                                     QStringLiteral("Percentage"), QStringLiteral("Change")};

// The arrows differ in their class, so a swapped direction shows up in the compared markup.
ExecutiveReportContext arrows()
{
    ExecutiveReportContext context;
    context.arrowUp = UP;
    context.arrowDown = DOWN;
    context.setHoursRange(24);
    return context;
}

// Takes markup as it stands, because the change cells hold an svg arrow; text with special
// characters must be escaped by the caller.
QString cell(const QString& text, const QString& cls = QString())
{
    return QStringLiteral("<td class=\"") + cls + QStringLiteral("\"   >") + text + QStringLiteral("</td>");
}

QString row(const QStringList& cells, const QString& cls = QString())
{
    return QStringLiteral("<tr class=\"") + cls + QStringLiteral("\"   >") + cells.join(QString())
        + QStringLiteral("</tr>");
}

QString table(const QStringList& rows)
{
    return QStringLiteral("<table class=\"table-average-processing-time\"  cellspacing=\"0\" cellpadding=\"0\" >")
        + rows.join(QString()) + QStringLiteral("</table>");
}

// The total arrives already formatted, with its thousands separators, such as "4,500".
QString totalLine(const QString& total)
{
    return QStringLiteral("<div class=\"total-object\"   ><span class=\"title\"   >Total Processed Objects:</span>"
                          "<span class=\"number\"   >")
        + total + QStringLiteral("</span></div>");
}

QString wrap(const QString& content)
{
    return QStringLiteral("<div class=\"wrap-table\"   >") + content + QStringLiteral("</div>");
}

QString headerRow(const QList<QString>& titles)
{
    QStringList cells;
    for (const QString& title : titles)
        cells << cell(title, QStringLiteral("row-item-header"));
    return row(cells);
}

// Fills DetailsInfo by position, so the order here must follow the order of its fields.
DetailsInfo info(const char* name, quint64 count, const char* percentage, const char* change, bool increased)
{
    return {QString::fromUtf8(name), count, QString::fromUtf8(percentage), QString::fromUtf8(change), increased};
}

TEST(ReportCountedTable, TablesRowsInTheOrderGivenWithTheirTotal)
{
    // The counts 1500, 1000 and 2000 are out of order on purpose of the check: the table must not
    // sort them, and their sum gives 4,500. The third row has the change "0" and so shows a dash
    // in place of an arrow.
    const QList<DetailsInfo> rows{info("Infected", 1500, "60%", "25%", true),
                                  info("Others", 1000, "40%", "10%", false),
                                  info("Suspicious", 2000, "80%", "0", true)};

    EXPECT_EQ(Internal::generateDetailsTb(arrows(), COUNTED_HEADERS, rows).toString(),
              wrap(totalLine(QStringLiteral("4,500"))
                   + table({headerRow(COUNTED_HEADERS),
                            row({cell(QStringLiteral("Infected")), cell(QStringLiteral("1,500")),
                                 cell(QStringLiteral("60%")), cell(UP + QStringLiteral(" 25%"))}),
                            row({cell(QStringLiteral("Others")), cell(QStringLiteral("1,000")),
                                 cell(QStringLiteral("40%")), cell(DOWN + QStringLiteral(" 10%"))}),
                            row({cell(QStringLiteral("Suspicious")), cell(QStringLiteral("2,000")),
                                 cell(QStringLiteral("80%")), cell(QStringLiteral("-"))})})));
}

TEST(ReportCountedTable, EmptyRowsAndHeadersStillGiveTheHeaderRowAndAZeroTotal)
{
    // Without headers the table still opens with a row, which then has no cells.
    EXPECT_EQ(Internal::generateDetailsTb(arrows(), {}, {}).toString(),
              wrap(totalLine(QStringLiteral("0")) + table({row({})})));
}

TEST(ReportCountedTable, OnlyAChangeOfExactlyZeroShowsADash)
{
    struct Case
    {
        const char* change;
        bool increased;
        QString shown;
    };
    // The comparison is with the exact text "0": an empty change, "0%" and "05%" each keep their
    // arrow and the space after it. The direction has no effect on the dash.
    const Case cases[] = {
        {"0", true, QStringLiteral("-")},
        {"0", false, QStringLiteral("-")},
        {"", true, UP + QStringLiteral(" ")},
        {"0%", false, DOWN + QStringLiteral(" 0%")},
        {"05%", true, UP + QStringLiteral(" 05%")},
    };
    for (const Case& c : cases) {
        const BaseElement tb =
            Internal::generateDetailsTb(arrows(), COUNTED_HEADERS, {info("r", 1, "1%", c.change, c.increased)});
        // Child 0 of the wrapper is the total line and child 1 the table, whose own child 0 is the
        // header row. Cell 3 of the data row is the change.
        const BaseElement& dataRow = tb.children().at(1).children().at(1);
        EXPECT_EQ(dataRow.children().at(3).text(), c.shown) << c.change;
    }
}

TEST(ReportCountedTable, EscapesScanDataButNotTheArrows)
{
    const QList<DetailsInfo> rows{info("<img src=x onerror=alert(1)>&", 3, "1\"%", "2'<b>", true)};
    // One header against four cells shows that the cells come from the row and not from the number
    // of headers.
    const QString markup = Internal::generateDetailsTb(arrows(), {QStringLiteral("Result")}, rows).toString();

    EXPECT_NE(markup.indexOf(cell(QStringLiteral("&lt;img src=x onerror=alert(1)&gt;&amp;"))), -1) << markup.toStdString();
    EXPECT_NE(markup.indexOf(cell(QStringLiteral("1&quot;%"))), -1);
    // The arrow comes from the context and stays markup, while the change text beside it in the
    // same cell is escaped.
    EXPECT_NE(markup.indexOf(cell(UP + QStringLiteral(" 2&#39;&lt;b&gt;"))), -1);
    EXPECT_EQ(markup.indexOf(QStringLiteral("<img")), -1);
}

ProcessingStage stage(const QString& name, const char* avg = "1", const char* max = "2", const char* min = "0")
{
    return {name, QString::fromUtf8(avg), QString::fromUtf8(max), QString::fromUtf8(min)};
}

// Only the average is escaped here, since one stage uses "<1>" there; the other fields must be
// plain or, like the antivirus entity, meant to appear unchanged.
QString stageRow(const ProcessingStage& s)
{
    return row({cell(s.name), cell(s.average.toHtmlEscaped()), cell(s.maximum), cell(s.minimum)});
}

// The name is passed apart from the stage so that a test can give its escaped form.
QString engineRow(const QString& name, const ProcessingStage& s)
{
    return row({cell(name, QStringLiteral("first-col")), cell(s.average), cell(s.maximum), cell(s.minimum)},
               QStringLiteral("row-item-meta"));
}

const QList<QString> STAGE_HEADERS{QStringLiteral("Processing Stage"), QStringLiteral("Average"),
                                   QStringLiteral("Max"), QStringLiteral("Min")};

TEST(ReportStageTable, PutsEngineRowsUnderEachAntivirusStageOnly)
{
    const ProcessingStage hashing = stage(QStringLiteral("Hashing"), "12", "30", "1");
    const ProcessingStage av = stage(AV_STAGE, "1,200", "4,000", "3");
    const ProcessingStage cdr = stage(QStringLiteral("Quarl CDR"), "<1>", "2", "3");
    const ProcessingStage engineA = stage(QStringLiteral("Engine <A>"), "5", "6", "7");
    const ProcessingStage unnamedEngine = stage(QString(), "8", "9", "10");
    // The stage without a name gets no row, but the engine without a name does. The antivirus
    // stage is listed twice and the engine rows follow it both times, and the entry under "other"
    // is ignored.
    const Internal::ProcessingStageMap stages{
        {QStringLiteral("avgProcess"), {hashing, stage(QString()), av, cdr, av}},
        {QStringLiteral("avgAvProcess"), {engineA, unnamedEngine}},
        {QStringLiteral("other"), {stage(QStringLiteral("ignored"))}},
    };

    const QString engineRows =
        engineRow(QStringLiteral("Engine &lt;A&gt;"), engineA) + engineRow(QString(), unnamedEngine);
    EXPECT_EQ(Internal::generateDetailsTb(STAGE_HEADERS, stages).toString(),
              wrap(table({headerRow(STAGE_HEADERS), stageRow(hashing), stageRow(av), engineRows, stageRow(cdr),
                          stageRow(av), engineRows})));
}

TEST(ReportStageTable, EscapesStageNamesButTheAntivirusEntity)
{
    // There is no avgAvProcess key here, so the antivirus stage must also cope with a missing
    // engine list.
    const Internal::ProcessingStageMap stages{
        {QStringLiteral("avgProcess"), {stage(QStringLiteral("A&B <i>")), stage(AV_STAGE)}},
    };
    const QString markup = Internal::generateDetailsTb(STAGE_HEADERS, stages).toString();
    EXPECT_NE(markup.indexOf(cell(QStringLiteral("A&amp;B &lt;i&gt;"))), -1) << markup.toStdString();
    EXPECT_NE(markup.indexOf(cell(AV_STAGE)), -1);
    EXPECT_EQ(markup.indexOf(QStringLiteral("<i>")), -1);
}

TEST(ReportStageTable, ANameThatOnlyResemblesTheAntivirusStageGetsNoEngineRows)
{
    // The names differ from the antivirus stage by case, by the entity and by a trailing space.
    for (const QString& name : {QStringLiteral("veltrix&trade;"), QStringLiteral("Veltrix"),
                                QStringLiteral("Veltrix&trade; ")}) {
        const Internal::ProcessingStageMap stages{
            {QStringLiteral("avgProcess"), {stage(name)}},
            {QStringLiteral("avgAvProcess"), {stage(QStringLiteral("engine"))}},
        };
        const BaseElement tb = Internal::generateDetailsTb(STAGE_HEADERS, stages);
        // This overload has no total line, so child 0 is the table. The header and one stage make
        // 2 rows; an engine row would make 3.
        EXPECT_EQ(tb.children().at(0).children().size(), 2) << name.toStdString();
    }
}

TEST(ReportStageTable, AnEmptyMapGivesTheHeaderRowOnly)
{
    // The number of arguments selects the stage overload, as both braces are empty.
    EXPECT_EQ(Internal::generateDetailsTb({}, {}).toString(), wrap(table({row({})})));
}

QList<quint64> countsOf(const QList<DetailsInfo>& rows)
{
    QList<quint64> counts;
    for (const DetailsInfo& r : rows)
        counts << r.count;
    return counts;
}

TEST(ReportSortVariant, OrdersByCountDescending)
{
    QList<DetailsInfo> rows{info("a", 5, "", "", false), info("b", 12, "", "", false), info("c", 7, "", "", false)};
    Internal::sortVariant(rows);
    EXPECT_EQ(countsOf(rows), (QList<quint64>{12, 7, 5}));

    QList<DetailsInfo> empty;
    Internal::sortVariant(empty);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(ReportSortVariant, KeepsEqualCountsInTheirOrder)
{
    // Sixteen rows, the most the report sorts, counts large enough that a
    // signed comparison would misorder them.
    QList<DetailsInfo> rows;
    for (int i = 0; i < 16; ++i) {
        // Positions 0, 3, 6, 9, 12 and 15 get the top bit, which a signed type would read as
        // negative and sort last. The others get 1 or 0: position 5 gives 1 and position 8 gives
        // 0.
        const quint64 count = i % 3 == 0 ? Q_UINT64_C(0x8000000000000000) : quint64(i % 2);
        rows << DetailsInfo{QString::number(i), count, QString(), QString(), false};
    }
    Internal::sortVariant(rows);

    QStringList names;
    for (const DetailsInfo& r : rows)
        names << r.name;
    // Three groups, for the large count, 1 and 0, with the positions rising inside each.
    EXPECT_EQ(names, (QStringList{"0", "3", "6", "9", "12", "15", "1", "5", "7", "11", "13", "2", "4", "8", "10",
                                  "14"}));
}

} // namespace detailstables_test
