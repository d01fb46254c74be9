// The command group of the quarantine's records.
#include "commandgroups.h"

namespace tesk::dbpg {

namespace {

// A record row of "f", a file of quarantine.file: its 12 columns, the cloud
// process ids joined by "," as column 11, then the instance's name and id.
// The statement's FROM names "f"; a WHERE clause follows.
const QString RecordRowSql = QStringLiteral(
    "SELECT f.file_id, f.data_id, f.display_name, f.comment, f.source, f.pinned, f.path, f.quarantine_time, "
    "f.scan_details, f.user_id, f.rule_id, "
    "COALESCE((SELECT string_agg(c.process_id, ',' ORDER BY c.process_id) FROM quarantine.cloud_link c "
    "WHERE c.instance_id = f.instance_id AND c.file_id = f.file_id), ''), "
    "COALESCE(i.instance_name, ''), f.instance_id "
    "FROM quarantine.file f LEFT JOIN register.instance i ON i.instance_id = f.instance_id ");

// The listings' map. Only this instance's view exists: its files lie in its
// own folder under its own salt.
QList<ArgumentSpec> listingArguments()
{
    // The order of the entries is the numbering of the SQL parameters: search_term is $1,
    // instance_id $2, offset $3, limit $4 and view $5. That is why getFiles writes LIMIT $4 before
    // OFFSET $3. Exchanging offset and limit here alone would raise no error, as both are bigint,
    // but would page wrongly. In PostgreSQL a null LIMIT means no limit and a null OFFSET skips
    // nothing.
    return {
        argument("search_term", ArgType::Text, true),
        argument("instance_id", ArgType::SmallInt),
        argument("offset", ArgType::BigInt, true),
        argument("limit", ArgType::BigInt, true),
        ArgumentSpec{QStringLiteral("view"), ArgType::Text, true, {QString()}},
    };
}

// $1 to $5 of listingArguments().
QString listingWhereSql()
{
    const QString pattern = literalSubstringPattern(QStringLiteral("$1"));
    // A null or empty search term makes its whole condition true, so all files of the instance
    // match; otherwise a match in one of the four columns is enough, with case ignored. A
    // non-empty view matches no row. The single arg() call fills all four %1 places and leaves $1,
    // $2 and $5 alone, since it looks for % markers. countFiles and getFiles share this text, so
    // the count follows the same filter as the listing.
    return QStringLiteral("WHERE f.instance_id = $2 AND COALESCE($5::text, '') = '' "
                          "AND (COALESCE($1::text, '') = '' OR f.display_name ILIKE %1 OR f.data_id ILIKE %1 "
                          "OR f.file_id ILIKE %1 OR f.source ILIKE %1) ")
        .arg(pattern);
}

} // namespace

// Builds the group's table: each entry holds a name, its SQL, the arguments, whose position gives
// the parameter number, and the shape of the result. A new argument must therefore go where its $n
// stands in the SQL; in insert, rule_id is the eleventh and fills $11. insert leaves path out, and
// finalize sets it on the existing row. The deletes with ResultShape::Rows return the path of each
// row they removed, while forceDeleteAll returns none.
QList<CommandDefinition> quarantineCommands()
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    // Each command that uses this spec has it as $2, and each that uses the instance spec has that
    // one as $1.
    const ArgumentSpec fileId = argument("file_id", ArgType::Text);
    // deleteRequestsAfterTime takes the oldest due records first, at most $3 per call, and a
    // record exactly at the cutoff stays: with cutoff 100 and limit 2, unpinned records of times
    // 50, 70, 90 and 100 lose 50 and 70. countFiles names $3 and $4 in a WITH query it does not
    // read from, whose casts give both parameters a type. getNotAnalyzedFileIds drops a file once
    // one linked request is FINISHED; a file without links is listed.
    return {
        {QStringLiteral("quarantine.insert"),
         QStringLiteral("INSERT INTO quarantine.file (instance_id, file_id, data_id, display_name, comment, source, "
                        "pinned, quarantine_time, scan_details, user_id, rule_id) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)"),
         {instance,
          fileId,
          argument("data_id", ArgType::Text),
          argument("display_name", ArgType::Text),
          argument("comment", ArgType::Text),
          argument("source", ArgType::Text),
          argument("pinned", ArgType::SmallInt),
          argument("quarantine_time", ArgType::BigInt),
          argument("scan_details", ArgType::Text),
          argument("user_id", ArgType::BigInt),
          argument("rule_id", ArgType::BigInt)},
         ResultShape::None},
        {QStringLiteral("quarantine.updateQuarantinedFile"),
         QStringLiteral("UPDATE quarantine.file SET comment = $3, pinned = $4 WHERE instance_id = $1 AND file_id = $2"),
         {instance, fileId, argument("comment", ArgType::Text), argument("pinned", ArgType::SmallInt)},
         ResultShape::None},
        {QStringLiteral("quarantine.finalize"),
         QStringLiteral("UPDATE quarantine.file SET path = $3 WHERE instance_id = $1 AND file_id = $2"),
         {instance, fileId, argument("path", ArgType::Text)},
         ResultShape::None},
        {QStringLiteral("quarantine.remove"),
         QStringLiteral("DELETE FROM quarantine.file WHERE instance_id = $1 AND file_id = $2 RETURNING path"),
         {instance, fileId},
         ResultShape::Rows},
        {QStringLiteral("quarantine.linkToSandbox"),
         QStringLiteral("INSERT INTO quarantine.sandbox_link (process_id, file_id) VALUES ($1, $2) "
                        "ON CONFLICT DO NOTHING"),
         {argument("sandbox_id", ArgType::Text), fileId},
         ResultShape::None},
        // The instance id 0 asks for the file in every instance.
        {QStringLiteral("quarantine.getQuarantinedFileByFileId"),
         RecordRowSql + QStringLiteral("WHERE ($1 = 0 OR f.instance_id = $1) AND f.file_id = $2 "
                                       "ORDER BY f.instance_id"),
         {instance, fileId},
         ResultShape::Rows},
        {QStringLiteral("quarantine.getQuarantinedFileByDataId"),
         RecordRowSql + QStringLiteral("WHERE f.instance_id = $1 AND f.data_id = $2 "
                                       "ORDER BY f.quarantine_time DESC, f.file_id DESC"),
         {instance, argument("data_id", ArgType::Text)},
         ResultShape::Rows},
        // Takes the listing's map whole; its paging keys do not narrow a count.
        {QStringLiteral("quarantine.countFiles"),
         QStringLiteral("WITH paging AS (SELECT $3::bigint, $4::bigint) SELECT count(*) FROM quarantine.file f ")
             + listingWhereSql(),
         listingArguments(),
         ResultShape::Rows},
        {QStringLiteral("quarantine.getFiles"),
         RecordRowSql + listingWhereSql()
             + QStringLiteral("ORDER BY f.quarantine_time DESC, f.file_id DESC LIMIT $4::bigint OFFSET $3::bigint"),
         listingArguments(),
         ResultShape::Rows},
        // Time-based retention keeps pinned records.
        {QStringLiteral("quarantine.deleteRequestsAfterTime"),
         QStringLiteral("DELETE FROM quarantine.file d USING (SELECT instance_id, file_id FROM quarantine.file "
                        "WHERE instance_id = $1 AND quarantine_time < $2 AND pinned = 0 "
                        "ORDER BY quarantine_time, file_id LIMIT $3) due "
                        "WHERE d.instance_id = due.instance_id AND d.file_id = due.file_id "
                        "RETURNING d.path, d.file_id"),
         {instance, argument("cutoff", ArgType::BigInt), argument("limit", ArgType::Int)},
         ResultShape::Rows},
        {QStringLiteral("quarantine.deleteAll"),
         QStringLiteral("DELETE FROM quarantine.file WHERE instance_id = $1 RETURNING path, file_id"),
         {instance},
         ResultShape::Rows},
        {QStringLiteral("quarantine.forceDeleteAll"),
         QStringLiteral("DELETE FROM quarantine.file WHERE instance_id = $1"),
         {instance},
         ResultShape::None},
        // Files no cloud analysis has finished: the cloud service judges the
        // earlier requests of each (failed ones may be sent again).
        {QStringLiteral("quarantine.getNotAnalyzedFileIds"),
         QStringLiteral("SELECT f.file_id FROM quarantine.file f WHERE f.instance_id = $1 AND NOT EXISTS "
                        "(SELECT 1 FROM quarantine.cloud_link c JOIN cloud.request r ON r.instance_id = c.instance_id "
                        "AND r.data_id = c.process_id WHERE c.instance_id = f.instance_id AND c.file_id = f.file_id "
                        "AND r.state = 'FINISHED') ORDER BY f.file_id"),
         {instance},
         ResultShape::Rows},
    };
}

} // namespace tesk::dbpg
