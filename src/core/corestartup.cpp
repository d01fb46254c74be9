// The core's start-up: init, the no-database, migration and normal modes.
#include "core/core.h"

#include "common/extension/auditlog.h"
#include "common/extension/extensionconfig.h"
#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/exception.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/version.h"
#include "core/batch/batch.h"
#include "core/broker/messagequeuemanager.h"
#include "core/cloud/cloud.h"
#include "core/cloud/clouddb.h"
#include "core/config/coreconfigdb.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreschemaconfigupgrader.h"
#include "core/config/dbmode.h"
#include "core/config/externalconfighandler.h"
#include "core/config/ignitionconfig.h"
#include "core/config/schemagenerators.h"
#include "core/config/workflowpreprocessors.h"
#include "core/coreconstants.h"
#include "core/coreworkflowmanager.h"
#include "core/dbadmin/vacuumworker.h"
#include "core/download/basedownloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/handlescanprefthread.h"
#include "core/intake/getavailableworkflowsforscanblock.h"
#include "core/logcategory.h"
#include "core/migration/migrationthread.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/outbound/outboundsettings.h"
#include "core/postgres/postgresservice.h"
#include "core/proxy/proxymanager.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/createsession.h"
#include "core/sharedcache/redismanager.h"
#include "core/skiplist/skiplist.h"
#include "core/status/corestatusmanager.h"
#include "core/status/healthchecker.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/syncscan/syncfilescanmonitor.h"
#include "core/update/coreupdatepool.h"
#include "core/warehouse/corewarehouse.h"
#include "core/warehouse/instancedb.h"
#include "core/warehouse/warehousecleaner.h"
#include "core/webhook/incompletedrequestresponser.h"
#include "core/webhook/sanitizedwebhookresponser.h"
#include "core/webhook/webhookresponser.h"
#include "core/yara/yarapackagegenerator.h"
#include "core/yara/yararulesfeature.h"
#include "rest/asymmetrickeymanager.h"
#include "rest/backend/restbackend.h"
#include "rest/certmanager.h"
#include "rest/entitytype.h"
#include "core/scandb/scanrequest.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemadb.h"
#include "update/updatedownloader.h"
#include "users/rolefeature.h"
#include "users/rulefeature.h"
#include "users/ssomanager.h"
#include "users/userfeature.h"
#include "users/usermanager.h"
#include "workflow/evaluationpool.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>

