#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tesk {

enum CoreMode : qint32 {
    NORMAL = 0,
    MIGRATION = 1,
    NO_DATABASE = 2,
};

enum MigrationStatus : qint32 {
    NOT_RUNNING = 0,
    RUNNING = 1,
    FAILED = 2,
    FINISHED = 3,
};

enum VacuumDBStatus : qint32 {
    VACUUM_NOT_RUNNING = 0,
    VACUUM_RUNNING = 1,
    VACUUM_SUCCESS = 2,
    VACUUM_FAIL = 3,
};

// The vacuum job as a reply shows it: job name, status text, failure text.
struct VacuumDBState
{
    QString jobId;
    QString status;
    QString failure;
};

struct MigrationStruct
{
    qint32 percentage = 0;
    QString dbName;
    QString stage;
    qint64 startTime = 0;
    qint64 endTime = 0;
    quint64 remainingTime = 0;
    quint64 totalRecords = 0;
    quint64 migratedRecords = 0;
    MigrationStatus status = NOT_RUNNING;
    bool confirmed = true;
};

struct UpgradeStruct
{
    // Milliseconds since the epoch.
    qint64 startTime = 0;
    qint64 endTime = 0;
    MigrationStatus status = NOT_RUNNING;
};

struct EngineHealthCheckStruct
{
    QString engineId;
    bool required = false;
    bool status = false;
};

// A part of the deployment the core reaches through a module (the broker,
// the shared cache), under its key in the readiness and health replies.
struct PartHealthCheckStruct
{
    QString key;
    bool connected = false;
};

struct HealthCheckStruct
{
    bool database = false;
    bool enabled = true;
    quint32 maxNumberInQueue = 0;
    quint32 numberInQueue = 0;
    qint8 scanQueueThreshold = 0;
    bool scanQueueOk = false;
    qint32 activeEnginesThreshold = 0;
    bool activeEnginesOk = false;
    QList<EngineHealthCheckStruct> engines;
    // Only where the core uses such parts (an instance of a hub deployment).
    QList<PartHealthCheckStruct> parts;
};

// State the core's services share but none owns: core mode, migration,
// upgrade and health records, vacuum job state. Safe to use from any thread;
// records are copied in and out whole.
class GlobalAsset : public QObject
{
    Q_OBJECT

public:
    explicit GlobalAsset(QObject* parent = nullptr);

    bool getPerformanceWarning() const;
    void setPerformanceWarning(bool warning);

    // "Not Running", "Running", "Success" or "Fail".
    QString getVacuumDBStatus() const;
    void setVacuumDBStatus(const VacuumDBStatus& status);
    QString getVacuumDB() const;
    void setVacuumDB(const QString& jobId);
    QString getFail_vacuumDB() const;
    void setFail_vacuumDB(const QString& reason);
    void resetVariableVacuumDB();
    // The three vacuum fields, read under the vacuum lock in one step.
    VacuumDBState getVacuumDBState() const;
    // The job's one start: unless the status is "Running" already, sets job
    // name "VacuumDB" and status "Running" (the failure text stays), testing
    // and setting under the vacuum lock so that of simultaneous starts only
    // one proceeds. Returns whether this call started the job; state
    // receives the fields as they are after the call, and run (when given)
    // the number of the run this call started.
    bool startVacuumDB(VacuumDBState& state, quint64* run = nullptr);
    // Ends the job of that run: status "Success", or "Fail" with the
    // failure text, in one step under the vacuum lock. Does nothing (and
    // returns false) once the job is no longer "Running" or a later start
    // began another run, so a forgotten job stays forgotten.
    bool finishVacuumDB(quint64 run, VacuumDBStatus status, const QString& failure = QString());
    // Reads the fields and resets them under the vacuum lock in one step, so
    // that an apply or revert answers with exactly the state it forgets.
    // Returns the fields as they were.
    VacuumDBState takeVacuumDB();

    CoreMode getCoreMode() const;
    void setCoreMode(CoreMode mode);

    MigrationStruct getMigrationStage() const;
    void updateMigrationStage(const MigrationStruct& stage);
    void updateMigrationProcess(MigrationStatus status);
    void updateMigrationConfirmed(bool confirmed);
    bool isMigrationRunning() const;

    UpgradeStruct getUpgradeStage() const;
    void updateUpgradeStage(const UpgradeStruct& stage);

    HealthCheckStruct getHealthCheckStatus() const;
    void updateHealthCheckStatus(const HealthCheckStruct& status);

    // The deployment's name towards the broker, which every instance of the
    // deployment shares: the first six characters of the installation
    // identifier, in lower case. Process-wide, as the installation is; the
    // core sets it once it has read the credential record, before the
    // broker client's set-up map is taken. Empty until then.
    static void setDeploymentId(const QString& installationId);
    static QString deploymentId();

Q_SIGNALS:
    void savePgConfigurationDone_signal(bool isPgConfigChanged);

private:
    // Both with the vacuum lock held.
    VacuumDBState vacuumStateLocked() const;
    void resetVacuumLocked();

    std::atomic<bool> m_performanceWarning{false};
    // The one vacuum lock of the process: every use of the three fields
    // below holds it.
    mutable std::mutex m_vacuumLock;
    QString m_vacuumJobId;
    std::atomic<qint32> m_vacuumStatus{VACUUM_NOT_RUNNING};
    QString m_vacuumFailure;
    // Counts the starts, so that the end of an older run is told apart.
    quint64 m_vacuumRun = 0;
    std::atomic<qint32> m_coreMode{NORMAL};
    mutable std::shared_mutex m_migrationLock;
    MigrationStruct m_migration;
    mutable std::shared_mutex m_upgradeLock;
    UpgradeStruct m_upgrade;
    mutable std::shared_mutex m_healthLock;
    HealthCheckStruct m_health;
};

} // namespace tesk
