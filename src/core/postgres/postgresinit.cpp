/*
 * Turns the stored credentials record into a usable database server, local or remote. init loads
 * the record, fills in what it lacks and saves it; for a local server it then installs the service
 * files, creates the cluster and starts the server where needed. The members it sets on the way,
 * such as credential, dbName, serviceCommand and the program paths, feed the service file texts,
 * getDbpgConfig, dropPostgresServer and createTarnixDbName, so init has to run before them.
 * Creating the database itself is a separate call, createTarnixDbName.
 */
#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/coreconstants.h"
#include "core/postgres/plainpath.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/rootprocess.h"
#include "core/postgres/sqlidentifier.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/hashutils.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace tesk::core {

namespace {

constexpr int SERVICE_MANAGER_WAIT_MS = 30000;
// Handed out by getDbpgConfig under "privileges_version"; nothing in init depends on it.
constexpr int PRIVILEGES_VERSION = 1;
constexpr int DEPLOYMENT_ID_LENGTH = 6;

// The installation identifier: six lower-case letters and digits. It is part
// of a PostgreSQL identifier, and the broker's consumer tags begin with it,
// which take at most six characters.
QString newDeploymentId()
{
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString id(DEPLOYMENT_ID_LENGTH, Qt::Uninitialized);
    // sizeof counts the terminating null, so one is taken off: bounded(36) gives an index from 0
    // to 35 and the null is never picked. Six characters give 36^6, about 2.18 billion, possible
    // identifiers.
    for (QChar& character : id)
        character = QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet) - 1)]);
    return id;
}

} // namespace

// Reads only the configuration, so it gives an answer even before init has set pgDataPath.
QString PostgresService::localDataPath() const
{
    return QDir(configLoader->dataDirectory()).absoluteFilePath(postgres::PG_DATA);
}

QString PostgresService::chooseServiceManager()
{
    // A systemctl program without a running systemd cannot start anything.
    const QString systemctl = systemProgram(postgres::SYSTEMCTL_NAME);
    // "systemctl status" without a unit asks the manager itself, so a zero exit code shows that
    // one is answering. A missing program, a crash, a non-zero code or no answer within 30 seconds
    // all fall through to the service command.
    if (!systemctl.isEmpty()) {
        RootProcess probe;
        probe.start(systemctl, {QStringLiteral("status")});
        if (probe.waitForFinished(SERVICE_MANAGER_WAIT_MS) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0)
            return postgres::SYSTEMCTL_NAME;
    }
    return postgres::SERVICE_NAME;
}

// Needs pgDataPath, pgCtlPath and postgresDir to be set already. An empty template stays empty
// through the replacements, which is how installServiceFiles notices that it could not be read.
QString PostgresService::serviceUnitText() const
{
    QString unit = readResource(QStringLiteral(":/quillon-pg-service.sh.in"), false);
    return unit.replace(QStringLiteral("@PGDATA@"), pgDataPath)
        .replace(QStringLiteral("@PGCTL@"), pgCtlPath)
        .replace(QStringLiteral("@PGLIB@"), postgresDir.absolutePath());
}

QString PostgresService::initScriptText() const
{
    QString script = readResource(QStringLiteral(":/quillon-pg-init.sh.in"), false);
    return script.replace(QStringLiteral("@PGDATA@"), pgDataPath)
        .replace(QStringLiteral("@PGLIB@"), postgresDir.absolutePath())
        .replace(QStringLiteral("@RUNTIME_DIR@"), configLoader->runtimeDirectory());
}

