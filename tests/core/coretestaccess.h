/*
 * Hands tests the inner state of a module, an audit log, a schema configuration, a REST backend
 * and the core. The classes hold no state of their own: their static functions take the object
 * under test by reference and read its members directly. Lists, maps and strings come back as
 * copies taken at the call, while the pointers in them, and those returned singly, still lead to
 * the live objects. For the core there are also hand-written lists of the parts, threads and
 * listeners a test can expect, to be compared with what the module and the registry hold. Two of
 * the core's functions act on it instead of reading: one runs a start-up step, the other starts
 * threads.
 */
#pragma once

// What the core's tests read from inside the core and the services it wires.

#include "core/core.h"
#include "common/extension/auditlog.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/exception.h"
#include "common/foundation/filestore.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/network/httpdownloader.h"
#include "common/foundation/network/networkmanager.h"
#include "common/foundation/resourceusagereporter.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/eventloopthread.h"
#include "core/agents/agentpool.h"
#include "core/agents/corecommunicationmanager.h"
#include "core/broker/messagequeuemanager.h"
#include "core/cloud/cloud.h"
#include "core/cloud/clouddb.h"
#include "core/config/coreconfigdb.h"
#include "core/config/coreconfigloader.h"
#include "core/config/externalconfighandler.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflowmanager.h"
#include "core/engines/handlescanprefthread.h"
#include "core/dbadmin/vacuumworker.h"
#include "core/download/basedownloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/nimbraservice.h"
#include "core/eventhandler/internaleventhandler.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/postgres/postgresservice.h"
#include "core/proxy/proxymanager.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "core/skiplist/skiplist.h"
#include "core/status/corestatusmanager.h"
#include "core/status/healthchecker.h"
#include "core/storage/dlpstorage.h"
#include "core/storage/quarantine.h"
#include "core/storage/sanitizedstorage.h"
#include "core/syncscan/syncfilescanmonitor.h"
#include "core/update/coreupdatepool.h"
#include "core/update/nimbraupdater.h"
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
#include "update/packagedescriptor.h"
#include "update/updatedownloader.h"
#include "update/updatepackageexporter.h"
#include "users/ssomanager.h"
#include "users/usermanager.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowfactory.h"
#include "core/webhook/incompletedrequestrespondertestaccess.h"
#include "core/warehouse/warehousetestaccess.h"
#include "yara/yarapackagegeneratortestaccess.h"

#include <QtCore/QList>

#include <vector>

namespace tesk {

// The three lists are copied out by value, so a test can keep one and compare it after the module
// has changed its own. The copies hold the module's own thread pointers, which dangle once those
// threads are destroyed.
class ModuleTestAccess
{
public:
    static QList<EventLoopThread*> normal(const Module& m) { return m.m_threads; }
    static QList<EventLoopThread*> firstStart(const Module& m) { return m.m_initThreads; }
    static QList<EventLoopThread*> noDatabase(const Module& m) { return m.m_noDBThreads; }
};

} // namespace tesk

namespace tesk::audit {

class AuditLogTestAccess
{
public:
    static bool noCleanup(const AuditLog& log) { return log.noCleanup; }
};

} // namespace tesk::audit

namespace tesk::schemaconfig {

// Looks up what has been registered with a schema configuration.
// CoreTestAccess::registerSchemaExtensions runs the core's step that does this registering, so a
// test can call that first and then read the result here.
class SchemaConfigTestAccess
{
public:
    static QList<SchemaConfig::PreProcessor*> displayPreProcessors(const SchemaConfig& s, const QString& type)
    {
        // value() gives an empty list for a type without an entry and, unlike operator[] on a
        // non-const map, adds nothing. An empty result therefore does not tell an unknown type
        // from one registered with an empty list.
        return s.m_displayPreProcessors.value(type);
    }
    static QList<SchemaConfig::PreProcessor*> storePreProcessors(const SchemaConfig& s, const QString& type)
    {
        // Display and store pre-processors sit in separate maps, so a type found in one may have
        // nothing in the other. A missing type again gives an empty list.
        return s.m_storePreProcessors.value(type);
    }
    static QMap<QString, SchemaConfig::SchemaConfigGenerator*> generators(const SchemaConfig& s)
    {
        // Copying the map does not copy the generators: the values are the same pointers the
        // configuration holds, so identity comparisons work.
        return s.m_generators;
    }
};

} // namespace tesk::schemaconfig

