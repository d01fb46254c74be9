#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresprocess.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/fileutils.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::core {

namespace {

constexpr int TOOL_START_WAIT_MS = 30000;
constexpr int TOOL_WAIT_MS = 600000;
constexpr int EXPORT_WAIT_STEP_MS = 30000;
constexpr int KILL_WAIT_MS = 5000;

const QString CONFIG_COPY_SCHEMA = QStringLiteral("config_copy");

QStringList connectionArguments(const DB_CREDENTIAL& credential)
{
    return {QStringLiteral("--username=%1").arg(credential.user), QStringLiteral("--host=%1").arg(credential.host),
            QStringLiteral("--port=%1").arg(credential.port)};
}

// Creates or truncates the file with mode 0600 (also when it existed with a
// wider mode), owned by `owner` unless that is -1; false when it cannot be.
bool createPrivateFile(const QString& path, uid_t owner = static_cast<uid_t>(-1),
                       gid_t group = static_cast<gid_t>(-1))
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    if (ok && owner != static_cast<uid_t>(-1))
        ok = ::fchown(fd, owner, group) == 0;
    ::close(fd);
    return ok;
}

void printError(const QString& message)
{
    std::fputs(message.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

} // namespace

QProcessEnvironment PostgresService::clientToolEnvironment(const QString& password) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), password);
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                       libraryPathWith(postgresDir.absoluteFilePath(QStringLiteral("lib"))));
    return environment;
}

bool PostgresService::runClientTool(const QString& program, const QStringList& arguments, const QString& inputFile,
                                    const QString& outputFile, QString& error, qint64* elapsedMs) const
{
    PostgresProcess tool;
    tool.setWorkingDirectory(postgresDir.absolutePath());
    tool.setProcessEnvironment(clientToolEnvironment(credential.password));
    // Without an input file the tool reads an empty input rather than waiting on an open pipe.
    tool.setStandardInputFile(inputFile.isEmpty() ? QProcess::nullDevice() : inputFile);
    if (!outputFile.isEmpty())
        tool.setStandardOutputFile(outputFile, QIODevice::Truncate);

    QElapsedTimer timer;
    timer.start();
    tool.start(program, arguments);
    const bool started = tool.waitForStarted(TOOL_START_WAIT_MS);
    const bool ended = started && tool.waitForFinished(TOOL_WAIT_MS);
    if (elapsedMs)
        *elapsedMs = timer.elapsed();

    if (!started) {
        error = QStringLiteral("Could not start %1: %2").arg(program, tool.errorString());
        return false;
    }
    if (!ended) {
        tool.kill();
        tool.waitForFinished(KILL_WAIT_MS);
        error = QStringLiteral("%1 did not end within %2 ms").arg(program).arg(TOOL_WAIT_MS);
        return false;
    }
    const QString errorOutput = QString::fromUtf8(tool.readAllStandardError());
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
        error = errorOutput.trimmed().isEmpty()
            ? QStringLiteral("%1 failed with exit code %2").arg(program).arg(tool.exitCode())
            : errorOutput;
        return false;
    }
    if (!errorOutput.isEmpty()) {
        error = errorOutput;
        return false;
    }
    return true;
}

void PostgresService::exportCSV(const DB_CREDENTIAL& credential, const QString& command, const QString& outputFile)
{
    QProcess psql;
    psql.setWorkingDirectory(postgresDir.absolutePath());
    psql.setProcessEnvironment(clientToolEnvironment(credential.password));
    psql.setStandardOutputFile(outputFile, QIODevice::Truncate);
    psql.start(psqlPath,
               connectionArguments(credential)
                   << QStringLiteral("--dbname=%1").arg(credential.dbname) << QStringLiteral("--command=%1").arg(command),
               QIODevice::ReadWrite);
    if (!psql.waitForStarted(EXPORT_WAIT_STEP_MS))
        throw Exception(QStringLiteral("Could not start %1 for %2: %3").arg(psqlPath, outputFile, psql.errorString()), 0);
    while (psql.state() != QProcess::NotRunning)
        psql.waitForFinished(EXPORT_WAIT_STEP_MS);
    if (psql.exitStatus() != QProcess::NormalExit || psql.exitCode() != 0) {
        const QString errorOutput = QString::fromUtf8(psql.readAllStandardError()).trimmed();
        throw Exception(QStringLiteral("psql failed writing %1 (exit code %2): %3")
                            .arg(outputFile)
                            .arg(psql.exitCode())
                            .arg(errorOutput),
                        0);
    }
}

