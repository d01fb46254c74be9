// The core update pool's five-second cycle: which packages are tested,
// loaded and removed, the events that start those workflows and their
// replies.
#include "core/update/coreupdatepool.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/teskevent.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "rest/configdb.h"
#include "update/updatecommon.h"
#include "update/updatepoolprivate.h"

#include <QtCore/QDateTime>

#include <memory>

namespace tesk::core {

using update::Package;
using update::PackageState;

namespace {

// The data keys of the engine events; the shipped event workflows read
// them under these names.
const QString ENGINE_KEY = QStringLiteral("engine");
const QString ENGINE_STATE_KEY = QStringLiteral("engine.state");
const QString ENGINE_VERSION_KEY = QStringLiteral("engine.version");
const QString DATABASE_KEY = QStringLiteral("database");
const QString VERSION_KEY = QStringLiteral("version");
const QString ENGINE_ID_KEY = QStringLiteral("engine_id");
const QString TARGET_VERSION_KEY = QStringLiteral("target_version");
const QString FORCED_KEY = QStringLiteral("forced");

const QString STATE_DOWNLOADED = QStringLiteral("downloaded");
const QString STATE_PRODUCTION = QStringLiteral("production");

void logDebug(quint64 id, const QString& text, const QString& engineId)
{
    TESK_LOG(Log::DEBUG, id, updatePoolLogCategory(), text, Log::createLogParameter(QStringLiteral("id"), engineId));
}

// The list without its later repetitions.
QList<QString> withoutDuplicates(const QList<QString>& ids)
{
    QList<QString> unique;
    QSet<QString> seen;
    for (const QString& id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            unique.append(id);
        }
    }
    return unique;
}

bool heldIn(const QString& configId, std::initializer_list<const QSet<QString>*> sets)
{
    for (const QSet<QString>* set : sets) {
        if (set->contains(configId))
            return true;
    }
    return false;
}

} // namespace

void UpdatePool::postEngineEvent(const QString& event, const QVariantMap& data)
{
    postEvent(std::make_unique<TESKEvent>(event, data, this, event).release());
}