// Writes the init script in every case and, before it, the systemd unit when systemctl was chosen.
// It returns at the first failure, so a unit already written stays in place when the script fails.
bool PostgresService::installServiceFiles()
{
    // These four paths are pasted unquoted by the code into the unit and the script. All are
    // checked before the first write, so a refused path leaves both installed files as they were.
    for (const QString& path : {pgDataPath, pgCtlPath, postgresDir.absolutePath(), configLoader->runtimeDirectory()}) {
        if (!postgres::isPlainPath(path)) {
            logging(QStringLiteral("Refusing to write a service file with this path"), path, PG_LOG_ERROR);
            return false;
        }
    }

    if (serviceCommand == postgres::SYSTEMCTL_NAME) {
        const QString unit = serviceUnitText();
        if (unit.isEmpty())
            return false;
        logging(QStringLiteral("Replacing quillon-pg.service..."), QString(), PG_LOG_INFO);
        if (!writeServiceFile(postgres::PG_SERVICE_PATH, unit,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                  | QFileDevice::ReadOther))
            return false;
        // systemd keeps the unit definitions it has loaded in memory, so the reload has to follow
        // the write; before it, the old text would still apply.
        logging(QStringLiteral("Restart services..."), QString(), PG_LOG_INFO);
        RootProcess reload;
        reload.start(systemProgram(postgres::SYSTEMCTL_NAME), {QStringLiteral("daemon-reload")});
        reload.waitForFinished(SERVICE_MANAGER_WAIT_MS);
    }

    const QString script = initScriptText();
    if (script.isEmpty())
        return false;
    logging(QStringLiteral("Replacing /etc/init.d/quillon-pg"), QString(), PG_LOG_INFO);
    // Mode 0755, against 0644 for the unit: the script is executed as a program, while systemd
    // only reads the unit.
    return writeServiceFile(postgres::PG_INIT_D_PATH, script,
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                | QFileDevice::ExeOther);
}