namespace tesk::core {

namespace {

const QString NO_POSTGRES_TEXT = QStringLiteral("Cannot initialize Postgres service, stop the service");
const QString UPGRADE_STATUS_TEXT =
    QStringLiteral("Cannot start the service, something went wrong with the upgrade process");
const QString MIGRATION_FAILED_TEXT = QStringLiteral("Something went wrong with the upgrade process");
const QString UPDATE_POOL_TEXT = QStringLiteral("Could not start the update pool: its thread ended");

template<typename Feature>
Feature* featureOf(CoreConfigDb* configDb, rest::EntityType type)
{
    return qobject_cast<Feature*>(configDb->selectConfigFeature(type));
}

} // namespace

void Core::init()
{
    m_evaluationPool->init();
    if (m_postgresService->init(true, true, true)) {
        GlobalAsset::setDeploymentId(m_postgresService->getCredential().deployment_id);
        if (m_postgresService->checkingConnection(POSTGRES_DB_NAME_DEFAULT))
            enterMigrationMode(false);
        else
            enterNoDatabaseMode();
    } else {
        enterNoDatabaseMode();
    }

    const QDir data(m_registry->get<CoreConfigLoader>()->dataDirectory());
    for (const QString& name : {REPORT_PDF_DIR_NAME, IMEX_DIR_NAME})
        QDir(data.filePath(name)).removeRecursively();
}

template<typename Step>
void Core::runQueuedStep(Step&& step)
{
    // After a failure the loop is ending; a signal already queued must not
    // start a second transition on a half-started core.
    if (m_startFailure)
        return;
    try {
        step();
    } catch (...) {
        // No caller is there to receive it: the owner reports it once the
        // loop has ended.
        m_startFailure = std::current_exception();
        QCoreApplication::exit(1);
    }
}

void Core::initNoDBMode_slot()
{
    runQueuedStep([this] { enterNoDatabaseMode(); });
}

void Core::initMigrationMode_slot(bool isPgConfigChanged)
{
    // The saving block emits only in no-database mode, but two saves in
    // quick succession queue two signals: the first one's transition is
    // the only one.
    if (isPgConfigChanged && m_globalAsset->getCoreMode() != NO_DATABASE)
        return;
    runQueuedStep([this, isPgConfigChanged] { enterMigrationMode(isPgConfigChanged); });
}

void Core::initModule_slot(bool isOK)
{
    runQueuedStep([this, isOK] { startNormally(isOK); });
}

void Core::enterNoDatabaseMode()
{
    m_globalAsset->setCoreMode(NO_DATABASE);
    m_restBackend->setRestrictedUrlList(REST_URLS_BY_MODE.value(NO_DATABASE));
    manageNoDBThread(m_restBackend.get());
    noDBInit();
    connect(this, &Core::initModuleDone_signal, m_restBackend.get(),
            &rest::RestBackend::reloadConfigAndResetRestrictedUrl_signal);
    connect(m_globalAsset.get(), &GlobalAsset::savePgConfigurationDone_signal, this, &Core::initMigrationMode_slot);
}

void Core::replacePostgresService()
{
    auto fresh = std::make_unique<PostgresService>(m_registry->get<CoreConfigLoader>(), true, true);
    // Look-ups on other threads find the new service from here on; none of
    // them may keep the old one, which goes below.
    m_registry->replace<PostgresService>(fresh.get());
    std::unique_ptr<PostgresService> old = std::exchange(m_postgresService, std::move(fresh));
    // The old service's connection ends with it: without this one a lost
    // database connection would no longer restart the server.
    connect(m_scanDb.get(), &ScanDb::connectionFailedPermanently_signal, m_postgresService.get(),
            &PostgresService::connectionFailedPermanently_slot, Qt::DirectConnection);
    // Gone before the new one starts a server the old one would stop.
    old.reset();
    if (!m_postgresService->init(true, true, true))
        throw Exception(NO_POSTGRES_TEXT, 0);
    GlobalAsset::setDeploymentId(m_postgresService->getCredential().deployment_id);
}

void Core::enterMigrationMode(bool isPgConfigChanged)
{
    if (isPgConfigChanged)
        replacePostgresService();

    PostgresService& postgres = *m_postgresService;
    m_migrationRunning = postgres.postgresFirstSetup || postgres.isNeedDbUpgrade;
    if (!postgres.upgradeV2Status)
        throw Exception(UPGRADE_STATUS_TEXT, 0);
    if (!m_migrationRunning) {
        startNormally(true);
        return;
    }

    const CoreMode before = m_globalAsset->getCoreMode();
    m_globalAsset->setCoreMode(MIGRATION);
    m_restBackend->setRestrictedUrlList(REST_URLS_BY_MODE.value(MIGRATION));
    if (before == NO_DATABASE) {
        // The backend runs already: it only rewrites its configuration.
        Q_EMIT m_restBackend->reloadConfig_signal();
        disconnect(m_globalAsset.get(), &GlobalAsset::savePgConfigurationDone_signal, this,
                   &Core::initMigrationMode_slot);
    } else {
        connect(this, &Core::initModuleDone_signal, m_restBackend.get(),
                &rest::RestBackend::reloadConfigAndResetRestrictedUrl_signal);
        manageInitThread(m_restBackend.get());
        firstInit();
    }

    auto thread = std::make_unique<MigrationThread>(m_registry.get(), postgres.isNeedDbUpgrade,
                                                    postgres.postgresFirstSetup, postgres.getCredential());
    connect(thread.get(), &MigrationThread::migration_done, this, &Core::initModule_slot);
    m_migrationThread = std::move(thread);
    m_migrationThread->start(QThread::InheritPriority);
}

void Core::startNormally(bool isOK)
{
    m_globalAsset->setCoreMode(NORMAL);

    if (m_migrationThread) {
        // It emits its end as its last act, so the bounded wait normally
        // suffices; a thread object is never deleted while it runs.
        if (!m_migrationThread->wait(QDeadlineTimer(1000, Qt::CoarseTimer)))
            m_migrationThread->wait();
        m_migrationThread.reset();
    }

    m_postgresService->updateDatFile(isOK, getVersion());
    if (!isOK)
        throw Exception(MIGRATION_FAILED_TEXT, 0);
    if (m_migrationRunning)
        m_postgresService->deleteNeedMigrationMark();
    else
        MigrationThread::updateStatus(m_globalAsset.get(), m_registry->get<CoreConfigLoader>(), FINISHED);

    setUpExtensionModules();

    Extension::ExtensionManager* extensions = m_extensionManager.get();
    m_auditLog->init(extensions);
    m_configDb->init(m_registry.get(), m_schemaConfig.get());
    m_yaraRulesFeature->init(extensions);

    registerSchemaExtensions();
    registerConfigListeners();

    m_statusManager->setRuleFeature(featureOf<rest::RuleFeature>(m_configDb.get(), rest::RULE));
    m_statusManager->addListener(m_healthChecker.get());

    CoreConfigLoader* loader = m_registry->get<CoreConfigLoader>();
    m_userManager->init(m_configDb.get(),
                        createSession(loader->getDBMode(), featureOf<rest::UserFeature>(m_configDb.get(), rest::USER),
                                      extensions));

    initialiseStores();
    // Before any route or queue hands this run a file; its batches may be
    // kept by the shared cache, whose client is bound here for that.
    m_redisManager->init(extensions);
    m_scanDb->failFilesLeftInProgress();
    // The registry of this run knows none of them, so no client can close
    // them any more.
    closeBatchesLeftOpen();

    m_updatePool->init(extensions, m_registry->get<CoreEngineKernel>());
    m_updatePool->start(QThread::InheritPriority);
    if (!m_updatePool->waitForInitialized()) {
        // Its thread ended instead: a failure it captured, else our own.
        m_updatePool->wait();
        m_updatePool->checkAndRethrowException({});
        throw Exception(UPDATE_POOL_TEXT, 0);
    }

    m_schemaConfig->start(QThread::InheritPriority);
    m_schemaDb->init(extensions);
    m_schemaConfig->waitForInitialized();

    // nginx refuses an upload no rule takes before the core reads it; a rule
    // change rewrites the bound without a restart. Connected first, so that
    // no change between the first reading and the connection is missed.
    connect(m_schemaConfig.get(), &schemaconfig::SchemaConfig::configurationChanged_signal, this, [this] {
        if (followLargestUpload())
            Q_EMIT m_restBackend->reloadConfig_signal();
    });
    (void)followLargestUpload();

    m_webhookResponser->start(QThread::InheritPriority);
    m_sanitizedWebhookResponser->start(QThread::InheritPriority);
    m_resourceDownloader->start(QThread::InheritPriority);

    // The module's own start, not this class's init.
    Module::init();
    Q_EMIT initModuleDone_signal();

    rest::IgnitionConfig(m_ignitionFilePath, m_registry.get()).process();

    auto scanPreferences = std::make_unique<HandleScanPrefThread>(m_registry.get());
    connect(scanPreferences.get(), &QThread::finished, scanPreferences.get(), &QObject::deleteLater);
    m_scanPrefThread = scanPreferences.release();
    m_scanPrefThread->start(QThread::InheritPriority);

    startReplayer();

    m_messageQueueManager->init(extensions, m_workflowManager.get());
}

void Core::setUpExtensionModules()
{
    QVariantMap setups;
    for (const auto& [name, settings] : {
             Extension::Config::createDbpgConfig(m_postgresService->getDbpgConfig()),
             Extension::Config::createDwpgConfig(m_postgresService->getDbpgConfig()),
             Extension::Config::createEkmConfig(m_engineKernel->getInitConfig()),
             Extension::Config::createMqrbConfig(m_messageQueueManager->getInitConfig()),
             Extension::Config::createCacheConfig(m_redisManager->getInitConfig()),
             Extension::Config::createNsh2Config(m_registry->get<CoreConfigLoader>()->getNsh2Config()),
         })
        setups.insert(name, settings);
    m_extensionManager->init(setups);

    m_engineKernel->init(m_extensionManager.get());
    // The vacuum route's worker calls the database module on its own thread.
    m_vacuumWorker->init(m_extensionManager.get());
    const bool storageLoaded = Extension::Config::extensions(m_registry->get<CoreConfigLoader>()->getExtensionConfig())
                                   .contains(nsh2::moduleName());
    try {
        (void)m_networkedStorage->init(m_extensionManager.get());
    } catch (const Exception&) {
        // Without its module (every database mode but 2) the booking
        // throws; the client is attached all the same, and its requests
        // fail the same way.
        if (storageLoaded)
            throw;
    }
    m_extensionsInitialized = true;
}

void Core::registerSchemaExtensions()
{
    schemaconfig::SchemaConfig* schema = m_schemaConfig.get();
    // The schema configuration takes every pre-processor and generator over.
    registerWorkflowPreProcessors(schema, featureOf<rest::RuleFeature>(m_configDb.get(), rest::RULE),
                                  m_statusManager.get(),
                                  dbModeType(m_registry->get<CoreConfigLoader>()->getDBMode()));
    registerSchemaConfigGenerators(schema, featureOf<rest::RoleFeature>(m_configDb.get(), rest::ROLE),
                                   m_certManager.get(), m_keyManager.get(), m_updatePool.get(),
                                   m_externalConfigHandler.get(), m_configDb.get());

    schema->setConfigUpgrader(new CoreSchemaConfigUpgrader);
    m_yaraPackageGenerator->initdb();
}

void Core::registerConfigListeners()
{
    // The agent communication manager would follow the update pool; it
    // follows no settings path, so it is no listener.
    for (rest::ConfigDb::Listener* listener : std::initializer_list<rest::ConfigDb::Listener*>{
             m_updateDownloader.get(), m_scanDb.get(), m_auditLog.get(), m_updatePool.get(),
             m_sanitizedStorage.get(), m_dlpStorage.get(), m_externalConfigHandler.get(), m_certManager.get(), m_skiplist.get(), m_restBackend.get(),
             m_quarantine.get(), m_cloud.get(), m_webhookResponser.get(), m_sanitizedWebhookResponser.get(),
             m_proxyManager.get(), m_syncFileScanMonitor.get(), m_healthChecker.get(), m_warehouse.get(),
             m_outboundSettings.get()})
        m_configDb->addListener(listener);
}

void Core::initialiseStores()
{
    Extension::ExtensionManager* extensions = m_extensionManager.get();
    m_keyManager->init(extensions);
    m_scanDb->init();
    m_sanitizedStorage->init();
    m_dlpStorage->init();
    m_cloudDb->init(extensions);
    m_quarantine->init();
    m_instanceDb->init(extensions);
    m_coreWareHouse->init(m_registry.get());
    m_ssoManager->init();
    m_proxyManager->init();
    m_warehouse->init();
}

void Core::closeBatchesLeftOpen()
{
    for (const std::shared_ptr<ScanRequest>& batch : m_scanDb->queryBatchesInProgress()) {
        QString error;
        Batch::closeWhenRestart(m_scanDb.get(), batch.get(), error);
        // That batch stays open; the start goes on.
        if (!error.isEmpty())
            TESK_LOG(Log::WARNING, 9301, scanDbLogCategory(),
                     QStringLiteral("Could not close a batch left open by an earlier run"),
                     Log::LogParameter(QStringLiteral("batch_id"), batch->dataId),
                     Log::LogParameter(QStringLiteral("error"), error));
    }
}

bool Core::followLargestUpload()
{
    const std::optional<quint64> largest =
        largestUploadOf(featureOf<rest::RuleFeature>(m_configDb.get(), rest::RULE)->getRules());
    if (largest == m_largestUpload)
        return false;
    m_largestUpload = largest;
    m_restBackend->setLargestUpload(largest);
    return true;
}

void Core::startReplayer()
{
    InCompletedRequestResponser* replayer = m_inCompletedRequestResponser.get();
    m_runningReplayer.store(replayer, std::memory_order_release);
    // Cleared first, on the replayer's own thread, before its deletion is
    // posted.
    connect(
        replayer, &QThread::finished, replayer,
        [this] { m_runningReplayer.store(nullptr, std::memory_order_release); }, Qt::DirectConnection);
    connect(replayer, &QThread::finished, replayer, &QObject::deleteLater);
    (void)m_inCompletedRequestResponser.release();
    replayer->start();
}

} // namespace tesk::core
