/*
 * Prepares the server side for a core: it creates the database when missing, applies the embedded
 * schema files and finds or adds the row that gives the instance its id. ensureDatabase works
 * through the "postgres" database, because the target may not exist yet; installAndRegister
 * connects to the target itself, so the target must exist by then. Each opens its own connection
 * and shares just the settings with the other. The internal commands go through query, which turns
 * an answer map into rows or an error text.
 */
#include "databaseinstaller.h"

#include "boundcommand.h"
#include "common/extension/dbpgwire.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <mutex>

// Resources of a static library are only linked in when referenced.
static void initDbpgSchemaResources()
{
    // The macro declares a function and so must be expanded outside any namespace, which is why
    // this helper stands before tesk::dbpg.
    Q_INIT_RESOURCE(dbpg);
}

namespace tesk::dbpg {

namespace {

// One transaction at a time applies the schema files, whichever core runs it.
constexpr qint64 SchemaLockKey = 0x5175696c6c6f6e31;

const QString SchemaFolder = QStringLiteral(":/dbpg/sql");

using T = ArgType;

// The name is compared as a value, so it is bound unquoted here, unlike in CREATE DATABASE.
const CommandDefinition FindDatabase{QStringLiteral("find database"),
                                     QStringLiteral("SELECT 1 FROM pg_catalog.pg_database WHERE datname = $1"),
                                     {{QStringLiteral("name"), T::Text}},
                                     ResultShape::Rows};
// The server holds this lock until the transaction ends, so there is no unlock command, and
// running it outside a transaction would protect nothing that follows.
const CommandDefinition LockSchemas{QStringLiteral("lock schemas"),
                                    QStringLiteral("SELECT pg_advisory_xact_lock($1)"),
                                    {{QStringLiteral("key"), T::BigInt}},
                                    ResultShape::None};
const CommandDefinition FindInstance{
    QStringLiteral("find instance"),
    QStringLiteral("SELECT instance_id FROM register.instance WHERE instance_name = $1"),
    {{QStringLiteral("instance_name"), T::Text}},
    ResultShape::Rows};
// Inserted only when missing: every insert attempt would use up one of the 32767 ids.
const CommandDefinition AddInstance{
    QStringLiteral("register instance"),
    QStringLiteral("INSERT INTO register.instance (instance_name) VALUES ($1) RETURNING instance_id"),
    {{QStringLiteral("instance_name"), T::Text}},
    ResultShape::Rows};

// Runs an internal command; its rows, or nothing with the error set.
std::optional<QVariantList> query(PgConnection& connection, const CommandDefinition& definition,
                                  const QVariantList& arguments, QString* error)
{
    QVariantMap answer;
    // When bind gives no command, the answer it was handed is what gets examined below.
    const std::optional<BoundCommand> bound = BoundCommand::bind(definition, arguments, &answer);
    if (bound)
        answer = bound->run(connection);
    if (answerCode(answer) < 0) {
        *error = answerError(answer);
        return std::nullopt;
    }
    // An empty list is still a success: callers test the optional for failure and the list for "no
    // such row".
    return answerResults(answer).toList();
}

} // namespace

DatabaseInstaller::DatabaseInstaller(const ConnectionSettings& settings)
    : m_settings(settings)
{
}

bool DatabaseInstaller::ensureDatabase(QString* error) const
{
    PgConnection connection;
    QString reason;
    if (!connection.open(m_settings.withDatabase(QStringLiteral("postgres")), &reason)) {
        *error = QStringLiteral("cannot connect to the database \"postgres\": ") + reason;
        return false;
    }
    const std::optional<QVariantList> found = query(connection, FindDatabase, {m_settings.dbname}, &reason);
    if (!found) {
        *error = reason;
        return false;
    }
    if (!found->isEmpty())
        return true;
    // CREATE DATABASE takes no parameters, so the name has to be quoted into the text.
    const QByteArray name = connection.quoteIdentifier(m_settings.dbname);
    if (name.isEmpty()) {
        *error = QStringLiteral("cannot quote the database name: ") + connection.errorMessage();
        return false;
    }
    // No BEGIN comes before this, as PostgreSQL refuses CREATE DATABASE inside a transaction
    // block.
    if (connection.exec(QByteArrayLiteral("CREATE DATABASE ") + name, &reason))
        return true;
    // Another core may have created it in the meantime.
    QString ignored;
    // The error of this second look goes to a separate string, so that the reason why the creation
    // failed is the one reported.
    const std::optional<QVariantList> again = query(connection, FindDatabase, {m_settings.dbname}, &ignored);
    if (again && !again->isEmpty())
        return true;
    *error = QStringLiteral("cannot create the database \"%1\": %2").arg(m_settings.dbname, reason);
    return false;
}

int DatabaseInstaller::installAndRegister(const QString& instanceName, QString* error) const
{
    static std::once_flag resourcesLoaded;
    std::call_once(resourcesLoaded, initDbpgSchemaResources);

    // The files run in name order, compared as text: "10.sql" would come before "2.sql", so
    // numbered names need equal digit counts.
    const QStringList files = QDir(SchemaFolder).entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name);
    if (files.isEmpty()) {
        *error = QStringLiteral("the module holds no schema files");
        return -1;
    }
    PgConnection connection;
    QString reason;
    if (!connection.open(m_settings, &reason)) {
        *error = QStringLiteral("cannot connect to the database \"%1\": %2").arg(m_settings.dbname, reason);
        return -1;
    }
    // This must precede the lock, which lasts only as long as its transaction, and it makes the
    // schema changes and the registration succeed or vanish together.
    if (!connection.exec(QByteArrayLiteral("BEGIN"), error))
        return -1;
    // Closing the connection without COMMIT rolls everything back.
    if (!query(connection, LockSchemas, {SchemaLockKey}, error))
        return -1;
    // Every file runs on each call, so the scripts must cope with a database that already has
    // their objects. A COMMIT inside one would end the transaction and release the lock early.
    for (const QString& file : files) {
        QFile source(SchemaFolder + QLatin1Char('/') + file);
        if (!source.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the schema file %1").arg(file);
            return -1;
        }
        if (!connection.exec(source.readAll(), &reason)) {
            *error = QStringLiteral("schema file %1: %2").arg(file, reason);
            return -1;
        }
    }
    // The lock is still held here, so two cores starting under one new name cannot both miss the
    // row and both insert it.
    std::optional<QVariantList> rows = query(connection, FindInstance, {instanceName}, error);
    if (rows && rows->isEmpty())
        rows = query(connection, AddInstance, {instanceName}, error);
    if (!rows)
        return -1;
    // An INSERT can succeed and return no row, for example when a trigger suppresses it; first()
    // below needs at least one.
    if (rows->isEmpty()) {
        *error = QStringLiteral("the instance '%1' could not be registered").arg(instanceName);
        return -1;
    }
    // Both commands answer the same shape, so a result of [[7]] gives 7 whether the row was found
    // or added.
    const int id = rows->first().toList().value(0).toInt();
    // The id is handed out only after the commit succeeds; otherwise it could name a row that was
    // rolled back.
    if (!connection.exec(QByteArrayLiteral("COMMIT"), error))
        return -1;
    return id;
}

} // namespace tesk::dbpg
