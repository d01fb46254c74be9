/*
 * Compares the whole HTML text that renderScanResultHtml gives for a set of templates and a list
 * of sections. Sections are nested variants: a title maps to a list of fields, and a field maps
 * its own title to a value. A parameterised table shows how the type of a value decides its place
 * on the page, and single tests cover the style, placeholder filling, the constants and the
 * resource templates.
 */
#include "core/report/exportscanresultblock.h"
#include "core/report/scanresulthtml.h"

#include "support/qtprinters.h"
#include "support/rowname.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QVariantMap>

#include <gtest/gtest.h>

namespace scanresulthtml_test {

using tesk::core::report::ScanResultTemplates;
using tesk::core::report::fillPlaceholders;
using tesk::core::report::renderScanResultHtml;

// Templates short enough to spell out the page they give.
ScanResultTemplates bareTemplates()
{
    // Square brackets mark a table, parentheses a row and angle brackets a cell. Raw angle
    // brackets in an expected text come from these templates, as those of a value turn into
    // entities.
    ScanResultTemplates t;
    t.style = QStringLiteral("b{}");
    t.main = QStringLiteral("<style>%SCAN_RESULT_STYLE%</style><h1>%DATA_ID%</h1>%REPORT_CONTENT%");
    t.table = QStringLiteral("[S %TABLE_HEADER%|%TABLE_BODY%]");
    t.child = QStringLiteral("[C %TABLE_STYLE% %TABLE_NAME%|%TABLE_CONTENT%]");
    t.row = QStringLiteral("(%TR_CONTENT%)");
    t.cell = QStringLiteral("<%TD_CONTENT%>");
    return t;
}

// The type of the value picks the output: a plain value gives a row of the section table, a list
// of rows a th-table child, a map a style-table child.
QVariant field(const QString& title, const QVariant& value)
{
    return QVariantMap{{title, value}};
}

// The fields are a list because a QVariantMap sorts by key and would lose their order on the page.
QVariant section(const QString& title, const QList<QVariant>& fields)
{
    return QVariantMap{{title, fields}};
}

struct PageRow
{
    std::string name;
    QList<QVariant> sections;
    // What the page holds after the data id's heading.
    QString content;
};

class ScanResultHtmlPage : public testing::TestWithParam<PageRow>
{
};

TEST_P(ScanResultHtmlPage, HoldsTheSectionsAsTheirTablesDecide)
{
    EXPECT_EQ(renderScanResultHtml(bareTemplates(), QStringLiteral("0123abcd"), GetParam().sections),
              QStringLiteral("<style>b{}</style><h1>0123abcd</h1>") + GetParam().content);
}

// Has to be defined before PAGE_TABLE, which copies it during initialisation. The last entry is no
// list and still gives a row, printed as () without cells.
const QVariantList ROWS{QVariantList{QStringLiteral("Engine"), QStringLiteral("Result")},
                        QVariantList{QStringLiteral("e1"), 3}, QStringLiteral("not a row")};

// The first child table ends the section table. Of Total, Engines, Later and More only Total gets
// into [S ...]; Later is a plain field behind a child and appears nowhere, while More still gets
// its own table. If a child comes first, as in DLP, the section table is printed empty and so
// still shows its title.
const PageRow PAGE_TABLE[] = {
    {"plain fields are rows of the section table",
     {section("File Details", {field("Size", QStringLiteral("1 bytes")), field("Hash Time", 0)})},
     QStringLiteral("[S File Details|(<Size><1 bytes>)(<Hash Time><0>)]")},
    {"a section without fields prints an empty table", {section("File Details", {})},
     QStringLiteral("[S File Details|]")},
    {"the section table comes once before its first child table with the fields before it",
     {section("Veltrix", {field("Total", 2), field("Engines", ROWS), field("Later", QStringLiteral("lost")),
                          field("More", QVariantMap{{QStringLiteral("k"), 1}})})},
     QStringLiteral("[S Veltrix|(<Total><2>)][C th-table Engines|(<Engine><Result>)(<e1><3>)()]"
                    "[C style-table More|(<k><1>)]")},
    {"a pairs value prints its entries in key order",
     {section("DLP", {field("Found", QVariantMap{{QStringLiteral("zeta"), 1}, {QStringLiteral("alpha"), 2}})})},
     QStringLiteral("[S DLP|][C style-table Found|(<alpha><2>)(<zeta><1>)]")},
    {"sections follow each other in list order",
     {section("B", {field("x", 1)}), section("A", {field("y", 2)})},
     QStringLiteral("[S B|(<x><1>)][S A|(<y><2>)]")},
    {"titles, keys and values are escaped",
     {section("S<&>", {field("T\"'", QStringLiteral("<b>&amp;")),
                       field("P", QVariantMap{{QStringLiteral("<k>"), QStringLiteral("'v'")}})})},
     QStringLiteral("[S S&lt;&amp;&gt;|(<T&quot;&#39;><&lt;b&gt;&amp;amp;>)]"
                    "[C style-table P|(<&lt;k&gt;><&#39;v&#39;>)]")},
    {"a value holding a placeholder is not filled again",
     {section("%TABLE_BODY%", {field("%TD_CONTENT%", QStringLiteral("%REPORT_CONTENT%%DATA_ID%"))})},
     QStringLiteral("[S %TABLE_BODY%|(<%TD_CONTENT%><%REPORT_CONTENT%%DATA_ID%>)]")},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScanResultHtmlPage, testing::ValuesIn(PAGE_TABLE), testsupport::rowName<PageRow>);

TEST(ScanResultHtmlTest, TheDataIdIsEscapedAndTheStyleInsertedAsItIs)
{
    ScanResultTemplates t = bareTemplates();
    // Entities for > and the quotes would break the CSS, and %DATA_ID% has to survive here
    // although the main template fills that same name with the id.
    t.style = QStringLiteral("a > b { content: \"%DATA_ID%\" }");
    EXPECT_EQ(renderScanResultHtml(t, QStringLiteral("<id>"), {}),
              QStringLiteral("<style>a > b { content: \"%DATA_ID%\" }</style><h1>&lt;id&gt;</h1>"));
}

TEST(ScanResultHtmlTest, PlaceholdersAreFilledInOnePass)
{
    // The value of %A% is itself a placeholder, so replacing one name after the other would turn
    // it into b instead of leaving %B%.
    const QList<std::pair<QString, QString>> values{{QStringLiteral("%A%"), QStringLiteral("%B%")},
                                                     {QStringLiteral("%B%"), QStringLiteral("b")}};
    EXPECT_EQ(fillPlaceholders(QStringLiteral("1%A%2%B%3%A%%"), values), QStringLiteral("1%B%2b3%B%%"));
    EXPECT_EQ(fillPlaceholders(QStringLiteral("%%A%%"), values), QStringLiteral("%%B%%"));
    EXPECT_EQ(fillPlaceholders(QString(), values), QString());
}

TEST(ScanResultHtmlTest, TheTableTemplateConstantsHaveTheirValues)
{
    EXPECT_EQ(PH_TABLE_STYLE, QStringLiteral("%TABLE_STYLE%"));
    EXPECT_EQ(PH_TABLE_NAME, QStringLiteral("%TABLE_NAME%"));
    EXPECT_EQ(PH_TABLE_CONTENT, QStringLiteral("%TABLE_CONTENT%"));
    EXPECT_EQ(TABLE_2_ITEMS, QStringLiteral("style-table"));
    EXPECT_EQ(TABLE_TH_STYLE, QStringLiteral("th-table"));
}

// The shipped templates carry every placeholder the block fills, so no
// part of a report is dropped on the way.
TEST(ScanResultHtmlTest, TheShippedTemplatesHoldTheirPlaceholders)
{
    tesk::workflow::WorkflowContext context;
    // The block makes the resources readable.
    const tesk::core::ExportScanResultBlock block(context);
    // With an empty list the file only has to be readable and not empty.
    const std::pair<const char*, QStringList> templates[] = {
        {":/scan_result_style.css", {}},
        {":/scan_result.html", {"%SCAN_RESULT_STYLE%", "%DATA_ID%", "%REPORT_CONTENT%"}},
        {":/scan_result_style_table.html", {"%TABLE_HEADER%", "%TABLE_BODY%"}},
        {":/scan_result_item.html", {}},
        {":/scan_result_h3_child_template.html", {"%TABLE_STYLE%", "%TABLE_NAME%", "%TABLE_CONTENT%"}},
        {":/scan_result_tr_tpl.html", {"%TR_CONTENT%"}},
        {":/scan_result_td_tpl.html", {"%TD_CONTENT%"}},
    };
    for (const auto& [path, placeholders] : templates) {
        SCOPED_TRACE(path);
        QString text;
        // An unreadable file ends the test here, while a missing placeholder lets the loop go on.
        ASSERT_TRUE(tesk::core::ExportScanResultBlock::readingFileContent(QString::fromLatin1(path), text));
        EXPECT_FALSE(text.isEmpty());
        for (const QString& placeholder : placeholders)
            EXPECT_TRUE(text.contains(placeholder)) << placeholder.toStdString();
    }
}

} // namespace scanresulthtml_test
