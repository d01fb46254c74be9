#pragma once

#include "common/foundation/thread/module.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

class QThread;

namespace tesk {
class FileStore;
class GlobalAsset;
class HttpDownloader;
class NetworkManager;
class OutboundPolicy;
class ResourceUsageReporter;
class ServiceRegistry;
}

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::audit {
class AuditLog;
}

namespace tesk::workflow {
class EvaluationPool;
class WorkflowFactory;
}

namespace tesk::rest {
class AsymmetricKeyManager;
class CertManager;
class RestBackend;
class SsoManager;
class UserManager;
}

namespace tesk::schemaconfig {
class SchemaConfig;
class SchemaDB;
}

namespace tesk::update {
class NimbraUpdater;
class UpdateDownloader;
class UpdatePackageExporter;
}

namespace tesk::core::communication {
class CoreCommunicationManager;
}

namespace tesk::core {

class AgentPool;
class BaseDownloader;
class Cloud;
class CloudDb;
class CoreConfigDb;
class CoreConfigLoader;
class CoreEngineKernel;
class CoreNetWorkedStorage;
class CoreStatusManager;
class CoreWareHouse;
class CoreWorkflowBlockRegistry;
class DLPStorage;
class ExternalConfigHandler;
class HandleScanPrefThread;
class HealthChecker;
class InCompletedRequestResponser;
class InstanceDb;
class InternalEventHandler;
class MessageQueueManager;
class NimbraService;
class OutboundSettingsListener;
class PostgresService;
class ProxyManager;
class Quarantine;
class RedisManager;
class SanitizedStorage;
class SanitizedWebhookResponser;
class ScanDb;
class Skiplist;
class SyncFileScanMonitor;
class UpdatePool;
class VacuumWorker;
class Warehouse;
class WebhookResponser;
class WorkflowManager;
class YaraPackageGenerator;
class YaraRulesFeature;
class CoreTestAccess;

// The core service: builds every long-lived service of the core from the
// configuration loader, registers them, checks every workflow definition,
// wires the signals that cross services and lists the service threads,
// without starting any of them. What runs when the constructor returns is
// the process-wide database clean-up thread, the cloud hash-lookup client's
// downloader and the watchdogs the script evaluators keep from being built.
//
// The loader belongs to the caller and must outlive the core. The core owns
// every service it creates; the destructor stops and deletes them in a fixed
// order on the thread that owns the core. A constructor that throws
// (a module library that does not load, a definition that does not validate,
// a folder that cannot be made, an update signer certificate named in the
// INI file that cannot be read) has released what it built, in reverse order,
// and left no thread of its own running.
class Core : public QObject, public Module
{
    Q_OBJECT

public:
    explicit Core(CoreConfigLoader* loader);
    ~Core() override;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The core's registry; its set of types is fixed once the constructor
    // has returned (only the PostgreSQL service's entry changes, when saved
    // database settings rebuild it), gone with the core.
    ServiceRegistry* registry() const { return m_registry.get(); }

    // Starts the core, once, on the thread that built it, from what the
    // PostgreSQL service finds: no-database mode (2) or migration mode (1),
    // which then wait for a signal carried by this thread's event loop, or
    // the whole normal start-up (0) before returning. Throws what a step
    // throws; the core is then to be deleted.
    void init() override;

    // The failure of a start-up step that a queued signal ran (saved
    // database settings, the end of a migration): kept here, and the
    // application's event loop is ended with status 1. Null when none.
    // The core's thread.
    std::exception_ptr startFailure() const { return m_startFailure; }

Q_SIGNALS:
    void initModule_signal();
    void initModuleDone_signal();

public Q_SLOTS:
    // Normal start-up; isOK is the migration's outcome (true when none ran).
    void initModule_slot(bool isOK);
    // From saved database settings (true: the PostgreSQL service is rebuilt)
    // or from init (false). Saved settings arriving once the core has left
    // no-database mode change nothing.
    void initMigrationMode_slot(bool isPgConfigChanged);
    void initNoDBMode_slot();

private:
    friend class CoreTestAccess;

    // The steps behind the slots; they throw. init calls them directly, the
    // slots keep what they throw (see startFailure).
    void enterNoDatabaseMode();
    void enterMigrationMode(bool isPgConfigChanged);
    void startNormally(bool isOK);
    void replacePostgresService();
    void setUpExtensionModules();
    void registerConfigListeners();
    void registerSchemaExtensions();
    void initialiseStores();
    void closeBatchesLeftOpen();
    void startReplayer();
    // Hands the REST backend the largest upload of the current rules; true
    // when that changed. The core's thread.
    bool followLargestUpload();
    template<typename Step>
    void runQueuedStep(Step&& step);

    void createServices(CoreConfigLoader* loader);
    void registerServices(CoreConfigLoader* loader);
    void connectServices();
    void listThreads();

