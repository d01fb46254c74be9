#pragma once

#include "core/postgres/dbcredential.h"
#include "core/postgres/postgresconfig.h"

#include "rest/dataencrypter.h"

#include <QtCore/QDir>
#include <QtCore/QFileDevice>
#include <QtCore/QObject>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include <functional>

class QMutex;
class QProcess;
class QSqlDatabase;

namespace tesk::core {

class CoreConfigLoader;

// Level of a message of the service's log channel; any other value counts as information.
// The fixed underlying type makes every int a valid value, so those other levels are
// defined behaviour rather than values outside the enumeration's range.
enum PG_LOG_LEVEL : int {
    PG_LOG_INFO = 1,
    PG_LOG_ERROR = 2,
    PG_LOG_DEBUG = 3,
};

// Keeps the installation's PostgreSQL server and the direct connections to it:
// the encrypted credentials data file, the PIN code that guards connection
// changes, connection checks and tests, the set-up, start and stop of a local
// server and the upgrade check. Every operation runs on the calling thread
// and blocks; an instance is used by one thread at a time (the core's own, or
// a short-lived one per workflow block), instances share only the files,
// whose writers are serialised process-wide. Passwords and PIN codes are never
// logged. The local server runs as the account "veltrix"; the programs that
// control it run as that account or as root, so the core runs as root.
class PostgresService : public QObject
{
    Q_OBJECT

public:
    // Touches no file and no server. `configLoader` is not owned and must
    // outlive the service; `useLogger` sends messages to the logger, `ownsServer`
    // marks the core's own instance.
    PostgresService(CoreConfigLoader* configLoader, bool useLogger, bool ownsServer);
    // Stops the server when this object started or owns it; in the shared
    // database modes (2 and 4) only when stopServerOnDestroy is set.
    ~PostgresService() override;

    // Start-up: loads the credentials, names the database (saving a first
    // name and private password), installs the service files when the data
    // folder moved, creates, configures and starts a local server as needed
    // and finds out whether the database needs an upgrade. False when a file
    // could not be written, a template read, or the local cluster, its
    // configuration or its start failed. Throws tesk::InvalidValueException
    // when "internal/db_connection" is below 1, and what the key file throws.
    bool init(bool recreateConfig, bool useSharedDataFile, bool printToConsole);
    // Setup map of the database and warehouse modules: the record's 17 keys
    // plus "mode", "private_user" and "privileges_version" (1).
    QVariantMap getDbpgConfig() const;
    // Stops the server and removes its data folder; whether the removal succeeded.
    bool dropPostgresServer();
    // Creates the database named at start-up through "postgres", dropping it
    // first when asked; `alreadyExists` tells that it was there (nothing done).
    bool createTarnixDbName(bool dropExisting, bool& alreadyExists);

    // Upgrade check: sets isNeedDbUpgrade from the schema versions this
    // instance stored in the database. Never throws; failures are logged.
    void checkForUpgrade();
    // The same check on the database of `record` instead of the record init()
    // loaded, for a caller that must not take a check it could not make for
    // "not needed": false when it could not be made (no connection, no
    // registered instance, a failed query), else isNeedDbUpgrade holds the answer.
    bool checkForUpgrade(const DB_CREDENTIAL& record);
    // Makes `targetSchema` a copy of the schema "setup" on the caller's open
    // connection, without its "shared_user", "schema_version" and
    // "private_parameter" tables; false (nothing left behind) on failure.
    bool stripConfigDb(const QSqlDatabase& database, const QString& targetSchema);

