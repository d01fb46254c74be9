#include "core/postgres/postgresservice.h"

#include "core/postgres/postgresconstants.h"

#include "common/foundation/exception.h"

#include <QtCore/QDateTime>
#include <QtCore/QMutex>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <exception>

namespace tesk::core {

namespace {

const QString PSQL_DRIVER = QStringLiteral("QPSQL");

// Registers a PostgreSQL connection under a name no other connection of the
// process holds: "tarnix_connection_<ms>", with "_<n>" appended for the
// second and later names of the same millisecond.
QSqlDatabase addUniqueConnection(QString& name)
{
    static QMutex lock;
    static qint64 lastMs = -1;
    static int sequence = 0;

    const QMutexLocker locker(&lock);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now == lastMs) {
        ++sequence;
    } else {
        lastMs = now;
        sequence = 0;
    }
    const QString base = postgres::TARNIX_CONNECTION + QLatin1Char('_') + QString::number(now);
    name = sequence == 0 ? base : base + QLatin1Char('_') + QString::number(sequence);
    // A clock set back may repeat a name that is still registered.
    while (QSqlDatabase::contains(name))
        name = base + QLatin1Char('_') + QString::number(++sequence);
    return QSqlDatabase::addDatabase(PSQL_DRIVER, name);
}

} // namespace

void PostgresService::setConnectionOptions(QSqlDatabase& db, const QString& host, int port, const QString& user,
                                           const QString& password, const QString& databaseName) const
{
    db.setHostName(host);
    db.setPort(port);
    db.setUserName(user);
    db.setPassword(QString::fromLocal8Bit(password.toUtf8()));
    db.setDatabaseName(databaseName);
}

bool PostgresService::checkConnection(const QString& host, int port, const QString& user, const QString& password,
                                      const QString& databaseName)
{
    // Each check has a connection name of its own, so that checks on several
    // threads never open or remove each other's connection.
    QString name;
    bool opened = false;
    try {
        QSqlDatabase db = addUniqueConnection(name);
        setConnectionOptions(db, host, port, user, password, databaseName);
        opened = db.open();
        db.close();
    } catch (const std::exception& e) {
        logging(QStringLiteral("Error when checking connection, dbname = %1, error = ").arg(databaseName)
                    + QString::fromLocal8Bit(e.what()),
                host, PG_LOG_ERROR);
        opened = false;
    } catch (...) {
        logging(QStringLiteral("Error when checking connection, unknow error"), host, PG_LOG_ERROR);
        opened = false;
    }
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
    return opened;
}

bool PostgresService::checkingConnection(const QString& databaseName)
{
    return checkConnection(credential.host, credential.port, credential.user, credential.password, databaseName);
}

bool PostgresService::checkingConnection(const QVariantMap& settings)
{
    const QString host = settings.value(postgres::KEY_DBSERVER_HOST).toString();
    const QString databaseName = settings.value(postgres::KEY_DBSERVER_DBNAME).toString();
    logging(QStringLiteral("Connecting to %1:%2/%3...")
                .arg(host, settings.value(postgres::KEY_DBSERVER_PORT).toString(), databaseName),
            QString(), PG_LOG_DEBUG);
    return checkConnection(host, settings.value(postgres::KEY_DBSERVER_PORT).toInt(),
                           settings.value(postgres::KEY_DBSERVER_USER).toString(),
                           settings.value(postgres::KEY_DBSERVER_PASSWORD).toString(), databaseName);
}

bool PostgresService::createConnection(QSqlDatabase& db, const QString& databaseName, QString& connectionName,
                                       bool logFailure)
{
    db = addUniqueConnection(connectionName);
    setConnectionOptions(db, credential.host, credential.port, credential.user, credential.password, databaseName);
    const bool opened = db.open();
    if (!opened && logFailure) {
        // The server's reason is what an operator needs; it never holds the password.
        logging(QStringLiteral("Could not connecting to postgres server, dbname = %1").arg(databaseName),
                credential.host + QStringLiteral(": ") + db.lastError().text(), PG_LOG_ERROR);
    }
    return opened;
}

bool PostgresService::checkTableExists(QSqlDatabase db, const QString& schema, const QString& table) const
{
    // Names travel as parameters, never as statement text.
    QSqlQuery query(db);
    bool succeeded = query.prepare(
        QStringLiteral("select exists (select from pg_tables where schemaname = ? and tablename = ?);"));
    if (succeeded) {
        query.addBindValue(schema);
        query.addBindValue(table);
        succeeded = query.exec();
    }
    if (!succeeded) {
        throw Exception(QStringLiteral("Error while checking table existence. Table: %1.%2 Detail: %3")
                            .arg(schema, table, query.lastError().text()),
                        0);
    }
    const bool exists = query.next() && query.value(0).toBool();
    query.finish();
    return exists;
}

} // namespace tesk::core
