// The command group of the cloud requests.
#include "commandgroups.h"

namespace tesk::dbpg {

QList<CommandDefinition> cloudCommands()
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    const ArgumentSpec dataId = argument("data_id", ArgType::Text);
    return {
        {QStringLiteral("cloud.insert"),
         QStringLiteral("INSERT INTO cloud.request (instance_id, data_id, reserved, state, start_time, file_id) "
                        "VALUES ($1, $2, $3, $4, $5, $6)"),
         {instance, dataId, argument("reserved", ArgType::Text), argument("state", ArgType::Text),
          argument("start_time", ArgType::BigInt), argument("file_id", ArgType::Text)},
         ResultShape::None},
        // Answers the request's file id; no row for an unknown request.
        {QStringLiteral("cloud.updateState"),
         QStringLiteral("UPDATE cloud.request SET state = $3 WHERE instance_id = $1 AND data_id = $2 RETURNING file_id"),
         {instance, dataId, argument("state", ArgType::Text)},
         ResultShape::Rows},
        {QStringLiteral("cloud.updateResult"),
         QStringLiteral("UPDATE cloud.request SET result = $3 WHERE instance_id = $1 AND data_id = $2"),
         {instance, dataId, argument("result", ArgType::Text)},
         ResultShape::None},
        {QStringLiteral("cloud.setDetails"),
         QStringLiteral("UPDATE cloud.request SET cloud_data_id = $3, result = $4, engine_id = $5 "
                        "WHERE instance_id = $1 AND data_id = $2"),
         {instance, dataId, argument("cloud_data_id", ArgType::Text), argument("result", ArgType::Text),
          argument("engine_id", ArgType::Text)},
         ResultShape::None},
        // The request becomes one of the quarantined file's cloud processes;
        // a file that is not quarantined (any more) refuses it.
        {QStringLiteral("cloud.linkToCloud"),
         QStringLiteral("INSERT INTO quarantine.cloud_link (instance_id, file_id, process_id) VALUES ($1, $3, $2) "
                        "ON CONFLICT DO NOTHING"),
         {instance, dataId, argument("file_id", ArgType::Text)},
         ResultShape::None},
        {QStringLiteral("cloud.getRequest"),
         QStringLiteral("SELECT data_id, reserved, state, start_time, cloud_data_id, result, engine_id, file_id "
                        "FROM cloud.request WHERE instance_id = $1 AND data_id = $2"),
         {instance, dataId},
         ResultShape::Rows},
        {QStringLiteral("cloud.cleanUpInProgressFiles"),
         QStringLiteral("UPDATE cloud.request SET state = $2 WHERE instance_id = $1 "
                        "AND state IN ('UPLOADING', 'ANALYZING')"),
         {instance, argument("state", ArgType::Text)},
         ResultShape::None},
    };
}

} // namespace tesk::dbpg
