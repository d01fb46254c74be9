#include "schemaconfig/schematree.h"

#include "common/foundation/exception.h"
#include "schemaconfig/schemaconfigconstants.h"

#include <QtCore/QJsonValue>
#include <QtCore/QSet>

namespace tesk::schemaconfig {

namespace {

const QString SCHEMA_KEY = QStringLiteral("schema");
const QString TYPE_KEY = QStringLiteral("type");
const QString DISPLAY_NAME_KEY = QStringLiteral("display_name");
const QString FIELDS_KEY = QStringLiteral("fields");
const QString MIN_KEY = QStringLiteral("min");
const QString MAX_KEY = QStringLiteral("max");
const QString CHOICES_KEY = QStringLiteral("values");
const QString DEFAULT_VALUE_KEY = QStringLiteral("default_value");

const QString PAGE_GROUP_TYPE = QStringLiteral("pagegroup");
const QString PAGE_TYPE = QStringLiteral("page");
const QString CRUD_PAGE_TYPE = QStringLiteral("crudpage");

const QHash<QString, NodeKind>& containerKinds()
{
    static const QHash<QString, NodeKind> kinds{
        {PAGE_GROUP_TYPE, NodeKind::PageGroup}, {PAGE_TYPE, NodeKind::Page}, {CRUD_PAGE_TYPE, NodeKind::CrudPage}};
    return kinds;
}

FieldKind fieldKind(const QString& type)
{
    static const QHash<QString, FieldKind> kinds{{QStringLiteral("bool"), FieldKind::Bool},
        {QStringLiteral("number"), FieldKind::Number}, {QStringLiteral("select"), FieldKind::Select},
        {QStringLiteral("statictext"), FieldKind::StaticText}};
    return kinds.value(type, FieldKind::Unchecked);
}

[[noreturn]] void invalidSchema(const QString& reason)
{
    throw Exception(QStringLiteral("Invalid schema, %1!").arg(reason), 0);
}

QString joined(const QString& parent, const QString& id)
{
    if (parent.isEmpty())
        return id;
    return id.isEmpty() ? parent : parent + u'.' + id;
}

QVariantList children(const QVariantMap& node, const QString& path)
{
    const QVariant fields = node.value(FIELDS_KEY);
    if (fields.isValid() && fields.typeId() != QMetaType::QVariantList)
        invalidSchema(QStringLiteral("fields of \"%1\" are not a list").arg(path));
    return fields.toList();
}

class TreeBuilder
{
public:
    SchemaNode container(const QVariantMap& node, NodeKind expected, const QString& parentPath)
    {
        const QString id = node.value(ID_KEY).toString();
        const QString type = node.value(TYPE_KEY).toString();
        const QString path = joined(parentPath, id);
        const auto kind = containerKinds().constFind(type);
        if (kind == containerKinds().constEnd() || *kind != expected)
            invalidSchema(QStringLiteral("\"%1\" is not a %2").arg(path, containerKinds().key(expected)));
        if (id.isEmpty() || !node.contains(DISPLAY_NAME_KEY))
            invalidSchema(QStringLiteral("no id or display name set"));
        if (m_paths.contains(path))
            invalidSchema(QStringLiteral("duplicate id \"%1\"").arg(path));
        m_paths.insert(path);
        if (expected == NodeKind::CrudPage) {
            // A crud page's id names the type of its items.
            if (m_itemTypes.contains(id))
                invalidSchema(QStringLiteral("duplicate item type \"%1\"").arg(id));
            m_itemTypes.insert(id);
        }

        SchemaNode result;
        result.kind = expected;
        result.id = id;
        result.path = path;
        const QVariantList members = children(node, path);
        for (const QVariant& member : members) {
            const QVariantMap child = member.toMap();
            const QString childType = child.value(TYPE_KEY).toString();
            if (expected == NodeKind::PageGroup)
                result.children.push_back(container(child, NodeKind::Page, path));
            else if (expected == NodeKind::Page && childType == CRUD_PAGE_TYPE)
                result.children.push_back(container(child, NodeKind::CrudPage, path));
            else
                addField(result.fields, child, path, QString());
        }
        return result;
    }

private:
    void addField(QList<SchemaField>& fields, const QVariantMap& field, const QString& pagePath,
                  const QString& parentKey)
    {
        const QString id = field.value(ID_KEY).toString();
        const QString type = field.value(TYPE_KEY).toString();
        const QString owner = joined(pagePath, parentKey);
        if (id.isEmpty() || type.isEmpty())
            invalidSchema(QStringLiteral("no id or type set for a field of \"%1\"").arg(owner));
        if (containerKinds().contains(type))
            invalidSchema(QStringLiteral("\"%1\" cannot hold a %2").arg(owner, type));

        const QString key = joined(parentKey, id);
        fields.append({key, fieldKind(type), field});
        const QVariantList nested = children(field, joined(pagePath, key));
        for (const QVariant& member : nested)
            addField(fields, member.toMap(), pagePath, key);
    }

