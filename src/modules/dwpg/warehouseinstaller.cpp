/*
 * Applies the warehouse's schema files and records the instance, all in one transaction, so a
 * failure leaves the database as it was. installWarehouse() opens and ends the transaction, while
 * install() does the work between and reports failure as -1. The advisory lock comes first, so
 * installers using the same key take turns.
 */
#include "warehouseinstaller.h"

#include "statement.h"
#include "modules/dbpg/pgconnection.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <mutex>
#include <optional>

// Resources of a static library are only linked in when referenced.
static void initDwpgSchemaResources()
{
    // This macro cannot be used inside a namespace, hence the function at global scope.
    Q_INIT_RESOURCE(dwpg);
}

namespace tesk::dwpg {

namespace {

using dbpg::ArgType;
using dbpg::CommandDefinition;
using dbpg::ResultShape;

// The key of the database module's installer: the two create the schema
// "warehouse" and its version table side by side.
constexpr qint64 SchemaLockKey = 0x5175696c6c6f6e31;

const QString SchemaFolder = QStringLiteral(":/dwpg/sql");

const CommandDefinition FindInstance{
    QStringLiteral("find instance"),
    QStringLiteral("SELECT instance_id FROM register.instance WHERE instance_name = $1"),
    {{QStringLiteral("instance_name"), ArgType::Text}},
    ResultShape::FirstColumn};
// Adds the version row and the refresh row in one statement; PostgreSQL runs the inserting WITH
// part although nothing reads from it. Rows that exist are left alone, so a later set-up does not
// overwrite the recorded version.
const CommandDefinition RecordInstance{
    QStringLiteral("record warehouse instance"),
    QStringLiteral("WITH version AS (INSERT INTO warehouse.control_schema_version (instance_id, version) "
                   "VALUES ($1, $2) ON CONFLICT (instance_id) DO NOTHING) "
                   "INSERT INTO warehouse.control_refresh (instance_id) VALUES ($1) "
                   "ON CONFLICT (instance_id) DO NOTHING"),
    {{QStringLiteral("instance_id"), ArgType::SmallInt}, {QStringLiteral("version"), ArgType::SmallInt}},
    ResultShape::None};


int install(dbpg::PgConnection& connection, const QString& instanceName, QString* error)
{
    static std::once_flag resourcesLoaded;
    std::call_once(resourcesLoaded, initDwpgSchemaResources);

    // Files run in name order, compared as text: "10.sql" would come before "2.sql", so numbers in
    // names need leading zeros.
    const QStringList files = QDir(SchemaFolder).entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    if (files.isEmpty()) {
        *error = QStringLiteral("the module holds no schema files");
        return -1;
    }
    // The lock belongs to the transaction and is released by its COMMIT or ROLLBACK, so this must
    // run after BEGIN.
    if (!runStatement(connection, advisoryLock(), {SchemaLockKey}, error))
        return -1;
    // The files run at every set-up, so their statements must tolerate a schema that already
    // exists.
    for (const QString& file : files) {
        QFile source(SchemaFolder + QLatin1Char('/') + file);
        QString reason;
        if (!source.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Could not read the schema file \"%1\"").arg(file);
            return -1;
        }
        if (!connection.exec(source.readAll(), &reason)) {
            *error = QStringLiteral("schema file \"%1\": %2").arg(file, reason);
            return -1;
        }
    }
    const std::optional<QVariantList> found = runStatement(connection, FindInstance, {instanceName}, error);
    if (!found)
        return -1;
    // An unregistered name is found only after the files have run; the caller's ROLLBACK then
    // undoes them.
    if (found->isEmpty()) {
        *error = QStringLiteral("the instance \"%1\" is not registered").arg(instanceName);
        return -1;
    }
    const int id = found->first().toInt();
    if (!runStatement(connection, RecordInstance, {id, WarehouseSchemaVersion}, error))
        return -1;
    return id;
}

} // namespace

int installWarehouse(dbpg::PgConnection& connection, const QString& instanceName, QString* error)
{
    if (!connection.exec(QByteArrayLiteral("BEGIN"), error))
        return -1;
    const int id = install(connection, instanceName, error);
    // Takes the message of a failed ROLLBACK, so that error keeps the reason the installation
    // failed.
    QString reason;
    if (id < 0) {
        connection.exec(QByteArrayLiteral("ROLLBACK"), &reason);
        return -1;
    }
    // Nothing is permanent before this succeeds, so the id is returned only afterwards.
    if (!connection.exec(QByteArrayLiteral("COMMIT"), error))
        return -1;
    return id;
}

} // namespace tesk::dwpg