namespace tesk::rest {

// settings() is called anew by each accessor and one field is copied out, so the result reflects
// the backend at the time of the call and does not change with later settings.
class RestBackendTestAccess
{
public:
    static QString logLocation(const RestBackend& backend) { return backend.settings().logLocation; }
    static QStringList restrictedUrls(const RestBackend& backend) { return backend.settings().restrictedUrls; }
    // An unset limit comes back as an empty optional, which is different from a limit of 0. Test
    // has_value() before comparing numbers.
    static std::optional<quint64> largestUpload(const RestBackend& backend) { return backend.settings().largestUpload; }
};

} // namespace tesk::rest

namespace tesk::core {

// Most functions here return a raw pointer taken from a smart pointer the core holds. The caller
// borrows it: it must not delete it or keep it longer than the core keeps the part, and it gets
// null where the core holds no such part at that moment.
class CoreTestAccess
{
public:
    // Pairs the two ways to reach one service. Both pointers are converted to QObject*, so parts
    // of unrelated classes fit one table and a registration under a base class still compares
    // equal to the object itself.
    struct Entry
    {
        // A label for messages, pointing at a string literal. Two rows carry a namespace because
        // core::UpdatePool and update::UpdatePool share their short name.
        const char* type;
        QObject* found;
        QObject* built;
    };

