#include "core/postgres/postgresservice.h"

#include "core/config/coreconfigloader.h"
#include "core/coreconstants.h"
#include "core/postgres/plainpath.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresprocess.h"
#include "core/postgres/rootprocess.h"

#include "common/foundation/exception.h"
#include "common/foundation/util/atomicfile.h"
#include "common/foundation/util/fileutils.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>
#include <QtCore/QThread>
#include <QtCore/QTimeZone>

#include <mutex>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Resources of a static library are only linked in when referenced.
static void initPostgresResources()
{
    Q_INIT_RESOURCE(postgres);
}

namespace tesk::core {

namespace {

constexpr int STEP_MS = 3000;
constexpr int START_WAIT_MS = 3000;
constexpr int INITDB_START_WAIT_MS = 5000;
constexpr int END_WAIT_MS = 30000;
constexpr int MANUAL_STOP_WAIT_MS = 25000;
constexpr int UNREGISTERED_STEPS = 21;
constexpr int STATUS_ATTEMPTS = 10;
constexpr int STATUS_PAUSE_MS = 500;
constexpr int CONNECT_ATTEMPTS = 150;
constexpr int CONNECT_PAUSE_MS = 200;

// Waits for the end in steps of STEP_MS while the process still starts or runs.
void waitUntilEnded(QProcess& process)
{
    while (process.state() != QProcess::NotRunning)
        process.waitForFinished(STEP_MS);
}

bool endedWell(const QProcess& process)
{
    return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

QString errorOutput(QProcess& process)
{
    return QString::fromUtf8(process.readAllStandardError());
}

QString commandLine(const QString& program, const QStringList& arguments)
{
    return program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

// Whether the running process is a PostgreSQL server of the data folder: its
// program is the server of binDir and it works in that folder (the server
// changes into its data folder). A process id from a stale pid file may have
// been reused by anything.
bool isServerOfDataFolder(qint64 pid, const QDir& binDir, const QString& dataFolder)
{
    const QString process = QStringLiteral("/proc/") + QString::number(pid);
    const QString program = QFileInfo(process + QStringLiteral("/exe")).canonicalFilePath();
    const QString folder = QFileInfo(process + QStringLiteral("/cwd")).canonicalFilePath();
    const QString server = QFileInfo(binDir.filePath(QStringLiteral("postgres"))).canonicalFilePath();
    const QString data = QFileInfo(dataFolder).canonicalFilePath();
    return !program.isEmpty() && program == server && !folder.isEmpty() && folder == data;
}

// Lets the group search the folder when neither everyone nor the folder's
// group already may: the folder passes to that group, which may search it
// but neither list nor change it. Sets errno on failure.
bool letGroupThrough(const QByteArray& folder, gid_t gid)
{
    struct stat status {};
    if (::stat(folder.constData(), &status) != 0)
        return false;
    if ((status.st_mode & S_IXOTH) || (status.st_gid == gid && (status.st_mode & S_IXGRP)))
        return true;
    const mode_t mode = (status.st_mode & 07777 & ~mode_t(S_IRGRP | S_IWGRP)) | S_IXGRP;
    return ::chown(folder.constData(), uid_t(-1), gid) == 0 && ::chmod(folder.constData(), mode) == 0;
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Where systemProgram() looks instead of the system's folders; empty for those.
QMutex systemFoldersLock;
QStringList systemFoldersOverride;

} // namespace

QStringList PostgresService::systemProgramFolders()
{
    const QMutexLocker locker(&systemFoldersLock);
    if (!systemFoldersOverride.isEmpty())
        return systemFoldersOverride;
    return {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"), QStringLiteral("/bin")};
}

void PostgresService::setSystemProgramFolders(const QStringList& folders)
{
    const QMutexLocker locker(&systemFoldersLock);
    systemFoldersOverride = folders;
}

QString PostgresService::systemProgram(const QString& name)
{
    // Programs run as root never come from the environment's search path.
    if (name.isEmpty())
        return QString();
    return QStandardPaths::findExecutable(name, systemProgramFolders());
}

QString PostgresService::readResource(const QString& path, bool latin1)
{
    static std::once_flag resourcesLoaded;
    std::call_once(resourcesLoaded, initPostgresResources);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    return latin1 ? QString::fromLatin1(bytes) : QString::fromUtf8(bytes);
}

QProcessEnvironment PostgresService::getEnvironment() const
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryPathWith(postgresDir.filePath(QStringLiteral("lib"))));
    return environment;
}

void PostgresService::prepareTool(QProcess& process) const
{
    process.setWorkingDirectory(postgresDir.absolutePath());
    process.setProcessEnvironment(getEnvironment());
}

bool PostgresService::createDBCluster()
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (!PostgresProcess::lookupAccount(postgres::SERVICE_ACCOUNT, &uid, &gid)) {
        logging(QStringLiteral("Can not create database cluster for the first time"),
                QStringLiteral("the account %1 does not exist").arg(postgres::SERVICE_ACCOUNT), PG_LOG_ERROR);
        return false;
    }

    // initdb runs as the service account, which cannot create the folder in
    // a data directory that belongs to root. That directory is made 0700, and
    // only the account's group is let through it to the cluster's folder.
    const QByteArray dataFolder = QFile::encodeName(pgDataPath);
    if (!makeOwnerOnlyPath(QFileInfo(pgDataPath).absolutePath())
        || !letGroupThrough(QFile::encodeName(QFileInfo(pgDataPath).absolutePath()), gid)
        || (::mkdir(dataFolder.constData(), S_IRWXU) != 0 && errno != EEXIST)
        || ::chown(dataFolder.constData(), uid, gid) != 0 || ::chmod(dataFolder.constData(), S_IRWXU) != 0) {
        logging(QStringLiteral("Can not create postgres data folder"),
                pgDataPath + QStringLiteral(": ") + systemError(), PG_LOG_ERROR);
        return false;
    }

    // The password reaches initdb through a file that only the service
    // account (and root) can reach; the folder goes away on every path.
    QTemporaryDir passwordFolder(QDir(configLoader->postgresPasswordDir()).filePath(QStringLiteral("initdb-XXXXXX")));
    const QString passwordPath = QDir(passwordFolder.path()).filePath(postgres::FILE_PASS);
    {
        QFile passwordFile(passwordPath);
        const QByteArray password = credential.password.toUtf8();
        const bool written = passwordFolder.isValid()
            && ::chown(QFile::encodeName(passwordFolder.path()).constData(), uid, gid) == 0
            && passwordFile.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                                 QFileDevice::ReadOwner | QFileDevice::WriteOwner)
            && ::fchown(passwordFile.handle(), uid, gid) == 0 && passwordFile.write(password) == password.size()
            && passwordFile.flush();
        if (!written) {
            logging(QStringLiteral("Can not open file for write"), passwordPath, PG_LOG_ERROR);
            return false;
        }
    }

