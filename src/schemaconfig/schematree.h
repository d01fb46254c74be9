#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <vector>

// Internal to the schema configuration store: the tree a schema document
// describes and the checks of the values its pages hold.
namespace tesk::schemaconfig {

enum class FieldKind { Bool, Number, Select, StaticText, Unchecked };

// One value field; a nested field carries the dotted key of its parents
// ("watermark.text").
struct SchemaField
{
    QString key;
    FieldKind kind = FieldKind::Unchecked;
    QVariantMap declaration; // the field's own schema object
};

enum class NodeKind { PageGroup, Page, CrudPage };

struct SchemaNode
{
    NodeKind kind = NodeKind::PageGroup;
    QString id;
    QString path; // "group.page.crudpage"
    // Fields of a page or crud page, nested ones flattened after their parent.
    QList<SchemaField> fields;
    std::vector<SchemaNode> children;
};

// Built from a whole schema document; immutable afterwards, so any thread
// may read it.
class SchemaTree
{
public:
    // Throws tesk::Exception "Invalid schema, ..." for a malformed tree.
    explicit SchemaTree(const QVariantMap& schema);
    SchemaTree(const SchemaTree&) = delete;
    SchemaTree& operator=(const SchemaTree&) = delete;

    // Pages and crud pages in schema order.
    const QList<const SchemaNode*>& valuePages() const { return m_valuePages; }
    // The crud page whose items have this type (its id); null when none.
    const SchemaNode* itemPage(const QString& type) const;
    // Item types in ascending order.
    QList<QString> itemTypes() const { return m_itemPages.keys(); }
    // The page or crud page at this dotted path; null when none.
    const SchemaNode* page(const QString& path) const;

private:
    std::vector<SchemaNode> m_groups;
    QList<const SchemaNode*> m_valuePages;
    QMap<QString, const SchemaNode*> m_itemPages;
};

// The values given the page's missing declared defaults, then checked
// against its fields. Throws as loadPageEntry.
QVariantMap checkedValues(const SchemaNode& page, QVariantMap values, const QVariantMap& config);

// The page's entry of a value document, its values given the missing
// declared defaults and then checked against the page's fields: a page's
// "values" when it declares fields; a crud page's "values" when the entry
// has them, and its "items" (arranged by the entry's "order" when it has
// one). Other members of the entry stay. `config` is the schema's completed
// "config" map, which selects may take their choices from. Throws
// tesk::Exception "Invalid item for type: <type>, ..." where <type> is the
// page's id (a crud page's item type).
QVariantMap loadPageEntry(const SchemaNode& page, QVariantMap entry, const QVariantMap& config);

} // namespace tesk::schemaconfig