    // Server control; needs the paths that init() sets.
    // The environment of the PostgreSQL tools: LD_LIBRARY_PATH alone.
    QProcessEnvironment getEnvironment() const;
    // Creates the cluster in the data folder with initdb as "veltrix"; false
    // when the folder, the password file or initdb failed.
    bool createDBCluster();
    // The server configuration template; empty when it cannot be read.
    QString loadPostgresConfigTemplate();
    // Writes "postgresql.conf" into the data folder from the template.
    bool createPostgresConfig();
    // Rewrites the configuration, starts the server through the service
    // manager (pg_ctl with manualControl) unless it answers already, and
    // waits for it; whether it answers at the end.
    bool startPgService();
    // Stops the server and kills its postmaster when it outlived the stop.
    void stopPgService();
    // Start and stop with pg_ctl as "veltrix"; false when pg_ctl failed.
    bool startPgServiceManual();
    bool stopPgServiceManual();
    // A temporary server in the local data folder on the settings' "port",
    // for a connection test; the caller finds out by connecting.
    void startUnregisteredService(const QVariantMap& settings);
    // Stops the temporary server; throws tesk::Exception when pg_ctl does not end in time.
    void stopUnregisteredService();
    // Records a new data folder in the record and in the private data file.
    void setPGDataPath(const QString& path);
    // Whether the installed init script or systemd unit names another data folder (or is missing).
    bool isDifferentPathConfigAndService();
    // Whether the file holds a line equal to `line`; false when unreadable.
    bool searchStringInFile(const QString& path, const QString& line) const;

    // Whether proposed settings ("type", "host", "port", "user", "password")
    // reach the maintenance database, completed from the stored record; a
    // stopped local server is started for the test and stopped again. The
    // stored password is used only for the stored host and port. May throw
    // tesk::Exception when the temporary server does not stop.
    bool testConnection(const QVariantMap& settings, bool retryConnection);

    // Database mode 2 or 4: several core instances share one database.
    bool isSharedDB() const;

    // A program of the operating system by absolute path, found only in the
    // system's program folders (never the search path of the process, since
    // these programs run as root); empty when not found. Any thread.
    static QString systemProgram(const QString& name);
    // "systemctl" when `systemctl status` succeeds as root (systemd is in
    // charge), else "service". Blocks up to 30 s; any thread.
    static QString chooseServiceManager();
    // Does nothing: the service keeps no registration of its own.
    void unregisterService();

    // The service's log channel: to the sink when one is set, then to the
    // logger under "core.postgres", or to standard output when the logger is
    // not used and printing is on.
    void logging(const QString& message, const QString& detail, const PG_LOG_LEVEL& level);
    // Receives every message of the log channel on the logging thread; for a
    // caller without the logger that must still report why an operation failed.
    using LogSink = std::function<void(PG_LOG_LEVEL level, const QString& message, const QString& detail)>;
    void setLogSink(LogSink sink);

    // Credentials data file. Operations that load the key file throw
    // tesk::Exception when the key file cannot be read or is too short, and
    // refuse (throw) to create a new one while a data file exists that the new
    // key could never decrypt; every other failure is logged and returned.

    // A copy of the in-memory record.
    DB_CREDENTIAL getCredential() const;
    QVariantMap getCredentialMap() const;
    QString getPrivate_user() const;
    // The raw map of the shared twin when it exists, else of the private
    // file; empty when unreadable. Holds secrets: mask before logging.
    QVariantMap getCredentialMapFromDatFile();
    // Fills `map` from the private file (the shared twin instead when
    // `useSharedDataFile` and it exists) and `config` from `map`; `config`
    // keeps pointing at `map`. On false, `error` and `errorDetail` say why;
    // `filePath` is the file read.
    bool loadConfigFromDataFile(PostgresConfig& config, QVariantMap& map, QString& error, QString& errorDetail,
                                QString& filePath, bool useSharedDataFile);
    // Replaces `map` by the stored record with the map's non-empty "dbname",
    // "type", "host", "user", "password" and its "port" laid over it.
    bool mergeExistingConfig(QVariantMap& map);
    // Stores new connection settings into the private file when the map's
    // "pin_code" equals the stored PIN code (none stored: always refused).
    bool saveConfigToDataFile(const QVariantMap& map);
    // Records the outcome of the start-up migration step in the private file.
    void updateDatFile(bool upgradeStatus, const QString& coreVersion);
    // Clears the upgrade mark in the private file; false when it cannot be written.
    bool deleteNeedMigrationMark();
    // Reads the shared twin alone; true with `sharedFileExists` false when there is none.
    bool getNewSharedCredential(DB_CREDENTIAL& sharedCredential, bool& sharedFileExists);

