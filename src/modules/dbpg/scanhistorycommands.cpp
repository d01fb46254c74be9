// The command groups of the scan history and of webhook delivery state.
#include "commandgroups.h"

namespace tesk::dbpg {

namespace {

// The most rows one page of a listing answers, whatever the caller asks:
// the exporters go on past it with "request_id_upper".
constexpr int maxPageRows = 1000;
// The most request ids one look-up of requests by id takes; callers send
// them in groups of this size.
constexpr qsizetype maxIdsPerLookup = 50;

// The history's filters; a map may leave out every one but the instance.
// The view names a view of the statistics warehouse, which this database
// does not answer: only "" (every request of the instance) is taken.
QList<ArgumentSpec> historyFilterArguments()
{
    return {
        argument("instance_id", ArgType::SmallInt),
        argument("filename", ArgType::Text, true),
        argument("source", ArgType::Text, true),
        argument("blocked", ArgType::Bool, true),
        argument("hash", ArgType::Text, true),
        argument("actions_ran", ArgType::Text, true),
        argument("actions_failed", ArgType::Text, true),
        argument("actions", ArgType::Text, true),
        argument("starttime_from", ArgType::BigInt, true),
        argument("starttime_to", ArgType::BigInt, true),
        argument("rule", ArgType::BigInt, true),
        argument("verdict", ArgType::Int, true),
        argument("user_ids", ArgType::BigIntArray, true),
        argument("skip_extracted", ArgType::Bool, true),
        ArgumentSpec{QStringLiteral("view"), ArgType::Text, true, {QString()}},
        argument("request_id_upper", ArgType::BigInt, true),
        argument("limit", ArgType::BigInt, true),
        argument("offset", ArgType::BigInt, true),
        argument("last_page", ArgType::Bool, true),
    };
}

// This instance's files and batches as one relation "q" of the history's
// columns; a batch has no file columns and reads as having none. Request ids
// come from one sequence, so they order files and batches together.
const QString HistoryRequestsSql = QStringLiteral(
    "(SELECT request_id, request_type, user_agent, data_id, upload_timestamp, start_time, duration, verdict, "
    "blocked, blocked_reason, source, rule, user_id, md5, sha1, sha256, display_name, size, workflow, "
    "scan_duration, action_ran, action_failed, filetype_details, is_skip_hash, av_engine_count, "
    "''::text AS user_data, false AS open, download_url, download_status, download_error, current_av_verdict, "
    "receive_data_timestamp, hash_time, instance_id, rule_id FROM scan.file WHERE instance_id = $1 "
    "UNION ALL SELECT request_id, request_type, user_agent, data_id, upload_timestamp, start_time, duration, "
    "verdict, blocked, blocked_reason, source, rule, user_id, '', '', '', '', 0, '', NULL, '', '', '{}', false, 0, "
    "user_data, open, '', 0, '', 255, receive_data_timestamp, -1, instance_id, rule_id FROM scan.batch "
    "WHERE instance_id = $1) q ");

// $2 to $16 of historyFilterArguments(). An action filter names one element
// of the " | "-joined list; a hash is any of the three digests.
QString historyWhereSql()
{
    return QStringLiteral("WHERE COALESCE($15::text, '') = '' "
                          "AND ($2::text IS NULL OR q.display_name ILIKE %1) "
                          "AND ($3::text IS NULL OR q.source = $3::text) "
                          "AND ($4::boolean IS NULL OR q.blocked = $4::boolean) "
                          "AND ($5::text IS NULL OR lower($5::text) IN (lower(q.md5), lower(q.sha1), lower(q.sha256))) "
                          "AND ($6::text IS NULL OR $6::text = ANY(string_to_array(q.action_ran, ' | '))) "
                          "AND ($7::text IS NULL OR $7::text = ANY(string_to_array(q.action_failed, ' | '))) "
                          "AND ($8::text IS NULL OR $8::text = ANY(string_to_array(q.action_ran, ' | ') "
                          "|| string_to_array(q.action_failed, ' | '))) "
                          "AND ($9::bigint IS NULL OR q.start_time >= $9::bigint) "
                          "AND ($10::bigint IS NULL OR q.start_time <= $10::bigint) "
                          "AND ($11::bigint IS NULL OR q.rule_id = $11::bigint) "
                          "AND ($12::integer IS NULL OR q.verdict = $12::integer) "
                          "AND ($13::bigint[] IS NULL OR q.user_id = ANY($13::bigint[])) "
                          "AND (NOT COALESCE($14::boolean, false) OR q.request_type <> 'extracted') "
                          "AND ($16::bigint IS NULL OR q.request_id < $16::bigint) ")
        .arg(literalSubstringPattern(QStringLiteral("$2")));
}

} // namespace

QList<CommandDefinition> scanHistoryCommands()
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    return {
        // Newest first. The last page is the oldest "limit" rows, still
        // answered newest first.
        {QStringLiteral("scan.searchRequests"),
         QStringLiteral("SELECT p.request_id, p.request_type, p.user_agent, p.data_id, p.upload_timestamp, "
                        "p.start_time, p.duration, p.verdict, p.blocked, p.blocked_reason, p.source, p.rule, "
                        "p.user_id, p.md5, p.sha1, p.sha256, p.display_name, p.size, p.workflow, p.scan_duration, "
                        "p.action_ran, p.action_failed, p.filetype_details, p.is_skip_hash, p.av_engine_count, "
                        "p.user_data, p.open, i.instance_name, p.download_url, p.download_status, p.download_error, "
                        "p.current_av_verdict, p.receive_data_timestamp, p.hash_time, p.instance_id "
                        "FROM (SELECT q.* FROM ")
             + HistoryRequestsSql + historyWhereSql()
             + QStringLiteral("ORDER BY CASE WHEN COALESCE($19::boolean, false) THEN q.request_id "
                              "ELSE -q.request_id END LIMIT LEAST(COALESCE($17::bigint, %1), %1) "
                              "OFFSET $18::bigint) p "
                              "LEFT JOIN register.instance i ON i.instance_id = p.instance_id "
                              "ORDER BY p.request_id DESC")
                   .arg(maxPageRows),
         historyFilterArguments(),
         ResultShape::Rows},
        // Takes the search's map whole; its paging keys do not narrow a count.
        {QStringLiteral("scan.countRequests"),
         QStringLiteral("WITH paging AS (SELECT $17::bigint, $18::bigint, $19::boolean) SELECT count(*) FROM ")
             + HistoryRequestsSql + historyWhereSql(),
         historyFilterArguments(),
         ResultShape::Rows},
        {QStringLiteral("scan.getInProgressBatches"),
         scanBatchRowSql() + QStringLiteral("WHERE b.instance_id = $1 AND b.open ORDER BY b.request_id"),
         {instance},
         ResultShape::Rows},
        // In the order of the ids; the file type is the detected one, the
        // "filetype_info" of the file-type details (none where they are not
        // JSON, so that one such row does not fail the whole listing).
        {QStringLiteral("scan.getFilesBriefInfo"),
         QStringLiteral("SELECT f.request_id, f.data_id, f.display_name, f.blocked_reason, f.verdict, "
                        "scan.filetype_info(f.filetype_details), f.action_ran, f.action_failed "
                        "FROM scan.file f WHERE f.request_id = ANY($1::bigint[]) "
                        "ORDER BY array_position($1::bigint[], f.request_id)"),
         {argument("request_ids", ArgType::BigIntArray)},
         ResultShape::Rows},
        // The children of the batch or archive that the data id, request id
        // and instance name together, oldest first; every row carries the
        // number of matching children. A child never summed up counts its
        // own children from the links.
        {QStringLiteral("scan.filterFilesByRequestId"),
         QStringLiteral("WITH children AS (SELECT l.instance_id, l.request_id FROM scan.batch b "
                        "JOIN scan.batch_link l ON l.batch_instance_id = b.instance_id "
                        "AND l.batch_request_id = b.request_id "
                        "WHERE $4::boolean AND b.instance_id = $3 AND b.request_id = $2 AND b.data_id = $1::text "
                        "UNION ALL SELECT l.instance_id, l.request_id FROM scan.file a "
                        "JOIN scan.archive_link l ON %2 "
                        "WHERE NOT $4::boolean AND a.instance_id = $3 AND a.request_id = $2 AND a.data_id = $1::text) "
                        "SELECT f.request_id, f.data_id, f.display_name, f.blocked_reason, f.verdict, "
                        "f.filetype_details, f.action_ran, f.action_failed, f.blocked, "
                        "CASE WHEN f.extracted_num >= 0 THEN f.extracted_num ELSE (SELECT count(*) "
                        "FROM scan.archive_link x WHERE %3) END, count(*) OVER () "
                        "FROM children c JOIN scan.file f ON f.instance_id = c.instance_id "
                        "AND f.request_id = c.request_id "
                        "WHERE ($7::integer IS NULL OR f.verdict = $7::integer) "
                        "AND ($8::text IS NULL OR $8::text = ANY(string_to_array(f.action_ran, ' | '))) "
                        "ORDER BY f.request_id LIMIT LEAST($6, %1) OFFSET $5")
             .arg(maxPageRows)
             .arg(archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("a")),
                  archiveOfLinkSql(QStringLiteral("x"), QStringLiteral("f"))),
         {argument("data_id", ArgType::Text), argument("request_id", ArgType::BigInt), instance,
          argument("is_batch", ArgType::Bool), argument("first_index", ArgType::BigInt),
          argument("page_size", ArgType::BigInt), argument("verdict", ArgType::Int, true),
          argument("actions_ran", ArgType::Text, true)},
         ResultShape::Rows},
        // Newest request first, each request's results in the order they
        // were stored.
        {QStringLiteral("scan.getScanResultsForHistoryExport"),
         QStringLiteral("SELECT r.request_id, r.engine_name, r.scan_description, r.instance_id "
                        "FROM scan.file f JOIN scan.result r ON r.instance_id = f.instance_id "
                        "AND r.request_id = f.request_id "
                        "WHERE f.data_id = ANY($1::text[]) "
                        "ORDER BY r.request_id DESC, r.instance_id, r.result_id"),
         {argument("data_ids", ArgType::TextArray)},
         ResultShape::Rows},
    };
}