    // Every type the core registers, with what the registry gives for it and
    // what the core built.
    static std::vector<Entry> registered(const Core& c, QObject* loader)
    {
        // The registry is dereferenced unchecked, so the core must have created it before this is
        // called.
        const ServiceRegistry& r = *c.m_registry;
        // The list is written by hand and not derived from the registry, so a newly registered
        // type needs a row here to be covered. One object can stand in two rows: m_configDb is
        // expected under both CoreConfigDb and rest::ConfigDb, and m_updatePool under both update
        // pool types. The loader is passed in by the caller, as it is the one part not read from a
        // member of the core.
        return {
            {"CoreConfigLoader", r.get<CoreConfigLoader>(), loader},
            {"RestBackend", r.get<rest::RestBackend>(), c.m_restBackend.get()},
            {"UserManager", r.get<rest::UserManager>(), c.m_userManager.get()},
            {"CoreCommunicationManager", r.get<communication::CoreCommunicationManager>(),
             c.m_communicationManager.get()},
            {"EvaluationPool", r.get<workflow::EvaluationPool>(), c.m_evaluationPool.get()},
            {"InternalEventHandler", r.get<InternalEventHandler>(), c.m_internalEventHandler.get()},
            {"CoreEngineKernel", r.get<CoreEngineKernel>(), c.m_engineKernel.get()},
            {"AgentPool", r.get<AgentPool>(), c.m_agentPool.get()},
            {"CoreStatusManager", r.get<CoreStatusManager>(), c.m_statusManager.get()},
            {"ScanDb", r.get<ScanDb>(), c.m_scanDb.get()},
            {"CloudDb", r.get<CloudDb>(), c.m_cloudDb.get()},
            {"Quarantine", r.get<Quarantine>(), c.m_quarantine.get()},
            {"SanitizedStorage", r.get<SanitizedStorage>(), c.m_sanitizedStorage.get()},
            {"DLPStorage", r.get<DLPStorage>(), c.m_dlpStorage.get()},
            {"CoreConfigDb", r.get<CoreConfigDb>(), c.m_configDb.get()},
            {"PostgresService", r.get<PostgresService>(), c.m_postgresService.get()},
            {"rest::ConfigDb", r.get<rest::ConfigDb>(), c.m_configDb.get()},
            {"core::UpdatePool", r.get<UpdatePool>(), c.m_updatePool.get()},
            {"update::UpdatePool", r.get<update::UpdatePool>(), c.m_updatePool.get()},
            {"UpdateDownloader", r.get<update::UpdateDownloader>(), c.m_updateDownloader.get()},
            {"HttpDownloader", r.get<HttpDownloader>(), c.m_httpDownloader.get()},
            {"WorkflowFactory", r.get<workflow::WorkflowFactory>(), c.m_workflowFactory.get()},
            {"FileStore", r.get<FileStore>(), c.m_fileStore.get()},
            {"AuditLog", r.get<audit::AuditLog>(), c.m_auditLog.get()},
            {"NimbraService", r.get<NimbraService>(), c.m_nimbraService.get()},
            {"SchemaConfig", r.get<schemaconfig::SchemaConfig>(), c.m_schemaConfig.get()},
            {"SchemaDB", r.get<schemaconfig::SchemaDB>(), c.m_schemaDb.get()},
            {"CertManager", r.get<rest::CertManager>(), c.m_certManager.get()},
            {"Skiplist", r.get<Skiplist>(), c.m_skiplist.get()},
            {"ExternalConfigHandler", r.get<ExternalConfigHandler>(), c.m_externalConfigHandler.get()},
            {"YaraPackageGenerator", r.get<YaraPackageGenerator>(), c.m_yaraPackageGenerator.get()},
            {"WebhookResponser", r.get<WebhookResponser>(), c.m_webhookResponser.get()},
            {"SanitizedWebhookResponser", r.get<SanitizedWebhookResponser>(), c.m_sanitizedWebhookResponser.get()},
            {"GlobalAsset", r.get<GlobalAsset>(), c.m_globalAsset.get()},
            {"ExtensionManager", r.get<Extension::ExtensionManager>(), c.m_extensionManager.get()},
            {"SsoManager", r.get<rest::SsoManager>(), c.m_ssoManager.get()},
            {"NetworkManager", r.get<NetworkManager>(), c.m_networkManager.get()},
            {"BaseDownloader", r.get<BaseDownloader>(), c.m_resourceDownloader.get()},
            {"CoreWareHouse", r.get<CoreWareHouse>(), c.m_coreWareHouse.get()},
            {"InstanceDb", r.get<InstanceDb>(), c.m_instanceDb.get()},
            {"SyncFileScanMonitor", r.get<SyncFileScanMonitor>(), c.m_syncFileScanMonitor.get()},
            {"AsymmetricKeyManager", r.get<rest::AsymmetricKeyManager>(), c.m_keyManager.get()},
            {"YaraRulesFeature", r.get<YaraRulesFeature>(), c.m_yaraRulesFeature.get()},
            {"ProxyManager", r.get<ProxyManager>(), c.m_proxyManager.get()},
            {"Warehouse", r.get<Warehouse>(), c.m_warehouse.get()},
            {"RedisManager", r.get<RedisManager>(), c.m_redisManager.get()},
            {"MessageQueueManager", r.get<MessageQueueManager>(), c.m_messageQueueManager.get()},
            {"CoreNetWorkedStorage", r.get<CoreNetWorkedStorage>(), c.m_networkedStorage.get()},
            {"VacuumWorker", r.get<VacuumWorker>(), c.m_vacuumWorker.get()},
        };
    }

    // The threads the module is to start, as the core should list them.
    static QList<EventLoopThread*> expectedThreads(const Core& c)
    {
        // Order counts when this is compared with a module's list, because QList equality goes
        // position by position. A part the core does not hold appears as a null entry and is not
        // left out, so the list has 17 entries in any case.
        return {c.m_httpDownloader.get(),   c.m_updateDownloader.get(),
                c.m_nimbraUpdater.get(),    c.m_communicationManager.get(),
                c.m_internalEventHandler.get(), c.m_restBackend.get(),
                c.m_updatePool.get(),       c.m_packageExporter.get(),
                c.m_cloud.get(),            c.m_yaraPackageGenerator.get(),
                c.m_resourceUsageReporter.get(),
                c.m_resourceDownloader.get(), c.m_schemaConfig.get(),
                c.m_webhookResponser.get(), c.m_sanitizedWebhookResponser.get(),
                c.m_syncFileScanMonitor.get(), c.m_healthChecker.get()};
    }

