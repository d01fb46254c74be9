// The core update pool's package slice: quality statistics, lookups and state
// lists, staging, rollback, activation and the pairing rule.
#include "core/update/coreupdatepool.h"

#include "common/extension/auditlog.h"
#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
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

void logNotFound(quint64 id, const QString& text, const QString& engineId)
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
        logNotFound(288, QStringLiteral("No engine with given id in downloaded state to staging"), engineId);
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
        logNotFound(414, QStringLiteral("No database with given id in downloaded state to staging"), engineId);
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
        logNotFound(470, QStringLiteral("No engine with given id in staging stage to set to downloaded"), engineId);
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
        logNotFound(471, QStringLiteral("No database with given id in staging stage to set to downloaded"), engineId);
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
        logNotFound(286, QStringLiteral("No engine with given id in staging stage to activate"), engineId);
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
        logNotFound(412, QStringLiteral("No database with given id in staging stage to activate"), engineId);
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

} // namespace tesk::core