// A delivery is unfinished while its request has an address and no final
// status (0). Files and batches are found by data id in either table, the
// sanitized output by request id; the in-progress lists name requests by
// their request id in decimal, which "scan.getFiles" and "scan.getBatches"
// take back.
QList<CommandDefinition> webhookCommands()
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    const ArgumentSpec dataId = argument("data_id", ArgType::Text);
    const ArgumentSpec requestId = argument("request_id", ArgType::BigInt);
    const ArgumentSpec ids{QStringLiteral("request_ids"), ArgType::BigIntArray, false, {}, maxIdsPerLookup};
    const auto setByDataId = [&](const char* name, const char* column) {
        return CommandDefinition{
            QString::fromLatin1(name),
            QStringLiteral("WITH files AS (UPDATE scan.file SET %1 = $2 WHERE instance_id = $1 AND data_id = $3), "
                           "batches AS (UPDATE scan.batch SET %1 = $2 WHERE instance_id = $1 AND data_id = $3) "
                           "SELECT 1")
                .arg(QLatin1String(column)),
            {instance, argument("value", ArgType::Int), dataId},
            ResultShape::None};
    };
    const auto setSanitized = [&](const char* name, const char* column) {
        return CommandDefinition{
            QString::fromLatin1(name),
            QStringLiteral("UPDATE scan.file SET %1 = $2 WHERE instance_id = $1 AND request_id = $3")
                .arg(QLatin1String(column)),
            {instance, argument("value", ArgType::Int), requestId},
            ResultShape::None};
    };
    return {
        // A batch's close callback.
        {QStringLiteral("webhook.insertCallbackUrl"),
         QStringLiteral("UPDATE scan.batch SET callback_url = $3 WHERE instance_id = $1 AND request_id = $2"),
         {instance, requestId, argument("url", ArgType::Text)},
         ResultShape::None},
        setByDataId("webhook.updateCallbackStatus", "callback_status"),
        setByDataId("webhook.updateCallbackRetry", "callback_retry"),
        setSanitized("webhook.updateSanitizedCallbackStatus", "sanitized_callback_status"),
        setSanitized("webhook.updateSanitizedCallbackRetry", "sanitized_callback_retry"),
        {QStringLiteral("webhook.getCallbackRetry"),
         QStringLiteral("SELECT callback_retry FROM scan.file WHERE instance_id = $1 AND data_id = $2 "
                        "UNION ALL SELECT callback_retry FROM scan.batch WHERE instance_id = $1 AND data_id = $2 "
                        "LIMIT 1"),
         {instance, dataId},
         ResultShape::Rows},
        {QStringLiteral("webhook.getWebhookFilesInProgress"),
         QStringLiteral("SELECT request_id::text FROM scan.file WHERE instance_id = $1 AND callback_url <> '' "
                        "AND callback_status = 0 ORDER BY request_id"),
         {instance},
         ResultShape::Rows},
        {QStringLiteral("webhook.getWebhookBatchesInProgress"),
         QStringLiteral("SELECT request_id::text FROM scan.batch WHERE instance_id = $1 AND callback_url <> '' "
                        "AND callback_status = 0 ORDER BY request_id"),
         {instance},
         ResultShape::Rows},
        {QStringLiteral("webhook.getSanitizedWebhookInProgress"),
         QStringLiteral("SELECT data_id, sanitized_callback_url, sanitized_callback_retry FROM scan.file "
                        "WHERE instance_id = $1 AND sanitized_callback_url <> '' AND sanitized_callback_status = 0 "
                        "ORDER BY request_id"),
         {instance},
         ResultShape::Rows},
        {QStringLiteral("scan.getFiles"),
         scanFileRowSql()
             + QStringLiteral("WHERE f.instance_id = $1 AND f.request_id = ANY($2::bigint[]) ORDER BY f.request_id"),
         {instance, ids},
         ResultShape::Rows},
        {QStringLiteral("scan.getBatches"),
         scanBatchRowSql()
             + QStringLiteral("WHERE b.instance_id = $1 AND b.request_id = ANY($2::bigint[]) ORDER BY b.request_id"),
         {instance, ids},
         ResultShape::Rows},
    };
}

} // namespace tesk::dbpg
