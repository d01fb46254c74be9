#include "core/core.h"

#include "common/extension/auditlog.h"
#include "common/extension/dbprivate.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/filestore.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/network/networkmanager.h"
#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/resourceusagereporter.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/eventloopthread.h"
#include "core/agents/agentpool.h"
#include "core/agents/corecommunicationmanager.h"
#include "core/broker/messagequeuemanager.h"
#include "core/cloud/cloud.h"
#include "core/cloud/clouddb.h"
#include "core/config/coreconfigdb.h"
#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/config/dbmode.h"
#include "core/config/externalconfighandler.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflowmanager.h"
#include "core/coreworkflows.h"
#include "core/dbadmin/vacuumworker.h"
#include "core/download/basedownloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/handlescanprefthread.h"
#include "core/engines/nimbraservice.h"
#include "core/eventhandler/internaleventhandler.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/outbound/outboundsettings.h"
#include "core/postgres/postgresservice.h"
#include "core/proxy/proxymanager.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "core/skiplist/skiplist.h"
#include "core/status/corestatusmanager.h"
#include "core/status/healthchecker.h"
#include "core/status/statusconstants.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/syncscan/syncfilescanmonitor.h"
#include "core/update/coreupdatepool.h"
#include "core/update/nimbraupdater.h"
#include "core/update/updatedownloaderfactory.h"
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
#include "rest/certmanagernonshared.h"
#include "rest/certmanagershared.h"
#include "schemaconfig/module/schemaconfigmodule.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemadb.h"
#include "update/descriptorparser.h"
#include "update/packagedescriptor.h"
#include "update/updatecommon.h"
#include "update/updatedownloader.h"
#include "update/updatepackageexporter.h"
#include "users/ssomanager.h"
#include "users/usermanager.h"
#include "workflow/evaluationpool.h"
#include "workflow/shippedworkflows.h"
#include "workflow/workflowfactory.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtCore/QVariantMap>

namespace tesk::core {

namespace {

const QString INSTALLATION_NAME = QStringLiteral("quillon");
const QString WORKFLOW_DIRECTORY = QStringLiteral(":/workflows");
const QString CORE_SCHEMA = QStringLiteral(":/schema/core/schema.json");
const QString CORE_DEFAULTS = QStringLiteral(":/schema/core/default.json");
constexpr int EVALUATOR_COUNT = 4;

// Waits, without limit, for a thread that still runs: deleting a running
// thread object aborts the process and frees the services it uses.
void finishThread(QThread* thread)
{
    if (!thread || !thread->isRunning())
        return;
    if (auto* service = qobject_cast<BaseThread*>(thread)) {
        service->waitForeverForQuit();
        return;
    }
    thread->requestInterruption();
    thread->quit();
    thread->wait();
}

void waitForQuit(BaseThread* thread)
{
    if (thread)
        thread->waitForQuit();
}

void waitForeverForQuit(BaseThread* thread)
{
    if (thread)
        thread->waitForeverForQuit();
}

// Every descriptor is checked against the certificate the INI file names;
// none named keeps the built-in one. A file that cannot be read stops the
// start: every update would be refused without a word on why.
void useUpdateSignerCertificate(const CoreConfigLoader& loader)
{
    const QString path = loader.updateSignerCertificate();
    if (path.isEmpty() || path == update::SIGNER_CERTIFICATE_RESOURCE) {
        update::DescriptorParser::setSignerCertificatePath(QString());
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Could not read the update signer certificate \"%1\" named by \"%2\": %3")
                            .arg(path, corekeys::KEY_UPDATE_SIGNER_CERTIFICATE, file.errorString()),
                        0);
    update::DescriptorParser::setSignerCertificatePath(path);
}

} // namespace

Core::Core(CoreConfigLoader* loader)
    : QObject(nullptr)
    , Module(QStringLiteral("core"))
    , m_registry(std::make_unique<ServiceRegistry>())
{
    // The definitions are resources of static libraries: the factory finds
    // them under ":/workflows" only once they are registered.
    workflow::initShippedWorkflows();
    schemaconfig::initSchemaConfigWorkflows();
    initCoreWorkflows();

    createServices(loader);

    m_workflowManager->setAddToContext({
        {QStringLiteral("internal.prefer_archive_in_queue"), loader->preferArchiveInQueue()},
        {QStringLiteral("product_name"), loader->productName()},
        {QStringLiteral("internal.body_transfer_chunk_size"), QVariant::fromValue(loader->bodyTransferChunkSize())},
        {QStringLiteral("internal.body_transfer_method"), loader->bodyTransferMethod()},
    });
    m_restBackend->setNginxLogPath(loader->nginxLogPath());
    schemaconfig::SchemaConfigModule::init(m_blockRegistry.get());

    registerServices(loader);

    // One invalid definition stops the whole core, before any service has
    // been handed the registry.
    m_workflowFactory->validateWorkflows();

    m_workflowFactory->setServices(m_registry.get());
    m_communicationManager->setContext(m_registry.get());
    m_internalEventHandler->setContext(m_registry.get());
    m_yaraPackageGenerator->setContext(m_registry.get());

    connectServices();
    listThreads();

    // Last: nothing after it can throw, so no clean-up thread outlives a
    // failed construction.
    sql::initCleanup();
}

