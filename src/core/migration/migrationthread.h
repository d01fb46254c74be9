#pragma once

#include "core/postgres/dbcredential.h"

#include "common/foundation/globalasset.h"

#include <QtCore/QFileDevice>
#include <QtCore/QString>
#include <QtCore/QThread>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class CoreConfigLoader;

// The worker a core in migration mode runs: the migration job (the migration
// tool copies the old SQLite databases into PostgreSQL, then the old files are
// moved aside) and the upgrade job (the upgrade tool converts the PostgreSQL
// database). Each tool runs as a child process in its own process group,
// watched through its output, exit code and, for the migration tool, its
// progress file; the jobs publish their progress in GlobalAsset's migration
// and upgrade records and copy the tools' output into log files of the log
// directory. Not owned by a parent: the core deletes it after
// migration_done, which run() emits at most once, on this thread.
//
// Outcomes: a migration fails unless its record ends with percentage 100, and
// then the old files stay where they are; an upgrade fails on a tool that
// crashes, exits non-zero, prints "=== FAILED ===", outlives
// "internal/upgrade_timeout", or is still running 180 s after it printed an
// end marker unless that marker was "=== ALL DONE ===" and the upgrade check
// then finds the database current. Either failure signals false. An
// interruption request stops the running tool with its process group; during
// the migration job the thread then ends without a signal, during the upgrade
// job the upgrade fails.
class MigrationThread : public QThread
{
    Q_OBJECT

public:
    // The progress file the migration tool writes in the log directory.
    static const QString MIG_PERCENT_FILE_NAME;
    // Whoever writes the progress file gives it these.
    static const QFileDevice::Permissions MIG_PERCENT_FILE_PERMISSIONS;
    // The folder of the data directory that receives the old databases.
    static const QString OLD_DB;

    // `registry` must hold GlobalAsset and CoreConfigLoader and outlive the
    // thread. The credential names the database whose upgrade check decides
    // about a tool that had to be killed after its end marker.
    MigrationThread(ServiceRegistry* registry, bool needUpgrade, bool firstSetup, DB_CREDENTIAL credential);
    ~MigrationThread() override;

    // Reads the progress file and replaces asset's migration record with what
    // it holds and `status`; a missing or unreadable file changes nothing, one
    // that is not a JSON object gives zeros, empty texts and confirmed true.
    // With status finished the database name reads "ALL". Any thread.
    static void updateStatus(GlobalAsset* asset, CoreConfigLoader* loader, MigrationStatus status);

    // Moves the old SQLite database files (with their "-shm" and "-wal"
    // companions) into "old_db" of the data directory, created 0700, never
    // replacing a file there, and deletes the sandbox database; a file that
    // cannot be moved stays. Returns the absolute path of "old_db".
    QString backupOldDatabase(CoreConfigLoader* loader);

Q_SIGNALS:
    void migration_done(bool ok);

protected:
    void run() override;

private:
    friend class MigrationThreadTestAccess;

    enum class MigrationEnd { Migrated, Failed, Interrupted };

    MigrationEnd runMigration(GlobalAsset* asset);
    bool runUpgrade(GlobalAsset* asset);
    // Whether the upgrade check could be made and finds no schema behind.
    bool databaseIsCurrent(CoreConfigLoader* loader) const;

    ServiceRegistry* serviceRegistry;
    QString upgradeLogPath;
    QString migrationLogPath;
    QString backupFolder;
    bool firstSetup;
    bool needUpgrade;
    DB_CREDENTIAL credential;

    // Bounds of the watch loops; tests shorten them.
    int pollIntervalMs = 5000;
    qint64 endMarkerGraceMs = 180000;
    qint64 upgradeTimeoutUnitMs = 60000;
};

} // namespace tesk::core
