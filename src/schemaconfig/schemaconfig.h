#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <memory>

namespace tesk::audit {
class AuditLog;
}

namespace tesk::schemaconfig {

class SchemaConfigUpgrader;
class SchemaTree;

// The configuration described by a schema document: a tree of page groups
// ("pagegroup"), pages ("page") and list pages ("crudpage") whose typed
// fields hold values, and the value document ({"schema-version",
// "config-serial", "config"}) that fills them. "config" maps a page's dotted
// path ("group.page.crudpage") to an entry with its "values" (nested fields
// under dotted keys such as "watermark.text") and, for a list page, its
// "items" with an optional "order" of item ids. A list page's id names the
// type of its items.
//
// Values are checked against their fields when they are loaded: "bool",
// "number" (optional "min", "max"), "select" (its "values" are the choices,
// or a text naming the member of the schema's "config" that holds them in
// "values") and "statictext" (holds no value). Other field types accept any
// value; keys no field declares are kept unchecked.
//
// The calls below run on the caller's thread.
class SchemaConfig : public QObject
{
    Q_OBJECT

public:
    // Keeps both documents and builds the tree of the schema at once; the
    // values are loaded only when first needed, so an empty map is accepted
    // here. Throws tesk::Exception "Invalid schema, ..." for a malformed
    // schema. The audit log is not owned; with none nothing is audited.
    SchemaConfig(const QVariantMap& schema, const QVariantMap& values, audit::AuditLog* auditLog);
    // Reads both JSON files (Qt resource paths too). A schema file that
    // cannot be opened is logged (ERROR 1607) and throws tesk::Exception
    // "Error to initialize configuration" (code 0); a defaults file that
    // cannot be read counts as an empty value document.
    SchemaConfig(const QString& schemaPath, const QString& defaultsPath, audit::AuditLog* auditLog);
    ~SchemaConfig() override;

    // Takes the chain over. A chain set earlier is not deleted: it stays
    // with whoever handed it over.
    void setConfigUpgrader(SchemaConfigUpgrader* upgrader);

    // The schema document; with configOnly, a map holding only its "config".
    QVariantMap getSchema(bool configOnly) const;

    // The value document the store was built with, loaded into a fresh tree
    // with every declared "default_value" added where a value is missing:
    // {"schema-version" (double), "config-serial" (int), "config"}. In
    // "config" a page that declares fields has its "values", a list page its
    // "items" in read order and its "values" where the document gives them.
    // Entries and keys the schema does not know pass unchanged. Throws
    // tesk::Exception "Schema version is missing", "Configuration version is
    // too new, max supported version: %1", "Can't upgrade configuration",
    // the chain's failures and "Invalid item for type: %1, ..." for values
    // the fields refuse.
    QVariantMap getDefaultConfig() const;

private:
    // Checks the version (upgrading an older document through the chain)
    // and loads every page's values; returns the completed document.
    QVariantMap loadValues(const QVariantMap& values) const;
    // The chain's result for the schema's "version"; throws tesk::Exception
    // "Can't upgrade configuration" (code 0) without a chain.
    QVariantMap upgradeConfiguration(const QVariantMap& values, const QVariantMap& schema) const;

    QVariantMap m_schema;
    QVariantMap m_values;
    std::unique_ptr<SchemaTree> m_tree;
    std::unique_ptr<SchemaConfigUpgrader> m_upgrader;
    audit::AuditLog* m_auditLog;
};

} // namespace tesk::schemaconfig