void Core::createServices(CoreConfigLoader* loader)
{
    const DbModeType dbMode = dbModeType(loader->getDBMode());
    const bool impersistent = dbMode == DbModeType::Impersistent;
    const QString dataDirectory = loader->dataDirectory();

    m_outboundPolicy = std::make_unique<OutboundPolicy>();
    // The front end's port, and the agents' when the core listens for them.
    QList<int> ownPorts{loader->restPort()};
    if (loader->hasTcpAddress())
        ownPorts.append(loader->port());
    m_outboundPolicy->setOwnPorts(ownPorts);
    m_outboundSettings = std::make_unique<OutboundSettingsListener>(*m_outboundPolicy);
    m_extensionManager =
        std::make_unique<Extension::ExtensionManager>(loader->getExtensionConfig(), loader->libraryPath());
    m_auditLog = std::make_unique<audit::AuditLog>(impersistent);
    m_globalAsset = std::make_unique<GlobalAsset>();
    m_networkManager = std::make_unique<NetworkManager>();
    m_engineKernel = std::make_unique<CoreEngineKernel>(loader->getEkmConfig());
    m_agentPool = std::make_unique<AgentPool>();
    m_statusManager = std::make_unique<CoreStatusManager>();
    m_blockRegistry = std::make_unique<CoreWorkflowBlockRegistry>();
    m_workflowFactory =
        std::make_unique<workflow::WorkflowFactory>(WORKFLOW_DIRECTORY, m_blockRegistry.get(), QStringList());
    m_workflowManager = std::make_unique<WorkflowManager>(m_workflowFactory.get());
    m_evaluationPool = std::make_unique<workflow::EvaluationPool>(EVALUATOR_COUNT);
    m_communicationManager = std::make_unique<communication::CoreCommunicationManager>(
        loader, m_workflowManager.get(), m_agentPool.get());
    m_internalEventHandler = std::make_unique<InternalEventHandler>(m_workflowManager.get());
    if (isSharedDbMode(dbMode))
        m_certManager = std::make_unique<rest::CertManagerShared>();
    else
        m_certManager = std::make_unique<rest::CertManagerNonShared>();
    m_keyManager = std::make_unique<rest::AsymmetricKeyManager>();
    m_restBackend = std::make_unique<rest::RestBackend>(INSTALLATION_NAME, loader, m_workflowManager.get(), this,
                                                        m_networkManager.get(), m_certManager.get());
    m_scanDb = std::make_unique<ScanDb>(m_registry.get());
    m_cloudDb = std::make_unique<CloudDb>();
    m_quarantine = std::make_unique<Quarantine>(m_registry.get(), loader->quarantineFolderPath(), m_cloudDb.get());
    m_cloud = std::make_unique<Cloud>(m_internalEventHandler.get(), m_cloudDb.get(), m_quarantine.get());
    m_sanitizedStorage = std::make_unique<SanitizedStorage>(m_registry.get(), loader->sanitizedFolderPath());
    m_dlpStorage = std::make_unique<DLPStorage>(m_registry.get(), loader->dlpFolderPath());
    m_instanceDb = std::make_unique<InstanceDb>();
    m_schemaConfig = std::make_unique<schemaconfig::SchemaConfig>(CORE_SCHEMA, CORE_DEFAULTS, m_auditLog.get());
    m_configDb = std::make_unique<CoreConfigDb>(dataDirectory, m_auditLog.get(), m_certManager.get());
    m_userManager = std::make_unique<rest::UserManager>(dataDirectory);
    useUpdateSignerCertificate(*loader);
    m_httpDownloader = std::make_unique<HttpDownloader>(loader->updateUrl());
    m_updatePool = std::make_unique<UpdatePool>(loader->updatesPath(), m_auditLog.get(), m_internalEventHandler.get(),
                                                m_statusManager.get(), m_engineKernel.get(), true);
    m_packageExporter =
        std::make_unique<update::UpdatePackageExporter>(loader->staticContentPath(), m_updatePool.get());
    // The factory makes the update record itself, or leaves it to the
    // exporting downloader, which keeps its own.
    m_updateDownloader = makeUpdateDownloader(*loader, m_httpDownloader.get(), m_updatePool.get(), m_configDb.get());
    m_nimbraUpdater = std::make_unique<update::NimbraUpdater>(m_engineKernel.get(), m_updatePool.get());
    m_fileStore = std::make_unique<FileStore>(dataDirectory);
    m_nimbraService = std::make_unique<NimbraService>(loader->hashLookupUrl());
    m_schemaDb = std::make_unique<schemaconfig::SchemaDB>();
    m_skiplist = std::make_unique<Skiplist>();
    m_externalConfigHandler = std::make_unique<ExternalConfigHandler>();
    m_yaraPackageGenerator = std::make_unique<YaraPackageGenerator>(dataDirectory);
    m_yaraPackageGenerator->setLocalSourceRoot(loader->yaraRulesRoot());
    m_resourceUsageReporter = std::make_unique<ResourceUsageReporter>(INSTALLATION_NAME);
    m_ignitionFilePath = loader->ignitionFileLocation();
    m_webhookResponser = std::make_unique<WebhookResponser>();
    m_sanitizedWebhookResponser = std::make_unique<SanitizedWebhookResponser>();
    m_inCompletedRequestResponser = std::make_unique<InCompletedRequestResponser>(m_registry.get(), dbMode);
    m_ssoManager = std::make_unique<rest::SsoManager>(m_registry.get());
    m_postgresService = std::make_unique<PostgresService>(loader, true, true);
    m_coreWareHouse = std::make_unique<CoreWareHouse>();
    m_resourceDownloader = std::make_unique<BaseDownloader>();
    m_syncFileScanMonitor = std::make_unique<SyncFileScanMonitor>(m_registry.get());
    m_yaraRulesFeature = std::make_unique<YaraRulesFeature>();
    m_healthChecker = std::make_unique<HealthChecker>(m_globalAsset.get(), m_configDb.get(), m_statusManager.get());
    m_proxyManager = std::make_unique<ProxyManager>(dataDirectory, PROXY_CONFIG_PATH, m_configDb.get());
    m_warehouse = std::make_unique<Warehouse>(m_registry.get(), m_coreWareHouse.get(), impersistent);
    m_messageQueueManager = std::make_unique<MessageQueueManager>(loader->getBrokerConfig());
    m_networkedStorage = std::make_unique<CoreNetWorkedStorage>(dataDirectory);
    m_redisManager = std::make_unique<RedisManager>(loader->getCacheConfig());
    if (dbMode == DbModeType::Instance) {
        // The work comes through the broker and shared state sits in the
        // cache: without either the instance is not ready.
        m_healthChecker->addPart(SHARED_CACHE_PART,
                                 [cache = m_redisManager.get()] { return cache->checkConnection(); });
        m_healthChecker->addPart(BROKER_PART,
                                 [broker = m_messageQueueManager.get()] { return broker->checkConnection(); });
    }
    m_vacuumWorker = std::make_unique<VacuumWorker>(m_globalAsset.get());

    // Every client that fetches an address a caller or a lesser right names.
    m_resourceDownloader->setOutboundPolicy(m_outboundPolicy.get());
    m_webhookResponser->setOutboundPolicy(m_outboundPolicy.get());
    m_sanitizedWebhookResponser->setOutboundPolicy(m_outboundPolicy.get());
    m_yaraPackageGenerator->setOutboundPolicy(m_outboundPolicy.get());
}

