/*
 * Runs up to two external database tools one after the other and turns what they print, write and
 * exit with into published records and a final signal. run() starts the upgrade only once a
 * requested migration has succeeded. Both jobs take the same path: ensure the log directory,
 * recreate the job's log, start the tool in its own process group, poll it, then drain its output
 * and judge the result. The migration is judged by the percentage in the progress file, the
 * upgrade by exit state, markers and time. No event loop runs here, so waitForFinished is what
 * drives the process.
 */
#include "core/migration/migrationthread.h"

#include "core/config/coreconfigloader.h"
#include "core/logcategory.h"
#include "core/migration/olddatabases.h"
#include "core/postgres/postgresconstants.h"
#include "core/postgres/postgresservice.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tesk::core {

const QString MigrationThread::MIG_PERCENT_FILE_NAME = QStringLiteral("migration_percent.log");
// Mode 0644: the owner writes, everybody else only reads. ConfirmMigrationFinishedBlock passes the
// same value when it replaces the file.
const QFileDevice::Permissions MigrationThread::MIG_PERCENT_FILE_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
const QString MigrationThread::OLD_DB = QStringLiteral("old_db");

namespace {

const QString LD_LIBRARY_PATH = QStringLiteral("LD_LIBRARY_PATH");
const QString QT_PLUGIN_PATH = QStringLiteral("QT_PLUGIN_PATH");
// How long a tool asked to terminate may take before it is killed.
constexpr int TERMINATE_GRACE_MS = 500;
// Bounds the wait in toolStarted alone. A slower start is not a failure by itself: both jobs go on
// to their watch loop unless the tool has already written to its error channel.
constexpr int START_WAIT_MS = 1000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The tools get nothing of the core's environment but the library path (and
// the plugin path where the core has one).
QProcessEnvironment toolEnvironment(CoreConfigLoader* loader, bool withPluginPath)
{
    QProcessEnvironment environment;
    QString libraries = libraryPathWith(loader->nginxLibraryPath());
    // The plugin folders go into both variables: with libraries "/a" and plugins "/p" the tool
    // gets LD_LIBRARY_PATH "/a:/p" and QT_PLUGIN_PATH "/p". Only the upgrade job asks for this.
    const QString plugins = QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH"));
    if (withPluginPath && !plugins.isEmpty()) {
        libraries += QLatin1Char(':') + plugins;
        environment.insert(QT_PLUGIN_PATH, plugins);
    }
    environment.insert(LD_LIBRARY_PATH, libraries);
    return environment;
}

// A tool runs in a process group of its own, so that stopping it also stops
// whatever it started.
std::unique_ptr<QProcess> toolProcess(const QString& program, const QStringList& arguments,
                                      const QString& workingFolder, const QProcessEnvironment& environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setWorkingDirectory(workingFolder);
    process->setProcessEnvironment(environment);
    // Kept apart because the error text is tested on its own and goes into the job log after the
    // regular output.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed. It
    // makes the child the leader of a group whose id is its own process id, which is what lets
    // ToolGroup address the group by that id.
    process->setChildProcessModifier([]() { ::setpgid(0, 0); });
    return process;
}

// The process group of a started tool; whatever is left of it is killed
// when the job lets go of the tool, also what outlived a tool that ended.
class ToolGroup
{
public:
    ToolGroup() = default;
    // A copy would signal the same group again from its own destructor, possibly after the id has
    // been given to other processes.
    ToolGroup(const ToolGroup&) = delete;
    ToolGroup& operator=(const ToolGroup&) = delete;
    ~ToolGroup() { signal(SIGKILL); }

    // Taken right after the start: a finished QProcess no longer knows its id.
    void adopt(const QProcess& process) { m_leader = process.processId(); }
    void signal(int signalNumber) const
    {
        // A negative id addresses the whole group. The check matters when the tool never started:
        // the id is then 0, and kill(0, ...) would hit the core's own process group.
        if (m_leader > 0)
            ::kill(-static_cast<pid_t>(m_leader), signalNumber);
    }