    QSet<QString> m_paths;
    QSet<QString> m_itemTypes;
};

void collectValuePages(const SchemaNode& node, QList<const SchemaNode*>& pages)
{
    if (node.kind != NodeKind::PageGroup)
        pages.append(&node);
    for (const SchemaNode& child : node.children)
        collectValuePages(child, pages);
}

[[noreturn]] void invalidItem(const QString& type, const QString& reason)
{
    throw Exception(QStringLiteral("Invalid item for type: %1, %2").arg(type, reason), 0);
}

QString numberText(double value)
{
    return QString::number(value, 'g', -1);
}

QVariantList choices(const SchemaField& field, const QVariantMap& config)
{
    const QVariant declared = field.declaration.value(CHOICES_KEY);
    // A text names the member of the schema's "config" whose "values" are the choices.
    if (declared.typeId() == QMetaType::QString)
        return config.value(declared.toString()).toMap().value(CHOICES_KEY).toList();
    return declared.toList();
}

void checkField(const QString& type, const SchemaField& field, const QVariant& value, const QVariantMap& config)
{
    const QJsonValue json = QJsonValue::fromVariant(value);
    switch (field.kind) {
    case FieldKind::StaticText:
        invalidItem(type, QStringLiteral("\"%1\" is a static text and holds no value").arg(field.key));
    case FieldKind::Bool:
        if (!json.isBool())
            invalidItem(type, QStringLiteral("\"%1\" is not a boolean").arg(field.key));
        return;
    case FieldKind::Number: {
        if (!json.isDouble())
            invalidItem(type, QStringLiteral("\"%1\" is not a number").arg(field.key));
        const double number = json.toDouble();
        const QVariant min = field.declaration.value(MIN_KEY);
        if (min.isValid() && number < min.toDouble())
            invalidItem(type,
                QStringLiteral("\"%1\" is below its minimum %2").arg(field.key, numberText(min.toDouble())));
        const QVariant max = field.declaration.value(MAX_KEY);
        if (max.isValid() && number > max.toDouble())
            invalidItem(type,
                QStringLiteral("\"%1\" is above its maximum %2").arg(field.key, numberText(max.toDouble())));
        return;
    }
    case FieldKind::Select: {
        const QVariantList allowed = choices(field, config);
        for (const QVariant& choice : allowed) {
            if (QJsonValue::fromVariant(choice) == json)
                return;
        }
        invalidItem(type, QStringLiteral("\"%1\" is not one of its choices").arg(field.key));
    }
    case FieldKind::Unchecked:
        return;
    }
}

QVariantList orderedItems(const QVariantMap& entry)
{
    QVariantList items = entry.value(ITEMS_KEY).toList();
    if (!entry.contains(ORDER_KEY))
        return items;
    QVariantList ordered;
    const QVariantList order = entry.value(ORDER_KEY).toList();
    for (const QVariant& id : order) {
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (items.at(i).toMap().value(ID_KEY) == id) {
                ordered.append(items.takeAt(i));
                break;
            }
        }
    }
    // Items the order does not name keep their stored order after the named ones.
    return ordered + items;
}

} // namespace

QVariantMap checkedValues(const SchemaNode& page, QVariantMap values, const QVariantMap& config)
{
    for (const SchemaField& field : page.fields) {
        if (field.kind != FieldKind::StaticText && !values.contains(field.key)
            && field.declaration.contains(DEFAULT_VALUE_KEY))
            values.insert(field.key, field.declaration.value(DEFAULT_VALUE_KEY));
    }
    for (const SchemaField& field : page.fields) {
        const auto found = values.constFind(field.key);
        if (found != values.constEnd())
            checkField(page.id, field, *found, config);
    }
    return values;
}

SchemaTree::SchemaTree(const QVariantMap& schema)
{
    const QVariant groups = schema.value(SCHEMA_KEY);
    if (groups.typeId() != QMetaType::QVariantList)
        invalidSchema(QStringLiteral("no schema list set"));
    TreeBuilder builder;
    const QVariantList members = groups.toList();
    for (const QVariant& member : members)
        m_groups.push_back(builder.container(member.toMap(), NodeKind::PageGroup, QString()));
    for (const SchemaNode& group : m_groups)
        collectValuePages(group, m_valuePages);
    for (const SchemaNode* page : std::as_const(m_valuePages)) {
        if (page->kind == NodeKind::CrudPage)
            m_itemPages.insert(page->id, page);
    }
}

const SchemaNode* SchemaTree::itemPage(const QString& type) const
{
    return m_itemPages.value(type);
}

const SchemaNode* SchemaTree::page(const QString& path) const
{
    for (const SchemaNode* page : m_valuePages) {
        if (page->path == path)
            return page;
    }
    return nullptr;
}

QVariantMap loadPageEntry(const SchemaNode& page, QVariantMap entry, const QVariantMap& config)
{
    // A list page's fields describe its items; it holds "values" of its own
    // only where a document gives them.
    const bool holdsValues = page.kind == NodeKind::Page ? !page.fields.isEmpty() : entry.contains(VALUES_KEY);
    if (holdsValues)
        entry.insert(VALUES_KEY, checkedValues(page, entry.value(VALUES_KEY).toMap(), config));
    if (page.kind != NodeKind::CrudPage)
        return entry;
    QVariantList items = orderedItems(entry);
    for (QVariant& item : items) {
        if (item.typeId() != QMetaType::QVariantMap)
            invalidItem(page.id, QStringLiteral("an item is not an object"));
        item = checkedValues(page, item.toMap(), config);
    }
    entry.insert(ITEMS_KEY, items);
    return entry;
}

} // namespace tesk::schemaconfig