void Core::registerServices(CoreConfigLoader* loader)
{
    ServiceRegistry& r = *m_registry;
    r.add(loader);
    r.add(m_outboundPolicy.get());
    r.add(m_restBackend.get());
    r.add(m_userManager.get());
    r.add(m_communicationManager.get());
    r.add(m_evaluationPool.get());
    r.add(m_internalEventHandler.get());
    r.add(m_engineKernel.get());
    r.add(m_agentPool.get());
    r.add(m_statusManager.get());
    r.add(m_scanDb.get());
    r.add(m_cloudDb.get());
    r.add(m_quarantine.get());
    r.add(m_sanitizedStorage.get());
    r.add(m_dlpStorage.get());
    r.add(m_configDb.get());
    r.add(m_postgresService.get());
    r.add<rest::ConfigDb>(m_configDb.get());
    r.add(m_updatePool.get());
    r.add<update::UpdatePool>(m_updatePool.get());
    r.add(m_updateDownloader.get());
    r.add(m_httpDownloader.get());
    r.add(m_workflowFactory.get());
    r.add(m_fileStore.get());
    r.add(m_auditLog.get());
    r.add(m_nimbraService.get());
    r.add(m_schemaConfig.get());
    r.add(m_schemaDb.get());
    r.add(m_certManager.get());
    r.add(m_skiplist.get());
    r.add(m_externalConfigHandler.get());
    r.add(m_yaraPackageGenerator.get());
    r.add(m_webhookResponser.get());
    r.add(m_sanitizedWebhookResponser.get());
    r.add(m_globalAsset.get());
    r.add(m_extensionManager.get());
    r.add(m_ssoManager.get());
    r.add(m_networkManager.get());
    r.add(m_resourceDownloader.get());
    r.add(m_coreWareHouse.get());
    r.add(m_instanceDb.get());
    r.add(m_syncFileScanMonitor.get());
    r.add(m_keyManager.get());
    r.add(m_yaraRulesFeature.get());
    r.add(m_proxyManager.get());
    r.add(m_warehouse.get());
    r.add(m_redisManager.get());
    r.add(m_messageQueueManager.get());
    r.add(m_networkedStorage.get());
    r.add(m_vacuumWorker.get());
}

