#include "schemaconfig/schemaconfig.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/logcategory.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/jsonutils.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "schemaconfig/schemaconfigupgrader.h"
#include "schemaconfig/schematree.h"

#include <QtCore/QtNumeric>

namespace tesk::schemaconfig {

namespace {

const QString SCHEMA_DOCUMENT_VERSION_KEY = QStringLiteral("version");

QVariantMap readSchemaDocument(const QString& schemaPath)
{
    try {
        return jsonToMap(readTextDocument(schemaPath));
    } catch (const Exception&) {
        TESK_LOG(Log::ERROR, 1607, baseLogCategory(), QStringLiteral("Unable to read schema from path"),
                 Log::createLogParameter(QStringLiteral("schemaPath"), schemaPath));
        throw Exception(QStringLiteral("Error to initialize configuration"), 0);
    }
}

QVariantMap readValueDocument(const QString& defaultsPath)
{
    try {
        return jsonToMap(readTextDocument(defaultsPath));
    } catch (const Exception&) {
        // The store then starts from the schema's declared defaults.
        return {};
    }
}

double schemaVersion(const QVariantMap& schema)
{
    return schema.value(SCHEMA_DOCUMENT_VERSION_KEY).toDouble();
}

} // namespace

SchemaConfig::SchemaConfig(const QVariantMap& schema, const QVariantMap& values, audit::AuditLog* auditLog)
    : m_schema(schema)
    , m_values(values)
    , m_tree(std::make_unique<SchemaTree>(schema))
    , m_auditLog(auditLog)
{
}

SchemaConfig::SchemaConfig(const QString& schemaPath, const QString& defaultsPath, audit::AuditLog* auditLog)
    : SchemaConfig(readSchemaDocument(schemaPath), readValueDocument(defaultsPath), auditLog)
{
}

SchemaConfig::~SchemaConfig() = default;

void SchemaConfig::setConfigUpgrader(SchemaConfigUpgrader* upgrader)
{
    // The earlier chain is its caller's again; deleting it here could pull it
    // from under a caller that still holds it.
    (void)m_upgrader.release();
    m_upgrader.reset(upgrader);
}

QVariantMap SchemaConfig::getSchema(bool configOnly) const
{
    const QVariantMap config = m_schema.value(CONFIG_KEY).toMap();
    if (configOnly)
        return {{CONFIG_KEY, config}};
    QVariantMap schema = m_schema;
    schema.insert(CONFIG_KEY, config);
    return schema;
}

QVariantMap SchemaConfig::getDefaultConfig() const
{
    return loadValues(m_values);
}

QVariantMap SchemaConfig::loadValues(const QVariantMap& values) const
{
    if (!values.contains(SCHEMA_VERSION_KEY))
        throw Exception(QStringLiteral("Schema version is missing"), 0);
    const double current = schemaVersion(m_schema);
    const double version = values.value(SCHEMA_VERSION_KEY).toDouble();
    QVariantMap document = values;
    if (!qFuzzyCompare(version, current)) {
        if (version > current)
            throw Exception(
                QStringLiteral("Configuration version is too new, max supported version: %1").arg(current, 0, 'g', -1),
                0);
        document = upgradeConfiguration(values, m_schema);
    }

    const QVariantMap schemaConfig = getSchema(true).value(CONFIG_KEY).toMap();
    QVariantMap config = document.value(CONFIG_KEY).toMap();
    for (const SchemaNode* page : m_tree->valuePages()) {
        const QVariantMap entry = loadPageEntry(*page, config.value(page->path).toMap(), schemaConfig);
        if (!entry.isEmpty() || config.contains(page->path))
            config.insert(page->path, entry);
    }
    return {{SCHEMA_VERSION_KEY, document.value(SCHEMA_VERSION_KEY).toDouble()},
        {CONFIG_SERIAL_KEY, document.value(CONFIG_SERIAL_KEY).toInt()}, {CONFIG_KEY, config}};
}

QVariantMap SchemaConfig::upgradeConfiguration(const QVariantMap& values, const QVariantMap& schema) const
{
    if (!m_upgrader)
        throw Exception(QStringLiteral("Can't upgrade configuration"), 0);
    return m_upgrader->upgradeConfiguration(schemaVersion(schema), values);
}

} // namespace tesk::schemaconfig
