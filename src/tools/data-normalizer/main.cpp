// quillon-data-normalizer: rewrites the stored file-type details of scan
// records so that escaped NULs, hexadecimal escapes and lone surrogates carry
// exactly two backslashes.

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/config/configloader.h"
#include "common/foundation/exception.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <fstream>
#include <iostream>
#include <memory>
#include <utility>

namespace {

enum LogLevel { INFO = 0, WARNING = 1, ERROR = 2 };

const QString NORMALIZE_MODE = QStringLiteral("normalize");
const QString NORMALIZED_COLUMN = QStringLiteral("filetype_details");

QString joinedBy(int blanks, std::initializer_list<QLatin1String> parts)
{
    QString text;
    for (const QLatin1String& part : parts) {
        if (!text.isEmpty())
            text += QString(blanks, QLatin1Char(' '));
        text += part;
    }
    return text;
}

QString controlQuery()
{
    return joinedBy(61, {QLatin1String("SELECT instance_id, last_request_id"),
                         QLatin1String("FROM warehouse.control_refresh"), QLatin1String("ORDER BY instance_id;")});
}

// Each alternative starts only at the first backslash of a run, so that a
// whole run becomes two backslashes, never a tail of it. The control row's
// values are bound, never part of the statement text.
QString updateStatement(const QString& column)
{
    return joinedBy(57, {QLatin1String("UPDATE scan.file"),
                         QLatin1String("SET %1 = REGEXP_REPLACE(%1::TEXT, "
                                       "'(?<![\\\\]ud[89ab][0-9a-f]{2})(?<![\\\\])[\\\\]+(?=ud[c-f][0-9a-f]{2})"
                                       "|(?<![\\\\])[\\\\]+(?=ud[89ab][0-9a-f]{2}(?![\\\\]ud[c-f][0-9a-f]{2}))"
                                       "|(?<![\\\\])[\\\\]+(?=u0000|x)', '\\\\\\\\', 'gi')"),
                         QLatin1String("WHERE request_id > ?"), QLatin1String("AND instance_id = ?;")})
        .arg(column);
}

// The server's error texts span several lines; an entry stays on one.
QString oneLine(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String(" ")).replace(u'\n', u' ').replace(u'\r', u' ');
}

void writeLog(std::ofstream& log, LogLevel level, const QString& message)
{
    const char* tag = "";
    switch (level) {
    case INFO:
        tag = "[INFO\t]";
        break;
    case WARNING:
        tag = "[WARNING]";
        break;
    case ERROR:
        tag = "[ERROR\t]";
        break;
    }
    log << tag << ' '
        << QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss.zzz")).toStdString() << ": "
        << oneLine(message).toStdString() << '\n'
        << std::flush;
}

void printUsage()
{
    for (const char* line : {"Usage:", " * quillon-data-normalizer",
                             " Options and arguments (and corresponding environment variables):",
                             " * no options\t: Normalize the data, default: filetype details",
                             " * -h\t\t: (--help) instruction"})
        std::cout << line << std::endl;
}

// True when help was asked for (and printed).
bool loadArguments(QString& mode)
{
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2
        && (arguments.at(1) == QLatin1String("-h") || arguments.at(1) == QLatin1String("--help"))) {
        printUsage();
        return true;
    }
    if (arguments.size() <= 1)
        mode = NORMALIZE_MODE;
    return false;
}

