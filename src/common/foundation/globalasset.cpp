/*
 * Holds process-wide status values that several threads read and write. Single flags are atomics,
 * while the migration, upgrade and health records each have a reader-writer lock and are copied
 * under it. The vacuum job is a small state machine: startVacuumDB() opens a numbered run,
 * finishVacuumDB() closes it only if the number still matches, and takeVacuumDB() or a reset
 * forgets it. The deployment identifier lives outside the object, in function-local statics.
 */
#include "common/foundation/globalasset.h"

namespace tesk {

namespace {
const QString defaultVacuumJobId = QStringLiteral("VacuumDB");
}

GlobalAsset::GlobalAsset(QObject* parent)
    : QObject(parent)
    , m_vacuumJobId(defaultVacuumJobId)
{
}

bool GlobalAsset::getPerformanceWarning() const
{
    return m_performanceWarning.load();
}

void GlobalAsset::setPerformanceWarning(bool warning)
{
    m_performanceWarning.store(warning);
}

namespace {

// Any value without a case of its own, VACUUM_NOT_RUNNING included, reads as "Not Running".
QString vacuumStatusText(qint32 status)
{
    switch (status) {
    case VACUUM_RUNNING:
        return QStringLiteral("Running");
    case VACUUM_SUCCESS:
        return QStringLiteral("Success");
    case VACUUM_FAIL:
        return QStringLiteral("Fail");
    default:
        return QStringLiteral("Not Running");
    }
}

} // namespace

QString GlobalAsset::getVacuumDBStatus() const
{
    return vacuumStatusText(m_vacuumStatus.load());
}

void GlobalAsset::setVacuumDBStatus(const VacuumDBStatus& status)
{
    std::lock_guard locker(m_vacuumLock);
    m_vacuumStatus.store(status);
}

QString GlobalAsset::getVacuumDB() const
{
    std::lock_guard locker(m_vacuumLock);
    return m_vacuumJobId;
}

void GlobalAsset::setVacuumDB(const QString& jobId)
{
    std::lock_guard locker(m_vacuumLock);
    m_vacuumJobId = jobId;
}

QString GlobalAsset::getFail_vacuumDB() const
{
    std::lock_guard locker(m_vacuumLock);
    return m_vacuumFailure;
}

void GlobalAsset::setFail_vacuumDB(const QString& reason)
{
    std::lock_guard locker(m_vacuumLock);
    m_vacuumFailure = reason;
}

void GlobalAsset::resetVariableVacuumDB()
{
    std::lock_guard locker(m_vacuumLock);
    resetVacuumLocked();
}

// The run counter is deliberately left out: were it reset, a later start could reuse the number of
// a forgotten run, whose late finish would then be accepted.
void GlobalAsset::resetVacuumLocked()
{
    m_vacuumStatus.store(VACUUM_NOT_RUNNING);
    m_vacuumJobId = defaultVacuumJobId;
    m_vacuumFailure.clear();
}

// Exists apart from getVacuumDBState() because std::mutex is not recursive: methods already
// holding the lock can build the state here without locking twice.
VacuumDBState GlobalAsset::vacuumStateLocked() const
{
    return {m_vacuumJobId, vacuumStatusText(m_vacuumStatus.load()), m_vacuumFailure};
}

VacuumDBState GlobalAsset::getVacuumDBState() const
{
    std::lock_guard locker(m_vacuumLock);
    return vacuumStateLocked();
}

bool GlobalAsset::startVacuumDB(VacuumDBState& state, quint64* run)
{
    std::lock_guard locker(m_vacuumLock);
    // Only a running job blocks a start; one that ended in success or failure may be started again
    // without a reset.
    const bool start = m_vacuumStatus.load() != VACUUM_RUNNING;
    if (start) {
        m_vacuumJobId = defaultVacuumJobId;
        m_vacuumStatus.store(VACUUM_RUNNING);
        ++m_vacuumRun;
    }
    state = vacuumStateLocked();
    // After a refused start this is the number of the run already in progress, so the return value
    // must be checked before using it to finish a job.
    if (run)
        *run = m_vacuumRun;
    return start;
}

bool GlobalAsset::finishVacuumDB(quint64 run, VacuumDBStatus status, const QString& failure)
{
    std::lock_guard locker(m_vacuumLock);
    // Both tests are needed. Say run 1 starts, is forgotten by takeVacuumDB(), and run 2 starts: a
    // late finish of run 1 sees the status running and is stopped only by 1 != 2. Without the
    // second start, the status test stops it.
    if (m_vacuumStatus.load() != VACUUM_RUNNING || run != m_vacuumRun)
        return false;
    m_vacuumStatus.store(status);
    // The default argument is empty, so a finish without a failure text clears the one a previous
    // run left behind.
    m_vacuumFailure = failure;
    return true;
}

VacuumDBState GlobalAsset::takeVacuumDB()
{
    std::lock_guard locker(m_vacuumLock);
    // The copy has to be taken before the reset, and under the same lock, or a finish arriving in
    // between would be lost from the answer.
    const VacuumDBState before = vacuumStateLocked();
    resetVacuumLocked();
    return before;
}

CoreMode GlobalAsset::getCoreMode() const
{
    return static_cast<CoreMode>(m_coreMode.load());
}

void GlobalAsset::setCoreMode(CoreMode mode)
{
    m_coreMode.store(mode);
}

MigrationStruct GlobalAsset::getMigrationStage() const
{
    std::shared_lock locker(m_migrationLock);
    // The returned copy is made before the lock is released, so a reader never sees a record half
    // updated.
    return m_migration;
}

void GlobalAsset::updateMigrationStage(const MigrationStruct& stage)
{
    std::unique_lock locker(m_migrationLock);
    m_migration = stage;
}

// Changes one field in place. A caller that instead read the record, edited it and stored it whole
// could overwrite progress written by another thread in the meantime.
void GlobalAsset::updateMigrationProcess(MigrationStatus status)
{
    std::unique_lock locker(m_migrationLock);
    m_migration.status = status;
}

void GlobalAsset::updateMigrationConfirmed(bool confirmed)
{
    std::unique_lock locker(m_migrationLock);
    m_migration.confirmed = confirmed;
}

bool GlobalAsset::isMigrationRunning() const
{
    std::shared_lock locker(m_migrationLock);
    return m_migration.status == RUNNING;
}

UpgradeStruct GlobalAsset::getUpgradeStage() const
{
    std::shared_lock locker(m_upgradeLock);
    return m_upgrade;
}

void GlobalAsset::updateUpgradeStage(const UpgradeStruct& stage)
{
    std::unique_lock locker(m_upgradeLock);
    m_upgrade = stage;
}

HealthCheckStruct GlobalAsset::getHealthCheckStatus() const
{
    std::shared_lock locker(m_healthLock);
    return m_health;
}

void GlobalAsset::updateHealthCheckStatus(const HealthCheckStruct& status)
{
    std::unique_lock locker(m_healthLock);
    m_health = status;
}

} // namespace tesk

namespace tesk {

namespace {

constexpr int DEPLOYMENT_ID_LENGTH = 6;

// A function-local static is created on first use, and thread-safely, so the lock and the value
// below do not depend on the initialisation order of other globals.
std::shared_mutex& deploymentIdLock()
{
    static std::shared_mutex lock;
    return lock;
}

QString& deploymentIdValue()
{
    static QString value;
    return value;
}

} // namespace

void GlobalAsset::setDeploymentId(const QString& installationId)
{
    // For example "AB12CD34" becomes "ab12cd"; an identifier shorter than six characters is kept
    // whole. Working this out before locking keeps the exclusive section to one assignment.
    const QString id = installationId.left(DEPLOYMENT_ID_LENGTH).toLower();
    std::unique_lock<std::shared_mutex> lock(deploymentIdLock());
    deploymentIdValue() = id;
}

QString GlobalAsset::deploymentId()
{
    std::shared_lock<std::shared_mutex> lock(deploymentIdLock());
    return deploymentIdValue();
}

} // namespace tesk