    logging(QStringLiteral("Creating postgres database cluster for the first time..."), QString(), PG_LOG_INFO);
    PostgresProcess initdb;
    prepareTool(initdb);
    initdb.start(initdbPath, {QStringLiteral("-D"), pgDataPath, QStringLiteral("--username=%1").arg(credential.user),
                              QStringLiteral("--pwfile=%1").arg(passwordPath), QStringLiteral("--encoding=UTF8"),
                              QStringLiteral("-A"), QStringLiteral("scram-sha-256")});
    if (!initdb.waitForStarted(INITDB_START_WAIT_MS)) {
        logging(QStringLiteral("Can not create database cluster for the first time"),
                QString::fromUtf8(initdb.readAllStandardOutput()) + initdb.errorString(), PG_LOG_ERROR);
        return false;
    }
    waitUntilEnded(initdb);
    QFile::remove(passwordPath);

    const QString errors = errorOutput(initdb);
    // initdb that ran and failed left no usable cluster.
    if (!endedWell(initdb)) {
        logging(QStringLiteral("Creating postgres database cluster failed"),
                errors.isEmpty() ? QStringLiteral("initdb exit code %1").arg(initdb.exitCode()) : errors,
                PG_LOG_ERROR);
        return false;
    }
    if (errors.isEmpty())
        logging(QStringLiteral("Creating postgres database cluster successful"), QString(), PG_LOG_INFO);
    else
        logging(errors, QString(), PG_LOG_INFO);
    return true;
}

QString PostgresService::loadPostgresConfigTemplate()
{
    const QString text = readResource(QStringLiteral(":/postgres.tpl"), true);
    if (text.isEmpty()) {
        logging(QStringLiteral("Opened Postgres config file template fail"), QString(), PG_LOG_INFO);
        return QString();
    }
    logging(QStringLiteral("Opened Postgres config file template"), QString(), PG_LOG_INFO);
    return text;
}

bool PostgresService::createPostgresConfig()
{
    for (const QString& path : {pgDataPath, postgresDir.absolutePath()}) {
        if (!postgres::isPlainPath(path)) {
            logging(QStringLiteral("Can't create postgres config file"),
                    QStringLiteral("refusing the path %1").arg(path), PG_LOG_INFO);
            return false;
        }
    }
    const QString timeZone = QLatin1Char('\'') + QString::fromUtf8(QTimeZone::systemTimeZoneId()) + QLatin1Char('\'');
    QString text = loadPostgresConfigTemplate();
    text.replace(QStringLiteral("%MAXCONNECTION%"), QStringLiteral("100"))
        .replace(QStringLiteral("%SHAREBUFFER%"), QStringLiteral("128MB"))
        .replace(QStringLiteral("%OS%"), QStringLiteral("posix"))
        .replace(QStringLiteral("%MAXWALSIZE%"), QStringLiteral("1GB"))
        .replace(QStringLiteral("%MINWALSIZE%"), QStringLiteral("80MB"))
        .replace(QStringLiteral("%LODDICTIONARY%"), QLatin1Char('\'') + pgDataPath + QStringLiteral("/log'"))
        .replace(QStringLiteral("%TIMEZONE%"), timeZone)
        .replace(QStringLiteral("%INCLUDEDIR%"), QLatin1Char('\'') + postgresDir.absolutePath() + QLatin1Char('\''))
        .replace(QStringLiteral("%PG_PORT%"), QString::number(credential.port));

    // The server reads the file as the service account; it is replaced whole
    // so that a failed write never leaves half a configuration behind.
    const QString path = QDir(pgDataPath).filePath(postgres::POSTGRESQL_CONF);
    uid_t uid = 0;
    gid_t gid = 0;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot && !PostgresProcess::lookupAccount(postgres::SERVICE_ACCOUNT, &uid, &gid)) {
        logging(QStringLiteral("Can't create postgres config file"),
                QStringLiteral("the account %1 does not exist").arg(postgres::SERVICE_ACCOUNT), PG_LOG_INFO);
        return false;
    }
    AtomicFileOwner owner;
    if (asRoot)
        owner = {uid, gid};
    QString error;
    if (!writeFileAtomically(path, text.toUtf8(), QFileDevice::ReadOwner | QFileDevice::WriteOwner, &error, nullptr,
                             owner)) {
        logging(QStringLiteral("Can't create postgres config file"), error, PG_LOG_INFO);
        return false;
    }
    return true;
}

