// The core update pool's package slice: quality statistics, lookups and state
// lists, staging, rollback, activation and the pairing rule; failure, removal
// and install failures, the keep rules of the test cycle, the clean-up after
// disabling and the stored dependency issues.
#include "core/update/coreupdatepool.h"

#include "common/extension/auditlog.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "common/foundation/util/jsonutils.h"
#include "update/updatecommon.h"
#include "update/packagedescriptor.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtCore/QUrlQuery>

namespace tesk::core {

using update::Package;
using update::PackageState;

namespace {

bool isFound(const Package& package)
{
    return !package.engineId.isEmpty();
}

void logInfo(quint64 id, const QString& text, const QString& engineId)
{
    TESK_LOG(Log::INFO, id, updatePoolLogCategory(), text, Log::createLogParameter(QStringLiteral("id"), engineId));
}

} // namespace

// Quality statistics.

void UpdatePool::countProductionFailure(const QString& engineId, qint32 QualityStats::*counter)
{
    const QString engineVersion = engineStore->getPackage(engineId, PackageState::production, QString()).version;
    if (!engineVersion.isEmpty())
        ++(getEngingeStats(engineId, engineVersion).*counter);
    const QString databaseVersion = databaseStore->getPackage(engineId, PackageState::production, QString()).version;
    if (!databaseVersion.isEmpty())
        ++(getDbStats(engineId, databaseVersion).*counter);
}

void UpdatePool::increaseEngineCrashedStat(const QString& engineId)
{
    countProductionFailure(engineId, &QualityStats::issueCount);
}

void UpdatePool::increaseEngineFailedStat(const QString& engineId)
{
    onPoolThread([&] { increaseEngineFailedStat_slot(engineId); });
}

void UpdatePool::increaseEngineFailedStat_slot(const QString& engineId)
{
    if (isStopping())
        return;
    countProductionFailure(engineId, &QualityStats::initFailedCount);
}

UpdatePool::QualityStats& UpdatePool::getEngingeStats(const QString& engineId, const QString& version)
{
    return engineQualityStats[engineId][version];
}

UpdatePool::QualityStats& UpdatePool::getDbStats(const QString& engineId, const QString& version)
{
    return databaseQualityStats[engineId][version];
}

void UpdatePool::recordPermanentlyFailedStagedEngine(const QString& engineId, const QString& version)
{
    permanentlyFailedStagedEngines.insert(engineId, version);
}

void UpdatePool::recordPermanentlyFailedStagedDb(const QString& engineId, const QString& version)
{
    permanentlyFailedStagedDatabases.insert(engineId, version);
}

void UpdatePool::clearEngingeStat(const QString& engineId)
{
    engineQualityStats.remove(engineId);
    permanentlyFailedStagedEngines.remove(engineId);
}

void UpdatePool::clearDbStat(const QString& engineId)
{
    databaseQualityStats.remove(engineId);
    permanentlyFailedStagedDatabases.remove(engineId);
}

bool UpdatePool::updateUrlWithQualityStatParameters(const QString& engineId, QUrl& url)
{
    if (!reportingEnabled)
        return false;
    QUrlQuery query(url);
    const auto number = [](qint32 count) { return QString::number(quint32(count)); };
    const QString engineVersion = engineStore->getPackage(engineId, PackageState::production, QString()).version;
    if (!engineVersion.isEmpty()) {
        const QualityStats& stats = getEngingeStats(engineId, engineVersion);
        query.addQueryItem(QStringLiteral("engine_version"), engineVersion);
        query.addQueryItem(QStringLiteral("engine_issues"), number(stats.issueCount));
        query.addQueryItem(QStringLiteral("engine_init_failed"), number(stats.initFailedCount));
    }
    const QString failedEngine = permanentlyFailedStagedEngines.value(engineId);
    if (!failedEngine.isEmpty())
        query.addQueryItem(QStringLiteral("permanently_failed_engine"), failedEngine);
    const QString databaseVersion = databaseStore->getPackage(engineId, PackageState::production, QString()).version;
    if (!databaseVersion.isEmpty()) {
        const QualityStats& stats = getDbStats(engineId, databaseVersion);
        query.addQueryItem(QStringLiteral("database_version"), databaseVersion);
        query.addQueryItem(QStringLiteral("database_init_failed"), number(stats.initFailedCount));
        query.addQueryItem(QStringLiteral("database_issues"), number(stats.issueCount));
    }
    const QString failedDatabase = permanentlyFailedStagedDatabases.value(engineId);
    if (!failedDatabase.isEmpty())
        query.addQueryItem(QStringLiteral("permanently_failed_database"), failedDatabase);
    url.setQuery(query);
    return true;
}

// Lookups and state lists.

Package UpdatePool::getEnginePackage(const QString& engineId, PackageState state, const QString& version)
{
    return onPoolThread(Package(), [&] { return engineStore->getPackage(engineId, state, version); });
}

Package UpdatePool::getDatabasePackage(const QString& engineId, PackageState state)
{
    return onPoolThread(Package(), [&] { return databaseStore->getPackage(engineId, state, QString()); });
}

QList<QString> UpdatePool::engineIdsOf(update::UpdatePoolPrivate* store, PackageState state)
{
    return onPoolThread(QList<QString>(), [&] { return store->getEngineIds(state); });
}

QList<QString> UpdatePool::getAvailableEngines()
{
    return engineIdsOf(engineStore.get(), PackageState::production);
}

QList<QString> UpdatePool::getAvailableDatabases()
{
    return engineIdsOf(databaseStore.get(), PackageState::production);
}

QList<QString> UpdatePool::getDownloadedEngines()
{
    return engineIdsOf(engineStore.get(), PackageState::downloaded);
}

QList<QString> UpdatePool::getDownloadedDatabases()
{
    return engineIdsOf(databaseStore.get(), PackageState::downloaded);
}

QList<QString> UpdatePool::getPermanentlyFailedEngines()
{
    return engineIdsOf(engineStore.get(), PackageState::permanently_failed);
}

QList<QString> UpdatePool::getTemporaryFailedEngines()
{
    return engineIdsOf(engineStore.get(), PackageState::temporarily_failed);
}

QList<QString> UpdatePool::getDisabledEngines()
{
    return engineIdsOf(engineStore.get(), PackageState::disabled);
}

QList<QString> UpdatePool::getPermanentlyFailedDatabases()
{
    return engineIdsOf(databaseStore.get(), PackageState::permanently_failed);
}

QList<QString> UpdatePool::getTemporaryFailedDatabases()
{
    return engineIdsOf(databaseStore.get(), PackageState::temporarily_failed);
}

bool UpdatePool::isCustomPackageRunning()
{
    return onPoolThread(false, [&] { return !runningCustomPackage.isEmpty(); });
}

void UpdatePool::setRunningCustomPackage(const QString& engineId)
{
    onPoolThread([&] { runningCustomPackage = engineId; });
}

void UpdatePool::claimRunningCustomPackage(const QString& engineId, bool& wasRunning)
{
    wasRunning = true;
    onPoolThread([&] { claimRunningCustomPackage_slot(engineId, wasRunning); });
}

void UpdatePool::claimRunningCustomPackage_slot(const QString& engineId, bool& wasRunning)
{
    wasRunning = !runningCustomPackage.isEmpty();
    if (!wasRunning)
        runningCustomPackage = engineId;
}

// Staging, rollback and activation.

bool UpdatePool::crossesToPoolThread() const
{
    return QThread::currentThread() != this && isRunning();
}

void UpdatePool::traceCall(quint64 signalId, quint64 slotId, const char* operation, const QString& engineId) const
{
    const bool crosses = crossesToPoolThread();
    TESK_LOG(Log::DEBUG, crosses ? signalId : slotId, updatePoolLogCategory(),
             QStringLiteral("Using %1%2").arg(QLatin1String(operation), crosses ? QLatin1String("_signal")
                                                                                 : QLatin1String("_slot")),
             Log::createLogParameter(QStringLiteral("engineId"), engineId));
}

bool UpdatePool::setEngineStaging(const QString& engineId, const QString& version)
{
    traceCall(4787, 4788, "setEngineStaging", engineId);
    return onPoolThread(false, [&] { return setEngineStaging_slot(engineId, version); });
}

bool UpdatePool::setEngineStaging_slot(const QString& engineId, const QString& version)
{
    const Package package = engineStore->getPackage(engineId, PackageState::downloaded, version);
    if (!isFound(package)) {
        logInfo(288, QStringLiteral("No engine with given id in downloaded state to staging"), engineId);
        return false;
    }
    return engineStore->updatePackageState(package.folder, PackageState::staging);
}

bool UpdatePool::setDatabaseStaging(const QString& engineId)
{
    traceCall(4789, 4790, "setDatabaseStaging", engineId);
    return onPoolThread(false, [&] { return setDatabaseStaging_slot(engineId); });
}

bool UpdatePool::setDatabaseStaging_slot(const QString& engineId)
{
    const Package package = databaseStore->getPackage(engineId, PackageState::downloaded, QString());
    if (!isFound(package)) {
        logInfo(414, QStringLiteral("No database with given id in downloaded state to staging"), engineId);
        return false;
    }
    return databaseStore->updatePackageState(package.folder, PackageState::staging);
}

bool UpdatePool::rollbackEngineState(const QString& engineId)
{
    traceCall(4791, 4792, "rollbackEngineState", engineId);
    return onPoolThread(false, [&] { return rollbackEngineState_slot(engineId); });
}

bool UpdatePool::rollbackEngineState_slot(const QString& engineId)
{
    if (engineStore->isDisabled(engineId))
        return false;
    const Package package = engineStore->getPackage(engineId, PackageState::staging, QString());
    if (!isFound(package)) {
        logInfo(470, QStringLiteral("No engine with given id in staging stage to set to downloaded"), engineId);
        return false;
    }
    return engineStore->updatePackageState(package.folder, PackageState::downloaded);
}

bool UpdatePool::rollbackDatabaseState(const QString& engineId)
{
    traceCall(4795, 4796, "rollbackDatabaseState", engineId);
    return onPoolThread(false, [&] { return rollbackDatabaseState_slot(engineId); });
}

bool UpdatePool::rollbackDatabaseState_slot(const QString& engineId)
{
    const Package package = databaseStore->getPackage(engineId, PackageState::staging, QString());
    if (!isFound(package)) {
        logInfo(471, QStringLiteral("No database with given id in staging stage to set to downloaded"), engineId);
        return false;
    }
    return databaseStore->updatePackageState(package.folder, PackageState::downloaded);
}

bool UpdatePool::retireProduction(update::UpdatePoolPrivate* store, const QDir& folder, const Package& package,
                                  quint64 failedId, const QString& failedText)
{
    // A record still in a live state keeps its folder.
    if (!store->updatePackageState(package.folder, PackageState::removed))
        return false;
    if (!package.descriptorPath.isEmpty())
        update::PackageDescriptor::freeFromCache(folder.absoluteFilePath(package.descriptorPath));
    const QFileInfo entry(folder.absoluteFilePath(package.folder));
    if ((entry.exists() || entry.isSymLink()) && !safeRemove(folder, package.folder)) {
        TESK_LOG(Log::WARNING, failedId, updatePoolLogCategory(), failedText,
                 Log::createLogParameter(QStringLiteral("folder"), entry.absoluteFilePath()));
    }
    return true;
}

void UpdatePool::auditActivation(const Package& package, const QString& action) const
{
    if (!auditLog)
        return;
    auditLog->insertAuditLog(update::PACKAGE_AUDIT_SYSTEM, update::packageAuditName(package.name, package.engineId),
                             action, 0, QStringLiteral("Activated version %1").arg(package.version),
                             update::PACKAGE_AUDIT_USER);
}

bool UpdatePool::activateEngine(const QString& engineId)
{
    traceCall(4783, 4784, "activateEngine", engineId);
    return onPoolThread(false, [&] { return activateEngine_slot(engineId); });
}

bool UpdatePool::activateEngine_slot(const QString& engineId)
{
    if (engineStore->isDisabled(engineId))
        return false;
    const Package staging = engineStore->getPackage(engineId, PackageState::staging, QString());
    if (!isFound(staging)) {
        logInfo(286, QStringLiteral("No engine with given id in staging stage to activate"), engineId);
        return false;
    }
    const Package previous = engineStore->getPackage(engineId, PackageState::production, QString());
    // Retiring first could leave the engine without any production package.
    if (!engineStore->updatePackageState(staging.folder, PackageState::production))
        return false;
    bool complete = true;
    if (isFound(previous)) {
        complete = retireProduction(engineStore.get(), enginesDir, previous, 1792,
                                    QStringLiteral("Removing package folder failed"));
    }
    for (const QString& folder : engineStore->getOldFoldersFromDownloadTime(engineId, staging.downloadTime)) {
        if (engineStore->updatePackageState(folder, PackageState::removed))
            engineStore->removeFolderPackage(folder);
        else
            complete = false;
    }
    clearEngingeStat(engineId);
    auditActivation(staging, QStringLiteral("engine"));
    return complete;
}

bool UpdatePool::activateDatabase(const QString& engineId)
{
    traceCall(4785, 4786, "activateDatabase", engineId);
    return onPoolThread(false, [&] { return activateDatabase_slot(engineId); });
}

bool UpdatePool::activateDatabase_slot(const QString& engineId)
{
    if (engineStore->isDisabled(engineId))
        return rollbackDatabaseState_slot(engineId);
    const Package staging = databaseStore->getPackage(engineId, PackageState::staging, QString());
    const Package failedEngine = engineStore->getPackage(engineId, PackageState::permanently_failed, QString());
    bool complete = true;
    if (failedEngine.engineId == engineId) {
        TESK_LOG(Log::DEBUG, 987, updatePoolLogCategory(),
                 QStringLiteral("New database is activated for permanently failed engine, reset state to downloaded"),
                 Log::createLogParameter(QStringLiteral("id"), engineId));
        complete = engineStore->updatePackageState(failedEngine.folder, PackageState::downloaded);
    }
    if (!isFound(staging)) {
        logInfo(412, QStringLiteral("No database with given id in staging stage to activate"), engineId);
        return false;
    }
    const Package previous = databaseStore->getPackage(engineId, PackageState::production, QString());
    if (!databaseStore->updatePackageState(staging.folder, PackageState::production))
        return false;
    if (isFound(previous)) {
        complete = retireProduction(databaseStore.get(), databasesDir, previous, 1793,
                                    QStringLiteral("Removing database folder failed"))
                   && complete;
    }
    clearDbStat(engineId);
    auditActivation(staging, QStringLiteral("database"));
    return complete;
}

bool UpdatePool::shouldMatchEngineDatabasePackage(const Package& enginePackage, const Package& databasePackage)
{
    if (enginePackage.engineId.isEmpty() || databasePackage.engineId.isEmpty()
        || enginePackage.engineId != databasePackage.engineId)
        return false;
    try {
        // Generated packages carry descriptors the system wrote unsigned.
        const update::PackageDescriptor* engine = update::PackageDescriptor::fromCache(
            enginesDir.absoluteFilePath(enginePackage.descriptorPath), enginePackage.generated);
        const update::PackageDescriptor* database = update::PackageDescriptor::fromCache(
            databasesDir.absoluteFilePath(databasePackage.descriptorPath), databasePackage.generated);
        return engine && database && engine->dbApi == database->dbApi;
    } catch (const std::exception&) {
        // tesk::Exception among them.
        return false;
    }
}

// Failure and removal.

void UpdatePool::auditFailure(const Package& package, const QString& action, int level) const
{
    if (!auditLog)
        return;
    auditLog->insertAuditLog(update::PACKAGE_AUDIT_SYSTEM, update::packageAuditName(package.name, package.engineId),
                             action, level, QStringLiteral("Activation failed, version %1").arg(package.version),
                             update::PACKAGE_AUDIT_USER);
}

bool UpdatePool::failEngine(const QString& engineId, const QString& version, bool permanently)
{
    traceCall(4793, 4794, "failEngine", engineId);
    return onPoolThread(false, [&] { return failEngine_slot(engineId, version, permanently); });
}

bool UpdatePool::failEngine_slot(const QString& engineId, const QString& version, bool permanently)
{
    if (engineStore->isDisabled(engineId))
        return false;
    const Package package = engineStore->getPackage(engineId, PackageState::staging, version);
    if (!isFound(package)) {
        logInfo(287, QStringLiteral("No engine with given id in staging stage to set to failed"), engineId);
        return false;
    }
    engineStore->updatePackageState(package.folder,
                                    permanently ? PackageState::permanently_failed : PackageState::temporarily_failed);
    if (permanently)
        recordPermanentlyFailedStagedEngine(package.engineId, package.version);
    auditFailure(package, QStringLiteral("engine"), 2);
    return true;
}

bool UpdatePool::failDatabase(const QString& engineId, bool permanently)
{
    traceCall(4797, 4798, "failDatabase", engineId);
    return onPoolThread(false, [&] { return failDatabase_slot(engineId, permanently); });
}

bool UpdatePool::failDatabase_slot(const QString& engineId, bool permanently)
{
    if (engineStore->isDisabled(engineId))
        return rollbackDatabaseState_slot(engineId);
    const Package package = databaseStore->getPackage(engineId, PackageState::staging, QString());
    if (!isFound(package)) {
        logInfo(413, QStringLiteral("No database with given id in staging stage to set to failed"), engineId);
        return false;
    }
    databaseStore->updatePackageState(package.folder, permanently ? PackageState::permanently_failed
                                                                  : PackageState::temporarily_failed);
    if (permanently)
        recordPermanentlyFailedStagedDb(package.engineId, package.version);
    auditFailure(package, QStringLiteral("database"), 1);
    return true;
}

bool UpdatePool::_registerProductionPackageFailed(update::UpdatePoolPrivate* store, const QString& engineId)
{
    const Package package = store->getPackage(engineId, PackageState::production, QString());
    if (!isFound(package)) {
        logInfo(4738, QStringLiteral("No engine with given id in production stage to set to temporary failed"),
                    engineId);
        return false;
    }
    store->updatePackageState(package.folder, PackageState::temporarily_failed);
    return true;
}

int UpdatePool::removePackagesOf(update::UpdatePoolPrivate* store, const QDir& folder, const QString& engineId,
                                 const std::function<bool(const Package&)>& filter,
                                 const std::function<void(const Package&)>& before,
                                 const std::function<void(const Package&)>& after)
{
    const QList<Package> packages
        = onPoolThread(QList<Package>(), [&] { return store->getPackagesWithId(engineId); });
    int removed = 0;
    for (const Package& package : packages) {
        if (!isFound(package) || !filter(package))
            continue;
        if (before)
            before(package);
        // Waits for the pool thread, so the removals keep the list's order.
        removePackage(QDir(folder.absoluteFilePath(package.folder)));
        after(package);
        ++removed;
    }
    return removed;
}

void UpdatePool::engineInstallFailed(const QString& engineId, const QString& version)
{
    const auto logged = [&](quint64 id, const QString& text) {
        TESK_LOG(Log::INFO, id, updatePoolLogCategory(), text, Log::createLogParameter(QStringLiteral("id"), engineId),
                 Log::createLogParameter(QStringLiteral("version"), version));
    };
    // The store's id form: only "_*_" is a wildcard, so another version of
    // the engine or another engine is never reached.
    const int removed = removePackagesOf(
        engineStore.get(), enginesDir, engineId, [&](const Package& p) { return p.version == version; }, {},
        [&](const Package&) { logged(3838, QStringLiteral("Found engine with given id to set to failed")); });
    if (removed == 0)
        logged(3839, QStringLiteral("No engine with given id to set to failed"));
}

void UpdatePool::databaseInstallFailed(const QString& engineId, const QString& databaseVersion)
{
    const auto logged = [&](quint64 id, const QString& text) {
        TESK_LOG(Log::INFO, id, updatePoolLogCategory(), text, Log::createLogParameter(QStringLiteral("id"), engineId),
                 Log::createLogParameter(QStringLiteral("dbVersion"), databaseVersion));
    };
    const int removed = removePackagesOf(
        databaseStore.get(), databasesDir, engineId, [&](const Package& p) { return p.version == databaseVersion; },
        {}, [&](const Package&) { logged(3836, QStringLiteral("Found database with given id to set to failed")); });
    if (removed == 0)
        logged(3837, QStringLiteral("No database with given id to set to failed"));
}

bool UpdatePool::removeEngine(const QString& engineId, bool keepAdvancedConfiguration)
{
    // The store reads "_*_" as any interface number and every other "%",
    // "_" and backslash literally; the lines show the pattern it matched with.
    const QString pattern = update::engineIdExactPattern(engineId);
    const auto dropDescriptor = [this](const Package& package) {
        if (!package.descriptorPath.isEmpty())
            update::PackageDescriptor::freeFromCache(enginesDir.absoluteFilePath(package.descriptorPath));
    };
    const auto configuration = [&](const Package& package) {
        onPoolThread([&] {
            if (!keepAdvancedConfiguration) {
                engineStore->removeEngineConfigurations(package.engineId);
            } else if (engineStore->isPinned(package.engineId)) {
                const bool result = engineStore->setEnginePinnedState(package.engineId, false);
                TESK_LOG(Log::INFO, 4284, updatePoolLogCategory(), QStringLiteral("Engine is unpinned with result"),
                         Log::createLogParameter(QStringLiteral("result"),
                                                 result ? QStringLiteral("true") : QStringLiteral("false")),
                         Log::createLogParameter(QStringLiteral("engineid"), package.engineId));
            }
        });
        logInfo(4285, QStringLiteral("Found engine with given id"), pattern);
    };
    const int removed = removePackagesOf(
        engineStore.get(), enginesDir, engineId, [](const Package&) { return true; }, dropDescriptor, configuration);
    if (removed == 0)
        logInfo(4286, QStringLiteral("No engine with given id"), pattern);
    return removed > 0;
}

bool UpdatePool::removeDatabase(const QString& engineId, bool /*flag*/)
{
    const QString pattern = update::engineIdExactPattern(engineId);
    const int removed = removePackagesOf(
        databaseStore.get(), databasesDir, engineId, [](const Package&) { return true; },
        [this](const Package& package) {
            if (!package.descriptorPath.isEmpty())
                update::PackageDescriptor::freeFromCache(databasesDir.absoluteFilePath(package.descriptorPath));
        },
        [&](const Package&) { logInfo(4288, QStringLiteral("Found database with given id"), pattern); });
    if (removed == 0)
        logInfo(4289, QStringLiteral("No database with given id"), pattern);
    return removed > 0;
}

// The keep rules of the test cycle, the clean-up and dependency issues.

bool UpdatePool::_shouldKeepEngineId(const QString& engineId, const QString& version,
                                     const QList<QString>& downloadedDatabaseIds,
                                     const QList<QString>& productionDatabaseIds)
{
    if (downloadedDatabaseIds.contains(engineId)
        && shouldMatchEngineDatabasePackage(getEnginePackage(engineId, PackageState::downloaded, version),
                                            getDatabasePackage(engineId, PackageState::downloaded)))
        return true;
    if (productionDatabaseIds.contains(engineId))
        return shouldMatchEngineDatabasePackage(getEnginePackage(engineId, PackageState::downloaded, version),
                                                getDatabasePackage(engineId, PackageState::production));
    return false;
}

bool UpdatePool::_shouldKeepDatabaseId(const QString& engineId, QList<Package>&& enginePackages)
{
    const QList<Package> packages = std::move(enginePackages);
    for (const Package& package : packages) {
        if (package.engineId == engineId
            && shouldMatchEngineDatabasePackage(getEnginePackage(engineId, PackageState::downloaded, package.version),
                                                getDatabasePackage(engineId, PackageState::downloaded)))
            return true;
    }
    bool found = false;
    if (statusManager && statusManager->getEngineStatus(engineId, &found).active && found)
        return shouldMatchEngineDatabasePackage(getEnginePackage(engineId, PackageState::production, QString()),
                                                getDatabasePackage(engineId, PackageState::downloaded));
    return false;
}

void UpdatePool::cleanupAfterEngineDisable_slot()
{
    if (isStopping())
        return;
    rollbackStagingPackagesAfterDisable(engineStore->getEngineIds(PackageState::disabled));
}

void UpdatePool::rollbackStagingPackagesAfterDisable(const QList<QString>& engineIds)
{
    const QList<QString> staged = databaseStore->getEngineIds(PackageState::staging);
    for (const QString& engineId : engineIds) {
        if (!staged.contains(engineId))
            continue;
        TESK_LOG(Log::DEBUG, 840, updatePoolLogCategory(),
                 QStringLiteral("UpdatePool: Disabled engine's database stayed in staging state, rollback it"),
                 Log::createLogParameter(QStringLiteral("id"), engineId));
        rollbackDatabaseState_slot(engineId);
    }
}

void UpdatePool::loadAllEnginesDependencyInfo()
{
    if (!statusManager)
        return;
    for (const Package& package : getEnginePackagesStatus()) {
        const QVariantList messages
            = jsonToMap(engineStore->getEngineDependencyInfoById(package.engineId, package.version))
                  .value(QStringLiteral("messages"))
                  .toList();
        if (!messages.isEmpty())
            statusManager->addEngineDependencyIssue(package.engineId,
                                                    EngineIssues(package.name, package.version, messages));
    }
}

} // namespace tesk::core
