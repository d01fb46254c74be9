#include "commandtable.h"

#include "commandgroups.h"
#include "composedcommands.h"

#include <QtCore/QHash>

namespace tesk::dbpg {

QString literalSubstringPattern(const QString& parameter)
{
    return QStringLiteral("'%' || replace(replace(replace(%1::text, '\\', '\\\\'), '%', '\\%'), '_', '\\_') || '%'")
        .arg(parameter);
}

QString archiveOfLinkSql(const QString& link, const QString& archive)
{
    return QStringLiteral("%2.request_id = %1.archive_request_id AND (%2.instance_id = %1.instance_id OR NOT EXISTS "
                          "(SELECT 1 FROM scan.file o WHERE o.instance_id = %1.instance_id "
                          "AND o.request_id = %1.archive_request_id))")
        .arg(link, archive);
}

QString scanFileColumnsSql()
{
    return QStringLiteral("SELECT f.request_id, f.request_type, f.user_agent, f.data_id, f.upload_timestamp, "
                          "f.start_time, f.duration, f.verdict, f.blocked, f.blocked_reason, f.source, f.rule_id, "
                          "f.rule, f.user_id, f.md5, f.sha1, f.sha256, f.display_name, f.size, f.workflow, "
                          "f.scan_duration, f.action_ran, f.action_failed, f.filetype_details, f.extraction_details, "
                          "f.vulnerability_details, f.sanitized_details, f.dlp_details, f.yara_details, f.metadata, "
                          "f.is_skip_hash, f.av_engine_count, f.worst_request_id, f.extracted_num, "
                          "f.total_extracted_num, f.callback_url, f.callback_status, f.callback_retry, "
                          "f.sanitized_callback_url, f.sanitized_callback_status, f.sanitized_callback_retry, "
                          "f.download_url, f.download_status, f.download_error, f.cloud_details, f.instance_id, "
                          "r.instance_name, f.current_av_verdict, f.receive_data_timestamp, f.hash_time, "
                          "f.signer_infos, f.engine_stat ");
}

QString scanFileRowSql()
{
    return scanFileColumnsSql()
         + QStringLiteral("FROM scan.file f LEFT JOIN register.instance r ON r.instance_id = f.instance_id ");
}

QString scanBatchRowSql()
{
    return QStringLiteral("SELECT b.request_id, b.request_type, b.user_agent, b.data_id, b.upload_timestamp, "
                          "b.start_time, b.duration, b.verdict, b.blocked, b.blocked_reason, b.source, b.rule_id, "
                          "b.rule, b.user_id, b.user_data, b.open, "
                          "COALESCE(b.extracted_num, (SELECT count(*) FROM scan.batch_link l "
                          "WHERE l.batch_instance_id = b.instance_id AND l.batch_request_id = b.request_id)), "
                          "b.callback_url, b.callback_status, b.callback_retry, b.instance_id, r.instance_name, "
                          "b.receive_data_timestamp "
                          "FROM scan.batch b LEFT JOIN register.instance r ON r.instance_id = b.instance_id ");
}

namespace {

using T = ArgType;

// The filters of the audit listing and count ("a" the entry, "s" the search
// pattern), $1 to $8 as declared in auditFilterArguments(). A null filter
// selects everything; an empty system means every system. The search term is
// a literal, case-insensitive substring: LIKE's wildcards and escape character
// in it are escaped. The view "instance" keeps the given instance's entries,
// "all" (or none) every instance's.
const QString AuditSearchSql = QStringLiteral(" CROSS JOIN (SELECT ") + literalSubstringPattern(QStringLiteral("$4"))
                               + QStringLiteral(" AS pattern) s");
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
        // Only an ordinary active role that no user who is not deleted holds
        // is disabled; the administrator role stays. Answers the number of
        // roles disabled (0 or 1), so the caller can tell a refusal from a
        // deletion. User roles name roles without a reference (see
        // setup.sql), so the check of users sits here.
        {QStringLiteral("setup.disableRole"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_role SET active = $2 WHERE role_id = $1 AND active = $3 "
                        "AND NOT EXISTS (SELECT 1 FROM setup.shared_user_role r JOIN setup.shared_user u "
                        "USING (user_id) WHERE r.role_id = $1 AND u.active <> $2) RETURNING 1) "
                        "SELECT count(*) FROM changed"),
         {{QStringLiteral("role_id"), T::Int}, {QStringLiteral("deleted"), T::UInt8},
          {QStringLiteral("active"), T::UInt8}},
         ResultShape::Rows},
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

// The user rows and their changes. A user row is (id, name, display name,
// UI settings, state, API key digest, directory id, settings, role ids joined
// by ","); "deleted" is the state reads skip. Names compare exactly, as the
// unique index of setup.sql does. Role texts that are not ids link nothing.
QList<CommandDefinition> userCommands()
{
    const QString userRow = QStringLiteral(
        "SELECT u.user_id, u.name, u.display_name, u.ui_settings, u.active, u.api_key, u.directory_id, u.settings, "
        "COALESCE((SELECT string_agg(r.role_id::text, ',' ORDER BY r.role_id) FROM setup.shared_user_role r "
        "WHERE r.user_id = u.user_id), '') FROM setup.shared_user u ");
    const QString roleIds = QStringLiteral(
        "(SELECT DISTINCT t::integer AS role_id FROM unnest(string_to_array(%1::text, ',')) t "
        "WHERE t ~ '^[0-9]{1,5}$')");
    const ArgumentSpec deleted{QStringLiteral("deleted"), T::UInt8};
    const ArgumentSpec name{QStringLiteral("name"), T::Text};
    const ArgumentSpec directory{QStringLiteral("directory_id"), T::Int};
    const QList<ArgumentSpec> fields = {
        name,
        {QStringLiteral("display_name"), T::Text},
        {QStringLiteral("ui_settings"), T::Text},
        {QStringLiteral("state"), T::UInt8},
        {QStringLiteral("api_key"), T::Text, true},
        directory,
        {QStringLiteral("settings"), T::Text},
        {QStringLiteral("roles"), T::Text},
    };
    return {
        {QStringLiteral("setup.getUserById"),
         userRow + QStringLiteral("WHERE u.user_id = $1 AND u.active <> $2"),
         {{QStringLiteral("user_id"), T::Int}, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.getUsersByName"),
         userRow + QStringLiteral("WHERE u.name = $1 AND u.active <> $2 ORDER BY u.user_id"),
         {name, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.getUserByApiKey"),
         userRow + QStringLiteral("WHERE u.api_key = $1 AND u.api_key <> '' AND u.active <> $2 ORDER BY u.user_id"),
         {{QStringLiteral("api_key"), T::Text}, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.getUsersOfDirectoryById"),
         userRow + QStringLiteral("WHERE u.directory_id = $1 AND u.active <> $2 ORDER BY u.user_id"),
         {directory, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.getUserByNameUnderDirectory"),
         userRow + QStringLiteral("WHERE u.name = $1 AND u.directory_id = $2 AND u.active <> $3"),
         {name, directory, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.getAllUsers"),
         userRow + QStringLiteral("WHERE u.active <> $1 ORDER BY u.user_id"),
         {deleted},
         ResultShape::Rows},
        // A null key is stored empty: no key. The single-sign-on subject is
        // null for every other user.
        {QStringLiteral("setup.addUser"),
         QStringLiteral("WITH added AS (INSERT INTO setup.shared_user (name, display_name, ui_settings, active, "
                        "api_key, directory_id, settings, sso_subject) "
                        "VALUES ($1, $2, $3, $4, COALESCE($5::text, ''), $6, $7, $9) "
                        "RETURNING user_id), "
                        "linked AS (INSERT INTO setup.shared_user_role (user_id, role_id) "
                        "SELECT a.user_id, r.role_id FROM added a, %1 r) "
                        "SELECT user_id FROM added")
             .arg(roleIds.arg(QStringLiteral("$8"))),
         fields + QList<ArgumentSpec>{{QStringLiteral("sso_subject"), T::Text, true}},
         ResultShape::Rows},
        {QStringLiteral("setup.getUserIdBySsoSubject"),
         QStringLiteral("SELECT user_id FROM setup.shared_user WHERE directory_id = $1 AND sso_subject = $2 "
                        "AND active <> $3"),
         {directory, {QStringLiteral("sso_subject"), T::Text}, deleted},
         ResultShape::Rows},
        // Marks deleted a user that no subject is bound to: 1 when it was
        // such a user, else 0.
        {QStringLiteral("setup.retireUnboundSsoUser"),
         QStringLiteral("WITH retired AS (UPDATE setup.shared_user SET active = $2 WHERE user_id = $1 "
                        "AND sso_subject IS NULL AND active <> $2 RETURNING 1) SELECT count(*) FROM retired"),
         {{QStringLiteral("user_id"), T::Int}, deleted},
         ResultShape::Rows},
        // A null key keeps the stored one, an empty one clears it. Deleted
        // users ($10) are not changed; callers send 2 as $11, which selects
        // nothing here.
        {QStringLiteral("setup.updateUser"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_user SET name = $2, display_name = $3, "
                        "ui_settings = $4, active = $5, api_key = COALESCE($6::text, api_key), directory_id = $7, "
                        "settings = $8 WHERE user_id = $1 AND active <> $10 AND $11::smallint IS NOT NULL "
                        "RETURNING user_id), "
                        "wanted AS %1, "
                        "unlinked AS (DELETE FROM setup.shared_user_role l USING changed c WHERE l.user_id = c.user_id "
                        "AND l.role_id NOT IN (SELECT role_id FROM wanted)), "
                        "linked AS (INSERT INTO setup.shared_user_role (user_id, role_id) "
                        "SELECT c.user_id, w.role_id FROM changed c, wanted w ON CONFLICT DO NOTHING) "
                        "SELECT count(*) FROM changed")
             .arg(roleIds.arg(QStringLiteral("$9"))),
         QList<ArgumentSpec>{{QStringLiteral("user_id"), T::Int}} + fields
             + QList<ArgumentSpec>{deleted, {QStringLiteral("role_mode"), T::UInt8}},
         ResultShape::Rows},
    };
}

// The reads of whole scan requests: one row in the positional layout the
// core's row readers take (52 columns of a file, 23 of a batch), addressed
// by request id and instance id. A file whose children summary was never
// written answers -1 in column 33, and the core counts its children
// itself; an open batch counts its linked files here.
QList<CommandDefinition> scanCommands()
{
    const ArgumentSpec instance{QStringLiteral("instance_id"), T::SmallInt};
    const QList<ArgumentSpec> requestKey = {{QStringLiteral("request_id"), T::BigInt}, instance};
    // The age the retention compares; scan.sql indexes the same expression.
    const QString age = QStringLiteral(
        "(CASE WHEN upload_timestamp <> 0 THEN upload_timestamp ELSE receive_data_timestamp END)");
    return {
        {QStringLiteral("scan.getFile"),
         scanFileRowSql() + QStringLiteral("WHERE f.request_id = $1 AND f.instance_id = $2"),
         requestKey,
         ResultShape::Rows},
        {QStringLiteral("scan.getBatch"),
         scanBatchRowSql() + QStringLiteral("WHERE b.request_id = $1 AND b.instance_id = $2"),
         requestKey,
         ResultShape::Rows},
        // The reference of a data id's request, file or batch, of any instance.
        {QStringLiteral("scan.getRequestIdByDataId"),
         QStringLiteral("SELECT request_id, request_type, instance_id FROM scan.file WHERE data_id = $1 "
                        "UNION ALL SELECT request_id, request_type, instance_id FROM scan.batch WHERE data_id = $1 "
                        "LIMIT 1"),
         {{QStringLiteral("data_id"), T::Text}},
         ResultShape::Rows},
        {QStringLiteral("scan.getBatchParentDataId"),
         QStringLiteral("SELECT b.data_id FROM scan.batch_link l JOIN scan.batch b "
                        "ON b.instance_id = l.batch_instance_id AND b.request_id = l.batch_request_id "
                        "WHERE l.request_id = $1 AND l.instance_id = $2"),
         requestKey,
         ResultShape::Rows},
        {QStringLiteral("scan.getArchiveParentDataId"),
         QStringLiteral("SELECT a.data_id FROM scan.archive_link l JOIN scan.file a ON %1 "
                        "WHERE l.request_id = $1 AND l.instance_id = $2")
             .arg(archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("a"))),
         requestKey,
         ResultShape::Rows},
        // Request ids are unique across instances (one sequence). Counted,
        // not stored: the archive may still be linking children.
        {QStringLiteral("scan.updateNumberOfDirectChildren"),
         QStringLiteral("SELECT count(*) FROM scan.archive_link WHERE archive_request_id = $1"),
         {{QStringLiteral("request_id"), T::BigInt}},
         ResultShape::Rows},
        // Batches still open or in progress get the open flag $3 and the
        // verdict $4. Files are not touched: the replay of callbacks calls
        // this while the run scans, and the start finishes the files left
        // over with scan.failFilesLeftInProgress.
        {QStringLiteral("scan.closeIncompletedRequests"),
         QStringLiteral("WITH batches AS (UPDATE scan.batch SET open = ($3 <> 0), verdict = $4 "
                        "WHERE instance_id = $1 AND (verdict = $2 OR open) RETURNING 1) "
                        "SELECT count(*) FROM batches"),
         {instance,
          {QStringLiteral("in_progress_verdict"), T::UInt16},
          {QStringLiteral("open"), T::SmallInt},
          {QStringLiteral("batch_verdict"), T::UInt16}},
         ResultShape::None},
        // Once at start, before the run takes a file: the instance's files
        // an earlier run left unfinished (no duration, or still In Progress)
        // end as a failed scan ends, with the verdict $2, blocked for the
        // reasons $4 and finished at $5 (ms since the epoch); an engine
        // verdict still In Progress ($3) becomes $2 too. Answers each one's
        // data id and the data id of its batch (NULL for none). No index
        // serves it: one that named the duration would end the finalization's
        // in-page updates.
        {QStringLiteral("scan.failFilesLeftInProgress"),
         QStringLiteral("WITH failed AS (UPDATE scan.file SET verdict = $2, blocked = true, blocked_reason = $4, "
                        "duration = GREATEST($5 - CASE WHEN start_time <> 0 THEN start_time "
                        "WHEN upload_timestamp <> 0 THEN upload_timestamp ELSE receive_data_timestamp END, 0), "
                        "current_av_verdict = CASE WHEN current_av_verdict = $3 THEN $2 ELSE current_av_verdict END "
                        "WHERE instance_id = $1 AND (duration IS NULL OR verdict = $3) "
                        "RETURNING instance_id, request_id, data_id) "
                        "SELECT f.data_id, b.data_id FROM failed f "
                        "LEFT JOIN scan.batch_link l ON l.instance_id = f.instance_id AND l.request_id = f.request_id "
                        "LEFT JOIN scan.batch b ON b.instance_id = l.batch_instance_id "
                        "AND b.request_id = l.batch_request_id ORDER BY f.request_id"),
         {instance,
          {QStringLiteral("failed_verdict"), T::UInt16},
          {QStringLiteral("in_progress_verdict"), T::UInt16},
          {QStringLiteral("blocked_reason"), T::Text},
          {QStringLiteral("finished_at"), T::BigInt}},
         ResultShape::Rows},
        {QStringLiteral("cached_scan.clearCachedRequests"),
         QStringLiteral("DELETE FROM cached_scan.request WHERE instance_id = $1"),
         {instance},
         ResultShape::None},
        {QStringLiteral("cached_scan.clearCachedScanResults"),
         QStringLiteral("DELETE FROM cached_scan.result WHERE instance_id = $1"),
         {instance},
         ResultShape::None},
        {QStringLiteral("cached_scan.clearCachedEstimateSize"),
         QStringLiteral("DELETE FROM cached_scan.estimate_size WHERE instance_id = $1"),
         {instance},
         ResultShape::None},
        {QStringLiteral("cached_scan.getSizeEst"),
         QStringLiteral("SELECT estimated_size, current_size FROM cached_scan.estimate_size "
                        "WHERE request_id = $1 AND instance_id = $2"),
         requestKey,
         ResultShape::Rows},
        // Retention: the oldest $3 requests of the instance older than the
        // cut-off, by upload time or, where none was recorded, by receive
        // time (the expression of the age indexes), with their results and
        // the links on either side; answers how many requests went.
        {QStringLiteral("scan.deleteRequestsAfterTime"),
         QStringLiteral("WITH doomed AS (SELECT instance_id, request_id, false AS batch, %1 AS age FROM scan.file "
                        "WHERE instance_id = $1 AND %1 < $2 "
                        "UNION ALL SELECT instance_id, request_id, true, %1 FROM scan.batch "
                        "WHERE instance_id = $1 AND %1 < $2 "
                        "ORDER BY age LIMIT $3), "
                        "files AS (DELETE FROM scan.file f USING doomed d WHERE NOT d.batch "
                        "AND f.instance_id = d.instance_id AND f.request_id = d.request_id RETURNING 1), "
                        "batches AS (DELETE FROM scan.batch b USING doomed d WHERE d.batch "
                        "AND b.instance_id = d.instance_id AND b.request_id = d.request_id RETURNING 1), "
                        "results AS (DELETE FROM scan.result r USING doomed d "
                        "WHERE r.instance_id = d.instance_id AND r.request_id = d.request_id), "
                        "archive_links AS (DELETE FROM scan.archive_link l USING doomed d "
                        "WHERE (l.instance_id = d.instance_id AND l.request_id = d.request_id) "
                        "OR (NOT d.batch AND %2)), "
                        "batch_links AS (DELETE FROM scan.batch_link l USING doomed d "
                        "WHERE (l.instance_id = d.instance_id AND l.request_id = d.request_id) "
                        "OR (l.batch_instance_id = d.instance_id AND l.batch_request_id = d.request_id)) "
                        "SELECT (SELECT count(*) FROM files) + (SELECT count(*) FROM batches)")
             .arg(age, archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("d"))),
         {instance, {QStringLiteral("cut_off"), T::BigInt}, {QStringLiteral("limit"), T::Int}},
         ResultShape::Rows},
        {QStringLiteral("scan.deleteAll"),
         QStringLiteral("WITH files AS (DELETE FROM scan.file WHERE instance_id = $1), "
                        "batches AS (DELETE FROM scan.batch WHERE instance_id = $1), "
                        "results AS (DELETE FROM scan.result WHERE instance_id = $1), "
                        "archive_links AS (DELETE FROM scan.archive_link WHERE instance_id = $1), "
                        "batch_links AS (DELETE FROM scan.batch_link WHERE instance_id = $1 OR batch_instance_id = $1) "
                        "SELECT 1"),
         {instance},
         ResultShape::None},
    };
}

// Storing a new request and bringing it up to date once its file arrived.
// Flags travel as 0 or 1 and verdicts as unsigned 16-bit codes; the inserts
// answer the new request id.
QList<CommandDefinition> scanIntakeCommands()
{
    const ArgumentSpec instance{QStringLiteral("instance_id"), T::SmallInt};
    const ArgumentSpec requestId{QStringLiteral("request_id"), T::BigInt};
    return {
        {QStringLiteral("scan.insertRequest"),
         QStringLiteral("INSERT INTO scan.file (instance_id, request_type, user_agent, data_id, upload_timestamp, "
                        "verdict, source, rule_id, rule, user_id, md5, sha1, sha256, display_name, size, metadata, "
                        "callback_url, sanitized_callback_url, download_url, download_status, is_skip_hash, "
                        "current_av_verdict, receive_data_timestamp, hash_time) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, "
                        "$20, $21 <> 0, $22, $23, $24) RETURNING request_id"),
         {instance,
          {QStringLiteral("request_type"), T::Text},
          {QStringLiteral("user_agent"), T::Text},
          {QStringLiteral("data_id"), T::Text},
          {QStringLiteral("upload_timestamp"), T::BigInt},
          {QStringLiteral("verdict"), T::UInt16},
          {QStringLiteral("source"), T::Text},
          {QStringLiteral("rule_id"), T::BigInt},
          {QStringLiteral("rule"), T::Text},
          {QStringLiteral("user_id"), T::BigInt},
          {QStringLiteral("md5"), T::Text},
          {QStringLiteral("sha1"), T::Text},
          {QStringLiteral("sha256"), T::Text},
          {QStringLiteral("display_name"), T::Text},
          {QStringLiteral("size"), T::BigInt},
          {QStringLiteral("metadata"), T::Text},
          {QStringLiteral("callback_url"), T::Text},
          {QStringLiteral("sanitized_callback_url"), T::Text},
          {QStringLiteral("download_url"), T::Text},
          {QStringLiteral("download_status"), T::Int},
          {QStringLiteral("is_skip_hash"), T::UInt8},
          {QStringLiteral("current_av_verdict"), T::UInt16},
          {QStringLiteral("receive_data_timestamp"), T::BigInt},
          {QStringLiteral("hash_time"), T::BigInt}},
         ResultShape::Rows},
        {QStringLiteral("scan.insertBatch"),
         QStringLiteral("INSERT INTO scan.batch (instance_id, user_agent, data_id, upload_timestamp, user_id, verdict, "
                        "source, rule_id, rule, user_data, receive_data_timestamp) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING request_id"),
         {instance,
          {QStringLiteral("user_agent"), T::Text},
          {QStringLiteral("data_id"), T::Text},
          {QStringLiteral("upload_timestamp"), T::BigInt},
          {QStringLiteral("user_id"), T::BigInt},
          {QStringLiteral("verdict"), T::UInt16},
          {QStringLiteral("source"), T::Text},
          {QStringLiteral("rule_id"), T::BigInt},
          {QStringLiteral("rule"), T::Text},
          {QStringLiteral("user_data"), T::Text},
          {QStringLiteral("receive_data_timestamp"), T::BigInt}},
         ResultShape::Rows},
        {QStringLiteral("scan.updateRequest"),
         QStringLiteral("UPDATE scan.file SET size = $3, md5 = $4, sha1 = $5, sha256 = $6, verdict = $7, "
                        "download_status = $8, download_error = $9, current_av_verdict = $10 "
                        "WHERE instance_id = $1 AND request_id = $2"),
         {instance,
          requestId,
          {QStringLiteral("size"), T::BigInt},
          {QStringLiteral("md5"), T::Text},
          {QStringLiteral("sha1"), T::Text},
          {QStringLiteral("sha256"), T::Text},
          {QStringLiteral("verdict"), T::UInt16},
          {QStringLiteral("download_status"), T::Int},
          {QStringLiteral("download_error"), T::Text},
          {QStringLiteral("current_av_verdict"), T::UInt16}},
         ResultShape::None},
        // The hub stored the request; the instance that processes it takes
        // it over, with its links to an archive or batch, as the listings and
        // the finalization find a child by its own instance. Request ids are
        // unique across instances.
        {QStringLiteral("scan.updateRequestFromHub"),
         QStringLiteral("WITH archive_links AS (UPDATE scan.archive_link SET instance_id = $2 WHERE request_id = $1), "
                        "batch_links AS (UPDATE scan.batch_link SET instance_id = $2 WHERE request_id = $1) "
                        "UPDATE scan.file SET instance_id = $2, rule_id = $3, rule = $4, user_id = $5, "
                        "is_skip_hash = $6 <> 0 WHERE request_id = $1"),
         {requestId,
          instance,
          {QStringLiteral("rule_id"), T::BigInt},
          {QStringLiteral("rule"), T::Text},
          {QStringLiteral("user_id"), T::BigInt},
          {QStringLiteral("is_skip_hash"), T::UInt8}},
         ResultShape::None},
    };
}

// Finishing requests: the finished file or batch written once, its engine
// results, the children summary of a parent, and the links of files to their
// batches and of extracted files to their archives.
QList<CommandDefinition> scanFinalizeCommands()
{
    const ArgumentSpec instance{QStringLiteral("instance_id"), T::SmallInt};
    const ArgumentSpec requestId{QStringLiteral("request_id"), T::BigInt};
    const auto text = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::Text}; };
    const auto bigint = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::BigInt}; };
    const auto verdict = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::UInt16}; };
    const QString resultColumns = QStringLiteral(
        "INSERT INTO scan.result (instance_id, request_id, engine_id, engine_name, engine_parameters, "
        "engine_version, engine_db_version, engine_db_timestamp, scan_duration, verdict, scan_description, "
        "location, wait_time) ");
    // After the instance: the result's request id and columns.
    const QList<ArgumentSpec> resultArguments{
        requestId, text("engine_id"), text("engine_name"), text("engine_parameters"), text("engine_version"),
        text("engine_db_version"), bigint("engine_db_timestamp"), bigint("scan_duration"), verdict("verdict"),
        text("scan_description"), text("location"), bigint("wait_time")};
    // scan.finalize_file() keeps its plan on the primary key; see scan.sql.
    const QString finalizeFile = QStringLiteral(
        "SELECT scan.finalize_file($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
        "$18, $19, $20, $21, $22, $23, $24, $25, $26)");
    const QList<ArgumentSpec> finalizeArguments{
        instance, requestId, bigint("start_time"), text("filetype_details"), text("vulnerability_details"),
        text("dlp_details"), text("yara_details"), verdict("verdict"), bigint("duration"), bigint("scan_duration"),
        text("sanitized_details"), text("extraction_details"), text("workflow"), text("action_ran"),
        text("action_failed"), {QStringLiteral("blocked"), T::UInt8}, text("blocked_reason"),
        bigint("av_engine_count"), {QStringLiteral("download_status"), T::Int}, text("download_error"),
        text("cloud_details"), verdict("current_av_verdict"), bigint("upload_timestamp"), bigint("hash_time"),
        text("signer_infos"), text("engine_stat")};
    return {
        {QStringLiteral("scan.insertResult"),
         resultColumns + QStringLiteral("VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)"),
         QList<ArgumentSpec>{instance} + resultArguments, ResultShape::None},
        // Answers how many rows it wrote.
        {QStringLiteral("scan.finalizeRequest"), finalizeFile, finalizeArguments, ResultShape::Rows},
        // Both of the above for a file of one engine result, in one statement
        // (one commit): the result's request id and columns from $27 on.
        // Answers how many request rows it wrote.
        {QStringLiteral("scan.finalizeRequestWithResult"),
         QStringLiteral("WITH stored AS (%2VALUES ($1, $27, $28, $29, $30, $31, $32, $33, $34, $35, $36, $37, "
                        "$38)) %1")
             .arg(finalizeFile, resultColumns),
         finalizeArguments + resultArguments, ResultShape::Rows},
        {QStringLiteral("scan.finalizeExtracted"),
         QStringLiteral("UPDATE scan.file SET worst_request_id = $3, total_extracted_num = $4, extracted_num = $5 "
                        "WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId, bigint("worst_request_id"), bigint("total_extracted_num"), bigint("extracted_num")},
         ResultShape::None},
        {QStringLiteral("scan.finalizeBatch"),
         QStringLiteral("UPDATE scan.batch SET open = false, verdict = $3, duration = $4, start_time = $5, "
                        "blocked_reason = $6, blocked = $7 <> 0, extracted_num = $8 "
                        "WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId, verdict("verdict"), bigint("duration"), bigint("start_time"), text("blocked_reason"),
          {QStringLiteral("blocked"), T::UInt8}, bigint("extracted_num")},
         ResultShape::None},
        // A file is linked to one batch; linking it again moves the link.
        {QStringLiteral("scan.linkToBatch"),
         QStringLiteral("INSERT INTO scan.batch_link (instance_id, request_id, batch_instance_id, batch_request_id) "
                        "VALUES ($1, $2, $3, $4) ON CONFLICT (instance_id, request_id) DO UPDATE "
                        "SET batch_instance_id = EXCLUDED.batch_instance_id, "
                        "batch_request_id = EXCLUDED.batch_request_id"),
         {instance, requestId, {QStringLiteral("batch_instance_id"), T::SmallInt}, bigint("batch_request_id")},
         ResultShape::None},
        {QStringLiteral("scan.linkExtracted"),
         QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                        "VALUES ($1, $2, $3) ON CONFLICT (instance_id, request_id) DO UPDATE "
                        "SET archive_request_id = EXCLUDED.archive_request_id"),
         {instance, requestId, bigint("archive_request_id")},
         ResultShape::None},
        {QStringLiteral("scan.updateUncleanLinkExtracted"),
         QStringLiteral("UPDATE scan.archive_link SET clean = false WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId},
         ResultShape::None},
        // The stored blocked flag, 1 or 0, first in a flat list.
        {QStringLiteral("scan.getAllowed"),
         QStringLiteral("SELECT blocked::integer FROM scan.file WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId},
         ResultShape::FirstColumn},
    };
}

// The shared mode's copy of the requests in progress, for the other cores of
// one database to read. Every write names the instance that sends it and
// touches only that instance's rows; the readers take any instance's. Flags
// travel as 0 or 1 and verdicts as unsigned 16-bit codes.
QList<CommandDefinition> cachedScanCommands()
{
    const ArgumentSpec instance{QStringLiteral("instance_id"), T::SmallInt};
    const ArgumentSpec requestId{QStringLiteral("request_id"), T::BigInt};
    const ArgumentSpec dataId{QStringLiteral("data_id"), T::Text};
    const auto text = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::Text}; };
    const auto bigint = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::BigInt}; };
    const auto integer = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::Int}; };
    const auto byte = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::UInt8}; };
    const auto verdict = [](const char* name) { return ArgumentSpec{QString::fromLatin1(name), T::UInt16}; };
    // One column of the row addressed by instance and data id set from $3.
    const auto setByDataId = [&](const char* command, const QString& assignment, const ArgumentSpec& value) {
        return CommandDefinition{
            QString::fromLatin1(command),
            QStringLiteral("UPDATE cached_scan.request SET %1 WHERE instance_id = $1 AND data_id = $2").arg(assignment),
            {instance, dataId, value},
            ResultShape::None};
    };
    return {
        {QStringLiteral("cached_scan.insertCachedRequest"),
         QStringLiteral("INSERT INTO cached_scan.request (instance_id, request_id, request_type, user_agent, data_id, "
                        "upload_timestamp, start_time, source, rule_id, user_id, md5, sha1, sha256, display_name, size, "
                        "workflow, metadata, is_skip_hash, user_data, open, callback_url, callback_status, "
                        "callback_retry, sanitized_callback_url, sanitized_callback_status, sanitized_callback_retry, "
                        "parent_data_id, av_engine_count, download_progress, downloaded_bytes, download_status, "
                        "download_url, download_error, worst_request_id, rule, allowed_results, "
                        "receive_data_timestamp, hash_time, signer_infos, engine_stat) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18 <> 0, "
                        "$19, $20 <> 0, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, $34, $35, $36, "
                        "$37, $38, $39, $40)"),
         {instance, requestId, text("request_type"), text("user_agent"), dataId, bigint("upload_timestamp"),
          bigint("start_time"), text("source"), bigint("rule_id"), bigint("user_id"), text("md5"), text("sha1"),
          text("sha256"), text("display_name"), bigint("size"), text("workflow"), text("metadata"),
          byte("is_skip_hash"), text("user_data"), byte("open"), text("callback_url"), bigint("callback_status"),
          bigint("callback_retry"), text("sanitized_callback_url"), bigint("sanitized_callback_status"),
          bigint("sanitized_callback_retry"), text("parent_data_id"), byte("av_engine_count"),
          integer("download_progress"), bigint("downloaded_bytes"), byte("download_status"), text("download_url"),
          text("download_error"), bigint("worst_request_id"), text("rule"), text("allowed_results"),
          bigint("receive_data_timestamp"), bigint("hash_time"), text("signer_infos"), text("engine_stat")},
         ResultShape::None},
        {QStringLiteral("cached_scan.updateCachedRequest"),
         QStringLiteral("UPDATE cached_scan.request SET start_time = $3, duration = $4, verdict = $5, "
                        "blocked = $6 <> 0, blocked_reason = $7, scan_duration = $8, action_ran = $9, "
                        "action_failed = $10, extraction_details = $11, vulnerability_details = $12, "
                        "sanitized_details = $13, dlp_details = $14, yara_details = $15, metadata = $16, "
                        "user_data = $17, open = $18 <> 0, callback_url = $19, callback_status = $20, "
                        "callback_retry = $21, sanitized_callback_url = $22, sanitized_callback_status = $23, "
                        "sanitized_callback_retry = $24, parent_data_id = $25, total_extracted_num = $26, "
                        "av_engine_count = $27, download_progress = $28, downloaded_bytes = $29, "
                        "download_status = $30, download_url = $31, download_error = $32, av_scan_time = $33, "
                        "worst_request_id = $34, issues = $35, cloud_details = $36, current_av_verdict = $37, "
                        "signer_infos = $38, engine_stat = $39 "
                        "WHERE instance_id = $1 AND data_id = $2"),
         {instance, dataId, bigint("start_time"), bigint("duration"), verdict("verdict"), byte("blocked"),
          text("blocked_reason"), bigint("scan_duration"), text("action_ran"), text("action_failed"),
          text("extraction_details"), text("vulnerability_details"), text("sanitized_details"), text("dlp_details"),
          text("yara_details"), text("metadata"), text("user_data"), byte("open"), text("callback_url"),
          bigint("callback_status"), bigint("callback_retry"), text("sanitized_callback_url"),
          bigint("sanitized_callback_status"), bigint("sanitized_callback_retry"), text("parent_data_id"),
          bigint("total_extracted_num"), byte("av_engine_count"), integer("download_progress"),
          bigint("downloaded_bytes"), byte("download_status"), text("download_url"), text("download_error"),
          bigint("av_scan_time"), bigint("worst_request_id"), text("issues"), text("cloud_details"),
          verdict("current_av_verdict"), text("signer_infos"), text("engine_stat")},
         ResultShape::None},
        {QStringLiteral("cached_scan.updateCacheOnFileDownloaded"),
         QStringLiteral("UPDATE cached_scan.request SET size = $3, md5 = $4, sha1 = $5, sha256 = $6, verdict = $7, "
                        "download_status = $8, download_error = $9, upload_timestamp = $10, hash_time = $11, "
                        "start_time = $12 WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId, bigint("size"), text("md5"), text("sha1"), text("sha256"), verdict("verdict"),
          {QStringLiteral("download_status"), T::SmallInt}, text("download_error"), bigint("upload_timestamp"),
          bigint("hash_time"), bigint("start_time")},
         ResultShape::None},
        // The 60 columns in the order the core reads them back; by data id
        // alone, whichever instance wrote the row.
        {QStringLiteral("cached_scan.getCachedRequest"),
         QStringLiteral("SELECT request_id, request_type, user_agent, data_id, upload_timestamp, start_time, duration, "
                        "verdict, blocked, blocked_reason, source, rule_id, user_id, md5, sha1, sha256, display_name, "
                        "size, workflow, scan_duration, action_ran, action_failed, filetype_details, "
                        "extraction_details, vulnerability_details, sanitized_details, dlp_details, yara_details, "
                        "metadata, is_skip_hash, user_data, open, callback_url, callback_status, callback_retry, "
                        "latest_processed_name, parent_data_id, total_extracted_num, extracted_num, av_engine_count, "
                        "download_progress, downloaded_bytes, download_status, download_url, download_error, "
                        "av_scan_time, worst_request_id, issues, rule, allowed_results, cloud_details, "
                        "sanitized_callback_url, sanitized_callback_status, sanitized_callback_retry, "
                        "current_av_verdict, receive_data_timestamp, hash_time, signer_infos, instance_id, engine_stat "
                        "FROM cached_scan.request WHERE data_id = $1"),
         {dataId},
         ResultShape::Rows},
        {QStringLiteral("cached_scan.removeCachedRequest"),
         QStringLiteral("DELETE FROM cached_scan.request WHERE instance_id = $1 AND data_id = ANY($2::text[])"),
         {instance, {QStringLiteral("data_ids"), T::TextArray}},
         ResultShape::None},
        setByDataId("cached_scan.updateFileTypeCachedRequest", QStringLiteral("filetype_details = $3"),
                    text("filetype_details")),
        setByDataId("cached_scan.updateDSDetails", QStringLiteral("sanitized_details = $3"), text("sanitized_details")),
        setByDataId("cached_scan.updateDLPDetails", QStringLiteral("dlp_details = $3"), text("dlp_details")),
        setByDataId("cached_scan.updateAVEngineCount", QStringLiteral("av_engine_count = $3"),
                    byte("av_engine_count")),
        setByDataId("cached_scan.setCachedLatestProcessedName", QStringLiteral("latest_processed_name = $3"),
                    text("latest_processed_name")),
        setByDataId("cached_scan.updateDownloadProgress", QStringLiteral("download_progress = $3"),
                    integer("download_progress")),
        setByDataId("cached_scan.updateCachedCallBackStatus", QStringLiteral("callback_status = $3"),
                    integer("callback_status")),
        setByDataId("cached_scan.updateCachedSanitizedCallBackStatus", QStringLiteral("sanitized_callback_status = $3"),
                    integer("sanitized_callback_status")),
        setByDataId("cached_scan.updateCachedSanitizedCallBackRetry", QStringLiteral("sanitized_callback_retry = $3"),
                    integer("sanitized_callback_retry")),
        // The child is named by its request id.
        {QStringLiteral("cached_scan.setCachedParentDataId"),
         QStringLiteral("UPDATE cached_scan.request SET parent_data_id = $3 WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId, text("parent_data_id")},
         ResultShape::None},
        {QStringLiteral("cached_scan.increaseCachedExtractedNum"),
         QStringLiteral("UPDATE cached_scan.request SET extracted_num = extracted_num + 1 "
                        "WHERE instance_id = $1 AND data_id = $2"),
         {instance, dataId},
         ResultShape::None},
        // The whole result list of a request is sent again after every scan:
        // an engine's later result replaces its earlier one.
        {QStringLiteral("cached_scan.insertResult"),
         QStringLiteral("INSERT INTO cached_scan.result (instance_id, request_id, engine_id, engine_name, "
                        "engine_parameters, engine_version, engine_db_version, engine_db_timestamp, scan_duration, "
                        "verdict, scan_description, location, wait_time) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
                        "ON CONFLICT (instance_id, request_id, engine_id) DO UPDATE SET "
                        "engine_name = EXCLUDED.engine_name, engine_parameters = EXCLUDED.engine_parameters, "
                        "engine_version = EXCLUDED.engine_version, engine_db_version = EXCLUDED.engine_db_version, "
                        "engine_db_timestamp = EXCLUDED.engine_db_timestamp, "
                        "scan_duration = EXCLUDED.scan_duration, verdict = EXCLUDED.verdict, "
                        "scan_description = EXCLUDED.scan_description, location = EXCLUDED.location, "
                        "wait_time = EXCLUDED.wait_time"),
         {instance, requestId, text("engine_id"), text("engine_name"), text("engine_parameters"),
          text("engine_version"), text("engine_db_version"), bigint("engine_db_timestamp"), bigint("scan_duration"),
          verdict("verdict"), text("scan_description"), text("location"), bigint("wait_time")},
         ResultShape::None},
        // The request ids come as decimal ids joined by ","; rows of one
        // request in the order their engines first answered.
        {QStringLiteral("cached_scan.getResults"),
         QStringLiteral("SELECT result_id, request_id, engine_id, engine_name, engine_parameters, engine_version, "
                        "engine_db_version, engine_db_timestamp, scan_duration, verdict, scan_description, location, "
                        "wait_time FROM cached_scan.result WHERE request_id = ANY($1::bigint[]) AND instance_id = $2 "
                        "ORDER BY request_id, result_id"),
         {{QStringLiteral("request_ids"), T::BigIntArray}, instance},
         ResultShape::Rows},
        {QStringLiteral("cached_scan.deleteCachedScanResults"),
         QStringLiteral("DELETE FROM cached_scan.result WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId},
         ResultShape::None},
        // Starting an estimate again sets its total; the bytes counted so far stay.
        {QStringLiteral("cached_scan.insertEstSize"),
         QStringLiteral("INSERT INTO cached_scan.estimate_size (instance_id, request_id, estimated_size) "
                        "VALUES ($1, $2, $3) ON CONFLICT (instance_id, request_id) "
                        "DO UPDATE SET estimated_size = EXCLUDED.estimated_size"),
         {instance, requestId, bigint("estimated_size")},
         ResultShape::None},
        {QStringLiteral("cached_scan.updateCurrentSize"),
         QStringLiteral("UPDATE cached_scan.estimate_size SET current_size = $3 "
                        "WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId, bigint("current_size")},
         ResultShape::None},
        {QStringLiteral("cached_scan.deleteEstSize"),
         QStringLiteral("DELETE FROM cached_scan.estimate_size WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId},
         ResultShape::None},
    };
}

// The commands of user directories. A directory row is (id, name, type,
// state, enabled, settings); states as setup.sql describes them. "deleted"
// is the state reads skip, "active" the lowest state a change touches.
QList<CommandDefinition> directoryCommands()
{
    const QString directoryRow =
        QStringLiteral("SELECT directory_id, name, type, active, enabled, settings FROM setup.shared_directory ");
    const ArgumentSpec deleted{QStringLiteral("deleted"), T::UInt8};
    return {
        {QStringLiteral("setup.addDirectory"),
         QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled, settings) VALUES ($1, $2, $3, $4) "
                        "RETURNING directory_id"),
         {{QStringLiteral("name"), T::Text}, {QStringLiteral("type"), T::Text}, {QStringLiteral("enabled"), T::UInt8},
          {QStringLiteral("settings"), T::Text}},
         ResultShape::Rows},
        {QStringLiteral("setup.updateDirectory"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_directory SET name = $2, enabled = $3, settings = $4 "
                        "WHERE directory_id = $1 AND active >= $5 RETURNING 1) SELECT count(*) FROM changed"),
         {{QStringLiteral("directory_id"), T::Int}, {QStringLiteral("name"), T::Text},
          {QStringLiteral("enabled"), T::UInt8}, {QStringLiteral("settings"), T::Text},
          {QStringLiteral("active"), T::UInt8}},
         ResultShape::Rows},
        // Only a directory the store added is deleted, and never the first
        // local one, which holds the local users and the administrator: the
        // system directory's state and that directory answer 0.
        {QStringLiteral("setup.updateDirectoryStatus"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_directory d SET active = $2 "
                        "WHERE d.directory_id = $1 AND d.active = $3 AND NOT (d.type = 'Local' AND NOT EXISTS ("
                        "SELECT 1 FROM setup.shared_directory o WHERE o.type = 'Local' AND o.active <> $2 "
                        "AND o.directory_id < d.directory_id)) RETURNING 1) SELECT count(*) FROM changed"),
         {{QStringLiteral("directory_id"), T::Int}, deleted, {QStringLiteral("active"), T::UInt8}},
         ResultShape::Rows},
        {QStringLiteral("setup.getDirectoryById"),
         directoryRow + QStringLiteral("WHERE directory_id = $1 AND active <> $2"),
         {{QStringLiteral("directory_id"), T::Int}, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.getDirectoryByName"),
         directoryRow + QStringLiteral("WHERE upper(name) = $1 AND active <> $2"),
         {{QStringLiteral("name"), T::Text}, deleted},
         ResultShape::Rows},
        {QStringLiteral("setup.listAllDirectories"),
         directoryRow + QStringLiteral("WHERE active <> $1 ORDER BY directory_id"),
         {deleted},
         ResultShape::Rows},
        // The types come as quoted display names joined by ",", compared as
        // values: nothing of them becomes SQL.
        {QStringLiteral("setup.getActiveDirectory"),
         directoryRow + QStringLiteral("WHERE active <> $1 AND enabled = $2 "
                                       "AND quote_literal(type) = ANY(string_to_array($3, ',')) ORDER BY directory_id"),
         {deleted, {QStringLiteral("enabled"), T::UInt8}, {QStringLiteral("types"), T::Text}},
         ResultShape::Rows},
        // The system directory holds the accounts of the system itself, such
        // as "SYSTEM/management", which must be able to log in: enabled.
        {QStringLiteral("setup.createSystemDirectory"),
         QStringLiteral("INSERT INTO setup.shared_directory (name, type, enabled, settings, active) "
                        "VALUES ('SYSTEM', $1, 1, $2, $3) RETURNING directory_id"),
         {{QStringLiteral("type"), T::Text}, {QStringLiteral("settings"), T::Text},
          {QStringLiteral("system"), T::UInt8}},
         ResultShape::Rows},
        {QStringLiteral("setup.changeUserState"),
         QStringLiteral("WITH changed AS (UPDATE setup.shared_user SET active = $3 WHERE user_id = $1 "
                        "AND active >= $2 RETURNING 1) SELECT count(*) FROM changed"),
         {{QStringLiteral("user_id"), T::Int}, {QStringLiteral("active"), T::UInt8}, deleted},
         ResultShape::Rows},
    };
}

// One row per command: name, SQL, arguments (name, type, nullable), result shape.
QList<CommandDefinition> buildDefinitions()
{
    return QList<CommandDefinition>{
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

        {QStringLiteral("register.getInstanceNames"),
         QStringLiteral("SELECT instance_id, instance_name FROM register.instance ORDER BY instance_id"),
         {},
         ResultShape::Rows},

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
        {QStringLiteral("utils.vacuumDatabase"), QString(), {}, ResultShape::None, &ComposedCommands::vacuumDatabase},
    } + externalItemCommands(QStringLiteral("Scanner"), QStringLiteral("setup.shared_external_scanner"))
        + externalItemCommands(QStringLiteral("Action"), QStringLiteral("setup.shared_external_action"))
        + roleAndUserCommands() + userCommands() + directoryCommands() + scanCommands()
        + scanIntakeCommands() + scanFinalizeCommands() + scanReadCommands() + scanHistoryCommands()
        + webhookCommands() + cachedScanCommands() + quarantineCommands()
        + sanitizedCommands() + dlpCommands() + engineCommands()
        + asymmetricKeyCommands()
        + cloudCommands()
        + yaraCommands();
}

const QList<CommandDefinition>& definitions()
{
    static const QList<CommandDefinition> rows = [] {
        QList<CommandDefinition> built = buildDefinitions();
        for (CommandDefinition& definition : built)
            definition.sentSql = definition.sql.toUtf8();
        return built;
    }();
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
