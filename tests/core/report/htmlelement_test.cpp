/*
 * Checks how elements render to HTML text and how they hold their children. A table of rows drives
 * one parameterized test that compares toString() with the exact markup, so even a blank more or
 * less in the template fails here. The plain tests after it build small trees with << or
 * addChild() and check order, copying, replacement and lookup. The tests share nothing but
 * constants, so their order does not matter.
 */
#include "core/report/htmlelement.h"

#include "support/qtprinters.h"
#include "support/rowname.h"

#include <gtest/gtest.h>

namespace htmlelement_test {

using tesk::core::BaseElement;
using tesk::core::DivElement;
using tesk::core::EleStyle;
using tesk::core::ImgElement;
using tesk::core::SpanElement;
using tesk::core::TableElement;
using tesk::core::TdElement;
using tesk::core::TrElement;

// An empty argument leaves that property out of the style attribute, so a row can set just the one
// value it is about.
EleStyle styleOf(const QString& width, const QString& height, const QString& color, const QString& custom)
{
    EleStyle style;
    style.width = width;
    style.height = height;
    style.backgroundColor = color;
    style.customStyle = custom;
    return style;
}

struct RenderRow
{
    std::string name;
    // A base object held by value: copying a TableElement or ImgElement into it slices off the
    // derived type. The rows therefore pass only if the tag and the fixed attributes, such as
    // cellspacing, are data of the base.
    BaseElement element;
    QString expected;
};

class HtmlElementRendering : public testing::TestWithParam<RenderRow>
{
};

TEST_P(HtmlElementRendering, RendersTheExpectedMarkup)
{
    EXPECT_EQ(GetParam().element.toString(), GetParam().expected);
}

// Goes through setEleStyle() because the constructors used here take either a text or a style, and
// this row needs a text together with a style that has no values.
DivElement divWithAllEmptyStyle()
{
    DivElement div({QStringLiteral("c")}, QStringLiteral("t"));
    div.setEleStyle(EleStyle());
    return div;
}

ImgElement imgWithSource(const QString& source)
{
    ImgElement img({QStringLiteral("logo")}, EleStyle());
    img.setSrc(source);
    return img;
}

// The template puts one blank after the classes, one after the style and one after the attributes,
// so three blanks remain when style and attributes are both missing. Custom style text comes
// first, then width, height and background colour. Markers such as %1 or %MY_ATT% inside a text or
// class must come out untouched, so inserted text must not be searched for markers again.
const RenderRow RENDER_TABLE[] = {
    {"table with one class", TableElement({QStringLiteral("c")}, QString()),
     QStringLiteral("<table class=\"c\"  cellspacing=\"0\" cellpadding=\"0\" ></table>")},
    {"new image has an empty src", ImgElement({QStringLiteral("i")}, EleStyle()),
     QStringLiteral("<img class=\"i\"  src=\"\" ></img>")},
    {"image src is the text given verbatim", imgWithSource(QStringLiteral("/a b/%1&x.png")),
     QStringLiteral("<img class=\"logo\"  src=\"/a b/%1&x.png\" ></img>")},
    {"custom style only",
     DivElement({QStringLiteral("c")}, styleOf(QString(), QString(), QString(), QStringLiteral("color: red;"))),
     QStringLiteral("<div class=\"c\" style=\"color: red;\"  ></div>")},
    {"all empty style writes no style", divWithAllEmptyStyle(), QStringLiteral("<div class=\"c\"   >t</div>")},
    {"width alone", TdElement({QStringLiteral("c")}, styleOf(QStringLiteral("50%"), QString(), QString(), QString())),
     QStringLiteral("<td class=\"c\" style=\"width: 50%;\"  ></td>")},
    {"style values in order after custom",
     SpanElement({QStringLiteral("c")},
                 styleOf(QStringLiteral("1px"), QStringLiteral("2px"), QStringLiteral("#fff"), QStringLiteral("x: y;"))),
     QStringLiteral("<span class=\"c\" style=\"x: y;width: 1px;height: 2px;background-color: #fff;\"  ></span>")},
    {"style and attributes together",
     TableElement({QStringLiteral("c")}, styleOf(QStringLiteral("9%"), QString(), QString(), QString())),
     QStringLiteral("<table class=\"c\" style=\"width: 9%;\" cellspacing=\"0\" cellpadding=\"0\" ></table>")},
    {"empty class list still writes class", TrElement(QStringList(), QString()),
     QStringLiteral("<tr class=\"\"   ></tr>")},
    {"classes joined by one space", DivElement({QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("x")),
     QStringLiteral("<div class=\"a b\"   >x</div>")},
    {"placeholders in text stay verbatim", DivElement(QStringList(), QStringLiteral("%1 %MY_STYLE% %MY_ATT% %3")),
     QStringLiteral("<div class=\"\"   >%1 %MY_STYLE% %MY_ATT% %3</div>")},
    {"markers in classes stay verbatim", SpanElement({QStringLiteral("%MY_ATT%")}, QStringLiteral("%4")),
     QStringLiteral("<span class=\"%MY_ATT%\"   >%4</span>")},
};

INSTANTIATE_TEST_SUITE_P(Rows, HtmlElementRendering, testing::ValuesIn(RENDER_TABLE),
                         testsupport::rowName<RenderRow>);

TEST(HtmlElement, RendersTextBeforeChildrenInAppendOrder)
{
    DivElement inner({QStringLiteral("inner")}, QStringLiteral("b"));
    inner << SpanElement(QStringList(), QStringLiteral("c"));
    DivElement outer({QStringLiteral("outer")}, QStringLiteral("a"));
    outer << inner << TdElement(QStringList(), QStringLiteral("d"));

    EXPECT_EQ(outer.toString(),
              QStringLiteral("<div class=\"outer\"   >a<div class=\"inner\"   >b<span class=\"\"   >c</span></div>"
                             "<td class=\"\"   >d</td></div>"));
}

TEST(HtmlElement, AppendingStoresACopyThatLaterChangesDoNotReach)
{
    DivElement child({QStringLiteral("c")}, QStringLiteral("before"));
    // Braces are needed: with parentheses this would declare a function taking two functions, not
    // an element.
    DivElement parent{QStringList(), QString()};
    parent.addChild(child);
    child << SpanElement(QStringList(), QStringLiteral("late"));

    ASSERT_EQ(parent.children().size(), 1);
    EXPECT_TRUE(parent.children().at(0).children().isEmpty());
    EXPECT_EQ(parent.children().at(0).tag(), QStringLiteral("div"));
}

TEST(HtmlElement, AddChildrenReplacesTheChildrenAndEmptiesItsArgument)
{
    DivElement parent{QStringList(), QString()};
    parent << SpanElement({QStringLiteral("old")}, QString());
    QList<BaseElement> replacement{TdElement({QStringLiteral("n1")}, QString()),
                                   TdElement({QStringLiteral("n2")}, QString())};

    // Takes the list by reference and leaves it empty, so a caller that needs the children
    // afterwards has to keep its own copy.
    parent.addChildren(replacement);

    EXPECT_TRUE(replacement.isEmpty());
    ASSERT_EQ(parent.children().size(), 2);
    EXPECT_EQ(parent.children().at(0).classes(), QStringList{QStringLiteral("n1")});
    EXPECT_EQ(parent.children().at(1).classes(), QStringList{QStringLiteral("n2")});
    EXPECT_EQ(parent.getNextChild(QStringLiteral("old")), nullptr);
}

TEST(HtmlElement, GetNextChildFindsTheFirstDirectChildByWholeClassName)
{
    DivElement grandParent{QStringList(), QString()};
    DivElement withGrandchild({QStringLiteral("middle")}, QString());
    withGrandchild << SpanElement({QStringLiteral("deep")}, QString());
    // Two children carry the class hit. The first has it second in its class list, which shows
    // that the search looks beyond the leading class.
    grandParent << withGrandchild << SpanElement({QStringLiteral("x"), QStringLiteral("hit")}, QStringLiteral("1"))
                << SpanElement({QStringLiteral("hit")}, QStringLiteral("2"));

    BaseElement* found = grandParent.getNextChild(QStringLiteral("hit"));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text(), QStringLiteral("1"));
    // A grandchild, a mere prefix of a class and a different letter case each give a null pointer:
    // the search goes one level deep and compares whole names exactly.
    EXPECT_EQ(grandParent.getNextChild(QStringLiteral("deep")), nullptr);
    EXPECT_EQ(grandParent.getNextChild(QStringLiteral("hi")), nullptr);
    EXPECT_EQ(grandParent.getNextChild(QStringLiteral("HIT")), nullptr);
}

TEST(HtmlElement, SwapCopiesTheOtherAndLeavesItUnchanged)
{
    TableElement source({QStringLiteral("s")}, styleOf(QStringLiteral("1%"), QString(), QString(), QString()));
    source << TrElement(QStringList(), QStringLiteral("r"));
    // Rendered before the call, so that a change to source by swap() would show in the second
    // comparison.
    const QString sourceMarkup = source.toString();
    DivElement target({QStringLiteral("t")}, QStringLiteral("old"));

    // Despite its name a one-way copy: target takes over the tag as well as the content, so the
    // former div renders as a table, and source gets nothing back.
    target.swap(source);

    EXPECT_EQ(target.toString(), sourceMarkup);
    EXPECT_EQ(source.toString(), sourceMarkup);
}

TEST(HtmlElement, SetEleNameChangesTheTagOfAPlainElement)
{
    BaseElement element({QStringLiteral("c")}, QStringLiteral("t"));
    element.setEleName(QStringLiteral("p"));
    EXPECT_EQ(element.toString(), QStringLiteral("<p class=\"c\"   >t</p>"));
}

TEST(HtmlElement, ToContentJoinsRenderingsWithoutSeparator)
{
    EXPECT_EQ(BaseElement::toContent({}), QString());
    EXPECT_EQ(BaseElement::toContent({SpanElement(QStringList(), QStringLiteral("a")),
                                      DivElement(QStringList(), QStringLiteral("b"))}),
              QStringLiteral("<span class=\"\"   >a</span><div class=\"\"   >b</div>"));
}

} // namespace htmlelement_test
