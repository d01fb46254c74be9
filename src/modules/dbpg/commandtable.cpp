#include "commandtable.h"

#include "composedcommands.h"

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

// The four commands of one kind of external item ("Scanner" or "Action") on
// its table. An item that comes without a name or command is kept with an
// empty one, as its hash was made.
QList<CommandDefinition> externalItemCommands(const QString& kind, const QString& table)
{
    const QList<ArgumentSpec> itemArguments = {
        {QStringLiteral("name"), T::Text}, {QStringLiteral("command"), T::Text}, {QStringLiteral("cmd_hash"), T::Text}};
    return {
        {QStringLiteral("setup.fetchExternal%1s").arg(kind),
         QStringLiteral("SELECT id, name, command, cmd_hash FROM %1 ORDER BY id").arg(table),
         {},
         ResultShape::Rows},
        {QStringLiteral("setup.addExternal%1").arg(kind),
         QStringLiteral("INSERT INTO %1 (name, command, cmd_hash) "
                        "VALUES (COALESCE($1::text, ''), COALESCE($2::text, ''), $3)")
             .arg(table),
         {{QStringLiteral("name"), T::Text, true},
          {QStringLiteral("command"), T::Text, true},
          {QStringLiteral("cmd_hash"), T::Text}},
         ResultShape::None},
        {QStringLiteral("setup.updateExternal%1").arg(kind),
         QStringLiteral("WITH changed AS (UPDATE %1 SET name = $2, command = $3, "
                        "cmd_hash = $4 WHERE id = $1 RETURNING 1) SELECT count(*) FROM changed")
             .arg(table),
         QList<ArgumentSpec>{{QStringLiteral("id"), T::Int}} + itemArguments,
         ResultShape::Rows},
        {QStringLiteral("setup.removeExternal%1").arg(kind),
         QStringLiteral("DELETE FROM %1 WHERE id = $1").arg(table),
         {{QStringLiteral("id"), T::Int}},
         ResultShape::None},
    };
}

// The commands of roles and users. A role row is (id, name, display name,
// editable, rights); states as setup.sql describes them. A flag named
// "deleted" is the state of deleted rows, which reads skip; "active" the
// lowest state a change may touch.
QList<CommandDefinition> roleAndUserCommands()
{
    const QString roleRow = QStringLiteral("SELECT role_id, name, display_name, editable, rights FROM setup.shared_role ");
    return {
        // The administrator role is the one row in the administrator state;
        // it is refreshed in place, so its id stays what the first start gave it.
        {QStringLiteral("setup.upsertAdminRole"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_role SET name = $1, display_name = $2, rights = $3, "
                        "editable = $4 WHERE active = $5 RETURNING role_id) "
                        "INSERT INTO setup.shared_role (name, display_name, rights, editable, active) "
                        "SELECT $1, $2, $3, $4, $5 WHERE NOT EXISTS (SELECT 1 FROM changed)"),
         {{QStringLiteral("name"), T::Text},
          {QStringLiteral("display_name"), T::Text},
          {QStringLiteral("rights"), T::Text},
          {QStringLiteral("editable"), T::UInt8},
          {QStringLiteral("admin_state"), T::UInt8}},
         ResultShape::None},
        // Deleted roles are found too, active ones first: a deleted default
        // role must not come back at the next start.
        {QStringLiteral("setup.getRoleIdByName"),
         QStringLiteral("SELECT role_id FROM setup.shared_role WHERE name = $1 ORDER BY active = $2, role_id"),
         {{QStringLiteral("name"), T::Text}, {QStringLiteral("deleted"), T::UInt8}},
         ResultShape::Rows},
        {QStringLiteral("setup.addRole"),
         QStringLiteral("INSERT INTO setup.shared_role (name, display_name, rights) VALUES ($1, $2, $3) "
                        "RETURNING role_id"),
         {{QStringLiteral("name"), T::Text}, {QStringLiteral("display_name"), T::Text},
          {QStringLiteral("rights"), T::Text}},
         ResultShape::Rows},
        {QStringLiteral("setup.getRoleById"),
         roleRow + QStringLiteral("WHERE role_id = $1 AND active <> $2"),
         {{QStringLiteral("role_id"), T::Int}, {QStringLiteral("deleted"), T::UInt8}},
         ResultShape::Rows},
        // The changes are a JSON object of the keys "name", "display_name"
        // and "rights" (a JSON text); an absent key keeps its column.
        {QStringLiteral("setup.updateUserRole"),
         QStringLiteral("UPDATE setup.shared_role SET name = COALESCE($2::jsonb ->> 'name', name), "
                        "display_name = COALESCE($2::jsonb ->> 'display_name', display_name), "
                        "rights = COALESCE($2::jsonb ->> 'rights', rights) WHERE role_id = $1 AND active >= $3"),
         {{QStringLiteral("role_id"), T::Int}, {QStringLiteral("changes"), T::Json},
          {QStringLiteral("active"), T::UInt8}},
         ResultShape::None},
        // Only an ordinary active role is disabled; the administrator role stays.
        {QStringLiteral("setup.disableRole"),
         QStringLiteral("UPDATE setup.shared_role SET active = $2 WHERE role_id = $1 AND active = $3"),
         {{QStringLiteral("role_id"), T::Int}, {QStringLiteral("deleted"), T::UInt8},
          {QStringLiteral("active"), T::UInt8}},
         ResultShape::None},
        {QStringLiteral("setup.getAllRoles"),
         roleRow + QStringLiteral("WHERE active <> $1 ORDER BY role_id"),
         {{QStringLiteral("deleted"), T::UInt8}},
         ResultShape::Rows},
        {QStringLiteral("setup.getRightsById"),
         QStringLiteral("SELECT rights FROM setup.shared_role WHERE role_id = $1 AND active <> $2"),
         {{QStringLiteral("role_id"), T::Int}, {QStringLiteral("deleted"), T::UInt8}},
         ResultShape::Rows},

        // Users of a directory from the state "active" upward are set to the
        // state "deleted".
        {QStringLiteral("setup.changeUserStateByDirectoryId"),
         QStringLiteral("UPDATE setup.shared_user SET active = $3 WHERE directory_id = $1 AND active >= $2"),
         {{QStringLiteral("directory_id"), T::BigInt}, {QStringLiteral("active"), T::UInt8},
          {QStringLiteral("deleted"), T::UInt8}},
         ResultShape::None},
        {QStringLiteral("setup.countUserInRole"),
         QStringLiteral("SELECT count(*) FROM setup.shared_user_role r JOIN setup.shared_user u USING (user_id) "
                        "WHERE r.role_id = $1 AND u.active <> 0"),
         {{QStringLiteral("role_id"), T::Int}},
         ResultShape::Rows},
        {QStringLiteral("setup.updateLastseen"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_user SET last_seen_ip = $2, last_seen_time = $3 "
                        "WHERE user_id = $1 AND active <> 0 RETURNING 1) SELECT count(*) FROM changed"),
         {{QStringLiteral("user_id"), T::Int}, {QStringLiteral("ip"), T::Text},
          {QStringLiteral("time"), T::BigInt}},
         ResultShape::Rows},
    };
}

