#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tesk::core {

// The inline style of an element. Values carry their own units ("50%",
// "12px"); customStyle is free CSS written first and verbatim.
struct EleStyle
{
    QString width;
    QString height;
    QString backgroundColor;
    QString customStyle;

    // customStyle, then "width: %1;", "height: %1;" and
    // "background-color: %1;" for the values that are not empty, with
    // nothing between them. Empty when every value is empty.
    QString toString() const;
};

// A value tree of HTML elements that renders to one string. Children are
// stored as copies (sliced to BaseElement, which loses nothing: the tag and
// attributes are data), so a child must be complete before it is added.
//
// Rendering inserts tag, classes, text, style and attributes verbatim: no
// escaping happens here. Text that comes from scan data must be escaped by
// the caller (report::Internal::processHTMLString) before it reaches an
// element; markup the caller writes itself passes through unchanged.
//
// A tree belongs to the thread that builds and renders it; nothing is
// locked. Nothing is thrown or logged.
class BaseElement
{
public:
    BaseElement(const QStringList& classes, const QString& text);
    BaseElement(const QStringList& classes, const EleStyle& style);
    BaseElement(const BaseElement& other) = default;
    BaseElement& operator=(const BaseElement& other) = default;
    virtual ~BaseElement() = default;

    // Makes this element a copy of other, which stays unchanged. Named
    // swap for the callers that use it that way; nothing is exchanged.
    void swap(const BaseElement& other);
    void setEleStyle(const EleStyle& style);
    void setEleName(const QString& name);

    // Appends a copy of element; returns this element so calls chain.
    BaseElement& addChild(const BaseElement& element);
    BaseElement& operator<<(const BaseElement& element);
    // Replaces the children with the elements of list and empties list.
    void addChildren(QList<BaseElement>& list);

    // The first direct child whose class list holds className exactly, or
    // null. Grandchildren are not searched. The pointer stays valid until
    // the children change.
    BaseElement* getNextChild(const QString& className);

    // "<tag class=\"classes\" style attributes >text children</tag>", where
    // the style part is style="…" only for a non-empty style text and the
    // attribute part is the raw attribute text; the spaces around both
    // parts are always written.
    QString toString() const;
    // The renderings of list's elements joined without separator.
    static QString toContent(const QList<BaseElement>& list);

    const QStringList& classes() const { return m_classes; }
    const QList<BaseElement>& children() const { return m_children; }
    const QString& text() const { return m_text; }
    const EleStyle& style() const { return m_style; }
    const QString& tag() const { return m_tag; }
    const QString& attributes() const { return m_attributes; }

protected:
    // Sets what the subclass fixes (tag, attributes); the base does nothing.
    virtual void init();

    QStringList m_classes;
    QList<BaseElement> m_children;
    QString m_text;
    EleStyle m_style;
    QString m_tag;
    QString m_attributes;
};

class DivElement : public BaseElement
{
public:
    DivElement(const QStringList& classes, const QString& text);
    DivElement(const QStringList& classes, const EleStyle& style);

protected:
    void init() override;
};

class SpanElement : public BaseElement
{
public:
    SpanElement(const QStringList& classes, const QString& text);
    SpanElement(const QStringList& classes, const EleStyle& style);

protected:
    void init() override;
};

class TdElement : public BaseElement
{
public:
    TdElement(const QStringList& classes, const QString& text);
    TdElement(const QStringList& classes, const EleStyle& style);

protected:
    void init() override;
};

class TrElement : public BaseElement
{
public:
    TrElement(const QStringList& classes, const QString& text);
    TrElement(const QStringList& classes, const EleStyle& style);

protected:
    void init() override;
};

// A table without cell spacing or padding.
class TableElement : public BaseElement
{
public:
    TableElement(const QStringList& classes, const QString& text);
    TableElement(const QStringList& classes, const EleStyle& style);

protected:
    void init() override;
};

// An image whose src starts empty.
class ImgElement : public BaseElement
{
public:
    ImgElement(const QStringList& classes, const EleStyle& style);

    // The src attribute becomes source, verbatim: the caller escapes it.
    void setSrc(const QString& source);

protected:
    void init() override;
};

} // namespace tesk::core