void UpdatePool::broadcastProductionEngines_slot()
{
    if (isStopping())
        return;
    broadcastTimer.stop();
    if (!manualUpdateSource
        && rest::ConfigDb::isTimeIn(disabledUpdateTimes, QDateTime::fromMSecsSinceEpoch(clock()))) {
        TESK_LOG(Log::DEBUG, 1200, updatePoolLogCategory(),
                 QStringLiteral("Package testing aborted because current time is disabled"));
        runUpdateWorkflow();
        broadcastTimer.start();
        return;
    }

    QList<QString> downloadedEngines = engineStore->getEngineIds(PackageState::downloaded);
    QList<QString> downloadedDatabases = databaseStore->getEngineIds(PackageState::downloaded);
    const QList<QString> failedEngines = engineStore->getEngineIds(PackageState::permanently_failed);
    const QList<QString> failedDatabases = databaseStore->getEngineIds(PackageState::permanently_failed);
    const QList<QString> disabledEngines = engineStore->getEngineIds(PackageState::disabled);
    const QList<QString> productionDatabases = databaseStore->getEngineIds(PackageState::production);
    TESK_LOG(Log::DEBUG, 475, updatePoolLogCategory(), QStringLiteral("Downloaded packages"),
             Log::createLogParameter(QStringLiteral("databaseCount"), downloadedDatabases.size()),
             Log::createLogParameter(QStringLiteral("engineCount"), downloadedEngines.size()),
             Log::createLogParameter(QStringLiteral("databases"), downloadedDatabases),
             Log::createLogParameter(QStringLiteral("engines"), downloadedEngines),
             Log::createLogParameter(QStringLiteral("failedEngines"), failedEngines),
             Log::createLogParameter(QStringLiteral("failedDatabases"), failedDatabases));

    const QList<QString> retryEngines = engineStore->getEngineIds(PackageState::temporarily_failed);
    const QList<QString> retryDatabases = databaseStore->getEngineIds(PackageState::temporarily_failed);
    downloadedEngines = withoutDuplicates(downloadedEngines + retryEngines);
    downloadedDatabases = withoutDuplicates(downloadedDatabases + retryDatabases);

    for (const QString& id : std::as_const(downloadedDatabases)) {
        if (retryDatabases.contains(id)) {
            logDebug(4734, QStringLiteral("Trying to re-install failed database"), id);
            databaseStore->modifyStateById(id, PackageState::downloaded, true);
        } else if (failedEngines.contains(id)) {
            logDebug(985,
                     QStringLiteral("New database is available for permanently failed engine, reset state to downloaded"),
                     id);
            engineStore->modifyStateById(id, PackageState::downloaded, false);
        } else {
            bool found = false;
            const bool active = statusManager && statusManager->getEngineStatus(id, &found).active && found;
            const QString configId = update::engineIdToConfigId(id);
            if (!active && !disabledEngines.contains(id)
                && !heldIn(configId, {&enginesUnderTest, &databasesUnderTest})) {
                logDebug(1840,
                         QStringLiteral("New database is available for inactive but enabled engine, reset state to "
                                        "downloaded"),
                         id);
                engineStore->modifyStateById(id, PackageState::downloaded, true);
            }
        }
    }
    for (const QString& id : std::as_const(downloadedEngines)) {
        if (retryEngines.contains(id)) {
            logDebug(4735, QStringLiteral("Trying to re-install failed engine"), id);
            engineStore->modifyStateById(id, PackageState::downloaded, true);
        } else if (failedDatabases.contains(id)) {
            logDebug(986,
                     QStringLiteral("New engine is available for permanently failed database, reset state to downloaded"),
                     id);
            databaseStore->modifyStateById(id, PackageState::downloaded, true);
        }
    }

    QList<QString> databases;
    QList<Package> engines = getDownloadedEnginePackages();
    for (const QString& id : databaseStore->getEngineIds(PackageState::downloaded)) {
        if (_shouldKeepDatabaseId(id, QList<Package>(engines)))
            databases.append(id);
        else
            logDebug(409, QStringLiteral("Not testing database as there is no compatible engine"), id);
    }
    QList<Package> kept;
    for (Package& package : engines) {
        if (_shouldKeepEngineId(package.engineId, package.version, databases, productionDatabases)) {
            kept.append(std::move(package));
        } else {
            TESK_LOG(Log::DEBUG, 410, updatePoolLogCategory(),
                     QStringLiteral("Not testing engine as there is no compatible database"),
                     Log::createLogParameter(QStringLiteral("id"), package.engineId),
                     Log::createLogParameter(QStringLiteral("version"), package.version));
        }
    }

    runTestWorkflow(std::move(kept), std::move(databases));
    runUpdateWorkflow();
    runRemoveWorkflow();
    broadcastTimer.start();
}

void UpdatePool::runTestWorkflow(QList<Package>&& engines, QList<QString>&& databases)
{
    QList<Package> testedEngines;
    for (Package& package : engines) {
        const QString configId = update::engineIdToConfigId(package.engineId);
        if (heldIn(configId, {&enginesUnderTest, &enginesBeingLoaded}))
            continue;
        enginesUnderTest.insert(configId);
        testedEngines.append(std::move(package));
    }
    engines.clear();
    QList<QString> engineIds;
    for (const Package& package : std::as_const(testedEngines))
        engineIds.append(package.engineId);

    QList<QString> testedDatabases;
    for (const QString& id : std::as_const(databases)) {
        const QString configId = update::engineIdToConfigId(id);
        // A database whose engine is tested now goes with that test.
        if (heldIn(configId, {&enginesUnderTest, &enginesBeingLoaded, &databasesUnderTest}) || engineIds.contains(id))
            continue;
        databasesUnderTest.insert(configId);
        testedDatabases.append(id);
    }
    databases.clear();

    TESK_LOG(Log::DEBUG, 469, updatePoolLogCategory(), QStringLiteral("Testing packages"),
             Log::createLogParameter(QStringLiteral("databaseCount"), testedDatabases.size()),
             Log::createLogParameter(QStringLiteral("engineCount"), testedEngines.size()),
             Log::createLogParameter(QStringLiteral("databases"), testedDatabases),
             Log::createLogParameter(QStringLiteral("engines"), engineIds));
    for (const Package& package : std::as_const(testedEngines)) {
        postEngineEvent(EVENT_TEST_ENGINE, {{ENGINE_STATE_KEY, STATE_DOWNLOADED},
                                            {ENGINE_KEY, package.engineId},
                                            {ENGINE_VERSION_KEY, package.version}});
    }
    for (const QString& id : std::as_const(testedDatabases))
        postEngineEvent(EVENT_TEST_DATABASE, {{ENGINE_STATE_KEY, STATE_DOWNLOADED}, {DATABASE_KEY, id}});
}

