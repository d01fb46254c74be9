/*
 * Folds scan records into the hourly aggregate tables, instance by instance, in passes of limited
 * size. Each pass is one transaction: it takes a lock, reads how far every instance has got, finds
 * the end of the next window of request ids, runs six folding statements over it and moves the
 * stored position to that end. The statements add to what is stored, so a window folded twice
 * would count double; committing folds and position together prevents that. The six share one
 * query for the window's files and so agree on hours and on which files count.
 */
#include "warehouserefresh.h"

#include "statement.h"
#include "modules/dbpg/pgconnection.h"

#include <QtCore/QDateTime>

#include <optional>

namespace tesk::dwpg {

namespace {

using dbpg::ArgType;
using dbpg::CommandDefinition;
using dbpg::ResultShape;

// One refresh at a time, whichever core runs it.
constexpr qint64 RefreshLockKey = 0x5175696c6c6f6e57;
// An unfinished row older than this no longer holds the refresh back.
constexpr qint64 UnfinishedHoldMs = 24 * 3600 * 1000;


// Every registered instance with the last request the warehouse took over.
const CommandDefinition Positions{
    QStringLiteral("read warehouse positions"),
    QStringLiteral("WITH added AS (INSERT INTO warehouse.control_refresh (instance_id) "
                   "SELECT instance_id FROM register.instance ON CONFLICT (instance_id) DO NOTHING) "
                   "SELECT r.instance_id, COALESCE(c.last_request_id, 0) FROM register.instance r "
                   "LEFT JOIN warehouse.control_refresh c ON c.instance_id = r.instance_id ORDER BY r.instance_id"),
    {},
    ResultShape::Rows};

// The highest request id of the next pass: the rows after $2 in the primary
// key's order, at most $3, up to the first that is unfinished and younger than $4.
const CommandDefinition Frontier{
    QStringLiteral("find warehouse frontier"),
    QStringLiteral("WITH w AS (SELECT request_id, duration IS NULL AND receive_data_timestamp > $4 AS holds "
                   "FROM scan.file WHERE instance_id = $1 AND request_id > $2 ORDER BY request_id LIMIT $3) "
                   "SELECT COALESCE((SELECT min(request_id) - 1 FROM w WHERE holds), "
                   "(SELECT max(request_id) FROM w), $2)"),
    {{QStringLiteral("instance_id"), ArgType::SmallInt},
     {QStringLiteral("after"), ArgType::BigInt},
     {QStringLiteral("limit"), ArgType::BigInt},
     {QStringLiteral("hold_after"), ArgType::BigInt}},
    ResultShape::FirstColumn};

// The window leaves out its lower end and includes its upper end. After (100, 250] comes (250,
// 400], so request 250 is folded once and none falls between. WindowFiles and every fold rely on
// this numbering of $1 to $3.
QList<dbpg::ArgumentSpec> windowArguments()
{
    return {{QStringLiteral("instance_id"), ArgType::SmallInt},
            {QStringLiteral("after"), ArgType::BigInt},
            {QStringLiteral("upto"), ArgType::BigInt}};
}

// The files of the window, one row each with what the aggregates take.
// Extracted files are an archive's content, counted with the archive.
const QString WindowFiles = QStringLiteral(
    "WITH f AS (SELECT f.instance_id, f.request_id, "
    "COALESCE(NULLIF(f.start_time, 0), NULLIF(f.receive_data_timestamp, 0), f.upload_timestamp) / 3600000 AS hour, "
    "f.rule AS rule_name, f.verdict, f.blocked, f.size, "
    "CASE WHEN f.duration >= 0 THEN f.duration END AS processing, "
    "CASE WHEN f.start_time > 0 AND f.receive_data_timestamp > 0 AND f.start_time >= f.receive_data_timestamp "
    "THEN f.start_time - f.receive_data_timestamp END AS wait, "
    "(SELECT COALESCE(sum(r.wait_time), 0) FROM scan.result r "
    "WHERE r.instance_id = f.instance_id AND r.request_id = f.request_id) AS queue, "
    "CASE WHEN f.hash_time >= 0 THEN f.hash_time END AS hash, "
    "CASE WHEN warehouse.json_bigint(warehouse.json_object(f.extraction_details), 'wait_child_files_time') >= 0 "
    "THEN warehouse.json_bigint(warehouse.json_object(f.extraction_details), 'wait_child_files_time') END AS child, "
    "warehouse.json_object(f.dlp_details) AS dlp, "
    "lower(warehouse.json_object(f.sanitized_details) ->> 'result') AS cdr, "
    "warehouse.json_object(f.vulnerability_details) AS vul, "
    "warehouse.filetype_description(warehouse.json_object(f.filetype_details)) AS description, "
    "warehouse.json_array(f.signer_infos) AS signers "
    "FROM scan.file f WHERE f.instance_id = $1 AND f.request_id > $2 AND f.request_id <= $3 "
    "AND f.request_type <> 'extracted') ");

// GREATEST and LEAST skip NULL in PostgreSQL, so a window without a measurement leaves the stored
// value alone. A stored maximum of 40 meeting NULL stays 40; a stored minimum of 5 meeting 3
// becomes 3.
QString minMax(const QString& name)
{
    return QStringLiteral("%1_max = GREATEST(t.%1_max, EXCLUDED.%1_max), %1_min = LEAST(t.%1_min, EXCLUDED.%1_min)")
        .arg(name);
}

// Builds the SET part for counters that accumulate: 10 stored files and 4 new ones give 14. A NULL
// on either side would make the result NULL, which is why the nullable duration sums are wrapped
// in COALESCE before they are inserted.
QString added(const QStringList& columns)
{
    QStringList sets;
    for (const QString& column : columns)
        sets.append(QStringLiteral("%1 = t.%1 + EXCLUDED.%1").arg(column));
    return sets.join(QStringLiteral(", "));
}

// One row per instance, hour and rule. The GROUP BY equals the conflict key, as it must, since ON
// CONFLICT DO UPDATE refuses to touch a row twice in one statement. The insert and select lists
// pair up by position, and each column outside the key must also appear in added() or minMax(), or
// it would keep the value of its first window. dlp_other is the remainder: 10 hits in all with 3
// ssn, 2 ccn, 1 regex and 0 ipv4 leave 4. This and the other folds must stay below WindowFiles,
// because globals of one source file are initialised in order.
const CommandDefinition FoldFiles{
    QStringLiteral("fold warehouse files"),
    WindowFiles
        + QStringLiteral(
            "INSERT INTO warehouse.hourly_file AS t (instance_id, hour, rule_name, files, total_size, "
            "processing_max, processing_min, processing_total, wait_max, wait_min, wait_total, wait_count, "
            "queue_max, queue_min, queue_total, hash_max, hash_min, hash_total, hash_count, "
            "child_max, child_min, child_total, child_count, dlp_ssn, dlp_ccn, dlp_regex, dlp_ipv4, dlp_other, "
            "cdr_ok, cdr_failed, cdr_timeout, cdr_partially, cdr_skipped, "
            "vul_critical, vul_important, vul_moderate, vul_low, vul_unknown, dlp_files) "
            "SELECT instance_id, hour, rule_name, count(*), sum(size), "
            "max(processing), min(processing), COALESCE(sum(processing), 0), "
            "max(wait), min(wait), COALESCE(sum(wait), 0), count(wait), "
            "max(queue), min(queue), sum(queue), "
            "max(hash), min(hash), COALESCE(sum(hash), 0), count(hash), "
            "max(child), min(child), COALESCE(sum(child), 0), count(child), "
            "sum(warehouse.dlp_hits(dlp, 'ssn')), sum(warehouse.dlp_hits(dlp, 'ccn')), "
            "sum(warehouse.dlp_hits(dlp, 'regex')), sum(warehouse.dlp_hits(dlp, 'ipv4')), "
            "sum(warehouse.dlp_all_hits(dlp) - warehouse.dlp_hits(dlp, 'ssn') - warehouse.dlp_hits(dlp, 'ccn') "
            "- warehouse.dlp_hits(dlp, 'regex') - warehouse.dlp_hits(dlp, 'ipv4')), "
            "count(*) FILTER (WHERE cdr = 'ok'), count(*) FILTER (WHERE cdr = 'failed'), "
            "count(*) FILTER (WHERE cdr = 'timeout'), count(*) FILTER (WHERE cdr = 'partially'), "
            "count(*) FILTER (WHERE cdr = 'skipped'), "
            "count(*) FILTER (WHERE warehouse.json_bigint(vul, 'verdict') = 1 AND upper(vul ->> 'severity') = 'CRITICAL'), "
            "count(*) FILTER (WHERE warehouse.json_bigint(vul, 'verdict') = 1 AND upper(vul ->> 'severity') = 'IMPORTANT'), "
            "count(*) FILTER (WHERE warehouse.json_bigint(vul, 'verdict') = 1 AND upper(vul ->> 'severity') = 'MODERATE'), "
            "count(*) FILTER (WHERE warehouse.json_bigint(vul, 'verdict') = 1 AND upper(vul ->> 'severity') = 'LOW'), "
            "count(*) FILTER (WHERE warehouse.json_bigint(vul, 'verdict') = 1 AND COALESCE(upper(vul ->> 'severity'), '') "
            "NOT IN ('CRITICAL', 'IMPORTANT', 'MODERATE', 'LOW')), "
            "count(*) FILTER (WHERE warehouse.dlp_all_hits(dlp) > 0) "
            "FROM f GROUP BY instance_id, hour, rule_name "
            "ON CONFLICT (instance_id, hour, rule_name) DO UPDATE SET ")
        + QStringList{added({QStringLiteral("files"), QStringLiteral("total_size"),
                             QStringLiteral("processing_total"), QStringLiteral("wait_total"),
                             QStringLiteral("wait_count"), QStringLiteral("queue_total"),
                             QStringLiteral("hash_total"), QStringLiteral("hash_count"), QStringLiteral("child_total"),
                             QStringLiteral("child_count"), QStringLiteral("dlp_ssn"), QStringLiteral("dlp_ccn"),
                             QStringLiteral("dlp_regex"), QStringLiteral("dlp_ipv4"), QStringLiteral("dlp_other"),
                             QStringLiteral("cdr_ok"), QStringLiteral("cdr_failed"), QStringLiteral("cdr_timeout"),
                             QStringLiteral("cdr_partially"), QStringLiteral("cdr_skipped"),
                             QStringLiteral("vul_critical"), QStringLiteral("vul_important"),
                             QStringLiteral("vul_moderate"), QStringLiteral("vul_low"),
                             QStringLiteral("vul_unknown"), QStringLiteral("dlp_files")}),
                      minMax(QStringLiteral("processing")), minMax(QStringLiteral("wait")),
                      minMax(QStringLiteral("queue")), minMax(QStringLiteral("hash")),
                      minMax(QStringLiteral("child"))}
              .join(QStringLiteral(", ")),
    windowArguments(),
    ResultShape::None};

// Verdict and blocked flag join the key, so an hour can have several rows whose files add up to
// those of hourly_file. Only the results 'ok' and 'partially' count as converted; WindowFiles has
// already put the result in lower case, so its spelling in the record does not matter.
const CommandDefinition FoldVerdicts{
    QStringLiteral("fold warehouse verdicts"),
    WindowFiles
        + QStringLiteral("INSERT INTO warehouse.hourly_verdict AS t (instance_id, hour, rule_name, verdict, blocked, "
                         "files, total_size, converted) SELECT instance_id, hour, rule_name, verdict, blocked, count(*), sum(size), "
                         "count(*) FILTER (WHERE cdr IN ('ok', 'partially')) "
                         "FROM f GROUP BY instance_id, hour, rule_name, verdict, blocked "
                         "ON CONFLICT (instance_id, hour, rule_name, verdict, blocked) DO UPDATE SET ")
        + added({QStringLiteral("files"), QStringLiteral("total_size"), QStringLiteral("converted")}),
    windowArguments(),
    ResultShape::None};

// Files without a description are left out, so the counts of an hour here can be lower than those
// in hourly_verdict.
const CommandDefinition FoldFileTypes{
    QStringLiteral("fold warehouse file types"),
    WindowFiles
        + QStringLiteral("INSERT INTO warehouse.hourly_filetype AS t (instance_id, hour, rule_name, description, verdict, "
                         "blocked, files, total_size) SELECT instance_id, hour, rule_name, description, verdict, blocked, "
                         "count(*), sum(size) FROM f WHERE description IS NOT NULL "
                         "GROUP BY instance_id, hour, rule_name, description, verdict, blocked "
                         "ON CONFLICT (instance_id, hour, rule_name, description, verdict, blocked) DO UPDATE SET ")
        + added({QStringLiteral("files"), QStringLiteral("total_size")}),
    windowArguments(),
    ResultShape::None};

// A file signed twice by one vendor counts once for it.
const CommandDefinition FoldVendors{
    QStringLiteral("fold warehouse vendors"),
    WindowFiles
        + QStringLiteral("INSERT INTO warehouse.hourly_vendor AS t (instance_id, hour, rule_name, vendor_name, files) "
                         "SELECT instance_id, hour, rule_name, v.name, count(*) FROM f CROSS JOIN LATERAL "
                         "(SELECT DISTINCT s ->> 'vendor_name' AS name FROM jsonb_array_elements(f.signers) s "
                         "WHERE jsonb_typeof(s) = 'object' AND COALESCE(s ->> 'vendor_name', '') <> '') v "
                         "GROUP BY instance_id, hour, rule_name, v.name "
                         "ON CONFLICT (instance_id, hour, rule_name, vendor_name) DO UPDATE SET ")
        + added({QStringLiteral("files")}),
    windowArguments(),
    ResultShape::None};

// Kind 1: the vulnerability verdict; kind 2: the DLP verdict, each as its decimal text.
const CommandDefinition FoldClasses{
    QStringLiteral("fold warehouse classes"),
    WindowFiles
        + QStringLiteral("INSERT INTO warehouse.hourly_class AS t (instance_id, hour, rule_name, kind, name, files) "
                         "SELECT instance_id, hour, rule_name, c.kind, c.name, count(*) FROM f "
                         "CROSS JOIN LATERAL (VALUES (1::smallint, warehouse.json_bigint(vul, 'verdict')::text), "
                         "(2::smallint, warehouse.json_bigint(dlp, 'verdict')::text)) c(kind, name) "
                         "WHERE c.name IS NOT NULL GROUP BY instance_id, hour, rule_name, c.kind, c.name "
                         "ON CONFLICT (instance_id, hour, rule_name, kind, name) DO UPDATE SET ")
        + added({QStringLiteral("files")}),
    windowArguments(),
    ResultShape::None};

// The results are bounded by the window too, so that the result_request
// index serves them instead of a scan of every result.
const CommandDefinition FoldEngines{
    QStringLiteral("fold warehouse engines"),
    WindowFiles
        + QStringLiteral("INSERT INTO warehouse.hourly_engine AS t (instance_id, hour, rule_name, engine_name, "
                         "results, time_max, time_min, time_total) "
                         "SELECT f.instance_id, f.hour, f.rule_name, r.engine_name, count(*), max(r.scan_duration), "
                         "min(r.scan_duration), sum(r.scan_duration) FROM f JOIN scan.result r "
                         "ON r.instance_id = f.instance_id AND r.request_id = f.request_id "
                         "WHERE r.instance_id = $1 AND r.request_id > $2 AND r.request_id <= $3 "
                         "GROUP BY f.instance_id, f.hour, f.rule_name, r.engine_name "
                         "ON CONFLICT (instance_id, hour, rule_name, engine_name) DO UPDATE SET ")
        + added({QStringLiteral("results"), QStringLiteral("time_total")}) + QStringLiteral(", ")
        + minMax(QStringLiteral("time")),
    windowArguments(),
    ResultShape::None};

// Runs after the folds and in their transaction, so the position and the sums become visible
// together or not at all. The condition on last_request_id lets the position only grow; a call
// with an equal or lower id changes nothing.
const CommandDefinition MovePosition{
    QStringLiteral("move warehouse position"),
    QStringLiteral("UPDATE warehouse.control_refresh SET last_request_id = $2 "
                   "WHERE instance_id = $1 AND last_request_id < $2"),
    {{QStringLiteral("instance_id"), ArgType::SmallInt}, {QStringLiteral("upto"), ArgType::BigInt}},
    ResultShape::None};


} // namespace

// error must point to a string, as it is written without a test; stop may be null. On failure the
// passes already committed stay, and the next refresh goes on from their positions. rowsPerPass
// must be at least 1: with 0 the frontier finds no rows and the refresh ends at once, having moved
// nothing.
bool refreshWarehouse(dbpg::PgConnection& connection, QString* error, const std::atomic<bool>* stop, int rowsPerPass)
{
    // Taken once, so all passes judge unfinished rows by the same limit even when the refresh runs
    // long. An unfinished row received before it no longer stops the window and is folded as it
    // stands at that time; later windows start above it and do not read it again.
    const qint64 holdAfter = QDateTime::currentMSecsSinceEpoch() - UnfinishedHoldMs;
    // Each pass moves at least one instance on, or ends the refresh.
    for (bool moved = true; moved;) {
        // Tested only between passes, when no transaction is open, so a stop needs no rollback. A
        // pass under way is finished first, which makes rowsPerPass the measure of how long a stop
        // can take.
        if (stop && *stop) {
            *error = QStringLiteral("the refresh was stopped");
            return false;
        }
        // Set again only when some instance has a window to fold. With 2500 finished rows in one
        // instance and 1000 rows per pass, three passes fold 1000, 1000 and 500, and a fourth
        // finds nothing and ends the loop.
        moved = false;
        if (!connection.exec(QByteArrayLiteral("BEGIN"), error))
            return false;
        // Positions are read under the lock: another refresh may just have moved them.
        std::optional<QVariantList> positions = runStatement(connection, advisoryLock(), {RefreshLockKey}, error);
        // A statement of its own after the lock: under PostgreSQL's default isolation each
        // statement sees what was committed before it began, so this one sees the positions left
        // by the refresh it waited for. Rows it inserts for new instances are not visible to its
        // own join, and COALESCE gives them position 0.
        if (positions)
            positions = runStatement(connection, Positions, {}, error);
        if (!positions) {
            // The rollback writes its message elsewhere so that error keeps the reason of the
            // first failure.
            QString ignored;
            connection.exec(QByteArrayLiteral("ROLLBACK"), &ignored);
            return false;
        }
        // All instances share the transaction of the pass, so a failure in one also undoes the
        // folds and positions of those handled before it in the same pass.
        for (const QVariant& row : std::as_const(*positions)) {
            const QVariantList position = row.toList();
            const int instance = position.value(0).toInt();
            const qint64 after = position.value(1).toLongLong();
            // The frontier stops before the first row that is still held. After position 100, with
            // rows 101 to 105 and 103 unfinished and recent, it is 102; were 101 the held one, it
            // would be 100 and this instance would wait. Without a held row it is the highest id
            // read, and without rows it is the old position. The limit counts rows and not ids, so
            // gaps can make a window span more ids than rowsPerPass.
            std::optional<QVariantList> frontier =
                runStatement(connection, Frontier, {instance, after, rowsPerPass, holdAfter}, error);
            const qint64 upto = frontier ? frontier->value(0).toLongLong() : after;
            bool ok = frontier.has_value();
            // An unmoved frontier means an empty window; skipping it spares seven statements and
            // leaves moved as it is, so that the loop can end.
            if (ok && upto > after) {
                const QVariantList window{instance, after, upto};
                // Once one fold fails, ok stops the rest from running. PostgreSQL rejects every
                // further statement in a failed transaction, and such a rejection would otherwise
                // replace the useful text in error.
                for (const CommandDefinition* fold : {&FoldFiles, &FoldVerdicts, &FoldFileTypes, &FoldVendors, &FoldClasses,
                                                     &FoldEngines})
                    ok = ok && runStatement(connection, *fold, window, error);
                ok = ok && runStatement(connection, MovePosition, {instance, upto}, error);
                moved = true;
            }
            if (!ok) {
                QString ignored;
                connection.exec(QByteArrayLiteral("ROLLBACK"), &ignored);
                return false;
            }
        }
        // Ends the pass and publishes its sums and positions together. If it fails the refresh
        // reports that and starts no further pass.
        if (!connection.exec(QByteArrayLiteral("COMMIT"), error))
            return false;
    }
    return true;
}

} // namespace tesk::dwpg
