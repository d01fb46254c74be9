#include "commandtable.h"

#include <QtCore/QHash>

namespace tesk::dbpg {

namespace {

using T = ArgType;

// The filters of the audit listing and count ("a" the entry, "s" the search
// pattern), $1 to $8 as declared in auditFilterArguments(). A null filter
// selects everything; an empty system means every system. The search term is
// a literal, case-insensitive substring: LIKE's wildcards and escape character
// in it are escaped. The view "instance" keeps the given instance's entries,
// "all" (or none) every instance's.
const QString AuditSearchSql = QStringLiteral(
    " CROSS JOIN (SELECT '%' || replace(replace(replace($4::text, '\\', '\\\\'), '%', '\\%'), '_', '\\_')"
    " || '%' AS pattern) s");
const QString AuditWhereSql = QStringLiteral(
    " WHERE ($1::text = '' OR a.system = $1::text)"
    " AND ($2::integer IS NULL OR a.level = $2::integer)"
    " AND ($3::text IS NULL OR a.source = $3::text)"
    " AND (s.pattern IS NULL OR a.module ILIKE s.pattern OR a.submodule ILIKE s.pattern"
    " OR a.message ILIKE s.pattern OR a.source ILIKE s.pattern)"
    " AND ($5::bigint IS NULL OR a.time_ms >= $5::bigint)"
    " AND ($6::bigint IS NULL OR a.time_ms <= $6::bigint)"
    " AND ($7::text IS NULL OR $7::text = 'all' OR ($7::text = 'instance' AND a.instance_id = $8::smallint))");

QList<ArgumentSpec> auditFilterArguments()
{
    return {
        {QStringLiteral("system"), T::Text},
        {QStringLiteral("level"), T::Int, true},
        {QStringLiteral("source"), T::Text, true},
        {QStringLiteral("search_term"), T::Text, true},
        {QStringLiteral("start_time"), T::BigInt, true},
        {QStringLiteral("end_time"), T::BigInt, true},
        {QStringLiteral("view"), T::Text, true},
        {QStringLiteral("instance_id"), T::SmallInt},
    };
}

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

        {QStringLiteral("audit.insertLog"),
         QStringLiteral("INSERT INTO audit.log "
                        "(instance_id, system, module, submodule, message, time_ms, level, source) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"),
         {{QStringLiteral("instance_id"), T::SmallInt},
          {QStringLiteral("system"), T::Text},
          {QStringLiteral("module"), T::Text},
          {QStringLiteral("submodule"), T::Text},
          {QStringLiteral("message"), T::Text},
          {QStringLiteral("timestamp"), T::BigInt},
          {QStringLiteral("level"), T::Int},
          {QStringLiteral("source"), T::Text}},
         ResultShape::None},
        // The message column stays (as null) when it is not asked for, so
        // that it is never fetched but the columns keep their places.
        {QStringLiteral("audit.getLogs"),
         QStringLiteral("SELECT a.system, a.module, a.submodule, CASE WHEN $11::boolean THEN a.message END, "
                        "a.time_ms, a.level, a.source, COALESCE(r.instance_name, '') "
                        "FROM audit.log a LEFT JOIN register.instance r ON r.instance_id = a.instance_id")
             + AuditSearchSql + AuditWhereSql
             + QStringLiteral(" ORDER BY a.time_ms DESC, a.id LIMIT $9::bigint OFFSET $10::bigint"),
         auditFilterArguments()
             + QList<ArgumentSpec>{{QStringLiteral("limit"), T::BigInt},
                                   {QStringLiteral("offset"), T::BigInt},
                                   {QStringLiteral("need_message"), T::Bool}},
         ResultShape::Rows},
        {QStringLiteral("audit.countLogs"),
         QStringLiteral("SELECT count(*) FROM audit.log a") + AuditSearchSql + AuditWhereSql,
         auditFilterArguments(),
         ResultShape::Rows},
        // "Recent": written in the last 10 seconds by the database's clock.
        {QStringLiteral("audit.clearRecentLogs"),
         QStringLiteral("DELETE FROM audit.log WHERE instance_id = $1 AND system = $2 AND module = $3 "
                        "AND submodule = $4 "
                        "AND time_ms >= (extract(epoch FROM clock_timestamp()) * 1000)::bigint - 10000"),
         {{QStringLiteral("instance_id"), T::SmallInt},
          {QStringLiteral("system"), T::Text},
          {QStringLiteral("module"), T::Text},
          {QStringLiteral("submodule"), T::Text}},
         ResultShape::None},
        // Oldest first, at most the batch size; answers how many went.
        {QStringLiteral("audit.clear"),
         QStringLiteral("WITH doomed AS (SELECT id FROM audit.log WHERE instance_id = $1 AND time_ms < $2 "
                        "ORDER BY time_ms, id LIMIT $3), "
                        "gone AS (DELETE FROM audit.log a USING doomed d WHERE a.id = d.id RETURNING 1) "
                        "SELECT count(*) FROM gone"),
         {{QStringLiteral("instance_id"), T::SmallInt},
          {QStringLiteral("point"), T::BigInt},
          {QStringLiteral("batch_size"), T::Int}},
         ResultShape::Rows},
        {QStringLiteral("audit.clearall"), QStringLiteral("DELETE FROM audit.log WHERE instance_id = $1"),
         {{QStringLiteral("instance_id"), T::SmallInt}},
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