    // Asks the group to terminate and kills it when the tool has not ended in time.
    void stop(QProcess& process) const
    {
        signal(SIGTERM);
        // Waits for the tool itself, not for its children; those that ignore SIGTERM are left to
        // the SIGKILL of the destructor.
        if (!process.waitForFinished(TERMINATE_GRACE_MS)) {
            signal(SIGKILL);
            // Reaches the tool even if it is no longer in the group. The unlimited wait after it
            // collects the process, so that state() reads NotRunning when stop() returns.
            process.kill();
            process.waitForFinished(-1);
        }
    }

private:
    qint64 m_leader = 0;
};

bool toolStarted(QProcess& process)
{
    // The result of the wait is not used; the id and the state below decide, and a program that
    // could not be started has no id.
    process.waitForStarted(START_WAIT_MS);
    return process.processId() > 0 && process.state() == QProcess::Running;
}

// The log directory, created when missing (the folder alone, never missing
// parents); empty when there is none. A log file in a missing folder names
// no log directory at all, so that folder is only reported, never guessed.
QString ensureLogDirectory(CoreConfigLoader* loader, QString* reported)
{
    const QString folder = loader->logDirectory();
    if (folder.isEmpty()) {
        *reported = QFileInfo(loader->fileLogPath()).absolutePath();
        return QString();
    }
    const QDir logDir(folder);
    *reported = logDir.absolutePath();
    // The condition is the whole "exists or could be created"; mkdir is tried only for a missing
    // folder and fails when the parent is missing too, which gives the empty result.
    return logDir.exists() || QDir().mkdir(logDir.absolutePath()) ? logDir.absolutePath() : QString();
}

// The job's log file, recreated; closed when it cannot be opened (the job
// then only loses the copied output).
void openJobLog(QFile& log, const QString& path)
{
    // Removed first because the file is opened for appending: without this the output of an
    // earlier run would stay in front of the new one.
    QFile::remove(path);
    log.setFileName(path);
    log.open(QIODevice::WriteOnly | QIODevice::Append);
}

void append(QFile& log, const QByteArray& data)
{
    // The check for an open file lets both jobs write without caring whether openJobLog succeeded.
    if (log.isOpen() && !data.isEmpty())
        log.write(data);
}

void append(QFile& log, const QString& text)
{
    append(log, text.toUtf8());
}

void flush(QFile& log)
{
    if (log.isOpen())
        log.flush();
}

// A number of the progress file; 0 when absent or not a number.
quint64 unsignedValue(const QVariantMap& map, const QString& key)
{
    bool ok = false;
    const quint64 value = map.value(key).toULongLong(&ok);
    return ok ? value : 0;
}

qint64 signedValue(const QVariantMap& map, const QString& key)
{
    bool ok = false;
    const qint64 value = map.value(key).toLongLong(&ok);
    return ok ? value : 0;
}

// Finds the end markers in the tool's output read in pieces: a marker may be
// split between two reads.
class EndMarkerScanner
{
public:
    // Whether the new output completes a marker.
    bool scan(const QByteArray& output)
    {
        if (output.isEmpty())
            return false;
        // Puts the kept end of the earlier output in front, so that "=== ALL" in one read and "
        // DONE ===" in the next are found as one marker.
        const QByteArray text = m_tail + output;
        bool found = false;
        if (text.contains(m_allDone)) {
            // The flags are never reset, so a marker seen once still counts when the upgrade is
            // judged after the loop.
            m_sawAllDone = true;
            found = true;
        }
        if (text.contains(m_failed)) {
            m_sawFailed = true;
            found = true;
        }
        // One byte less than the longer marker is enough to hold the start of either one: for the
        // 16 bytes of "=== ALL DONE ===" the last 15 bytes are kept. Keeping less could lose a
        // marker split just before its final byte.
        const qsizetype keep = std::max(m_allDone.size(), m_failed.size()) - 1;
        m_tail = text.right(keep);
        return found;
    }
    bool sawAllDone() const { return m_sawAllDone; }
    bool sawFailed() const { return m_sawFailed; }

private:
    const QByteArray m_allDone = postgres::UPGRADE_STATUS_ALLDONE.toUtf8();
    const QByteArray m_failed = postgres::UPGRADE_STATUS_FAILED.toUtf8();
    QByteArray m_tail;
    bool m_sawAllDone = false;
    bool m_sawFailed = false;
};

} // namespace

