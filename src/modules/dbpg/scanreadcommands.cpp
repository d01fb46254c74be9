// The command group of the reads of single requests, their facts and their engine results.
#include "commandgroups.h"

namespace tesk::dbpg {

namespace {

// A required argument.
ArgumentSpec param(const char* name, ArgType type)
{
    return ArgumentSpec{QString::fromLatin1(name), type};
}

// The instance the module registered as, which every session of the module
// carries (ConnectionSettings::instanceId); NULL outside the module's sessions.
const QString ThisInstance = QStringLiteral("current_setting('quillon.instance_id', true)::smallint");

// Archive children summed up or, while no summary was written, counted
// from the links, which in a hub may be another instance's.
QString linkedChildrenSql()
{
    return QStringLiteral("CASE WHEN f.extracted_num >= 0 THEN f.extracted_num ELSE (SELECT count(*) "
                          "FROM scan.archive_link l WHERE %1) END")
        .arg(archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("f")));
}

} // namespace

QList<CommandDefinition> scanReadCommands()
{
    const ArgumentSpec instance = param("instance_id", ArgType::SmallInt);
    const ArgumentSpec requestId = param("request_id", ArgType::BigInt);
    const ArgumentSpec dataId = param("data_id", ArgType::Text);
    // Row counts are unsigned 32-bit numbers, above what an integer holds.
    const ArgumentSpec first = param("first", ArgType::BigInt);
    const ArgumentSpec count = param("count", ArgType::BigInt);
    // (request id, type, instance id) of a file or batch of any instance.
    const QString referenceSql = QStringLiteral(
        "SELECT request_id, request_type, instance_id FROM scan.file WHERE %1 "
        "UNION ALL SELECT request_id, request_type, instance_id FROM scan.batch WHERE %1 LIMIT 1");
    const QString byRequest = QStringLiteral("request_id = $%1 AND instance_id = $%2");
    return {
        {QStringLiteral("scan.checkScanRequest"),
         referenceSql.arg(byRequest.arg(1).arg(2)),
         {requestId, instance},
         ResultShape::Rows},
        // The latest file of this instance with the hash that was uploaded
        // at or after time_limiter (milliseconds since the epoch, 0 for no
        // limit); rule_id -1 is any rule. The kind picks the column; the
        // other two comparisons fold away. Each hash is found through its
        // index of digests and then compared as text.
        {QStringLiteral("scan.getRequestIdByHash"),
         QStringLiteral("SELECT request_id, request_type, instance_id FROM scan.file "
                        "WHERE instance_id = %1 "
                        "AND (($1 = 'md5' AND hashtextextended(md5, 0) = hashtextextended($2, 0) AND md5 = $2) "
                        "OR ($1 = 'sha1' AND hashtextextended(sha1, 0) = hashtextextended($2, 0) AND sha1 = $2) "
                        "OR ($1 = 'sha256' AND hashtextextended(sha256, 0) = hashtextextended($2, 0) "
                        "AND sha256 = $2)) "
                        "AND ($3 = 0 OR upload_timestamp >= $3) "
                        "AND ($4 = -1 OR rule_id = $4) "
                        "ORDER BY upload_timestamp DESC, request_id DESC LIMIT 1")
             .arg(ThisInstance),
         {ArgumentSpec{QStringLiteral("hash_type"),
                       ArgType::Text,
                       false,
                       {QStringLiteral("md5"), QStringLiteral("sha1"), QStringLiteral("sha256")}},
          param("hash", ArgType::Text), param("time_limiter", ArgType::BigInt),
          param("rule_id", ArgType::Int)},
         ResultShape::Rows},
        // Children oldest first, a slice of the links at a time, on whichever
        // instance each was scanned: each child's file row in the layout of
        // scan.getFile, all NULL where the link's file is gone, and in column
        // 52 its own children, counted from the links as
        // scan.updateNumberOfDirectChildren does while column 33 is -1.
        // One statement for the slice: an archive's result document lists
        // them on the polls while it runs.
        {QStringLiteral("scan.getExtracted"),
         scanFileColumnsSql()
             + QStringLiteral(", CASE WHEN f.extracted_num = -1 THEN (SELECT count(*) FROM scan.archive_link c "
                              "WHERE c.archive_request_id = f.request_id) ELSE f.extracted_num END "
                              "FROM scan.file a JOIN scan.archive_link l ON %1 "
                              "LEFT JOIN scan.file f ON f.request_id = l.request_id AND f.instance_id = l.instance_id "
                              "LEFT JOIN register.instance r ON r.instance_id = f.instance_id "
                              "WHERE a.data_id = $1 ORDER BY l.request_id OFFSET $2 LIMIT $3")
                   .arg(archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("a"))),
         {dataId, first, count},
         ResultShape::Rows},
        {QStringLiteral("scan.getBatchedRequests"),
         QStringLiteral("SELECT request_id, instance_id FROM scan.batch_link "
                        "WHERE batch_request_id = $1 AND batch_instance_id = $4 "
                        "ORDER BY request_id OFFSET $2 LIMIT $3"),
         {param("batch_request_id", ArgType::BigInt), first, count, instance},
         ResultShape::Rows},
        {QStringLiteral("scan.getAllBatchedRequests"),
         QStringLiteral("SELECT request_id, instance_id FROM scan.batch_link "
                        "WHERE batch_request_id = $1 AND batch_instance_id = $2 ORDER BY request_id"),
         {param("batch_request_id", ArgType::BigInt), instance},
         ResultShape::Rows},

        // Single facts, first in a flat list.
        {QStringLiteral("scan.getDataIdByRequestId"),
         QStringLiteral("SELECT data_id FROM scan.file WHERE %1 UNION ALL SELECT data_id FROM scan.batch WHERE %1 "
                        "LIMIT 1")
             .arg(byRequest.arg(1).arg(2)),
         {requestId, instance},
         ResultShape::FirstColumn},
        {QStringLiteral("scan.getOrigin"),
         QStringLiteral("SELECT request_type FROM scan.file WHERE data_id = $1 "
                        "UNION ALL SELECT request_type FROM scan.batch WHERE data_id = $1 LIMIT 1"),
         {dataId},
         ResultShape::FirstColumn},
        {QStringLiteral("scan.getVerdict"),
         QStringLiteral("SELECT verdict FROM scan.file WHERE %1 UNION ALL SELECT verdict FROM scan.batch WHERE %1 "
                        "LIMIT 1")
             .arg(byRequest.arg(2).arg(1)),
         {instance, requestId},
         ResultShape::FirstColumn},
        // The files of a batch: summed up when it closed, counted while open.
        {QStringLiteral("scan.getBatchNum"),
         QStringLiteral("SELECT COALESCE(b.extracted_num, (SELECT count(*) FROM scan.batch_link l "
                        "WHERE l.batch_instance_id = b.instance_id AND l.batch_request_id = b.request_id)) "
                        "FROM scan.batch b WHERE b.data_id = $1 LIMIT 1"),
         {dataId},
         ResultShape::FirstColumn},
        {QStringLiteral("scan.getExtractedNumber"),
         QStringLiteral("SELECT %1 FROM scan.file f WHERE f.data_id = $1 LIMIT 1").arg(linkedChildrenSql()),
         {dataId},
         ResultShape::FirstColumn},
        {QStringLiteral("scan.getNameAndDataIdByRequestId"),
         QStringLiteral("SELECT display_name, data_id FROM scan.file WHERE request_id = $2 AND instance_id = $1"),
         {instance, requestId},
         ResultShape::Rows},
        // The parent of a file: its data id, its own type (so that a caller
        // can walk on up) and its display name, which a batch does not have.
        {QStringLiteral("scan.getBatchParentDataIdAndDisplayName"),
         QStringLiteral("SELECT b.data_id, b.request_type, '' FROM scan.file f JOIN scan.batch_link l "
                        "ON l.instance_id = f.instance_id AND l.request_id = f.request_id JOIN scan.batch b "
                        "ON b.instance_id = l.batch_instance_id AND b.request_id = l.batch_request_id "
                        "WHERE f.data_id = $1 LIMIT 1"),
         {dataId},
         ResultShape::Rows},
        {QStringLiteral("scan.getArchiveParentDataIdAndDisplayName"),
         QStringLiteral("SELECT a.data_id, a.request_type, a.display_name FROM scan.file f JOIN scan.archive_link l "
                        "ON l.instance_id = f.instance_id AND l.request_id = f.request_id JOIN scan.file a ON %1 "
                        "WHERE f.data_id = $1 LIMIT 1")
             .arg(archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("a"))),
         {dataId},
         ResultShape::Rows},
        // Direct children of an archive that were blocked, at most $3, on
        // whichever instance each was scanned.
        {QStringLiteral("scan.getBlockedExtractedFilesByRequestId"),
         QStringLiteral("SELECT c.request_id FROM scan.file a JOIN scan.archive_link l ON %1 JOIN scan.file c "
                        "ON c.instance_id = l.instance_id AND c.request_id = l.request_id "
                        "WHERE a.instance_id = $1 AND a.request_id = $2 AND c.blocked "
                        "ORDER BY c.request_id LIMIT $3")
             .arg(archiveOfLinkSql(QStringLiteral("l"), QStringLiteral("a"))),
         {instance, requestId, param("limit", ArgType::Int)},
         ResultShape::Rows},
        {QStringLiteral("scan.getTotalRequests"),
         QStringLiteral("SELECT (SELECT count(*) FROM scan.file WHERE instance_id = %1 AND request_id > $1) "
                        "+ (SELECT count(*) FROM scan.batch WHERE instance_id = %1 AND request_id > $1)")
             .arg(ThisInstance),
         {param("above_request_id", ArgType::BigInt)},
         ResultShape::Rows},
        // The $1 newest threat names this instance's engines reported.
        {QStringLiteral("scan.getLastThreat"),
         QStringLiteral("SELECT scan_description FROM scan.result WHERE instance_id = %1 AND scan_description <> '' "
                        "ORDER BY result_id DESC LIMIT $1")
             .arg(ThisInstance),
         {param("count", ArgType::UInt8)},
         ResultShape::Rows},
        // The 13 columns of stored engine results, in the order they were
        // stored; scan.results_of() keeps its plan on the results' key.
        {QStringLiteral("scan.getResults"),
         QStringLiteral("SELECT result_id, request_id, engine_id, engine_name, engine_parameters, engine_version, "
                        "engine_db_version, engine_db_timestamp, scan_duration, verdict, scan_description, location, "
                        "wait_time FROM scan.results_of($1::bigint[], $2) ORDER BY result_id"),
         {param("request_ids", ArgType::BigIntArray), instance},
         ResultShape::Rows},
    };
}

} // namespace tesk::dbpg