QStringList PostgresService::serviceArguments(const QString& action) const
{
    if (serviceCommand == postgres::SYSTEMCTL_NAME)
        return {action, postgres::PG_SERVICE_NAME};
    return {postgres::PG_SERVICE_NAME, action};
}

int PostgresService::pgCtlStatus(QString& output)
{
    PostgresProcess status;
    prepareTool(status);
    status.start(pgCtlPath, {QStringLiteral("status"), QStringLiteral("-D"), pgDataPath});
    const bool ended = status.waitForFinished(END_WAIT_MS);
    output = QString::fromUtf8(status.readAllStandardOutput()).replace(QStringLiteral("\r\n"), QStringLiteral(". "));
    if (!ended || status.exitStatus() != QProcess::NormalExit)
        return -1;
    return status.exitCode();
}

bool PostgresService::startPgService()
{
    if (!createPostgresConfig())
        return false;
    if (checkingConnection(POSTGRES_DB_NAME_DEFAULT) || checkingConnection(dbName)) {
        logging(QStringLiteral("Postgres server is already started"), QString(), PG_LOG_INFO);
        return true;
    }
    logging(QStringLiteral("Starting quillon postgresql service..."), QString(), PG_LOG_INFO);

    if (manualControl) {
        if (!startPgServiceManual())
            return false;
    } else {
        const QString program = systemProgram(serviceCommand);
        const QStringList arguments = serviceArguments(QStringLiteral("start"));
        RootProcess manager;
        if (!program.isEmpty())
            manager.start(program, arguments);
        logging(commandLine(serviceCommand, arguments), QString(), PG_LOG_INFO);
        if (program.isEmpty() || !manager.waitForStarted(START_WAIT_MS)) {
            logging(QStringLiteral("Starting postgres service failed"),
                    program.isEmpty() ? QStringLiteral("%1 not found").arg(serviceCommand) : manager.errorString(),
                    PG_LOG_ERROR);
            return false;
        }
        waitUntilEnded(manager);
        const QString errors = errorOutput(manager);
        if (!errors.isEmpty()) {
            logging(QStringLiteral("Starting postgres service failed"), errors, PG_LOG_ERROR);
            return false;
        }
    }

    for (int attempt = 0; attempt < STATUS_ATTEMPTS; ++attempt) {
        QString output;
        const int code = pgCtlStatus(output);
        logging(QStringLiteral("Postgres service status: %1").arg(output), QString(), PG_LOG_INFO);
        if (code != postgres::PG_CTL_NOT_RUNNING)
            break;
        QThread::msleep(STATUS_PAUSE_MS);
    }

    bool connected = checkingConnection(POSTGRES_DB_NAME_DEFAULT);
    for (int attempt = 1; !connected && attempt <= CONNECT_ATTEMPTS; ++attempt) {
        QThread::msleep(CONNECT_PAUSE_MS);
        logging(QStringLiteral("Trying to connect to database, try count: %1").arg(attempt), QString(), PG_LOG_INFO);
        connected = checkingConnection(POSTGRES_DB_NAME_DEFAULT);
    }
    const bool result = checkingConnection(POSTGRES_DB_NAME_DEFAULT);
    if (result)
        logging(QStringLiteral("Starting postgres service successful"), QString(), PG_LOG_INFO);
    else
        logging(QStringLiteral("Failed to connect to postgres server, giving up"), QString(), PG_LOG_INFO);
    startedByService = true;
    return result;
}