// One row per command: name, SQL, arguments (name, type, nullable), result shape.
const QList<CommandDefinition>& definitions()
{
    static const QList<CommandDefinition> rows = QList<CommandDefinition>{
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
             // Entries of one millisecond are told apart by their id, so
             // the newest still comes first.
             + QStringLiteral(" ORDER BY a.time_ms DESC, a.id DESC LIMIT $9::bigint OFFSET $10::bigint"),
         auditFilterArguments()
             + QList<ArgumentSpec>{{QStringLiteral("limit"), T::BigInt},
                                   {QStringLiteral("offset"), T::BigInt},
                                   {QStringLiteral("need_message"), T::Bool}},
         ResultShape::Rows},
        {QStringLiteral("audit.countLogs"),
         QStringLiteral("SELECT count(*) FROM audit.log a") + AuditSearchSql + AuditWhereSql, auditFilterArguments(),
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
        {QStringLiteral("audit.clearall"),
         QStringLiteral("DELETE FROM audit.log WHERE instance_id = $1"),
         {{QStringLiteral("instance_id"), T::SmallInt}},
         ResultShape::None},

        // Parameters: one JSON text per shared key and per (instance, key).
        // The time of a shared write is the writer's own; the change trigger
        // hands it on unchanged. Adding a key that exists replaces its value.
        {QStringLiteral("setup.fetchSharedParameter"),
         QStringLiteral("SELECT value FROM setup.shared_parameter WHERE key = $1"),
         {{QStringLiteral("key"), T::Text}},
         ResultShape::Rows},
        {QStringLiteral("setup.fetchPrivateParameter"),
         QStringLiteral("SELECT value FROM setup.private_parameter WHERE instance_id = $1 AND key = $2"),
         {{QStringLiteral("instance_id"), T::SmallInt}, {QStringLiteral("key"), T::Text}},
         ResultShape::Rows},
        {QStringLiteral("setup.addSharedParameter"),
         QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) VALUES ($1, $2, $3) "
                        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, last_time = EXCLUDED.last_time"),
         {{QStringLiteral("key"), T::Text},
          {QStringLiteral("value"), T::Text},
          {QStringLiteral("last_time"), T::BigInt}},
         ResultShape::None},
        {QStringLiteral("setup.addPrivateParameter"),
         QStringLiteral("INSERT INTO setup.private_parameter (instance_id, key, value) VALUES ($1, $2, $3) "
                        "ON CONFLICT (instance_id, key) DO UPDATE SET value = EXCLUDED.value"),
         {{QStringLiteral("instance_id"), T::SmallInt},
          {QStringLiteral("key"), T::Text},
          {QStringLiteral("value"), T::Text}},
         ResultShape::None},
        {QStringLiteral("setup.updateSharedParameter"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_parameter SET value = $2, last_time = $3 "
                        "WHERE key = $1 RETURNING 1) SELECT count(*) FROM changed"),
         {{QStringLiteral("key"), T::Text},
          {QStringLiteral("value"), T::Text},
          {QStringLiteral("last_time"), T::BigInt}},
         ResultShape::Rows},
        {QStringLiteral("setup.updatePrivateParameter"),
         QStringLiteral("WITH changed AS (UPDATE setup.private_parameter SET value = $3 "
                        "WHERE instance_id = $1 AND key = $2 RETURNING 1) SELECT count(*) FROM changed"),
         {{QStringLiteral("instance_id"), T::SmallInt},
          {QStringLiteral("key"), T::Text},
          {QStringLiteral("value"), T::Text}},
         ResultShape::Rows},

        // The schema configuration: one current document, and the patch of
        // each save kept as history.
        {QStringLiteral("setup.getLatestConfig"),
         QStringLiteral("SELECT id, text FROM setup.shared_config ORDER BY id DESC LIMIT 1"),
         {},
         ResultShape::Rows},
        {QStringLiteral("setup.upsertConfig"),
         QStringLiteral("INSERT INTO setup.shared_config (id, text, update_time) VALUES (1, $1, clock_timestamp()) "
                        "ON CONFLICT (id) DO UPDATE SET text = EXCLUDED.text, update_time = EXCLUDED.update_time"),
         {{QStringLiteral("text"), T::Text}},
         ResultShape::None},
        {QStringLiteral("setup.addHistory"),
         QStringLiteral("INSERT INTO setup.schema_config_history (patch) VALUES ($1)"),
         {{QStringLiteral("patch"), T::Text}},
         ResultShape::None},

        {QStringLiteral("setup.setSecret"),
         QStringLiteral("INSERT INTO setup.shared_secret (name, secret) VALUES ($1, $2) "
                        "ON CONFLICT (name) DO UPDATE SET secret = EXCLUDED.secret"),
         {{QStringLiteral("name"), T::Text}, {QStringLiteral("secret"), T::Text}},
         ResultShape::None},
        {QStringLiteral("setup.getSecret"),
         QStringLiteral("SELECT secret FROM setup.shared_secret WHERE name = $1"),
         {{QStringLiteral("name"), T::Text}},
         ResultShape::FirstColumn},
        {QStringLiteral("setup.deleteSecret"),
         QStringLiteral("DELETE FROM setup.shared_secret WHERE name = $1"),
         {{QStringLiteral("name"), T::Text}},
         ResultShape::None},

        {QStringLiteral("setup.testDbConnection"), QStringLiteral("SELECT 1"), {}, ResultShape::None},
        {QStringLiteral("setup.changePasswdPgUser"),
         QString(),
         {{QStringLiteral("user"), T::Text}, {QStringLiteral("password"), T::Text}},
         ResultShape::None,
         &ComposedCommands::changePassword},

        {QStringLiteral("setup.exportConfig"),
         QString(),
         {{QStringLiteral("table"), T::Text},
          {QStringLiteral("columns"), T::Json},
          {QStringLiteral("key_column"), T::Text}},
         ResultShape::Rows,
         &ComposedCommands::exportTable},
        {QStringLiteral("setup.importConfig"),
         QString(),
         {{QStringLiteral("table"), T::Text},
          {QStringLiteral("columns"), T::Json},
          {QStringLiteral("values"), T::Json}},
         ResultShape::None,
         &ComposedCommands::importRow},
        {QStringLiteral("utils.deleteAllRecords"),
         QString(),
         {{QStringLiteral("schema"), T::Text}, {QStringLiteral("table"), T::Text}},
         ResultShape::None,
         &ComposedCommands::deleteAllRows},
    } + externalItemCommands(QStringLiteral("Scanner"), QStringLiteral("setup.shared_external_scanner"))
        + externalItemCommands(QStringLiteral("Action"), QStringLiteral("setup.shared_external_action"))
        + roleAndUserCommands();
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
