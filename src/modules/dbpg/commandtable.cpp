#include "commandtable.h"

#include <QtCore/QHash>

namespace tesk::dbpg {

namespace {

using T = ArgType;

// One row per command: name, SQL, arguments (name, type, nullable), result shape.
const QList<CommandDefinition>& definitions()
{
    static const QList<CommandDefinition> rows = {
        {QStringLiteral("utils.getSchemaVersion"),
         QStringLiteral("SELECT version FROM {version_table} WHERE instance_id = $1"),
         {{QStringLiteral("instance_id"), T::SmallInt}, {QStringLiteral("schema"), T::SchemaName}},
         ResultShape::Rows},
        {QStringLiteral("utils.setSchemaVersion"),
         QStringLiteral("INSERT INTO {version_table} (instance_id, version) VALUES ($1, $2) "
                        "ON CONFLICT (instance_id) DO UPDATE SET version = EXCLUDED.version"),
         {{QStringLiteral("instance_id"), T::SmallInt},
          {QStringLiteral("schema"), T::SchemaName},
          {QStringLiteral("version"), T::UInt8}},
         ResultShape::None},
    };
    return rows;
}

} // namespace

const CommandDefinition* CommandTable::find(const QString& name)
{
    static const QHash<QString, const CommandDefinition*> byName = [] {
        QHash<QString, const CommandDefinition*> map;
        for (const CommandDefinition& definition : definitions())
            map.insert(definition.name, &definition);
        return map;
    }();
    return byName.value(name, nullptr);
}

} // namespace tesk::dbpg