bool PostgresService::getSizeOfObjects(const QDir& folder, QString& error)
{
    static const QString allTables = QStringLiteral(
        "WITH RECURSIVE tree AS ("
        " SELECT c.oid AS root, c.oid AS relid FROM pg_class c"
        " WHERE c.relkind IN ('r', 'p') AND NOT EXISTS (SELECT 1 FROM pg_inherits i WHERE i.inhrelid = c.oid)"
        " UNION ALL"
        " SELECT t.root, i.inhrelid FROM tree t JOIN pg_inherits i ON i.inhparent = t.relid"
        "), sizes AS ("
        " SELECT t.root, sum(c.reltuples) AS row_estimate,"
        " sum(pg_total_relation_size(c.oid)) AS total_bytes,"
        " sum(pg_indexes_size(c.oid)) AS index_bytes,"
        " sum(coalesce(pg_total_relation_size(nullif(c.reltoastrelid, 0)), 0)) AS toast_bytes"
        " FROM tree t JOIN pg_class c ON c.oid = t.relid GROUP BY t.root"
        ") SELECT n.nspname AS table_schema, c.relname AS table_name, s.row_estimate,"
        " pg_size_pretty(s.total_bytes) AS total, pg_size_pretty(s.index_bytes) AS \"index\","
        " pg_size_pretty(s.toast_bytes) AS toast,"
        " pg_size_pretty(s.total_bytes - s.index_bytes - s.toast_bytes) AS \"table\""
        " FROM sizes s JOIN pg_class c ON c.oid = s.root JOIN pg_namespace n ON n.oid = c.relnamespace"
        " ORDER BY s.total_bytes DESC");
    static const QString biggestRelations = QStringLiteral(
        "SELECT n.nspname || '.' || c.relname AS relation, pg_size_pretty(pg_relation_size(c.oid)) AS size"
        " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')"
        " ORDER BY pg_relation_size(c.oid) DESC");
    static const QString biggestTables = QStringLiteral(
        "SELECT n.nspname || '.' || c.relname AS relation,"
        " pg_size_pretty(pg_total_relation_size(c.oid)) AS total_size"
        " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND c.relkind <> 'i'"
        " AND n.nspname !~ '^pg_toast'"
        " ORDER BY pg_total_relation_size(c.oid) DESC");
    const QString copy = QStringLiteral("COPY (%1) TO STDOUT DELIMITER ',' CSV HEADER;");
    try {
        exportCSV(credential, copy.arg(allTables), folder.filePath(QStringLiteral("info_all_tables.csv")));
        exportCSV(credential, copy.arg(biggestRelations), folder.filePath(QStringLiteral("biggest_relations.csv")));
        exportCSV(credential, copy.arg(biggestTables), folder.filePath(QStringLiteral("biggest_tables.csv")));
    } catch (const Exception& exception) {
        error = exception.message();
        printError(QStringLiteral("Error when trying to get size of objects in database"));
        return false;
    }
    return true;
}

