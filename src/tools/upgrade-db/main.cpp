// quillon-upgrade-db-v2 <configuration file>: brings the core database of
// this instance to the schemas this build expects. The core's migration
// thread runs it in the credential folder and watches its output for the end
// marker; the reason of a failure goes to standard error and the exit code
// is 1.

#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/jsonutils.h"
#include "modules/dbpg/databaseinstaller.h"
#include "modules/dbpg/pgconnection.h"
#include "modules/dwpg/statement.h"
#include "modules/dwpg/warehouseinstaller.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <iostream>
#include <memory>

namespace {

// Holds exactly one dot, since recordVersion splits the name there. It is spelled out because it
// does not follow the "<schema>.schema_version" pattern that upgrade() builds for the schemas of
// the map.
const QString WAREHOUSE_VERSION_TABLE = QStringLiteral("warehouse.control_schema_version");

// std::endl flushes after each line, so a process reading the output through a pipe sees every
// step when it happens and not only at exit.
void printLine(const QString& text)
{
    std::cout << text.toStdString() << std::endl;
}

// Thrown with the reason of a failed run.
struct Failure
{
    // Shown by main on standard error. The type is unrelated to tesk::Exception, so a Failure
    // thrown inside a try block of upgrade() passes its handlers unchanged.
    QString reason;
};

// The estimation file the core may read while the tool runs: whole or absent.
void writeEstimation(const QString& logFolder, int total, int upgraded)
{
    const QVariantMap estimation{{QStringLiteral("total_schemas"), total},
                                 {QStringLiteral("upgraded_schemas"), upgraded}};
    QString error;
    const QString path = QDir(logFolder).absoluteFilePath(tesk::core::corekeys::UPGRADE_ESTIMATION_FILE_NAME);
    // A write that fails ends the whole run. When record() makes the call, the throw also skips
    // the COMMIT, so no version is kept.
    if (!tesk::writeFileAtomically(path, tesk::mapToJson(estimation).toUtf8(),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther, &error))
        throw Failure{error};
}

// Raises a stored version below the expected one; a newer one stays, as does
// the version of any other instance.
tesk::dbpg::CommandDefinition recordVersion(const tesk::dbpg::PgConnection& connection, const QString& table)
{
    // Each part is quoted by itself and joined with a dot: warehouse.control_schema_version
    // becomes two identifiers, schema and table. Quoted as a whole, it would name a single table
    // with a dot in its name.
    QByteArray quoted;
    for (const QString& part : table.split(QLatin1Char('.')))
        quoted += (quoted.isEmpty() ? QByteArray() : QByteArrayLiteral(".")) + connection.quoteIdentifier(part);
    // PostgreSQL takes no table name as a parameter, so the quoted name goes into the text while
    // both values travel as $1 and $2. With 5 stored and 7 expected the row becomes 7; with 9
    // stored no row changes and the statement still succeeds. Both values are sent as smallint and
    // must stay within 32767.
    return {QStringLiteral("record the version of ") + table,
            QStringLiteral("INSERT INTO %1 AS stored (instance_id, version) VALUES ($1, $2) "
                           "ON CONFLICT (instance_id) DO UPDATE SET version = EXCLUDED.version "
                           "WHERE stored.version < EXCLUDED.version")
                .arg(QString::fromUtf8(quoted)),
            {{QStringLiteral("instance_id"), tesk::dbpg::ArgType::SmallInt},
             {QStringLiteral("version"), tesk::dbpg::ArgType::SmallInt}},
            tesk::dbpg::ResultShape::None};
}

// The order matters: the service must be up before anything connects, and the installer's instance
// id is the key of every version row written at the end.
void upgrade(const QString& configPath)
{
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    try {
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(configPath);
    } catch (const tesk::Exception& e) {
        throw Failure{QStringLiteral("Could not read configuration file \"%1\": %2").arg(configPath, e.message())};
    }
    // Checked before the database is touched, because writeEstimation needs the folder.
    const QString logFolder = loader->logDirectory();
    if (logFolder.isEmpty())
        throw Failure{QStringLiteral("Cannot use log file \"%1\": its folder does not exist").arg(loader->fileLogPath())};

    // The credential is read, and a stopped local server started, as the core does.
    tesk::core::PostgresService service(loader.get(), false, false);
    QString serviceError;
    // init() returns only a bool, so the reason is collected here. The first error is kept and
    // later ones are dropped; message "a" with detail "b" is stored as "a: b".
    service.setLogSink([&serviceError](tesk::core::PG_LOG_LEVEL level, const QString& message, const QString& detail) {
        if (level == tesk::core::PG_LOG_ERROR && serviceError.isEmpty())
            serviceError = detail.isEmpty() ? message : message + QStringLiteral(": ") + detail;
    });
    // init() can fail by returning false or by throwing; both end as a Failure with the same
    // opening text.
    try {
        if (!service.init(false, true, false))
            throw Failure{QStringLiteral("Could not start the database service: %1").arg(serviceError)};
    } catch (const tesk::Exception& e) {
        throw Failure{QStringLiteral("Could not start the database service: %1").arg(e.message())};
    }
    const tesk::core::DB_CREDENTIAL credential = service.getCredential();

    tesk::dbpg::ConnectionSettings settings;
    settings.host = credential.host;
    settings.port = credential.port > 0 ? credential.port : 0;
    settings.user = credential.user;
    settings.password = credential.password;
    settings.dbname = credential.dbname;
    settings.applicationName = QStringLiteral("quillon-upgrade-db-v2");

    const QMap<QString, int>& expected = tesk::pgdb_version::schemaNameAndVersionNumMap;
    // One more than the map holds, for the warehouse schema recorded after the loop: 6 entries
    // give 7. It must equal the number of record() calls, or the count never reaches the total.
    const int total = int(expected.size()) + 1;
    writeEstimation(logFolder, total, 0);
    printLine(QStringLiteral("Upgrading database \"%1\" of instance \"%2\"").arg(credential.dbname,
                                                                                credential.instance_name));

    QString error;
    // A negative id means failure; 0 and above are accepted.
    const int instanceId = tesk::dbpg::DatabaseInstaller(settings).installAndRegister(credential.instance_name, &error);
    if (instanceId < 0)
        throw Failure{error};
    printLine(QStringLiteral("Applied the schema files of the database module"));

    // BEGIN, the version rows and COMMIT must all use this one connection, since a transaction
    // belongs to its session.
    tesk::dbpg::PgConnection connection;
    if (!connection.open(settings, &error))
        throw Failure{QStringLiteral("Could not connect to database \"%1\": %2").arg(settings.dbname, error)};
    if (tesk::dwpg::installWarehouse(connection, credential.instance_name, &error) < 0)
        throw Failure{error};
    printLine(QStringLiteral("Applied the schema files of the warehouse module"));

    // Every version or none: a failed run leaves the database as the core
    // found it, so that its upgrade check asks for the upgrade again.
    if (!connection.exec(QByteArrayLiteral("BEGIN"), &error))
        throw Failure{error};
    // A throw from here on leaves the transaction open, and PostgreSQL rolls it back when the
    // session ends, at the latest with the process.
    int upgraded = 0;
    // Counts statements that succeeded, including those that left an equal or newer version alone.
    // The file can show the full total before the COMMIT, so only the end marker and the exit code
    // tell that the run succeeded.
    const auto record = [&](const QString& schema, const QString& table, int version) {
        if (!tesk::dwpg::runStatement(connection, recordVersion(connection, table), {instanceId, version}, &error))
            throw Failure{QStringLiteral("Could not record version %1 of schema \"%2\": %3")
                              .arg(QString::number(version), schema, error)};
        ++upgraded;
        writeEstimation(logFolder, total, upgraded);
        printLine(QStringLiteral("Schema \"%1\" at version %2 (%3 of %4)")
                      .arg(schema, QString::number(version), QString::number(upgraded), QString::number(total)));
    };
    // QMap iterates in ascending key order. A schema name must hold no dot, or recordVersion would
    // split it into too many parts.
    for (auto schema = expected.cbegin(); schema != expected.cend(); ++schema)
        record(schema.key(), schema.key() + QStringLiteral(".schema_version"), schema.value());
    record(QStringLiteral("warehouse"), WAREHOUSE_VERSION_TABLE, tesk::dwpg::WarehouseSchemaVersion);
    if (!connection.exec(QByteArrayLiteral("COMMIT"), &error))
        throw Failure{error};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    try {
        // The program name counts as the first argument, hence 2. The check sits inside the try
        // block so that wrong usage also prints the failure marker.
        if (arguments.size() != 2 || arguments.at(1).isEmpty())
            throw Failure{QStringLiteral("Usage: quillon-upgrade-db-v2 <configuration file>")};
        upgrade(arguments.at(1));
    } catch (const Failure& failure) {
        printLine(tesk::core::postgres::UPGRADE_STATUS_FAILED);
        std::cerr << failure.reason.toStdString() << std::endl;
        return 1;
    }
    // Reached only after upgrade() has returned, and so after its COMMIT succeeded.
    printLine(tesk::core::postgres::UPGRADE_STATUS_ALLDONE);
    return 0;
}
