/*
 * Builds HTML as a tree of plain values and renders it depth first by string concatenation. The
 * constructors of the subclasses differ from the base only in calling their own init(), which
 * writes the tag and any fixed attributes into base fields, so a child copied as a BaseElement
 * still renders the same. Finish an element before adding it, because later changes to the
 * original do not reach the copy in the tree.
 */
#include "core/report/htmlelement.h"

namespace tesk::core {

namespace {

// Constant-initialised, not QString objects: elements are also built
// during static initialisation (tables of other files), possibly before
// this file's dynamic initialisation has run.
constexpr QLatin1String TAG_DIV("div");
constexpr QLatin1String TAG_SPAN("span");
constexpr QLatin1String TAG_TD("td");
constexpr QLatin1String TAG_TR("tr");
constexpr QLatin1String TAG_TABLE("table");
constexpr QLatin1String TAG_IMG("img");
constexpr QLatin1String TABLE_ATTRIBUTES("cellspacing=\"0\" cellpadding=\"0\"");

QString srcAttribute(const QString& source)
{
    // Concatenated, not arg(): a source holding "%1" stays literal.
    return QStringLiteral("src=\"") + source + QLatin1Char('"');
}

} // namespace

QString EleStyle::toString() const
{
    // Nothing is put after customStyle, so it must end with its own semicolon when another value
    // is set: "color: red;" with width "50%" gives "color: red;width: 50%;".
    QString result = customStyle;
    if (!width.isEmpty())
        result += QStringLiteral("width: ") + width + QLatin1Char(';');
    if (!height.isEmpty())
        result += QStringLiteral("height: ") + height + QLatin1Char(';');
    if (!backgroundColor.isEmpty())
        result += QStringLiteral("background-color: ") + backgroundColor + QLatin1Char(';');
    return result;
}

// The tag stays empty here: a bare BaseElement needs setEleName() before it renders as a named
// element, while the subclasses fill it through init().
BaseElement::BaseElement(const QStringList& classes, const QString& text)
    : m_classes(classes)
    , m_text(text)
{
}

BaseElement::BaseElement(const QStringList& classes, const EleStyle& style)
    : m_classes(classes)
    , m_style(style)
{
}

void BaseElement::swap(const BaseElement& other)
{
    // Copies the base fields, tag and attributes included, so a DivElement that takes over a table
    // renders as a table although its C++ type is unchanged.
    if (this != &other)
        *this = other;
}

void BaseElement::setEleStyle(const EleStyle& style)
{
    m_style = style;
}

void BaseElement::setEleName(const QString& name)
{
    // Replaces the tag that init() set; toString() uses it for both the opening and the closing
    // tag.
    m_tag = name;
}

BaseElement& BaseElement::addChild(const BaseElement& element)
{
    // The copy is made before the append, so an element can even be added to itself: the child is
    // then its state from before the call.
    m_children.append(BaseElement(element));
    return *this;
}

BaseElement& BaseElement::operator<<(const BaseElement& element)
{
    return addChild(element);
}

void BaseElement::addChildren(QList<BaseElement>& list)
{
    m_children = std::move(list);
    // A moved-from list has no promised content; clearing it gives the caller an empty list to
    // refill.
    list.clear();
}

BaseElement* BaseElement::getNextChild(const QString& className)
{
    // Iterating the non-const list detaches it from other copies of this element, so changes
    // through the returned pointer do not show up in them.
    for (BaseElement& child : m_children) {
        if (child.m_classes.contains(className, Qt::CaseSensitive))
            return &child;
    }
    return nullptr;
}

QString BaseElement::toString() const
{
    // Built by concatenation so that markers or placeholders inside any
    // inserted text are never expanded.
    const QString styleText = m_style.toString();
    QString result;
    result += QLatin1Char('<') + m_tag + QStringLiteral(" class=\"") + m_classes.join(QLatin1Char(' '))
        + QStringLiteral("\" ");
    if (!styleText.isEmpty())
        result += QStringLiteral("style=\"") + styleText + QLatin1Char('"');
    result += QLatin1Char(' ') + m_attributes + QStringLiteral(" >") + m_text;
    // Children come after the element's own text, in the order they were added, each rendering its
    // own subtree.
    for (const BaseElement& child : m_children)
        result += child.toString();
    result += QStringLiteral("</") + m_tag + QLatin1Char('>');
    return result;
}

QString BaseElement::toContent(const QList<BaseElement>& list)
{
    QString result;
    for (const BaseElement& element : list)
        result += element.toString();
    return result;
}

void BaseElement::init()
{
}

DivElement::DivElement(const QStringList& classes, const QString& text)
    : BaseElement(classes, text)
{
    // Virtual dispatch in a constructor does not go past the class being built; the qualified call
    // says so. The other elements do the same.
    DivElement::init();
}

DivElement::DivElement(const QStringList& classes, const EleStyle& style)
    : BaseElement(classes, style)
{
    DivElement::init();
}

void DivElement::init()
{
    m_tag = TAG_DIV;
}

SpanElement::SpanElement(const QStringList& classes, const QString& text)
    : BaseElement(classes, text)
{
    SpanElement::init();
}

SpanElement::SpanElement(const QStringList& classes, const EleStyle& style)
    : BaseElement(classes, style)
{
    SpanElement::init();
}

void SpanElement::init()
{
    m_tag = TAG_SPAN;
}

TdElement::TdElement(const QStringList& classes, const QString& text)
    : BaseElement(classes, text)
{
    TdElement::init();
}

TdElement::TdElement(const QStringList& classes, const EleStyle& style)
    : BaseElement(classes, style)
{
    TdElement::init();
}

void TdElement::init()
{
    m_tag = TAG_TD;
}

TrElement::TrElement(const QStringList& classes, const QString& text)
    : BaseElement(classes, text)
{
    TrElement::init();
}

TrElement::TrElement(const QStringList& classes, const EleStyle& style)
    : BaseElement(classes, style)
{
    TrElement::init();
}

void TrElement::init()
{
    m_tag = TAG_TR;
}

TableElement::TableElement(const QStringList& classes, const QString& text)
    : BaseElement(classes, text)
{
    TableElement::init();
}

TableElement::TableElement(const QStringList& classes, const EleStyle& style)
    : BaseElement(classes, style)
{
    TableElement::init();
}

void TableElement::init()
{
    m_tag = TAG_TABLE;
    m_attributes = TABLE_ATTRIBUTES;
}

ImgElement::ImgElement(const QStringList& classes, const EleStyle& style)
    : BaseElement(classes, style)
{
    ImgElement::init();
}

void ImgElement::setSrc(const QString& source)
{
    // Replaces the whole attribute text, not just src. Call it before adding the image to a
    // parent, since the stored child is a separate copy.
    m_attributes = srcAttribute(source);
}

void ImgElement::init()
{
    m_tag = TAG_IMG;
    // m_attributes is still empty when the constructor gets here, which gives an empty src. A
    // second call would wrap the existing attribute text in another src.
    m_attributes = srcAttribute(m_attributes);
}

} // namespace tesk::core