void PostgresService::stopPgService()
{
    if (manualControl) {
        stopPgServiceManual();
    } else {
        const QString program = systemProgram(serviceCommand);
        const QStringList arguments = serviceArguments(QStringLiteral("stop"));
        RootProcess manager;
        if (!program.isEmpty())
            manager.start(program, arguments);
        logging(commandLine(serviceCommand, arguments), QString(), PG_LOG_INFO);
        if (program.isEmpty())
            logging(QStringLiteral("Stoping postgres service failed"),
                    QStringLiteral("service manager '%1' not found").arg(serviceCommand), PG_LOG_ERROR);
        else
            manager.waitForFinished(END_WAIT_MS);
    }
    killStalePostmaster();
}

void PostgresService::killStalePostmaster()
{
    if (pgDataPath.isEmpty())
        return;
    QFile pidFile(QDir(pgDataPath).filePath(postgres::POSTMASTER_PID));
    if (!pidFile.open(QIODevice::ReadOnly))
        return;
    const QByteArray firstLine = pidFile.readLine().trimmed();
    pidFile.close();
    bool isNumber = false;
    const int pid = firstLine.toInt(&isNumber);
    if (firstLine.isEmpty() || !isNumber)
        return;
    if (pid <= 0 || !isServerOfDataFolder(pid, binDir, pgDataPath)) {
        logging(QStringLiteral("Stale postgres pid file left alone: process %1 is not a server of this data folder")
                    .arg(pid),
                pidFile.fileName(), PG_LOG_INFO);
        return;
    }
    const QString result = ::kill(pid, SIGKILL) == 0 ? QString() : systemError();
    logging(QStringLiteral("Forcibly kill postgres service process. PID: %1.").arg(pid), result, PG_LOG_INFO);
}

bool PostgresService::startPgServiceManual()
{
    PostgresProcess pgCtl;
    prepareTool(pgCtl);
    pgCtl.start(pgCtlPath, {QStringLiteral("-D"), pgDataPath, QStringLiteral("start")});
    if (!pgCtl.waitForStarted(START_WAIT_MS)) {
        logging(QStringLiteral("Starting postgres service failed"), pgCtl.errorString(), PG_LOG_ERROR);
        return false;
    }
    waitUntilEnded(pgCtl);
    const QString errors = errorOutput(pgCtl);
    if (!errors.isEmpty()) {
        logging(QStringLiteral("Starting postgres service failed"), errors, PG_LOG_ERROR);
        return false;
    }
    return true;
}

bool PostgresService::stopPgServiceManual()
{
    logging(QStringLiteral("Stoping postgres service..."), QString(), PG_LOG_INFO);
    PostgresProcess pgCtl;
    prepareTool(pgCtl);
    pgCtl.start(pgCtlPath, {QStringLiteral("-D"), pgDataPath, QStringLiteral("stop")});
    if (!pgCtl.waitForStarted(START_WAIT_MS)) {
        logging(QStringLiteral("Stoping postgres service failed"), pgCtl.errorString(), PG_LOG_ERROR);
        return false;
    }
    if (pgCtl.state() != QProcess::NotRunning)
        pgCtl.waitForFinished(MANUAL_STOP_WAIT_MS);
    const QString errors = errorOutput(pgCtl);
    if (!errors.isEmpty()) {
        logging(QStringLiteral("Stoping postgres service failed"), errors, PG_LOG_ERROR);
        return false;
    }
    return true;
}