    // PIN code (in the shared twin when it exists, else in the private file).
    // The PIN code of the in-memory record.
    QString getPinCode() const;
    // Stores `newPinCode` (empty removes it) when none is set or `currentPinCode` matches.
    bool insertPinCodeToDatFile(const QString& newPinCode, const QString& currentPinCode);
    // False also when the file is unreadable.
    bool checkPinCodeExists();
    // True when `pinCode` matches or none is set; false when the file is unreadable.
    bool testPinCode(const QString& pinCode);
    // Whether the last PIN operation of this object refused a PIN code that
    // differs from the stored one (not a missing PIN or an unreadable file).
    bool pinCodeMismatched() const { return pinCodeMismatch; }
    // Whether two PIN codes are equal, in a time that tells nothing of how
    // much of the stored one a guess got right. Any thread.
    static bool samePinCode(const QString& stored, const QString& given);

    // Connections through Qt SQL's "QPSQL" driver, owned by the calling thread.
    // Whether a connection with the stored credentials to the database opens.
    bool checkingConnection(const QString& databaseName);
    // Whether a connection with the map's "host", "port", "dbname", "user" and "password" opens.
    bool checkingConnection(const QVariantMap& settings);
    // Registers and opens a connection with the stored credentials under a
    // new name "tarnix_connection_<ms>[_<n>]", returned in `connectionName`.
    // The caller closes it and removes it by that name, whether or not it opened.
    bool createConnection(QSqlDatabase& db, const QString& databaseName, QString& connectionName, bool logFailure);
    // Whether schema.table exists on the open connection; throws tesk::Exception when the query fails.
    bool checkTableExists(QSqlDatabase db, const QString& schema, const QString& table) const;

    // Copies of the database and reports about it, by the PostgreSQL client
    // tools run as the service account (the core runs as root). Each blocks
    // the calling thread until its tools have ended; a tool that cannot be
    // started, outlives its wait or fails makes the operation fail.
    // Runs one SQL command with psql against the credential's database and
    // writes its standard output to `outputFile` (replaced); throws
    // tesk::Exception when psql cannot be started or fails.
    void exportCSV(const DB_CREDENTIAL& credential, const QString& command, const QString& outputFile);
    // Writes "info_all_tables.csv", "biggest_relations.csv" and
    // "biggest_tables.csv" into `folder`; false with `error` on failure.
    bool getSizeOfObjects(const QDir& folder, QString& error);
    // A data-only INSERT dump of the core database, one "<key>.copy" file
    // (mode 0600) per schema or, in the shared modes, per table of this
    // instance, with the configuration replaced by a sanitised copy that is
    // dropped again. Adds the time spent in pg_dump to `elapsedMs`.
    bool dumpDB(const QDir& folder, qint64& elapsedMs, QString& error);
    // Definitions and rows of `tables` into the SQL file `outputFile` (mode 0600).
    bool backupTables(const QStringList& tables, const QString& outputFile, QString& error);
    // Replays an SQL file in one transaction, stopping at the first error.
    bool restoreSQL(const QString& sqlFile, QString& error);
    // Writes "pg_db.info" (type, name and size of the database) into
    // `folder` and, for a local server, copies the server's "*.log" files there.
    bool getPgInfo(const QDir& folder, QString& error);

    bool postgresFirstSetup = false;
    bool isNeedDbUpgrade = false;
    // Start and stop the server with pg_ctl instead of the service manager.
    bool manualControl = false;
    bool upgradeV2Status = true;
    // Stop the server on destruction also in the shared database modes.
    bool stopServerOnDestroy = false;

public Q_SLOTS:
    // Starts the server again after the database module lost it for good;
    // runs on the emitting thread.
    void connectionFailedPermanently_slot();

private:
    // Lets tests stand in for the start-up, which loads the record.
    friend class PostgresServiceTestAccess;
    friend class PostgresDumpTestAccess;

    // Serialises every writer of the data file, from its read to the end of its write.
    static QMutex& dataFileLock();