// Only stores its arguments; the jobs begin when the thread is started. Inside the initializers
// the bracketed names are the parameters, so the credential is moved from the argument into the
// member.
MigrationThread::MigrationThread(ServiceRegistry* registry, bool needUpgrade, bool firstSetup,
                                 DB_CREDENTIAL credential)
    : serviceRegistry(registry)
    , firstSetup(firstSetup)
    , needUpgrade(needUpgrade)
    , credential(std::move(credential))
{
}

// A QThread must not be destroyed while it is still running, so whoever deletes this object has to
// wait for run() to end first.
MigrationThread::~MigrationThread() = default;

void MigrationThread::updateStatus(GlobalAsset* asset, CoreConfigLoader* loader, MigrationStatus status)
{
    const QString logDir = loader->logDirectory();
    // Without a log directory there is no progress file, never one in the working folder.
    if (logDir.isEmpty())
        return;
    QFile file(QDir(logDir).absoluteFilePath(MIG_PERCENT_FILE_NAME));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QVariantMap map = jsonToMap(QString::fromUtf8(file.readAll()));
    file.close();

    // Built from scratch instead of changing the published record: a key that is gone from the
    // file falls back to its default and does not keep an older value.
    MigrationStruct record;
    record.dbName = status == FINISHED ? QStringLiteral("ALL") : map.value(QStringLiteral("db_name")).toString();
    record.totalRecords = unsignedValue(map, QStringLiteral("total_records"));
    record.migratedRecords = unsignedValue(map, QStringLiteral("migrated_records"));
    record.remainingTime = unsignedValue(map, QStringLiteral("remaining_time"));
    const quint64 percentage = unsignedValue(map, QStringLiteral("percentage"));
    // Values beyond the 32-bit range become 0 before the cast could cut them down: 4294967396
    // would otherwise turn into 100 and make the migration look complete.
    record.percentage = percentage <= quint64(std::numeric_limits<qint32>::max()) ? qint32(percentage) : 0;
    record.stage = map.value(QStringLiteral("stage")).toString();
    record.startTime = signedValue(map, QStringLiteral("start_time"));
    record.endTime = signedValue(map, QStringLiteral("end_time"));
    const QString confirmed = QStringLiteral("confirmed");
    // Only a file that carries the key can say "not confirmed"; ConfirmMigrationFinishedBlock
    // later sets the same key to true.
    record.confirmed = map.contains(confirmed) ? map.value(confirmed).toBool() : true;
    record.status = status;
    asset->updateMigrationStage(record);
}