    // Gives access to the same object whose registrations SchemaConfigTestAccess reads.
    static schemaconfig::SchemaConfig* schemaConfig(const Core& c) { return c.m_schemaConfig.get(); }
    // The start-up's step that hands the schema configuration its
    // pre-processors and generators.
    static void registerSchemaExtensions(Core& c) { c.registerSchemaExtensions(); }
    static workflow::WorkflowManager* workflowManager(const Core& c) { return c.m_workflowManager.get(); }
    static MessageQueueManager* messageQueueManager(const Core& c) { return c.m_messageQueueManager.get(); }
    static workflow::WorkflowBlockRegistry* blockRegistry(const Core& c) { return c.m_blockRegistry.get(); }
    static Cloud* cloud(const Core& c) { return c.m_cloud.get(); }
    static update::NimbraUpdater* nimbraUpdater(const Core& c) { return c.m_nimbraUpdater.get(); }
    // The replayer the core holds, whereas runningReplayer() reads a separate pointer that may
    // differ from it or be null.
    static InCompletedRequestResponser* replayer(const Core& c) { return c.m_inCompletedRequestResponser.get(); }
    static YaraPackageGenerator* yaraGenerator(const Core& c) { return c.m_yaraPackageGenerator.get(); }
    static YaraRulesFeature* yaraRules(const Core& c) { return c.m_yaraRulesFeature.get(); }
    // Starts the threads the destructor is not asked to wait for by the
    // module's list order: those only a stopped module would have ended.
    static void startUnwaitedThreads(const Core& c)
    {
        // A const Core is enough, since constness of the core does not reach the objects its
        // pointers lead to. The three parts must exist, as the calls go straight through the
        // pointers. Of the three, only the resource downloader also stands in ownStartedThreads().
        c.m_yaraPackageGenerator->start();
        c.m_resourceDownloader->start();
        c.m_syncFileScanMonitor->start();
    }
    // The start-up's state.
    static bool extensionsInitialized(const Core& c) { return c.m_extensionsInitialized; }
    // A snapshot: where a migration runs on another thread, the answer may be out of date as soon
    // as it is returned, so a test waiting for a change has to ask again.
    static bool migrationRunning(const Core& c) { return c.m_migrationRunning; }
    static QThread* migrationThread(const Core& c) { return c.m_migrationThread.get(); }
    static PostgresService* postgresService(const Core& c) { return c.m_postgresService.get(); }
    static HandleScanPrefThread* scanPrefThread(const Core& c) { return c.m_scanPrefThread.data(); }
    // Read with an atomic load, so a test may poll it while another thread sets or clears it.
    static InCompletedRequestResponser* runningReplayer(const Core& c) { return c.m_runningReplayer.load(); }
    // The threads the normal start-up starts itself, beside the module's list.
    static QList<QThread*> ownStartedThreads(const Core& c)
    {
        // All five also stand in expectedThreads(), so the two lists overlap and their lengths
        // must not be added up. The elements are plain QThread pointers here and EventLoopThread
        // pointers there.
        return {c.m_updatePool.get(), c.m_schemaConfig.get(), c.m_webhookResponser.get(),
                c.m_sanitizedWebhookResponser.get(), c.m_resourceDownloader.get()};
    }
    // The configuration listeners, in the order the normal start-up registers them.
    static QList<rest::ConfigDb::Listener*> expectedListeners(const Core& c)
    {
        // The conversion to Listener* may shift the address when a class has several bases, so
        // compare these entries as Listener pointers and not as raw addresses of the parts. Moving
        // an entry changes the expected registration order.
        return {c.m_updateDownloader.get(), c.m_scanDb.get(), c.m_auditLog.get(), c.m_updatePool.get(),
                c.m_sanitizedStorage.get(), c.m_dlpStorage.get(), c.m_externalConfigHandler.get(),
                c.m_certManager.get(), c.m_skiplist.get(), c.m_restBackend.get(), c.m_quarantine.get(),
                c.m_cloud.get(), c.m_webhookResponser.get(), c.m_sanitizedWebhookResponser.get(),
                c.m_proxyManager.get(), c.m_syncFileScanMonitor.get(), c.m_healthChecker.get(),
                c.m_warehouse.get()};
    }
    static bool sharedCertificates(const Core& c)
    {
        // qobject_cast gives null for an object of another class and for a null pointer alike, so
        // false means either a different certificate manager or none at all.
        return qobject_cast<rest::CertManagerShared*>(c.m_certManager.get()) != nullptr;
    }
};

} // namespace tesk::core