    // Members in the order they are created; a throwing constructor releases
    // them in reverse.
    std::unique_ptr<ServiceRegistry> m_registry;
    // Outlive every client they serve.
    std::unique_ptr<OutboundPolicy> m_outboundPolicy;
    std::unique_ptr<OutboundSettingsListener> m_outboundSettings;
    std::unique_ptr<Extension::ExtensionManager> m_extensionManager;
    std::unique_ptr<audit::AuditLog> m_auditLog;
    std::unique_ptr<GlobalAsset> m_globalAsset;
    std::unique_ptr<NetworkManager> m_networkManager;
    std::unique_ptr<CoreEngineKernel> m_engineKernel;
    std::unique_ptr<AgentPool> m_agentPool;
    std::unique_ptr<CoreStatusManager> m_statusManager;
    std::unique_ptr<CoreWorkflowBlockRegistry> m_blockRegistry;
    std::unique_ptr<workflow::WorkflowFactory> m_workflowFactory;
    std::unique_ptr<WorkflowManager> m_workflowManager;
    std::unique_ptr<workflow::EvaluationPool> m_evaluationPool;
    std::unique_ptr<communication::CoreCommunicationManager> m_communicationManager;
    std::unique_ptr<InternalEventHandler> m_internalEventHandler;
    std::unique_ptr<rest::CertManager> m_certManager;
    std::unique_ptr<rest::AsymmetricKeyManager> m_keyManager;
    std::unique_ptr<rest::RestBackend> m_restBackend;
    std::unique_ptr<ScanDb> m_scanDb;
    std::unique_ptr<CloudDb> m_cloudDb;
    std::unique_ptr<Quarantine> m_quarantine;
    std::unique_ptr<Cloud> m_cloud;
    std::unique_ptr<SanitizedStorage> m_sanitizedStorage;
    std::unique_ptr<DLPStorage> m_dlpStorage;
    std::unique_ptr<InstanceDb> m_instanceDb;
    std::unique_ptr<schemaconfig::SchemaConfig> m_schemaConfig;
    std::unique_ptr<CoreConfigDb> m_configDb;
    std::unique_ptr<rest::UserManager> m_userManager;
    std::unique_ptr<HttpDownloader> m_httpDownloader;
    std::unique_ptr<UpdatePool> m_updatePool;
    std::unique_ptr<update::UpdatePackageExporter> m_packageExporter;
    std::unique_ptr<update::UpdateDownloader> m_updateDownloader;
    std::unique_ptr<update::NimbraUpdater> m_nimbraUpdater;
    std::unique_ptr<FileStore> m_fileStore;
    std::unique_ptr<NimbraService> m_nimbraService;
    std::unique_ptr<schemaconfig::SchemaDB> m_schemaDb;
    std::unique_ptr<Skiplist> m_skiplist;
    std::unique_ptr<ExternalConfigHandler> m_externalConfigHandler;
    std::unique_ptr<YaraPackageGenerator> m_yaraPackageGenerator;
    std::unique_ptr<ResourceUsageReporter> m_resourceUsageReporter;
    QString m_ignitionFilePath;
    std::unique_ptr<WebhookResponser> m_webhookResponser;
    std::unique_ptr<SanitizedWebhookResponser> m_sanitizedWebhookResponser;
    // Set by the start-up and deleted when its thread finishes, never here;
    // null again once deleted.
    QPointer<HandleScanPrefThread> m_scanPrefThread;
    // Owned until the start-up starts it; from then on it deletes itself at
    // the end of its run.
    std::unique_ptr<InCompletedRequestResponser> m_inCompletedRequestResponser;
    // The started replayer until its run ends: cleared from its own thread,
    // read by the destructor on the core's.
    std::atomic<InCompletedRequestResponser*> m_runningReplayer{nullptr};
    std::unique_ptr<rest::SsoManager> m_ssoManager;
    std::unique_ptr<PostgresService> m_postgresService;
    std::unique_ptr<CoreWareHouse> m_coreWareHouse;
    std::unique_ptr<BaseDownloader> m_resourceDownloader;
    std::unique_ptr<QThread> m_migrationThread;
    bool m_migrationRunning = false;
    std::unique_ptr<SyncFileScanMonitor> m_syncFileScanMonitor;
    bool m_extensionsInitialized = false;
    std::unique_ptr<YaraRulesFeature> m_yaraRulesFeature;
    std::unique_ptr<HealthChecker> m_healthChecker;
    std::unique_ptr<ProxyManager> m_proxyManager;
    std::unique_ptr<Warehouse> m_warehouse;
    std::unique_ptr<MessageQueueManager> m_messageQueueManager;
    std::unique_ptr<CoreNetWorkedStorage> m_networkedStorage;
    std::unique_ptr<RedisManager> m_redisManager;
    std::unique_ptr<VacuumWorker> m_vacuumWorker;
    // What the REST backend was last told of the rules' largest upload;
    // the core's thread.
    std::optional<quint64> m_largestUpload;
    std::exception_ptr m_startFailure;
};

} // namespace tesk::core