void Core::connectServices()
{
    connect(m_updateDownloader.get(), &update::UpdateDownloader::update_signal, m_nimbraUpdater.get(),
            &update::NimbraUpdater::update_signal, Qt::QueuedConnection);
    connect(m_schemaConfig.get(), &schemaconfig::SchemaConfig::newConfiguration_signal, m_schemaDb.get(),
            &schemaconfig::SchemaDB::updateNewConfiguration, Qt::DirectConnection);
    connect(m_schemaDb.get(), &schemaconfig::SchemaDB::loadConfiguration_signal, m_schemaConfig.get(),
            &schemaconfig::SchemaConfig::loadNewConfiguration_slot, Qt::QueuedConnection);
    connect(m_schemaDb.get(), &schemaconfig::SchemaDB::loadDefaultConfiguration_signal, m_schemaConfig.get(),
            &schemaconfig::SchemaConfig::loadDefaultConfig_slot, Qt::QueuedConnection);
    connect(m_cloudDb.get(), &CloudDb::insertCloudRequest_signal, m_cloud.get(), &Cloud::insertCloudRequest_slot);
    connect(m_cloudDb.get(), &CloudDb::finishCloudRequest_signal, m_cloud.get(), &Cloud::finishCloudRequest_slot);
    connect(m_scanDb.get(), &ScanDb::connectionFailedPermanently_signal, m_postgresService.get(),
            &PostgresService::connectionFailedPermanently_slot, Qt::DirectConnection);
}

void Core::listThreads()
{
    manageThread(m_httpDownloader.get());
    manageThread(m_updateDownloader.get());
    manageThread(m_nimbraUpdater.get());
    manageThread(m_communicationManager.get());
    manageThread(m_internalEventHandler.get());
    manageThread(m_restBackend.get());
    manageThread(m_updatePool.get());
    manageThread(m_packageExporter.get());
    manageThread(m_cloud.get());
    manageThread(m_yaraPackageGenerator.get());
    manageThread(m_resourceUsageReporter.get());
    manageThread(m_resourceDownloader.get());
    // The schema configuration is an event-loop thread of its own: it is
    // listed itself where a thread to host it would be.
    manageThread(m_schemaConfig.get());
    manageThread(m_webhookResponser.get());
    manageThread(m_sanitizedWebhookResponser.get());
    manageThread(m_syncFileScanMonitor.get());
    manageThread(m_healthChecker.get());
}