// Returns false when a step fails, with one exception: a total connection count below 1 throws
// InvalidValueException. The order matters, since the instance name feeds the private user and the
// database name, and the paths feed the service files.
bool PostgresService::init(bool recreateConfig, bool useSharedDataFile, bool printToConsoleArg)
{
    PostgresConfig config;
    QVariantMap raw;
    QString error;
    QString errorDetail;
    QString filePath;
    printToConsole = printToConsoleArg;
    // filePath is filled in by this call, also when it fails, and is used below both to tell a
    // missing file from a broken one and to save the record.
    if (!loadConfigFromDataFile(config, raw, error, errorDetail, filePath, useSharedDataFile)) {
        // Only a missing file starts from the default record: the first save
        // would replace stored settings that merely failed to load for good.
        if (QFileInfo::exists(filePath)) {
            const QString reason =
                error == postgres::DATA_FILE_UNREADABLE ? QStringLiteral("it cannot be opened for reading") : errorDetail;
            logging(QStringLiteral("Cannot use credentials data file \"%1\"").arg(filePath), reason, PG_LOG_ERROR);
            return false;
        }
        logging(error, errorDetail, PG_LOG_ERROR);
    }

    credential = config.credential;
    dbName = credential.dbname;
    postgresFirstSetup =
        raw.contains(postgres::POSTGRES_FIRST_SETUP) && raw.value(postgres::POSTGRES_FIRST_SETUP).toBool();
    upgradeV2Status = credential.upgrade_v2_status;
    // The condition groups as (type is "1" or "local") ? 1 : 2. So "local" gives 1, and "2", an
    // empty type or any other text gives 2, the remote case, which skips all the local setup
    // below.
    dbType = credential.type == QLatin1String("1") || credential.type == QLatin1String("local") ? 1 : 2;
    // initdb would fail half-way without a superuser, after creating folders.
    if (dbType == 1 && (credential.user.isEmpty() || credential.password.isEmpty())) {
        logging(QStringLiteral("No database user is configured in %1").arg(filePath), QString(), PG_LOG_ERROR);
        return false;
    }

    // The configured total replaces whatever count the record held. Zero or a negative number
    // stops here, before anything is generated or saved.
    credential.db_connection = configLoader->totalDbConnection();
    if (credential.db_connection < 1) {
        throw InvalidValueException(
            QStringLiteral("Invalid total database connections value: %1").arg(credential.db_connection));
    }

    // Generated once and kept: the saved record carries it from now on.
    bool saveRecord = false;
    // The deployment identifier comes first because a missing instance name is copied from it.
    // With neither stored, both end up as the same six characters.
    if (credential.deployment_id.isEmpty()) {
        credential.deployment_id = newDeploymentId();
        saveRecord = true;
    }
    if (credential.instance_name.isEmpty()) {
        credential.instance_name = credential.deployment_id;
        saveRecord = true;
    }

    serviceCommand = chooseServiceManager();

    // For a shared database the configured instance name wins over the stored one. The record only
    // supplies it when the configuration has none, after which both hold the same name.
    if (sharedDb) {
        if (configLoader->getInstanceName().isEmpty())
            configLoader->setInstanceName(credential.instance_name);
        credential.instance_name = configLoader->getInstanceName();
    }

    // Percent-encoding leaves only ASCII, so converting from Latin-1 loses nothing: "a b" becomes
    // "a%20b". Without a stored name the user is derived from the instance name by hashing, so the
    // same instance gets the same user at every start.
    if (!credential.private_username.isEmpty())
        privateUser = QString::fromLatin1(QUrl::toPercentEncoding(credential.private_username));
    else
        privateUser = QStringLiteral("usr_") + hashString(credential.instance_name, QCryptographicHash::Sha1);

    if (dbName.isEmpty()) {
        // An unshared database carries the instance name as a suffix, so instances on one server
        // do not collide: instance "k3x9ab" gets the default name followed by "_k3x9ab".
        dbName = sharedDb ? postgres::TARNIX_DB_NAME_DEFAULT
                          : postgres::TARNIX_DB_NAME_DEFAULT + QLatin1Char('_') + credential.instance_name;
        credential.dbname = dbName;
        // A UUID is 16 bytes, so the generated password is 32 hexadecimal digits. One already
        // stored is kept, because replacing it would no longer match what the server was given.
        if (credential.private_password.isEmpty())
            credential.private_password = QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
        logging(QStringLiteral("Generating database name for the first time"), dbName, PG_LOG_INFO);
        saveRecord = true;
    } else {
        logging(QStringLiteral("Database name"), dbName, PG_LOG_INFO);
        if (credential.private_password.isEmpty()) {
            credential.private_password = QString::fromLatin1(QUuid::createUuid().toRfc4122().toHex());
            logging(QStringLiteral("Generating private password for the first time"), dbName, PG_LOG_INFO);
            saveRecord = true;
        }
    }
    // One write covers everything generated above, and it has to succeed before the server is
    // touched. Otherwise a database could be set up under a name and password that the next start
    // would not know and would generate anew.
    if (saveRecord) {
        const QMutexLocker locker(&dataFileLock());
        if (!writeDataFile(filePath, credential.toMap()))
            return false;
    }

    postgresDir = QDir(configLoader->postgresDir());
    binDir = QDir(postgresDir.filePath(QStringLiteral("bin")));
    pgCtlPath = binDir.absoluteFilePath(QStringLiteral("pg_ctl"));
    psqlPath = binDir.absoluteFilePath(QStringLiteral("psql"));
    initdbPath = binDir.absoluteFilePath(QStringLiteral("initdb"));
    pgDumpPath = binDir.absoluteFilePath(QStringLiteral("pg_dump"));
    pgDataPath = localDataPath();

    // A remote server has no local data folder and no service of ours to run.
    if (dbType == 1 && (credential.pg_data_path != pgDataPath || isDifferentPathConfigAndService())) {
        logging(QStringLiteral("PG_DATA path in dat file = %1").arg(credential.pg_data_path), QString(), PG_LOG_INFO);
        logging(QStringLiteral("PG_DATA path in conf file = %1").arg(pgDataPath), QString(), PG_LOG_INFO);
        setPGDataPath(pgDataPath);
        if (!installServiceFiles())
            return false;
    }

    if (dbType == 1) {
        // Only a missing or empty folder leads to a new cluster; one with any content is left
        // alone. A failed removal is just logged, since initdb accepts an existing empty folder.
        if (!QFileInfo::exists(pgDataPath) || isEmptyDir(pgDataPath)) {
            QString removeError;
            if (!removeDir(pgDataPath, removeError))
                logging(QStringLiteral("Could not cleanup postgres data folder"), pgDataPath, PG_LOG_INFO);
            if (!createDBCluster())
                return false;
        }
        if (recreateConfig) {
            QFile::remove(QDir(pgDataPath).filePath(postgres::POSTGRESQL_CONF));
            if (!createPostgresConfig())
                return false;
        }
        // A server this service owns is started without asking. One it does not own is started
        // only if the database cannot be reached, so a running server is left as it is.
        if ((ownsServer || !checkingConnection(dbName)) && !startPgService())
            return false;
    }

    // A stored true is enough to request the upgrade without checking. A stored false does not
    // settle it: checkForUpgrade still runs.
    if (raw.contains(postgres::IS_NEED_DB_UPGRADE) && raw.value(postgres::IS_NEED_DB_UPGRADE).toBool())
        isNeedDbUpgrade = true;
    else
        checkForUpgrade();
    logging(QStringLiteral("Upgrade database status: %1").arg(isNeedDbUpgrade ? 1 : 0), QString(), PG_LOG_INFO);
    if (isNeedDbUpgrade)
        upgradeV2Status = true;
    return true;
}