void UpdatePool::runUpdateWorkflow()
{
    const QVariantMap running = statusManager ? statusManager->getOnlineEngines() : QVariantMap();
    QList<QString> loaded;
    for (const QString& id : engineStore->getEngineIds(PackageState::production)) {
        if (running.contains(id))
            continue;
        const QString configId = update::engineIdToConfigId(id);
        if (heldIn(configId, {&enginesBeingLoaded, &enginesUnderTest, &databasesUnderTest}))
            continue;
        enginesBeingLoaded.insert(configId);
        loaded.append(id);
    }
    for (const QString& id : std::as_const(loaded))
        postEngineEvent(EVENT_UPDATE_ENGINE, {{ENGINE_STATE_KEY, STATE_PRODUCTION}, {ENGINE_KEY, id}});
}

void UpdatePool::runRemoveWorkflow()
{
    const QVariantMap running = statusManager ? statusManager->getOnlineEngines() : QVariantMap();
    if (running.isEmpty())
        return;
    const QList<QString> productionEngines = engineStore->getEngineIds(PackageState::production);
    const QList<QString> productionDatabases = databaseStore->getEngineIds(PackageState::production);
    // The engine kernel's built-in engines run without any package; they
    // are not the pool's to unload.
    QSet<QString> packaged;
    for (const Package& package : engineStore->getPackages() + databaseStore->getPackages())
        packaged.insert(package.engineId);
    QList<std::pair<QString, QString>> removed;
    for (auto it = running.cbegin(); it != running.cend(); ++it) {
        if (!packaged.contains(it.key())
            || (productionEngines.contains(it.key()) && productionDatabases.contains(it.key())))
            continue;
        const QString configId = update::engineIdToConfigId(it.key());
        if (enginesBeingRemoved.contains(configId))
            continue;
        enginesBeingRemoved.insert(configId);
        removed.append({it.key(), it.value().toMap().value(QStringLiteral("engine_version")).toString()});
    }
    for (const auto& [id, version] : std::as_const(removed)) {
        postEngineEvent(EVENT_REMOVE_ENGINE,
                        {{ENGINE_STATE_KEY, STATE_PRODUCTION}, {ENGINE_KEY, id}, {VERSION_KEY, version}});
    }
}

bool UpdatePool::reloadEngine(const QString& prefix)
{
    if (!statusManager)
        return true;
    for (const QString& id : statusManager->getOnlineEngineIds()) {
        if (id.startsWith(prefix))
            postEngineEvent(EVENT_RELOAD_ENGINE_CONFIG,
                            {{ENGINE_ID_KEY, id}, {TARGET_VERSION_KEY, QString()}, {FORCED_KEY, true}});
    }
    return true;
}

void UpdatePool::customEvent(QEvent* event)
{
    // QEvent::User has the same type number, so only the class tells a reply.
    const auto* reply = dynamic_cast<const TESKEvent*>(event);
    if (!reply)
        return;
    const auto finished = [&](const QString& key, quint64 id, const QString& text, QSet<QString>* set) {
        const QString engineId = reply->data.value(key).toString();
        TESK_LOG(Log::DEBUG, id, updatePoolLogCategory(), text,
                 Log::createLogParameter(QStringLiteral("engine"), engineId));
        if (set)
            set->remove(update::engineIdToConfigId(engineId));
        else if (statusManager)
            statusManager->reloadEngineConfig(engineId);
        // Only that very engine id, not another version of the engine.
        if (!runningCustomPackage.isEmpty() && engineId == runningCustomPackage)
            runningCustomPackage.clear();
    };
    if (reply->event == EVENT_TEST_ENGINE)
        finished(ENGINE_KEY, 2639, QStringLiteral("Testing engine finished"), &enginesUnderTest);
    else if (reply->event == EVENT_TEST_DATABASE)
        finished(DATABASE_KEY, 4736, QStringLiteral("Testing database finished"), &databasesUnderTest);
    else if (reply->event == EVENT_REMOVE_ENGINE)
        finished(ENGINE_KEY, 4737, QStringLiteral("Remove engine finished"), &enginesBeingRemoved);
    else if (reply->event == EVENT_UPDATE_ENGINE)
        finished(ENGINE_KEY, 411, QStringLiteral("Load engine finished"), &enginesBeingLoaded);
    else if (reply->event == EVENT_RELOAD_ENGINE_CONFIG)
        finished(ENGINE_ID_KEY, 4851, QStringLiteral("Reload engine finished"), nullptr);
}

} // namespace tesk::core