Core::~Core()
{
    // Deliveries end before the runs are asked to stop: a message taken
    // later would start a run that nobody stops and that could outlive the
    // modules' teardown. What this instance took and has not settled goes
    // back to the broker, for another instance, when the module closes its
    // connection.
    m_messageQueueManager->deinit();
    m_workflowManager->terminateWorkflows();
    // Runs still under way store their results through the modules torn
    // down next: an upload already answered with its data id would be lost,
    // and a run left going past the teardown touches freed services. No
    // queued slot may run while the core is being taken apart.
    m_workflowManager->waitForRunsToEnd();
    // The scan-preference conversion uses services deleted below. Its
    // deletion is posted to this thread, so it cannot go while waited for.
    if (m_scanPrefThread) {
        m_scanPrefThread->requestInterruption();
        m_scanPrefThread->wait();
    }
    if (m_extensionsInitialized)
        m_extensionManager->deinit();
    m_postgresService.reset();
    // The thread's own rule: an interruption stops the tool it runs (it looks
    // between polls, then ends the tool's process group within a grace
    // period), so the database is not changed further; the migration stays
    // marked as needed. Waited for, or the tool would outlive the process.
    if (m_migrationThread) {
        m_migrationThread->requestInterruption();
        m_migrationThread->wait();
    }
    sql::deinitCleanup();
    m_workflowManager.reset();
    m_fileStore.reset();

    waitForQuit(m_httpDownloader.get());
    waitForQuit(m_updateDownloader.get());
    waitForQuit(m_nimbraUpdater.get());
    waitForQuit(m_communicationManager.get());
    waitForQuit(m_internalEventHandler.get());
    waitForQuit(m_restBackend.get());
    waitForQuit(m_updatePool.get());
    waitForeverForQuit(m_packageExporter.get());
    waitForQuit(m_cloud.get());
    waitForeverForQuit(m_resourceUsageReporter.get());
    waitForQuit(m_webhookResponser.get());

    m_evaluationPool->deinit();
    m_proxyManager->deinit();
    waitForQuit(m_sanitizedWebhookResponser.get());

    // The replayer reads the scan database and the webhook senders deleted
    // below: it has to have stopped first.
    // One still running is deleted by its own end of run, later, on this
    // thread: the pointer stays valid while this destructor runs. One never
    // started has nobody else to delete it.
    if (InCompletedRequestResponser* running = m_runningReplayer.load(std::memory_order_acquire)) {
        running->shouldStop();
        running->wait();
    }
    m_inCompletedRequestResponser.reset();

    // No thread object is deleted while it runs, also not one whose bounded
    // wait above ran out or that was never waited for above.
    for (QThread* thread : std::initializer_list<QThread*>{
             m_httpDownloader.get(), m_updateDownloader.get(), m_nimbraUpdater.get(), m_communicationManager.get(),
             m_internalEventHandler.get(), m_restBackend.get(), m_updatePool.get(), m_cloud.get(),
             m_yaraPackageGenerator.get(), m_resourceDownloader.get(), m_schemaConfig.get(), m_webhookResponser.get(),
             m_sanitizedWebhookResponser.get(), m_syncFileScanMonitor.get(), m_healthChecker.get()})
        finishThread(thread);

    m_messageQueueManager.reset();
    m_redisManager.reset();
    m_packageExporter.reset();
    m_engineKernel.reset();
    m_updatePool.reset();
    m_evaluationPool.reset();
    m_communicationManager.reset();
    m_internalEventHandler.reset();
    m_restBackend.reset();
    m_updateDownloader.reset();
    m_nimbraUpdater.reset();
    m_httpDownloader.reset();
    m_healthChecker.reset();
    m_configDb.reset();
    m_auditLog.reset();
    m_agentPool.reset();
    m_statusManager.reset();
    m_blockRegistry.reset();
    m_workflowFactory.reset();
    m_scanDb.reset();
    m_cloud.reset();
    m_cloudDb.reset();
    m_quarantine.reset();
    m_userManager.reset();
    m_nimbraService.reset();
    m_sanitizedStorage.reset();
    m_dlpStorage.reset();
    m_yaraPackageGenerator.reset();
    m_schemaDb.reset();
    m_schemaConfig.reset();
    m_instanceDb.reset();
    m_yaraRulesFeature.reset();
    m_coreWareHouse.reset();
    m_warehouse.reset();
    // Its destructor waits for a vacuum in progress.
    m_vacuumWorker.reset();
    m_externalConfigHandler.reset();
    m_certManager.reset();
    m_keyManager.reset();
    m_skiplist.reset();
    m_resourceUsageReporter.reset();
    m_webhookResponser.reset();
    m_sanitizedWebhookResponser.reset();

    if (m_migrationThread) {
        m_migrationThread->wait(QDeadlineTimer(1000));
        // A migration thread still running is never deleted.
        if (m_migrationThread->isRunning())
            (void)m_migrationThread.release();
        else
            m_migrationThread.reset();
    }

    m_globalAsset.reset();
    m_networkManager.reset();
    m_extensionManager.reset();
    m_ssoManager.reset();
    m_proxyManager.reset();
    m_resourceDownloader.reset();
    m_syncFileScanMonitor.reset();
    m_networkedStorage.reset();

    m_registry.reset();
    update::PackageDescriptor::freeCache();
    update::DescriptorParser::setSignerCertificatePath(QString());
}

} // namespace tesk::core