void PostgresService::startUnregisteredService(const QVariantMap& settings)
{
    logging(QStringLiteral("Starting postgres for testing connection..."), QString(), PG_LOG_DEBUG);
    const int port = settings.value(postgres::KEY_DBSERVER_PORT).toInt();
    PostgresProcess pgCtl;
    prepareTool(pgCtl);
    pgCtl.start(pgCtlPath, {QStringLiteral("-D"), pgDataPath, QStringLiteral("--options=-p%1").arg(port),
                            QStringLiteral("start")});
    pgCtl.waitForStarted(START_WAIT_MS);
    for (int step = 0; step < UNREGISTERED_STEPS && pgCtl.state() != QProcess::NotRunning; ++step) {
        logging(QStringLiteral("Waiting for postgres to start..."), QString(), PG_LOG_DEBUG);
        pgCtl.waitForFinished(STEP_MS);
    }
    if (pgCtl.state() != QProcess::NotRunning) {
        logging(QStringLiteral("Timeout while starting postgres for testing connection."), QString(), PG_LOG_DEBUG);
        pgCtl.kill();
        pgCtl.waitForFinished(END_WAIT_MS);
        return;
    }
    const QString errors = errorOutput(pgCtl);
    if (!errors.isEmpty())
        logging(QStringLiteral("Starting postgres failed"), errors, PG_LOG_DEBUG);
    else
        logging(QStringLiteral("Starting postgres successful"), QString(), PG_LOG_DEBUG);
}

void PostgresService::stopUnregisteredService()
{
    logging(QStringLiteral("Stoping postgres..."), QString(), PG_LOG_DEBUG);
    PostgresProcess pgCtl;
    prepareTool(pgCtl);
    pgCtl.start(pgCtlPath, {QStringLiteral("-D"), pgDataPath, QStringLiteral("stop")});
    pgCtl.waitForStarted(START_WAIT_MS);
    for (int step = 0; step < UNREGISTERED_STEPS && pgCtl.state() != QProcess::NotRunning; ++step) {
        logging(QStringLiteral("Waiting for postgres to stop..."), QString(), PG_LOG_DEBUG);
        pgCtl.waitForFinished(STEP_MS);
    }
    if (pgCtl.state() != QProcess::NotRunning) {
        logging(QStringLiteral("Timeout while stopping postgres."), QString(), PG_LOG_DEBUG);
        pgCtl.kill();
        pgCtl.waitForFinished(END_WAIT_MS);
        throw Exception(QStringLiteral("Something went wrong while stopping postgres."), 0);
    }
    const QString errors = errorOutput(pgCtl);
    if (!errors.isEmpty())
        logging(QStringLiteral("Stoping postgres failed"), errors, PG_LOG_DEBUG);
}

void PostgresService::setPGDataPath(const QString& path)
{
    credential.pg_data_path = path;
    const QMutexLocker locker(&dataFileLock());
    ensureKeyLoaded();
    writeCredential();
}

bool PostgresService::isDifferentPathConfigAndService()
{
    const bool initScriptMatches = searchStringInFile(postgres::PG_INIT_D_PATH, QStringLiteral("PGDATA=") + pgDataPath);
    // Without systemd no unit is installed, so its absence is no mismatch.
    const bool unitMatches = serviceCommand != postgres::SYSTEMCTL_NAME
        || searchStringInFile(postgres::PG_SERVICE_PATH,
                              QStringLiteral("PIDFile=") + pgDataPath + QStringLiteral("/postmaster.pid"));
    if (initScriptMatches && unitMatches)
        return false;
    logging(QStringLiteral("The service and the config are mismatched, re-config the service..."), pgDataPath,
            PG_LOG_INFO);
    return true;
}

bool PostgresService::searchStringInFile(const QString& path, const QString& line) const
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QTextStream stream(&file);
    QString current;
    while (stream.readLineInto(&current)) {
        if (current == line)
            return true;
    }
    return false;
}

bool PostgresService::writeServiceFile(const QString& path, const QString& text, QFileDevice::Permissions permissions)
{
    // Written beside the target and renamed over it, so that nobody can slip
    // another file in on the way and a failure leaves the old file whole.
    QString error;
    const bool written = writeFileAtomically(path, text.toUtf8(), permissions, &error);
    if (!written)
        logging(QStringLiteral("Could not write service file"), error, PG_LOG_ERROR);
    return written;
}

} // namespace tesk::core