bool PostgresService::dumpDB(const QDir& folder, qint64& elapsedMs, QString& error)
{
    // A name of its own, so that dumps on several threads never share one;
    // the guard is declared before the handle so that the name is removed
    // after the last handle is gone, on every return.
    QString connectionName;
    const auto removeConnection = qScopeGuard([&connectionName] {
        if (!connectionName.isEmpty())
            QSqlDatabase::removeDatabase(connectionName);
    });
    QSqlDatabase db;
    if (!createConnection(db, dbName, connectionName, false)) {
        error = QStringLiteral("Could not connect to postgres server");
        return false;
    }

    const QStringList commonArguments = connectionArguments(credential)
        << QStringLiteral("--data-only") << QStringLiteral("--inserts");
    const QStringList schemas = QStringLiteral("engine|audit|warehouse|%1").arg(CONFIG_COPY_SCHEMA).split(QLatin1Char('|'));

    qint16 instanceId = 1;
    {
        QSqlQuery query(db);
        bool ran = query.prepare(QStringLiteral("SELECT instance_id FROM register.instance where instance_name = ?"));
        if (ran) {
            query.addBindValue(credential.instance_name);
            ran = query.exec();
        }
        if (!ran) {
            query.finish();
            db.close();
            return false;
        }
        if (query.next())
            instanceId = static_cast<qint16>(query.value(0).toInt());
    }

    if (!stripConfigDb(db, CONFIG_COPY_SCHEMA)) {
        db.close();
        error = QStringLiteral("Failed to strip config db");
        return false;
    }
    const auto dropAndClose = [&db]() {
        QSqlQuery(db).exec(QStringLiteral("DROP SCHEMA %1 CASCADE;").arg(CONFIG_COPY_SCHEMA));
        db.close();
    };

    QMap<QString, QString> entries;
    const DbModeType mode = dbModeType(configLoader->getDBMode());
    if (mode == DbModeType::Standalone) {
        entries.insert(QStringLiteral("shared_config"),
                       QStringLiteral("--table=%1.shared_config").arg(CONFIG_COPY_SCHEMA));
        for (const QString& schema : schemas)
            entries.insert(schema, QStringLiteral("--schema=%1").arg(schema));
    } else if (isSharedDbMode(mode)) {
        const QString suffix = QStringLiteral("_%1").arg(instanceId);
        for (const QString& schema : schemas) {
            QSqlQuery query(db);
            if (!query.prepare(QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = ?;")))
                continue;
            query.addBindValue(schema);
            if (!query.exec())
                continue;
            while (query.next()) {
                const QString table = query.value(0).toString();
                const bool ours = schema == QLatin1String("warehouse") || table.endsWith(suffix)
                    || (schema == CONFIG_COPY_SCHEMA && table.startsWith(QLatin1String("shared_")));
                if (!ours)
                    continue;
                const QString name = QStringLiteral("%1.%2").arg(schema, table);
                entries.insert(name, QStringLiteral("--table=%1").arg(name));
            }
        }
    }

    for (auto entry = entries.cbegin(); entry != entries.cend(); ++entry) {
        const QString outputFile = folder.filePath(QStringLiteral("%1.copy").arg(entry.key()));
        if (!createPrivateFile(outputFile)) {
            error = QStringLiteral("Could not create output file: %1").arg(outputFile);
            dropAndClose();
            return false;
        }
        QStringList arguments = commonArguments;
        arguments << entry.value();
        if (entry.key() == CONFIG_COPY_SCHEMA)
            arguments << QStringLiteral("--exclude-table=%1.shared_config").arg(CONFIG_COPY_SCHEMA);
        arguments << QStringLiteral("--dbname=%1").arg(dbName);
        qint64 spent = 0;
        QString toolError;
        const bool dumped = runClientTool(pgDumpPath, arguments, QString(), outputFile, toolError, &spent);
        elapsedMs += spent;
        if (!dumped) {
            error = toolError;
            dropAndClose();
            return false;
        }
    }
    dropAndClose();
    return true;
}

bool PostgresService::backupTables(const QStringList& tables, const QString& outputFile, QString& error)
{
    // pg_dump writes the file as the service account; it gets a private file of its own.
    uid_t uid = 0;
    gid_t gid = 0;
    PostgresProcess probe;
    if (!PostgresProcess::lookupAccount(probe.account(), &uid, &gid) || !createPrivateFile(outputFile, uid, gid)) {
        error = QStringLiteral("Could not create output file: %1").arg(outputFile);
        return false;
    }
    QStringList arguments = connectionArguments(credential);
    arguments << QStringLiteral("--file=%1").arg(outputFile) << QStringLiteral("--section=pre-data")
              << QStringLiteral("--section=data") << QStringLiteral("--no-owner") << QStringLiteral("-x");
    for (const QString& table : tables)
        arguments << QStringLiteral("--table=%1").arg(table);
    arguments << QStringLiteral("--dbname=%1").arg(dbName);
    return runClientTool(pgDumpPath, arguments, QString(), QString(), error);
}

bool PostgresService::restoreSQL(const QString& sqlFile, QString& error)
{
    QFile file(sqlFile);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Could not open file: %1").arg(sqlFile);
        return false;
    }
    file.close();
    // The file reaches psql on its standard input: the service account need not read it.
    QStringList arguments = connectionArguments(credential);
    arguments << QStringLiteral("--dbname=%1").arg(credential.dbname) << QStringLiteral("--single-transaction")
              << QStringLiteral("--set=ON_ERROR_STOP=1") << QStringLiteral("--file=-");
    return runClientTool(psqlPath, arguments, sqlFile, QProcess::nullDevice(), error);
}

bool PostgresService::getPgInfo(const QDir& folder, QString& error)
{
    QString message;
    bool printed = false;
    QString connectionName;
    {
        QSqlDatabase db;
        QString size;
        if (!createConnection(db, dbName, connectionName, true)) {
            message = QStringLiteral("Cannot connect to Postgres server: %1").arg(dbName);
            printed = true;
        } else {
            QSqlQuery query(db);
            if (!query.prepare(QStringLiteral(
                    "select t1.datname AS db_name,              pg_size_pretty(pg_database_size(t1.datname)) as "
                    "db_size            from pg_database t1 where datname = ?            order by "
                    "pg_database_size(t1.datname) desc;"))) {
                message = QStringLiteral("Could not execute the query: %1").arg(dbName);
            } else {
                query.addBindValue(dbName);
                if (!query.exec() || !query.next())
                    message = QStringLiteral("Could not execute the query: %1").arg(dbName);
                else
                    size = query.value(1).toString();
            }
            query.finish();
            printed = !message.isEmpty();
        }

        const QString type = dbType == 1 ? QStringLiteral("local") : QStringLiteral("remote");
        if (message.isEmpty() && dbType == 1) {
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("SHOW log_directory;")) || !query.next()) {
                message = QStringLiteral("Could not execute the query: %1").arg(dbName);
                printed = true;
            } else {
                // A relative log folder lies under the server's data folder.
                QString logDirectory = query.value(0).toString();
                if (QDir::isRelativePath(logDirectory))
                    logDirectory = QDir(pgDataPath).filePath(logDirectory);
                const QFileInfoList logs =
                    QDir(logDirectory).entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Unsorted);
                for (const QFileInfo& log : logs)
                    QFile::copy(log.absoluteFilePath(), folder.filePath(log.fileName()));
            }
        }

        if (message.isEmpty()) {
            const QString infoPath = folder.filePath(QStringLiteral("pg_db.info"));
            QFile info(infoPath);
            if (!info.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
                message = QStringLiteral("Cannot open file for writing, file path = %1").arg(infoPath);
            } else {
                const QByteArray text = (QStringLiteral("database type: %1\n").arg(type)
                                         + QStringLiteral("database name: %1\n").arg(dbName)
                                         + QStringLiteral("database size: %1\n").arg(size))
                                            .toUtf8();
                if (info.write(text) != text.size() || !info.flush())
                    message = QStringLiteral("Cannot open file for writing, file path = %1").arg(infoPath);
            }
        }
        db.close();
    }
    if (!connectionName.isEmpty())
        QSqlDatabase::removeDatabase(connectionName);

    if (message.isEmpty())
        return true;
    error = message;
    if (printed)
        printError(message);
    printError(QStringLiteral("Error when trying to get postgres server info"));
    return false;
}

} // namespace tesk::core
