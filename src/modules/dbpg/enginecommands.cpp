// The command group of the package stores' records on schema "engine".
#include "commandgroups.h"

namespace tesk::dbpg {

namespace {

// A package row: the eight columns the stores read by position, then the
// stored generated flag. The statement's FROM names "p"; a WHERE clause follows.
const QString PackageRowSql = QStringLiteral(
    "SELECT p.engine_id, p.version, p.name, p.type, p.folder, p.archive, p.state, p.download_time, p.generated "
    "FROM engine.package p ");

// $1 and $2: the instance and the store.
const QString StoreWhereSql = QStringLiteral("WHERE p.instance_id = $1 AND p.package_type = $2 ");

// Engine ids are given as LIKE patterns with "\" escapes (an exact id with
// its wildcards escaped): the store makes them, never a caller's text alone.
const QString LikeEngineSql = QStringLiteral("AND p.engine_id LIKE $3 ESCAPE '\\' ");

// Newest first; the folder orders records of one moment.
const QString NewestFirstSql = QStringLiteral("ORDER BY p.download_time DESC, p.folder DESC");

// The configuration id of an engine id, as the stores make it: every run of
// "_", ASCII digits and "_" becomes "_".
QString configIdSql(const QString& parameter)
{
    return QStringLiteral("regexp_replace(%1::text, '_[0-9]+_', '_', 'g')").arg(parameter);
}

// Oldest first; the folder orders records of one moment.
const QString OldestFirstSql = QStringLiteral("ORDER BY p.download_time, p.folder");

// $3 production, $4 removed: every record but removed ones.
const QString NotRemovedSql = QStringLiteral("AND (p.state = $3 OR p.state <> $4) ");

// Sets the state of the records the condition picks; answers the count.
QString countedUpdateSql(const QString& assignment, const QString& condition)
{
    return QStringLiteral("WITH changed AS (UPDATE engine.package p SET %1 ").arg(assignment) + StoreWhereSql
           + condition + QStringLiteral(" RETURNING 1) SELECT count(*) FROM changed");
}

} // namespace

QList<CommandDefinition> engineCommands()
{
    const ArgumentSpec instance = argument("instance_id", ArgType::SmallInt);
    const ArgumentSpec store = argument("package_type", ArgType::UInt8);
    const ArgumentSpec folder = argument("folder", ArgType::Text);
    const ArgumentSpec engineId = argument("engine_id", ArgType::Text);
    const ArgumentSpec configId = argument("config_id", ArgType::Text);
    const ArgumentSpec version = argument("version", ArgType::Text);
    const ArgumentSpec state = argument("state", ArgType::UInt8);
    const ArgumentSpec states = argument("states", ArgType::BigIntArray);
    const ArgumentSpec production = argument("production", ArgType::UInt8);
    const ArgumentSpec removed = argument("removed", ArgType::UInt8);
    const ArgumentSpec text = argument("text", ArgType::Text);
    const ArgumentSpec hash = argument("hash", ArgType::Text);
    return {
        // Every record keeps its folder name for its whole life, so the
        // records of removed and failed packages (the two states given) hold
        // theirs as well.
        {QStringLiteral("engine.isUniqueEngineFolder"),
         QStringLiteral("WITH gone AS (SELECT $4::smallint, $5::smallint) SELECT p.folder FROM engine.package p ")
             + StoreWhereSql + QStringLiteral("AND p.folder = $3"),
         {instance, store, folder, argument("removed", ArgType::UInt8), argument("failed", ArgType::UInt8)},
         ResultShape::Rows},
        // Answers the engine's configuration id when it has a configuration
        // record, else the empty text.
        {QStringLiteral("engine.insertPackage"),
         QStringLiteral("WITH inserted AS (INSERT INTO engine.package (instance_id, config_id, engine_id, "
                        "package_type, version, folder, state, download_time, generated) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9 <> 0) RETURNING 1) "
                        "SELECT COALESCE((SELECT c.config_id FROM engine.configuration c "
                        "WHERE c.instance_id = $1 AND c.config_id = $2), '') FROM inserted"),
         {instance, configId, engineId, store, version, folder, state, argument("download_time", ArgType::BigInt),
          argument("generated", ArgType::UInt8)},
         ResultShape::Rows},
        {QStringLiteral("engine.addBlankConfiguration"),
         QStringLiteral("INSERT INTO engine.configuration (instance_id, config_id) VALUES ($1, $2) "
                        "ON CONFLICT DO NOTHING"),
         {instance, configId},
         ResultShape::None},
        {QStringLiteral("engine.updateState"),
         QStringLiteral("UPDATE engine.package p SET state = $3 ") + StoreWhereSql + QStringLiteral("AND p.folder = $4"),
         {instance, store, state, folder},
         ResultShape::None},
        {QStringLiteral("engine.updateArchive"),
         QStringLiteral("UPDATE engine.package p SET archive = $3, name = $4, type = $5 ") + StoreWhereSql
             + QStringLiteral("AND p.folder = $6"),
         {instance, store, argument("archive", ArgType::Text), argument("name", ArgType::Text),
          argument("type", ArgType::Text), folder},
         ResultShape::None},
        {QStringLiteral("engine.removePackage"),
         QStringLiteral("DELETE FROM engine.package p ") + StoreWhereSql
             + QStringLiteral("AND p.folder = $3 RETURNING p.folder"),
         {instance, store, folder},
         ResultShape::Rows},
        {QStringLiteral("engine.setErrorPackage"),
         QStringLiteral("UPDATE engine.package p SET state = $4 ") + StoreWhereSql + QStringLiteral("AND p.folder = $3"),
         {instance, store, folder, state},
         ResultShape::None},
        {QStringLiteral("engine.toggleEngineOff"),
         countedUpdateSql(QStringLiteral("state = $5"), QStringLiteral("AND p.config_id = $4 AND p.state = ANY($3)")),
         {instance, store, states, configId, state},
         ResultShape::Rows},
        {QStringLiteral("engine.toggleEngineOn"),
         countedUpdateSql(QStringLiteral("state = $4"), QStringLiteral("AND p.config_id = $3 AND p.state = $5")),
         {instance, store, configId, state, argument("disabled", ArgType::UInt8)},
         ResultShape::Rows},
        {QStringLiteral("engine.isPinned"),
         QStringLiteral("SELECT p.pinned FROM engine.pin p ") + StoreWhereSql + QStringLiteral("AND p.config_id = $3"),
         {instance, store, configId},
         ResultShape::Rows},
        {QStringLiteral("engine.pinEngine"),
         QStringLiteral("INSERT INTO engine.pin (instance_id, config_id, package_type, pinned) "
                        "VALUES ($1, $2, $3, $4 <> 0) ON CONFLICT (instance_id, package_type, config_id) "
                        "DO UPDATE SET pinned = EXCLUDED.pinned RETURNING config_id"),
         {instance, configId, store, argument("pinned", ArgType::UInt8)},
         ResultShape::Rows},
        {QStringLiteral("engine.selectLatestFolderById"),
         QStringLiteral("SELECT p.folder FROM engine.package p ") + StoreWhereSql + LikeEngineSql
             + QStringLiteral("AND p.state = ANY($4) ") + NewestFirstSql,
         {instance, store, engineId, states},
         ResultShape::Rows},
        {QStringLiteral("engine.fetchDownloaded"),
         QStringLiteral("SELECT p.folder FROM engine.package p ") + StoreWhereSql
             + QStringLiteral("AND p.engine_id = $3 AND p.version = $4 AND p.state NOT IN ($5, $6, $7)"),
         {instance, store, engineId, version, argument("downloading", ArgType::UInt8),
          argument("invalid", ArgType::UInt8), argument("failed", ArgType::UInt8)},
         ResultShape::Rows},
        // A row says "do not fetch": that version is held in a state other
        // than failed ($5), or a package of the engine in any interface
        // number is under test ($6).
        {QStringLiteral("engine.fetchUpdatable"),
         QStringLiteral("SELECT p.folder FROM engine.package p ") + StoreWhereSql
             + QStringLiteral("AND ((p.engine_id = $3 AND p.version = $4 AND p.state <> $5) "
                              "OR (p.config_id = %1 AND p.state = $6)) LIMIT 1")
                   .arg(configIdSql(QStringLiteral("$3"))),
         {instance, store, engineId, version, argument("failed", ArgType::UInt8), argument("staging", ArgType::UInt8)},
         ResultShape::Rows},
        // The any-version form "_%_" of a configuration id stands for the id itself.
        {QStringLiteral("engine.fetchPackageOfEngine"),
         PackageRowSql + StoreWhereSql
             + QStringLiteral("AND p.config_id = replace($3::text, '_%_', '_') AND p.state = $4 "
                              "AND ($5::text = '' OR p.version = $5::text) ")
             + NewestFirstSql,
         {instance, store, configId, state, version},
         ResultShape::Rows},
        {QStringLiteral("engine.fetchPackageById"),
         PackageRowSql + StoreWhereSql + LikeEngineSql + QStringLiteral("ORDER BY p.download_time, p.folder"),
         {instance, store, engineId},
         ResultShape::Rows},
        {QStringLiteral("engine.fetchManualUpdatable"),
         QStringLiteral("SELECT p.state, p.folder FROM engine.package p ") + StoreWhereSql
             + QStringLiteral("AND p.engine_id = $3 AND p.state = ANY($4) ORDER BY p.download_time, p.folder"),
         {instance, store, engineId, states},
         ResultShape::Rows},
        {QStringLiteral("engine.fetchPackagesByState"),
         PackageRowSql + StoreWhereSql + QStringLiteral("AND p.state = $3 ") + OldestFirstSql,
         {instance, store, state},
         ResultShape::Rows},
        {QStringLiteral("engine.fetchPackages"),
         PackageRowSql + StoreWhereSql + NotRemovedSql + OldestFirstSql,
         {instance, store, production, removed},
         ResultShape::Rows},
        // $5 disabled: left out as well.
        {QStringLiteral("engine.fetchPackagesStatus"),
         PackageRowSql + StoreWhereSql + QStringLiteral("AND (p.state = $3 OR p.state NOT IN ($4, $5)) ")
             + OldestFirstSql,
         {instance, store, production, removed, argument("disabled", ArgType::UInt8)},
         ResultShape::Rows},
        // Every folder a record still names survives the folder clean-up.
        {QStringLiteral("engine.fetchPackagesForCleanUp"),
         PackageRowSql + StoreWhereSql + NotRemovedSql + OldestFirstSql,
         {instance, store, production, removed},
         ResultShape::Rows},
        // The engines every instance knows: no instance id.
        {QStringLiteral("engine.fetchGlobalAVNames"),
         QStringLiteral("SELECT DISTINCT p.name, p.engine_id FROM engine.package p "
                        "WHERE p.package_type = $1 AND p.state <> $2 ORDER BY p.engine_id, p.name"),
         {store, removed},
         ResultShape::Rows},
        {QStringLiteral("engine.getEngineIdsByState"),
         QStringLiteral("SELECT p.engine_id FROM engine.package p ") + StoreWhereSql + QStringLiteral("AND p.state = $3 ")
             + OldestFirstSql,
         {instance, store, state},
         ResultShape::Rows},
        {QStringLiteral("engine.getFolderByState"),
         QStringLiteral("SELECT p.folder FROM engine.package p ") + StoreWhereSql + QStringLiteral("AND p.state = $3 ")
             + OldestFirstSql,
         {instance, store, state},
         ResultShape::Rows},
        // The folders expected on disk: all but removed ($3) and failed ($4) packages.
        {QStringLiteral("engine.isPackageExisted"),
         QStringLiteral("SELECT p.folder FROM engine.package p ") + StoreWhereSql
             + QStringLiteral("AND p.state NOT IN ($3, $4) ") + OldestFirstSql,
         {instance, store, removed, argument("failed", ArgType::UInt8)},
         ResultShape::Rows},
        // Strictly earlier: never the folder of the package whose time is given.
        {QStringLiteral("engine.getOldFolderFromDownloadTime"),
         QStringLiteral("SELECT p.folder FROM engine.package p WHERE p.instance_id = $2 AND p.package_type = $3 "
                        "AND p.config_id = $1 AND p.download_time < $4 ")
             + OldestFirstSql,
         {configId, instance, store, argument("download_time", ArgType::BigInt)},
         ResultShape::Rows},
        {QStringLiteral("engine.fetchPackageStateByFolder"),
         QStringLiteral("SELECT p.state FROM engine.package p ") + StoreWhereSql + QStringLiteral("AND p.folder = $3"),
         {instance, store, folder},
         ResultShape::Rows},
        // Writing a configuration or schema makes the record when it is missing.
        {QStringLiteral("engine.updateConfiguration"),
         QStringLiteral("INSERT INTO engine.configuration (instance_id, config_id, configuration) VALUES ($1, $2, $3) "
                        "ON CONFLICT (instance_id, config_id) DO UPDATE SET configuration = EXCLUDED.configuration"),
         {instance, configId, text},
         ResultShape::None},
        {QStringLiteral("engine.getConfiguration"),
         QStringLiteral("SELECT c.configuration FROM engine.configuration c WHERE c.instance_id = $1 "
                        "AND c.config_id = $2"),
         {instance, configId},
         ResultShape::Rows},
        {QStringLiteral("engine.updateEngineSchema"),
         QStringLiteral("INSERT INTO engine.configuration (instance_id, config_id, schema) VALUES ($1, $2, $3) "
                        "ON CONFLICT (instance_id, config_id) DO UPDATE SET schema = EXCLUDED.schema"),
         {instance, configId, text},
         ResultShape::None},
        {QStringLiteral("engine.getSchema"),
         QStringLiteral("SELECT c.schema FROM engine.configuration c WHERE c.instance_id = $1 AND c.config_id = $2"),
         {instance, configId},
         ResultShape::Rows},
        {QStringLiteral("engine.removeConfiguration"),
         QStringLiteral("DELETE FROM engine.configuration c WHERE c.instance_id = $1 AND c.config_id = $2"),
         {instance, configId},
         ResultShape::None},
        {QStringLiteral("engine.saveResultTemplate"),
         QStringLiteral("INSERT INTO engine.result_template (hash, template) VALUES ($1, $2) "
                        "ON CONFLICT (hash) DO UPDATE SET template = EXCLUDED.template"),
         {hash, text},
         ResultShape::None},
        // The template itself, not a row of columns.
        {QStringLiteral("engine.getResultTemplate"),
         QStringLiteral("SELECT t.template FROM engine.result_template t WHERE t.hash = $1"),
         {hash},
         ResultShape::FirstColumn},
        {QStringLiteral("engine.getEngineDependencyInfoById"),
         QStringLiteral("SELECT d.info FROM engine.dependency_info d WHERE d.engine_id = $1 AND d.version = $2 "
                        "AND d.instance_id = $3 AND d.package_type = $4"),
         {engineId, version, instance, store},
         ResultShape::Rows},
        {QStringLiteral("engine.updateEngineDependencyInfoById"),
         QStringLiteral("INSERT INTO engine.dependency_info (engine_id, version, info, instance_id, package_type) "
                        "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (instance_id, package_type, engine_id, version) "
                        "DO UPDATE SET info = EXCLUDED.info"),
         {engineId, version, text, instance, store},
         ResultShape::None},
    };
}

} // namespace tesk::dbpg