// Extends the same map that init saves with three values the record does not hold itself.
// privateUser is derived in init, so before that call the entry is empty.
QVariantMap PostgresService::getDbpgConfig() const
{
    QVariantMap config = credential.toMap();
    config.insert(QStringLiteral("mode"), configLoader->getDBMode());
    config.insert(QStringLiteral("private_user"), privateUser);
    config.insert(QStringLiteral("privileges_version"), PRIVILEGES_VERSION);
    return config;
}

// The server is stopped first so that it does not run on files being deleted. The empty path is
// turned away because QDir takes it as the current directory. The reason for a failed removal is
// dropped; the caller gets only false.
bool PostgresService::dropPostgresServer()
{
    stopPgService();
    if (pgDataPath.isEmpty())
        return false;
    QString error;
    return removeDir(pgDataPath, error);
}

void PostgresService::connectionFailedPermanently_slot()
{
    startPgService();
}

// Returns true when the database is there afterwards, whether found or created. alreadyExists is
// set only when it was found and kept; with dropExisting the check is skipped and it stays false.
bool PostgresService::createTarnixDbName(bool dropExisting, bool& alreadyExists)
{
    alreadyExists = false;
    if (!dropExisting) {
        if (checkingConnection(dbName)) {
            alreadyExists = true;
            logging(QStringLiteral("Database %1 already exists").arg(dbName), QString(), PG_LOG_INFO);
            return true;
        }
        logging(QStringLiteral("Database %1 not exists").arg(dbName), QString(), PG_LOG_INFO);
    }

    // Declared outside the block because the name is still needed after the connection object is
    // gone.
    QString connectionName;
    bool created = false;
    {
        QSqlDatabase db;
        // Connects to the default database, since PostgreSQL cannot drop the database a session is
        // connected to, and the one to be created cannot be connected to yet.
        if (!createConnection(db, POSTGRES_DB_NAME_DEFAULT, connectionName, true)) {
            logging(QStringLiteral("Could not connecting to postgres server to create %1 database").arg(dbName),
                    credential.host, PG_LOG_ERROR);
        } else {
            // The name is the server's identifier as it stands, never statement text.
            const QString name = postgres::quoteIdentifier(dbName);
            QSqlQuery query(db);
            // A failed drop ends the chain, so CREATE is reached only after a successful drop or
            // when none was asked for. The two are sent separately because PostgreSQL refuses both
            // inside a transaction block, and several statements in one string form one.
            if (dropExisting && !query.exec(QStringLiteral("DROP DATABASE IF EXISTS %1;").arg(name))) {
                logging(QStringLiteral("Could not drop %1 database").arg(dbName), query.lastError().text(),
                        PG_LOG_ERROR);
            } else if (!query.exec(QStringLiteral("CREATE DATABASE %1;").arg(name))) {
                logging(QStringLiteral("Could not create %1 database").arg(dbName), query.lastError().text(),
                        PG_LOG_ERROR);
            } else {
                logging(QStringLiteral("Create %1 database successful").arg(dbName), QString(), PG_LOG_INFO);
                created = true;
            }
        }
        db.close();
    }
    // Qt requires that no QSqlDatabase or QSqlQuery still uses the connection when it is removed;
    // the closing brace above has destroyed both.
    QSqlDatabase::removeDatabase(connectionName);
    return created;
}

} // namespace tesk::core
