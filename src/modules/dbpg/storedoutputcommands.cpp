// The command groups of the stored sanitized and DLP outputs.
#include "commandgroups.h"

namespace tesk::dbpg {

namespace {

// The two stores keep the same table in their own schema; the sanitized one
// also keeps the format an output was converted to.
struct OutputSchema
{
    QString name;
    bool convertedTo;
};

// "{s}" becomes the schema's name, a fixed text of this file.
QString inSchema(const OutputSchema& schema, const char* sql)
{
    return QString::fromLatin1(sql).replace(QStringLiteral("{s}"), schema.name);
}

QList<CommandDefinition> outputCommands(const OutputSchema& schema)
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    const ArgumentSpec requestId = argument("request_id", ArgType::BigInt);
    const ArgumentSpec signature = argument("signature", ArgType::Text);
    const ArgumentSpec path = argument("path", ArgType::Text);
    const auto name = [&schema](const char* command) -> QString {
        return schema.name + QLatin1Char('.') + QLatin1String(command);
    };
    // A record row: signature, file name, path, [converted to,] time, request id.
    const QString row = schema.convertedTo
                            ? QStringLiteral("signature, file_name, path, converted_to, time, request_id")
                            : QStringLiteral("signature, file_name, path, time, request_id");

    // $1 instance, $2 request, $3 file name, $4 signature, then the converted
    // format when kept, the time and the path. A request added again replaces
    // its record. A new record takes the path the signature's records share;
    // the answer is the oldest other record of the signature, or '' and 0.
    QList<ArgumentSpec> insertArguments{instance, requestId, argument("file_name", ArgType::Text), signature};
    if (schema.convertedTo)
        insertArguments.append(argument("converted_to", ArgType::Text));
    insertArguments.append({argument("time", ArgType::BigInt), path});
    const QString time = schema.convertedTo ? QStringLiteral("$6") : QStringLiteral("$5");
    const QString pathParameter = schema.convertedTo ? QStringLiteral("$7") : QStringLiteral("$6");
    const QString insertSql =
        inSchema(schema,
                 "WITH prior AS (SELECT path, time FROM {s}.file WHERE instance_id = $1 AND signature = $4 "
                 "AND request_id <> $2 ORDER BY time, request_id LIMIT 1), "
                 "shared AS (SELECT path FROM {s}.file WHERE instance_id = $1 AND signature = $4 "
                 "AND request_id <> $2 AND path <> '' ORDER BY time, request_id LIMIT 1), "
                 "added AS (INSERT INTO {s}.file (instance_id, request_id, file_name, signature%1, time, path) "
                 "VALUES ($1, $2, $3, $4%2, %3, CASE WHEN %4 <> '' THEN %4 ELSE COALESCE((SELECT path FROM shared), "
                 "'') END) ON CONFLICT (instance_id, request_id) DO UPDATE SET file_name = EXCLUDED.file_name, "
                 "signature = EXCLUDED.signature%5, time = EXCLUDED.time, path = EXCLUDED.path) "
                 "SELECT COALESCE((SELECT path FROM prior), ''), COALESCE((SELECT time FROM prior), 0)")
            .arg(schema.convertedTo ? QStringLiteral(", converted_to") : QString(),
                 schema.convertedTo ? QStringLiteral(", $5") : QString(), time, pathParameter,
                 schema.convertedTo ? QStringLiteral(", converted_to = EXCLUDED.converted_to") : QString());

    return {
        {name("insert"), insertSql, insertArguments, ResultShape::Rows},
        {name("getFilePathBySignature"),
         inSchema(schema, "SELECT path FROM {s}.file WHERE instance_id = $1 AND signature = $2 "
                          "ORDER BY path = '', time, request_id LIMIT 1"),
         {instance, signature},
         ResultShape::Rows},
        {name("finalize"), inSchema(schema, "UPDATE {s}.file SET path = $2 WHERE instance_id = $1 AND signature = $3"),
         {instance, path, signature},
         ResultShape::None},
        {name("getSingleFile"),
         QStringLiteral("SELECT %1 FROM %2.file WHERE request_id = $1 AND instance_id = $2").arg(row, schema.name),
         {requestId, instance},
         ResultShape::Rows},
        {name("existSignature"),
         inSchema(schema, "SELECT count(*) FROM {s}.file WHERE instance_id = $1 AND signature = $2"),
         {instance, signature},
         ResultShape::Rows},
        // The stored file is named only with the signature's last record, so
        // that a shared file is deleted only when nobody uses it any more.
        {name("removeFileByRequestId"),
         inSchema(schema, "WITH gone AS (DELETE FROM {s}.file WHERE instance_id = $1 AND request_id = $2 "
                          "RETURNING signature, path) "
                          "SELECT g.signature, CASE WHEN EXISTS (SELECT 1 FROM {s}.file f WHERE f.instance_id = $1 "
                          "AND f.signature = g.signature AND f.request_id <> $2) THEN '' ELSE g.path END FROM gone g"),
         {instance, requestId},
         ResultShape::Rows},
        // At most the limit of the oldest records before the cut-off; each
        // signature's path once, and only when none of its records is left.
        {name("cleanUpDatabase"),
         inSchema(schema,
                  "WITH due AS (SELECT request_id FROM {s}.file WHERE instance_id = $1 AND time < $2 "
                  "ORDER BY time, request_id LIMIT $3), "
                  "gone AS (DELETE FROM {s}.file d USING due WHERE d.instance_id = $1 "
                  "AND d.request_id = due.request_id RETURNING d.signature, d.path, d.time, d.request_id) "
                  "SELECT g.signature, CASE WHEN row_number() OVER (PARTITION BY g.signature "
                  "ORDER BY g.time, g.request_id) = 1 AND NOT EXISTS (SELECT 1 FROM {s}.file f "
                  "WHERE f.instance_id = $1 AND f.signature = g.signature "
                  "AND f.request_id NOT IN (SELECT request_id FROM due)) THEN g.path ELSE '' END "
                  "FROM gone g ORDER BY g.time, g.request_id"),
         {instance, argument("cutoff", ArgType::BigInt), argument("limit", ArgType::Int)},
         ResultShape::Rows},
        {name("forceDeleteAll"), inSchema(schema, "DELETE FROM {s}.file WHERE instance_id = $1"),
         {instance},
         ResultShape::None},
        // Both bounds are inclusive.
        {name("getFiles"),
         QStringLiteral("SELECT %1 FROM %2.file WHERE time BETWEEN $1 AND $2 ORDER BY time, request_id")
             .arg(row, schema.name),
         {argument("from", ArgType::BigInt), argument("to", ArgType::BigInt)},
         ResultShape::Rows},
    };
}

} // namespace

QList<CommandDefinition> sanitizedCommands()
{
    return outputCommands({QStringLiteral("sanitized"), true});
}

QList<CommandDefinition> dlpCommands()
{
    return outputCommands({QStringLiteral("dlp"), false});
}

} // namespace tesk::dbpg