// Runs the service's start-up, connects and, in normalise mode, rewrites the
// column for every instance of the control table; the exit status.
int normalize(int argc, char** argv, tesk::core::CoreConfigLoader* loader, std::ofstream& log,
              QString& connectionName)
{
    QCoreApplication app(argc, argv);

    QString mode;
    if (loadArguments(mode))
        return 1;

    tesk::core::PostgresService service(loader, false, false);
    service.stopServerOnDestroy = true;
    service.manualControl = true;
    // The tool runs without the logger: the service's errors go to its own
    // log and the terminal, so that a failed run says why.
    service.setLogSink([&log](tesk::core::PG_LOG_LEVEL level, const QString& message, const QString& detail) {
        if (level != tesk::core::PG_LOG_ERROR)
            return;
        const QString text = detail.isEmpty() ? message : message + QStringLiteral(": ") + detail;
        std::cerr << "ERROR: " << oneLine(text).toStdString() << std::endl;
        writeLog(log, ERROR, text);
    });
    if (!service.init(false, true, false)) {
        writeLog(log, ERROR, QStringLiteral("Failed to init Postgres service"));
        return 1;
    }

    const tesk::core::DB_CREDENTIAL credential = service.getCredential();
    QSqlDatabase db;
    if (!service.createConnection(db, credential.dbname, connectionName, true)) {
        writeLog(log, ERROR, QStringLiteral("Cannot connect to Postgres server: %1").arg(credential.dbname));
        return 1;
    }
    if (mode != NORMALIZE_MODE)
        return 0;

    QSqlQuery query(db);
    if (!query.exec(controlQuery())) {
        std::cerr << "ERROR: Data normalization is failed." << std::endl;
        writeLog(log, ERROR, QStringLiteral("Select all last_request_id unsuccessfully. %1").arg(query.lastError().text()));
        return 1;
    }
    QList<std::pair<QString, QString>> controlRows;
    while (query.next())
        controlRows.append({query.value(0).toString(), query.value(1).toString()});

    const bool prepared = query.prepare(updateStatement(NORMALIZED_COLUMN));
    for (const auto& [instanceId, lastRequestId] : std::as_const(controlRows)) {
        query.bindValue(0, lastRequestId);
        query.bindValue(1, instanceId);
        const bool updated = prepared && query.exec();
        if (updated) {
            std::cout << "Data normalization is done, data: " << NORMALIZED_COLUMN.toStdString()
                      << ", instance id: " << instanceId.toStdString() << std::endl;
            writeLog(log, INFO,
                     QStringLiteral("Data normalization is done, data: %1, instance id: %2").arg(NORMALIZED_COLUMN, instanceId));
        } else {
            std::cerr << "WARNING: Data normalization is failed, data: " << NORMALIZED_COLUMN.toStdString()
                      << ", instance id: " << instanceId.toStdString() << std::endl;
            writeLog(log, WARNING,
                     QStringLiteral("Data normalization is failed, data: %1, instance id: %2. %3")
                         .arg(NORMALIZED_COLUMN, instanceId, query.lastError().text()));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    try {
        loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(tesk::core::DEFAULT_CORE_CONFIGPATH);
    } catch (const tesk::Exception& e) {
        std::cerr << e.message().toStdString() << std::endl;
        return 1;
    }

    QString logFolder;
    try {
        logFolder = loader->logDirectory();
    } catch (const tesk::Exception& e) {
        std::cerr << e.message().toStdString() << std::endl;
        return 1;
    }
    // Never the root folder: the configured log file names a folder that is missing.
    if (logFolder.isEmpty()) {
        std::cerr << "ERROR: Cannot use log file \"" << loader->fileLogPath().toStdString()
                  << "\": its folder does not exist" << std::endl;
        return 1;
    }
    const QString logPath =
        logFolder + QStringLiteral("/data_normalizer-%1.log").arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    std::ofstream log(QFile::encodeName(logPath).toStdString(), std::ios::out | std::ios::app);
    std::cout << "File log: " << logPath.toStdString() << std::endl;
    if (!log.is_open()) {
        std::cerr << "ERROR: Cannot open file log: " << logPath.toStdString() << std::endl;
        return 1;
    }

    QString connectionName;
    int status = 1;
    try {
        status = normalize(argc, argv, loader.get(), log, connectionName);
    } catch (const tesk::Exception& e) {
        std::cerr << e.message().toStdString() << std::flush;
        log << e.message().toStdString() << '\n' << std::flush;
    }
    if (!connectionName.isEmpty())
        QSqlDatabase::removeDatabase(connectionName);
    return status;
}
