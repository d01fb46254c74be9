/*
 * Decides whether the connected database is older than this program expects, and copies the
 * configuration schema without its sensitive tables. The check opens its own connection, resolves
 * this instance's id, then compares stored version numbers, first per schema and then for the
 * warehouse. It reports through isNeedDbUpgrade, while its return value tells whether the check
 * got to its end. The copy works on a connection that the caller opened and keeps.
 */
#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/sqlidentifier.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/exception.h"

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace tesk::core {

namespace {

// A warehouse at this version or below predates the per-instance layout.
constexpr int WAREHOUSE_LAST_OLD_VERSION = 2;

const QString SCHEMA_VERSION_TABLE = QStringLiteral("schema_version");
const QString SETUP_SCHEMA = QStringLiteral("setup");

// The first column of the first row of a statement with bound values; false
// when the statement fails or yields no row.
bool firstValue(QSqlDatabase& db, const QString& statement, const QVariantList& values, QVariant& value)
{
    // Values are bound by position, so their order must follow the question marks in the
    // statement. `value` changes only on success. A NULL column also counts as success and reads
    // as 0 through toInt().
    QSqlQuery query(db);
    if (!query.prepare(statement))
        return false;
    for (const QVariant& bound : values)
        query.addBindValue(bound);
    if (!query.exec() || !query.isActive() || !query.next())
        return false;
    value = query.value(0);
    return true;
}

} // namespace

bool PostgresService::findInstanceId(QSqlDatabase& db, const QString& name, int& instanceId) const
{
    QVariant id;
    const QString statement = QStringLiteral("SELECT instance_id FROM register.instance where instance_name = ?");
    if (!firstValue(db, statement, {name}, id))
        return false;
    instanceId = id.toInt();
    return true;
}

void PostgresService::checkForUpgrade()
{
    runUpgradeCheck();
}

bool PostgresService::checkForUpgrade(const DB_CREDENTIAL& record)
{
    // The record replaces the one held in memory, because createConnection() logs in with the
    // stored credential. Later calls on this object therefore see the new record as well.
    credential = record;
    dbName = record.dbname;
    // Cleared first because finding nothing outdated leaves the flag as it was; an earlier true
    // would otherwise survive.
    isNeedDbUpgrade = false;
    return runUpgradeCheck();
}

bool PostgresService::runUpgradeCheck()
{
    logging(QStringLiteral("Checking for database upgrade"), QString(), PG_LOG_INFO);
    bool checked = false;
    QString connectionName;
    {
        // The handle lives in this inner block so that it and the queries are gone before
        // removeDatabase() below; Qt warns about a connection still in use and its queries stop
        // working.
        QSqlDatabase db;
        try {
            if (!createConnection(db, dbName, connectionName, false)) {
                isNeedDbUpgrade = false;
                throw Exception(QStringLiteral("Can't create connection"), 0);
            }
            int instanceId = 0;
            // The instance name is tried first. Outside the shared modes the deployment id is then
            // looked up in the same instance_name column; in a shared database a missing name ends
            // the check at once.
            if (!findInstanceId(db, configLoader->getInstanceName(), instanceId)) {
                if (sharedDb) {
                    isNeedDbUpgrade = false;
                    throw Exception(QStringLiteral("instance_name doesnt exist"), 0);
                }
                logging(QStringLiteral("DBMode is standalone, checking for deploymentId"), QString(), PG_LOG_INFO);
                if (!findInstanceId(db, credential.deployment_id, instanceId)) {
                    isNeedDbUpgrade = false;
                    throw Exception(QStringLiteral("deploymentId doesnt exist"), 0);
                }
            }

            const QMap<QString, int>& expected = pgdb_version::schemaNameAndVersionNumMap;
            // One outdated schema settles the answer. With 5 expected, a stored 4 raises the flag
            // and ends the loop, while a stored 5 or 6 moves on to the next schema. A schema
            // without a version table is skipped.
            for (auto schema = expected.cbegin(); schema != expected.cend(); ++schema) {
                if (!checkTableExists(db, schema.key(), SCHEMA_VERSION_TABLE))
                    continue;
                QVariant version;
                // Identifiers cannot be bound as values, so schema and table names are quoted into
                // the text and only the instance id is bound.
                const QString statement = QStringLiteral("SELECT version from %1.%2 WHERE instance_id=?;")
                                              .arg(postgres::quoteIdentifier(schema.key()),
                                                   postgres::quoteIdentifier(SCHEMA_VERSION_TABLE));
                if (firstValue(db, statement, {instanceId}, version) && version.toInt() < schema.value()) {
                    isNeedDbUpgrade = true;
                    break;
                }
            }

            // Older warehouses keep one version row without an instance column.
            QSqlQuery columns(db);
            const bool asked =
                columns.prepare(QStringLiteral("SELECT 1 FROM information_schema.columns WHERE table_schema = ? "
                                               "AND table_name = ? AND column_name = ?;"));
            columns.addBindValue(postgres::WAREHOUSE_SCHEMA);
            columns.addBindValue(postgres::WAREHOUSE_SCHEMA_VERSION);
            columns.addBindValue(postgres::INSTANCE_ID_COLUMN);
            if (!asked || !columns.exec())
                throw Exception(columns.lastError().text(), 0);
            // A returned row means the version table has the instance column, which picks the
            // statement used below; asking for a column that does not exist would make the query
            // fail.
            const bool perInstance = columns.next();
            columns.finish();

            const QString table = postgres::quoteIdentifier(postgres::WAREHOUSE_SCHEMA) + QLatin1Char('.')
                + postgres::quoteIdentifier(postgres::WAREHOUSE_SCHEMA_VERSION);
            QVariant version;
            const bool found = perInstance
                ? firstValue(db, QStringLiteral("SELECT version FROM %1 WHERE instance_id=?;").arg(table),
                             {instanceId}, version)
                : firstValue(db, QStringLiteral("SELECT version FROM %1;").arg(table), {}, version);
            // The limit itself counts as old: version 2 raises the flag, version 3 does not.
            // Without a version row the flag keeps what the loop above decided.
            if (found && version.toInt() <= WAREHOUSE_LAST_OLD_VERSION)
                isNeedDbUpgrade = true;
            // Reached only when nothing threw, so every exception caught below makes the function
            // return false.
            checked = true;
        } catch (const Exception& e) {
            logging(e.message(), QString(), PG_LOG_INFO);
        }
        db.close();
    }
    // The name is filled even when opening failed, so the removal covers that case too; an empty
    // name means nothing was registered.
    if (!connectionName.isEmpty())
        QSqlDatabase::removeDatabase(connectionName);
    return checked;
}

bool PostgresService::stripConfigDb(const QSqlDatabase& database, const QString& targetSchema)
{
    QSqlQuery tables(database);
    if (!tables.prepare(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = ?;")))
        return false;
    tables.addBindValue(SETUP_SCHEMA);
    if (!tables.exec())
        return false;
    QStringList names;
    // The names are collected before any copying, so the result set is closed by the time the
    // schema changes begin.
    while (tables.next())
        names.append(tables.value(0).toString());
    tables.finish();

    const QString target = postgres::quoteIdentifier(targetSchema);
    QSqlQuery query(database);
    // The outcome is not tested here: if an old schema of that name is still there, the CREATE
    // that follows fails and the function returns false.
    query.exec(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE;").arg(target));
    if (!query.exec(QStringLiteral("CREATE SCHEMA %1;").arg(target)))
        return false;
    for (const QString& name : names) {
        // The shared secrets hold the key of the directories' encrypted
        // settings: a key never travels with the data it protects.
        if (name == QLatin1String("shared_user") || name == QLatin1String("schema_version")
            || name == QLatin1String("private_parameter") || name == QLatin1String("shared_secret"))
            continue;
        const QString table = postgres::quoteIdentifier(name);
        // For a table "users" and target "copy" this amounts to CREATE TABLE copy.users AS TABLE
        // setup.users. Such a copy carries columns and rows but no keys, indexes or defaults. The
        // four-argument arg() substitutes in one pass, so a percent sign in a name is not taken
        // for a placeholder.
        const QString statement = QStringLiteral("CREATE TABLE %1.%2 AS TABLE %3.%4;")
                                      .arg(target, table, postgres::quoteIdentifier(SETUP_SCHEMA), table);
        // The first failed table drops the whole target, so a caller never mistakes a partial copy
        // for a complete one.
        if (!query.exec(statement)) {
            query.exec(QStringLiteral("DROP SCHEMA %1 CASCADE;").arg(target));
            return false;
        }
        logging(QStringLiteral("COPY TABLE: %1").arg(statement), QString(), PG_LOG_INFO);
    }
    return true;
}

} // namespace tesk::core