    // Keys the encrypter from the key file (see the throws above).
    void loadKeyFile();
    // The shared twin when it exists, else the private file.
    QString sharedFirstDataFilePath() const;
    // Reads and decrypts the data file into `map`; false when it cannot be
    // opened. `isObject` tells whether the content was a JSON object.
    bool readDataFile(const QString& path, QVariantMap& map, bool* isObject = nullptr);
    // Replaces the file atomically (mode 0600) with the encrypted compact JSON
    // of the map; logs "Could not open file for write" on failure.
    bool writeDataFile(const QString& path, const QVariantMap& map);
    // The in-memory record to the private file; the caller holds dataFileLock().
    bool writeCredential();
    // Keys the encrypter unless an earlier operation did.
    void ensureKeyLoaded();
    // Reads the file holding the PIN code into `map`; false (logged) when it
    // cannot be read or is not a JSON object. `path` is the file read.
    bool readPinCodeFile(QString& path, QVariantMap& map);
    void setConnectionOptions(QSqlDatabase& db, const QString& host, int port, const QString& user,
                              const QString& password, const QString& databaseName) const;
    bool checkConnection(const QString& host, int port, const QString& user, const QString& password,
                         const QString& databaseName);
    // The record stored in the private file; false (logged) when unreadable or invalid.
    bool readStoredCredential(DB_CREDENTIAL& stored);
    // Lays the map's non-empty "dbname", "type", "host", "user", "password" and its "port" over the record.
    static void overlayConnectionSettings(const QVariantMap& map, DB_CREDENTIAL& merged);

    // The folders systemProgram() searches, in order.
    static QStringList systemProgramFolders();
    // Points systemProgram() at other folders (empty: the system's); lets
    // tests stand in recording programs for the real service managers.
    static void setSystemProgramFolders(const QStringList& folders);
    // A resource compiled into the program, as text; empty when unreadable.
    static QString readResource(const QString& path, bool latin1);
    // The data folder of the local server under the configured data directory.
    QString localDataPath() const;
    // The systemd unit and the init script filled for the current paths;
    // empty when the template cannot be read.
    QString serviceUnitText() const;
    QString initScriptText() const;
    // Writes the systemd unit (under systemd) and the init script for pgDataPath.
    bool installServiceFiles();
    // Replaces the file atomically as the running user with the given mode.
    bool writeServiceFile(const QString& path, const QString& text, QFileDevice::Permissions permissions);
    // The service manager's arguments for an action ("start", "stop").
    QStringList serviceArguments(const QString& action) const;
    // Runs pg_ctl status as "veltrix"; its exit code (-1 when it did not
    // end) and its output with line ends turned into ". ".
    int pgCtlStatus(QString& output);
    // Kills the postmaster named by a pid file left in the data folder, but
    // only when that process is a server of this data folder.
    void killStalePostmaster();
    // The environment of the client tools: the core's own with the
    // credential's password and the program folder's libraries added.
    QProcessEnvironment clientToolEnvironment(const QString& password) const;
    // Runs a client tool as the service account and waits up to `timeoutMs`;
    // false with `error` naming the failure when it could not start, did not
    // end, exited non-zero or wrote to its error output. `elapsedMs`, when
    // given, receives the time it ran.
    bool runClientTool(const QString& program, const QStringList& arguments, const QString& inputFile,
                       const QString& outputFile, QString& error, qint64* elapsedMs = nullptr) const;
    // Sets a PostgresProcess up to run a PostgreSQL tool.
    void prepareTool(QProcess& process) const;
    // The upgrade check; false when it could not be made.
    bool runUpgradeCheck();
    // The instance id registered under the name; false when there is none.
    bool findInstanceId(QSqlDatabase& db, const QString& name, int& instanceId) const;

    CoreConfigLoader* configLoader;
    DB_CREDENTIAL credential;
    QString dbName;
    int dbType = 0;
    QDir postgresDir;
    QDir binDir;
    QString pgCtlPath;
    QString psqlPath;
    QString initdbPath;
    QString pgDataPath;
    QString pgDumpPath;
    rest::DataEncrypter encrypter;
    bool keyLoaded = false;
    bool useLogger;
    bool printToConsole = false;
    LogSink logSink;
    bool startedByService = false;
    bool ownsServer;
    QString privateUser;
    bool sharedDb = false;
    QString serviceCommand;
    bool pinCodeMismatch = false;
};

} // namespace tesk::core