QString MigrationThread::backupOldDatabase(CoreConfigLoader* loader)
{
    const QString sandbox = loader->sandboxDbPath();
    const QDir data(loader->dataDirectory());
    const QDir backup(data.absoluteFilePath(OLD_DB));
    // Old databases hold scan data: only the service account may look in.
    QDir().mkdir(backup.absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    try {
        // Maps the name a file gets in the backup folder to its present path. An Exception from
        // here on ends the move and is logged, and the folder's path is returned all the same.
        const QMap<QString, QString> files = oldDatabaseFiles(loader);
        TESK_LOG(Log::INFO, 4249, scanDbLogCategory(), QStringLiteral("Starting backup sqlite database files"));
        for (auto file = files.cbegin(); file != files.cend(); ++file) {
            const QString target = backup.absoluteFilePath(file.key());
            // QFile::rename never replaces a file: a copy already in "old_db" stays.
            for (const QLatin1String suffix : {QLatin1String(""), QLatin1String("-shm"), QLatin1String("-wal")})
                QFile::rename(file.value() + suffix, target + suffix);
        }
        // Reached only when the loop above ended without an Exception; the sandbox database is
        // deleted, not kept in the backup.
        QFile::remove(sandbox);
        TESK_LOG(Log::INFO, 4250, scanDbLogCategory(), QStringLiteral("Backup sqlite database files done"));
    } catch (const Exception& e) {
        TESK_LOG(Log::INFO, 4021, scanDbLogCategory(), QStringLiteral("Issue when moving sqlite database files"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
    }
    return backup.absolutePath();
}

void MigrationThread::run()
{
    // Both jobs use the asset and the loader without testing them again, so this check has to stay
    // in front of them.
    auto* const asset = serviceRegistry->get<GlobalAsset>();
    // Nothing can run without the state to publish in or the settings to run by.
    if (!asset || !serviceRegistry->get<CoreConfigLoader>()) {
        Q_EMIT migration_done(false);
        return;
    }
    // The migration goes first, because an upgrade is worth trying only on a database that has
    // received its data. Any result but Migrated ends the thread here and the upgrade is skipped.
    if (firstSetup) {
        const MigrationEnd end = runMigration(asset);
        if (end == MigrationEnd::Interrupted)
            return;
        // The old files stay and the core keeps its need-migration mark, so
        // that the next start tries again.
        if (end == MigrationEnd::Failed) {
            Q_EMIT migration_done(false);
            return;
        }
    }
    if (needUpgrade) {
        Q_EMIT migration_done(runUpgrade(asset));
        return;
    }
    // Reached when no upgrade was asked for, either after a successful migration or with no job at
    // all; both count as success.
    Q_EMIT migration_done(true);
}

MigrationThread::MigrationEnd MigrationThread::runMigration(GlobalAsset* asset)
{
    // Published before the tool starts, so that a status request in the meantime already sees a
    // running migration. updateStatus leaves this record in place until there is a progress file
    // to read.
    MigrationStruct first;
    first.stage = QStringLiteral("migrating");
    first.endTime = 1000;
    first.migratedRecords = 1;
    first.status = RUNNING;
    first.confirmed = true;
    asset->updateMigrationStage(first);

    auto* const loader = serviceRegistry->get<CoreConfigLoader>();
    QString logDir;
    if (ensureLogDirectory(loader, &logDir).isEmpty()) {
        TESK_LOG(Log::ERROR, 4187, scanDbLogCategory(), QStringLiteral("Migration failed. Cannot create log directory"),
                 Log::createLogParameter(QStringLiteral("logDir.absolutePath()"), logDir));
        return MigrationEnd::Failed;
    }

    migrationLogPath = loader->migrationLogFilePath();
    QFile log;
    openJobLog(log, migrationLogPath);

    const QString program = loader->defaultYvoMigrateExe();
    TESK_LOG(Log::INFO, 4010, scanDbLogCategory(), QStringLiteral("Starting migration database"),
             Log::createLogParameter(QStringLiteral("migrateEXEPath"), program));
    const QStringList arguments;
    const std::unique_ptr<QProcess> process =
        toolProcess(program, arguments, loader->databaseCredentialPath(), toolEnvironment(loader, false));

    // Last chance to leave without having started a tool; from the start on, an interruption has
    // to stop the whole process group.
    if (isInterruptionRequested())
        return MigrationEnd::Interrupted;

    // Declared after the process and therefore destroyed before it: on every return the group is
    // killed first, then QProcess cleans up the tool itself.
    ToolGroup group;
    process->start(QIODevice::ReadOnly);
    group.adopt(*process);
    // A failed start without error text is not handled here. The loop below is then skipped for a
    // process that is not running, and the later checks see the FailedToStart error and the
    // percentage.
    if (!toolStarted(*process)) {
        const QString error = QString::fromUtf8(process->readAllStandardError());
        if (!error.isEmpty()) {
            TESK_LOG(Log::INFO, 3901, scanDbLogCategory(), QStringLiteral("Error when start migration"),
                     Log::createLogParameter(QStringLiteral("error"), error));
            return MigrationEnd::Failed;
        }
    }

    while (process->state() != QProcess::NotRunning) {
        TESK_LOG(Log::INFO, 4011, scanDbLogCategory(), QStringLiteral("Running migration..."));
        // The progress comes from the tool's file, not from its output, which is only copied into
        // the log. A file that cannot be read leaves the last published numbers standing.
        updateStatus(asset, loader, RUNNING);
        append(log, process->readAllStandardOutput());
        flush(log);
        if (isInterruptionRequested()) {
            group.stop(*process);
            return MigrationEnd::Interrupted;
        }
        // Returns as soon as the tool ends, so the interval delays only the progress and the
        // reaction to an interruption. The wait also empties the tool's pipes into QProcess's
        // buffers; without it a tool that prints much would block on a full pipe.
        process->waitForFinished(pollIntervalMs);
    }

    // The tool may have written its last numbers after the final round of the loop. The percentage
    // check below depends on this extra read.
    updateStatus(asset, loader, RUNNING);
    append(log, process->readAllStandardOutput());
    const QByteArray error = process->readAllStandardError();
    append(log, error);
    flush(log);

    // These cases only write log lines. A poll that ran out can leave Timedout as the last error,
    // which says nothing about the tool and falls to the default.
    switch (process->error()) {
    case QProcess::Crashed:
        TESK_LOG(Log::INFO, 4012, scanDbLogCategory(), QStringLiteral("Migration's process Crashed"));
        break;
    case QProcess::FailedToStart:
        TESK_LOG(Log::INFO, 4013, scanDbLogCategory(), QStringLiteral("Migration's process FailedToStart"));
        break;
    case QProcess::ReadError:
        TESK_LOG(Log::INFO, 4014, scanDbLogCategory(), QStringLiteral("Migration's process ReadError"));
        break;
    case QProcess::WriteError:
        TESK_LOG(Log::INFO, 4015, scanDbLogCategory(), QStringLiteral("Migration's process WriteError"));
        break;
    default:
        break;
    }
    if (process->exitStatus() == QProcess::CrashExit)
        TESK_LOG(Log::INFO, 4017, scanDbLogCategory(), QStringLiteral("Migration's process exits not ok"));
    else
        TESK_LOG(Log::INFO, 4016, scanDbLogCategory(), QStringLiteral("Migration's process exits ok"),
                 Log::createLogParameter(QStringLiteral("size"), arguments.size()));
    if (!error.isEmpty())
        TESK_LOG(Log::INFO, 4018, scanDbLogCategory(), QStringLiteral("Something went wrong with migration"),
                 Log::createLogParameter(QStringLiteral("error"), QString::fromUtf8(error)));

    // Data never migrated must not be moved out of the way of the next try.
    if (asset->getMigrationStage().percentage != 100) {
        TESK_LOG(Log::INFO, 4020, scanDbLogCategory(), QStringLiteral("Migration failed"));
        updateStatus(asset, loader, FAILED);
        return MigrationEnd::Failed;
    }
    // The files are moved before FINISHED is published, so whoever sees that status finds the move
    // already attempted.
    backupFolder = backupOldDatabase(loader);
    TESK_LOG(Log::INFO, 4019, scanDbLogCategory(), QStringLiteral("Migration successful"));
    updateStatus(asset, loader, FINISHED);
    return MigrationEnd::Migrated;
}

bool MigrationThread::runUpgrade(GlobalAsset* asset)
{
    const qint64 start = now();
    // An end time of 0 stands in the record while the upgrade runs; finish() replaces it.
    asset->updateUpgradeStage(UpgradeStruct{start, 0, RUNNING});
    // Every return below goes through this, otherwise the record would stay at RUNNING. It hands
    // its argument back so that the published state and the result of the job cannot differ.
    const auto finish = [asset, start](bool ok) {
        asset->updateUpgradeStage(UpgradeStruct{start, now(), ok ? FINISHED : FAILED});
        return ok;
    };

    auto* const loader = serviceRegistry->get<CoreConfigLoader>();
    QString logDir;
    if (ensureLogDirectory(loader, &logDir).isEmpty()) {
        TESK_LOG(Log::ERROR, 4009, scanDbLogCategory(), QStringLiteral("Upgrade failed. Cannot create log directory"),
                 Log::createLogParameter(QStringLiteral("logDir.absolutePath()"), logDir));
        return finish(false);
    }

    upgradeLogPath = loader->upgradeLogFilePath();
    QFile log;
    openJobLog(log, upgradeLogPath);

    const QString program = loader->defaultYvoUpgradeV2Exe();
    const QStringList arguments{loader->getConfigPath()};
    TESK_LOG(Log::INFO, 4188, scanDbLogCategory(), QStringLiteral("Starting upgrade database"),
             Log::createLogParameter(QStringLiteral("upgradeEXEPath"), program));
    const std::unique_ptr<QProcess> process =
        toolProcess(program, arguments, loader->databaseCredentialPath(), toolEnvironment(loader, true));
    // The setting is in minutes: a value of 30 gives 30 * 60000 = 1800000 ms. A test can shrink
    // the unit instead of waiting for whole minutes.
    const qint64 timeoutMs = qint64(loader->upgradeTimeout()) * upgradeTimeoutUnitMs;

    ToolGroup group;
    process->start(QIODevice::ReadOnly);
    group.adopt(*process);
    // As in the migration job, only a failed start with error text ends here. Without text the
    // loop is skipped and the FailedToStart case further down makes the upgrade fail.
    if (!toolStarted(*process)) {
        const QString error = QString::fromUtf8(process->readAllStandardError());
        if (!error.isEmpty()) {
            TESK_LOG(Log::INFO, 4189, scanDbLogCategory(), QStringLiteral("Error when start upgrade v2"),
                     Log::createLogParameter(QStringLiteral("error"), error));
            return finish(false);
        }
    }

    QElapsedTimer running;
    running.start();
    // Stays invalid until an end marker has been seen, so isValid() also tells whether the tool
    // has announced its end.
    QElapsedTimer grace;
    EndMarkerScanner markers;
    bool timedOut = false;
    bool interrupted = false;
    while (process->state() != QProcess::NotRunning) {
        // Tested before the overall limit: when both have run out, the tool is judged by its
        // marker and the database, not as timed out.
        if (grace.isValid() && grace.elapsed() > endMarkerGraceMs)
            break;
        if (running.elapsed() > timeoutMs) {
            timedOut = true;
            break;
        }
        TESK_LOG(Log::INFO, 4190, scanDbLogCategory(), QStringLiteral("Running upgrade..."));
        const QByteArray output = process->readAllStandardOutput();
        append(log, output);
        flush(log);
        // From here the tool has endMarkerGraceMs to exit by itself. With the default, a marker
        // seen 60 s into the run gets the tool stopped after about 240 s.
        if (markers.scan(output))
            grace.start();
        if (isInterruptionRequested()) {
            interrupted = true;
            break;
        }
        // Sleeps no longer than the nearest deadline: with 1798000 of 1800000 ms used up, the wait
        // is 2000 ms and not the full 5000.
        qint64 wait = std::min<qint64>(pollIntervalMs, timeoutMs - running.elapsed());
        if (grace.isValid())
            wait = std::min(wait, endMarkerGraceMs - grace.elapsed());
        // A deadline that has just passed makes the remainder 0 or negative, and waitForFinished
        // takes -1 as "wait forever"; at least 1 ms keeps the loop turning.
        process->waitForFinished(int(std::max<qint64>(wait, 1)));
    }

    // True after each of the three breaks, false when the tool ended by itself. It separates a
    // stopped tool, whose exit code means nothing, from one that can be judged by it.
    const bool killed = process->state() != QProcess::NotRunning;
    if (killed)
        group.stop(*process);
    const QByteArray rest = process->readAllStandardOutput();
    // A marker printed after the last round still counts, above all a failure marker that arrives
    // while the tool is being stopped.
    markers.scan(rest);
    append(log, rest);
    append(log, QByteArrayLiteral("\n"));
    flush(log);
    const QByteArray error = process->readAllStandardError();
    // A tool that had to be stopped has not exited by itself.
    const int code = killed ? 0 : process->exitCode();
    // Error text with exit code 0 is only noted as a warning and does not fail the upgrade; text
    // made of white space is not even noted.
    if (code != 0)
        append(log, QByteArrayLiteral("Upgrade process finished with some error\n"));
    else if (!error.trimmed().isEmpty())
        append(log, QByteArrayLiteral("Upgrade process finished with some warning\n"));
    append(log, error);

    bool ok = true;
    // Skipped for a stopped tool, since its crash state would only reflect the signal sent by
    // stop().
    if (!killed) {
        switch (process->error()) {
        case QProcess::Crashed:
            TESK_LOG(Log::INFO, 4191, scanDbLogCategory(), QStringLiteral("Upgrade's process Crashed"));
            ok = false;
            break;
        case QProcess::FailedToStart:
            TESK_LOG(Log::INFO, 4192, scanDbLogCategory(), QStringLiteral("Upgrade's process FailedToStart"));
            ok = false;
            break;
        case QProcess::ReadError:
            TESK_LOG(Log::INFO, 4193, scanDbLogCategory(), QStringLiteral("Upgrade's process ReadError"));
            ok = false;
            break;
        case QProcess::WriteError:
            TESK_LOG(Log::INFO, 4194, scanDbLogCategory(), QStringLiteral("Upgrade's process WriteError"));
            ok = false;
            break;
        // A poll that ran out may leave Timedout here although the tool ended normally, so this
        // case looks at the exit status and leaves the result alone.
        default:
            if (process->exitStatus() == QProcess::CrashExit)
                TESK_LOG(Log::INFO, 4196, scanDbLogCategory(), QStringLiteral("Upgrade's process exist not ok"));
            else
                TESK_LOG(Log::INFO, 4195, scanDbLogCategory(), QStringLiteral("Upgrade's process exist ok"),
                         Log::createLogParameter(QStringLiteral("size"), arguments.size()));
            break;
        }
    }
    if (!error.isEmpty())
        TESK_LOG(Log::INFO, 4197, scanDbLogCategory(), QStringLiteral("Something went wrong with Upgrade"),
                 Log::createLogParameter(QStringLiteral("error"), QString::fromUtf8(error)));

    // An interrupted or timed-out tool was killed too, so these two must be tested before the
    // plain "killed" branch, which could otherwise report success.
    if (interrupted) {
        append(log, QStringLiteral("Upgrade process stopped: the core is shutting down\n"));
        ok = false;
    } else if (timedOut) {
        append(log, QStringLiteral("Upgrade process stopped: it ran longer than %1 minutes\n")
                        .arg(loader->upgradeTimeout()));
        ok = false;
    } else if (killed) {
        // A tool that hangs after its marker is trusted only as far as the
        // database shows the upgrade done.
        ok = markers.sawAllDone() && !markers.sawFailed() && databaseIsCurrent(loader);
        append(log, ok ? QStringLiteral("Upgrade process stopped after it reported success\n")
                       : QStringLiteral("Upgrade process stopped: the database is not upgraded\n"));
    } else if (code != 0 || markers.sawFailed()) {
        ok = false;
    }
    // The log is complete and closed before finish() publishes the end, so a reader who waits for
    // the final state does not find a log cut short.
    flush(log);
    log.close();
    return finish(ok);
}

bool MigrationThread::databaseIsCurrent(CoreConfigLoader* loader) const
{
    PostgresService service(loader, true, false);
    // The flag is read only after the check returned true; a check that could not be made counts
    // as "not current", so a stopped tool is then reported as failed.
    return service.checkForUpgrade(credential) && !service.isNeedDbUpgrade;
}

} // namespace tesk::core
