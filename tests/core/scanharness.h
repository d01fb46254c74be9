#pragma once

#include "core/shippedroutestestsupport.h"
#include "harnesswirings.h"
#include "owninstance.h"

#include "common/extension/cshrdwire.h"
#include "common/extension/ekmwire.h"
#include "common/extension/mqrbwire.h"
#include "common/extension/extensionmanager.h"
#include "common/extension/nsh2wire.h"
#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/network/outboundpolicy.h"
#include "common/foundation/serviceregistry.h"
#include "core/broker/messagequeuemanager.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/config/externalconfighandler.h"
#include "core/download/basedownloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/nas/corenetworkedstorage.h"
#include "core/nas/nasfile.h"
#include "core/intake/getavailableworkflowsforscanblock.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "core/skiplist/skiplist.h"
#include "core/storage/quarantine.h"
#include "core/syncscan/syncfilescanmonitor.h"
#include "core/warehouse/corewarehouse.h"
#include "core/status/corestatusmanager.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/certmanagernonshared.h"
#include "rest/syncfilescanvalidator.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/ekmsetup.h"
#include "support/heldresources.h"
#include "support/outboundtestsupport.h"
#include "support/eventloopwait.h"
#include "support/externalitemvalidators.h"
#include "support/packagefolder.h"
#include "support/pgcluster.h"
#include "support/updatetestsupport.h"
#include "users/defaultworkflowoptions.h"
#include "users/rulefeature.h"
#include "users/scanpolicytestsupport.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <iostream>
#include <memory>
#include <mutex>

namespace coretest {

// A policy of one rule of the loopback zone with the settings given, over
// the default scan definition with its default options; with scanAllowed
// (role ids, "*" for any role) only callers it names may scan under it;
// ruleFields are further fields of the stored rule item.
inline QVariantMap oneRulePolicy(int ruleId, const QString& ruleName, const QVariantMap& settings = {},
                                 const QStringList& scanAllowed = {}, const QVariantMap& ruleFields = {})
{
    const QVariantMap workflow{{"id", 1}, {"name", "default"}, {"active", true}, {"workflow", defaultScanDefinition()},
                               {"option_values", tesk::rest::DEFAULT_WF_OPTS}};
    QVariantMap rule{{"id", ruleId}, {"name", ruleName}, {"active", true}, {"zone_id", 1}, {"workflow_id", 1},
                     {"option_values", settings}};
    rule.insert(ruleFields);
    if (!scanAllowed.isEmpty())
        rule.insert(QStringLiteral("scan_allowed"), scanAllowed);
    const auto items = [](const QVariantMap& item) {
        return QJsonDocument(QJsonObject{{QStringLiteral("items"), QJsonArray{QJsonObject::fromVariantMap(item)}}})
            .toJson();
    };
    const QByteArray zones =
        R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})";
    return userstest::scanPolicy(items(rule), items(workflow), zones);
}

// The part of tesk::core::Core's wiring that the scan road needs, wired by
// hand with test seams (the product's own wiring is proven by the real
// core's end-to-end tests; every type registered here is one of the core's
// registry types, as CoreTest checks): the real
// database and engine-kernel modules (from the library folder given) on the
// test cluster, the engine kernel, the status manager fed with the module's
// engines at start and on every status event, the download engine, the scan database in
// database mode 1, the quarantine (emptied) in the test's folder, the skip
// list, the external items of the callers' configuration store (validated
// and handed to the external configuration handler), the certificate manager
// following the certificates of that store, the rule feature over
// the test's policy, callers of the test's making, every shipped definition,
// and Debian's nginx in front; with withNetworkStorage also our
// network-storage module and its client. As an instance of a hub deployment
// (dbMode, instanceName, sharedCacheSetup, brokerSetup and a library folder
// of module copies of its own) also our shared-cache module and its client,
// and our broker module with its client, which hands deliveries to the
// routes' manager. One per test (start() in SetUp, stop() or
// destruction in TearDown) or one per suite (in SetUpTestSuite and
// TearDownTestSuite). Everything runs on the test's threads and the module's;
// the harness owns all of it.
class ScanHarness
{
public:
    explicit ScanHarness(QString libraryFolder = QStringLiteral(QUILLON_MODULE_DIR))
        : m_libraryFolder(std::move(libraryFolder))
    {
    }
    ScanHarness(const ScanHarness&) = delete;
    ScanHarness& operator=(const ScanHarness&) = delete;
    ~ScanHarness() { stop(); }

    // Why this machine cannot serve the road (no nginx, no test cluster);
    // empty when it can. A fixture skips its tests on a reason.
    static QString unavailable()
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            return why;
        if (testsupport::dbpgSetup(QStringLiteral("scanharness_probe"), QStringLiteral("probe")).isEmpty())
            return QStringLiteral("no test cluster: run the tests through scripts/test");
        return {};
    }

    // Whether start() also loads the statistics warehouse ("dwpg", with the
    // database module's set-up map, its aggregates emptied) and registers
    // the query service "warehouse".
    enum class Warehouse { Without, With };

    // Starts everything in the database named after the prefix, with the
    // policy document given (userstest::scanPolicy) and the scan tables
    // emptied. Empty on success, otherwise what failed. What it wires is
    // listed in harnesswirings.h.
    QString start(const QString& database, const QVariantMap& policyValues, Warehouse withWarehouse = Warehouse::Without)
    {
        if (!m_folder.isValid())
            return QStringLiteral("no temporary folder");
        const QString& instance = instanceName;
        setup = testsupport::dbpgSetup(database, instance);
        if (setup.isEmpty())
            return QStringLiteral("no test cluster: run the tests through scripts/test");
        setup.insert(dbpgSettings);

        QList<QString> names{QStringLiteral("dbpg"), tesk::ekm::moduleName()};
        QVariantMap ekmSetup = testsupport::ekmSetupMap(m_folder.path());
        ekmSetup.insert(ekmSettings);
        QVariantMap setups{{QStringLiteral("dbpg"), setup}, {tesk::ekm::moduleName(), ekmSetup}};
        if (withNetworkStorage) {
            QDir().mkpath(networkStorageFolder());
            names.append(tesk::nsh2::moduleName());
            setups.insert(tesk::nsh2::moduleName(),
                          QVariantMap{{"host", networkStorageFolder()}, {"worker_count", 2}});
        }
        if (!sharedCacheSetup.isEmpty()) {
            names.append(tesk::cshrd::moduleName());
            setups.insert(tesk::cshrd::moduleName(), sharedCacheSetup);
        }
        if (!brokerSetup.isEmpty()) {
            names.append(tesk::mqrb::moduleName());
            setups.insert(tesk::mqrb::moduleName(), brokerSetup);
        }
        if (withWarehouse == Warehouse::With) {
            names.append(QStringLiteral("dwpg"));
            setups.insert(QStringLiteral("dwpg"), setup);
        }
        modules = std::make_unique<tesk::Extension::ExtensionManager>(names, m_libraryFolder);
        modules->init(setups);
        tesk::sql::initCleanup();
        m_modulesStarted = true;
        for (const char* table : {"scan.file", "scan.batch", "scan.result", "scan.archive_link", "scan.batch_link"})
            testsupport::runSql(setup, QStringLiteral("DELETE FROM ") + QLatin1String(table));
        if (withWarehouse == Warehouse::With) {
            for (const char* table : {"warehouse.hourly_file", "warehouse.hourly_verdict", "warehouse.hourly_class",
                                      "warehouse.hourly_engine"})
                testsupport::runSql(setup, QStringLiteral("DELETE FROM ") + QLatin1String(table));
        }

        // The core's resources folder is the module's: uploads are measured
        // against the disk that holds it.
        const QString ini = m_iniFiles.writeNew(
            "[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=" + QByteArray::number(dbMode)
            + "\ninstance_name=" + instance.toUtf8()
            + "\ntempdirectory=" + m_folder.path().toUtf8() + "\n" + internalSettings);
        config = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(modules.get());
        services.add(config.get());
        services.add(&kernel);
        services.add(&status);
        services.add(&skiplist);
        services.add(&outbound);
        downloader.setOutboundPolicy(&outbound);
        downloader.start();
        services.add(&downloader);
        warehouse.init(&services);
        services.add(&warehouse);
        if (withNetworkStorage) {
            QDir().mkpath(m_folder.filePath(QStringLiteral("nas-data")));
            networkStorage =
                std::make_unique<tesk::core::CoreNetWorkedStorage>(m_folder.filePath(QStringLiteral("nas-data")));
            if (!networkStorage->init(modules.get()))
                return QStringLiteral("the network-storage client did not start");
            // The stores find it when they start.
            services.add(networkStorage.get());
        }
        if (!sharedCacheSetup.isEmpty()) {
            // The scan database's caching worker of an instance reads through it.
            sharedCache = std::make_unique<tesk::core::RedisManager>(sharedCacheSetup);
            sharedCache->init(modules.get());
            services.add(sharedCache.get());
        }
        scanDb = std::make_unique<tesk::core::ScanDb>(&services);
        scanDb->init();
        services.add(scanDb.get());
        quarantine = std::make_unique<tesk::core::Quarantine>(
            &services, m_folder.filePath(QStringLiteral("quarantine")), nullptr);
        try {
            quarantine->init();
        } catch (const tesk::Exception& e) {
            return QStringLiteral("quarantine: ") + e.message();
        }
        services.add(quarantine.get());
        testsupport::runSql(setup, QStringLiteral("DELETE FROM quarantine.file"));

        callers = std::make_unique<testsupport::CannedCallers>();
        if (const QString why = callers->start(modules.get(), setup, services); !why.isEmpty())
            return why;
        testsupport::addExternalItemValidators(callers->store);
        services.add(&externalConfig);
        callers->store.addListener(&externalConfig);
        services.add<tesk::rest::CertManager>(&certificates);
        callers->store.addListener(&certificates);
        // The synchronous scans' monitor as the core holds it once started: a
        // service, a listener of its setting, its thread running with the
        // other services.
        callers->store.addValidator(tesk::core::SYNC_FILE_SCAN_CONFIG_PATH, new tesk::rest::SyncFileScanValidator);
        callers->store.setDefaultConfiguration(
            tesk::core::SYNC_FILE_SCAN_CONFIG_PATH,
            QStringLiteral(R"({"timeout":%1})").arg(tesk::core::SyncFileScanTimeoutListener::getDefaultTimeout()));
        syncScan = std::make_unique<tesk::core::SyncFileScanMonitor>(&services);
        services.add(syncScan.get());
        callers->store.addListener(syncScan.get());
        syncScan->start();
        policy = std::make_unique<testsupport::PolicyStore>(policySchema, policyValues);
        ruleFeature = new tesk::rest::RuleFeature(nullptr, &policy->store);
        callers->store.setFeatures({{qMetaTypeId<tesk::rest::RuleFeature*>(), ruleFeature}});
        // The status manager publishes to the rule feature from the module's
        // event thread: it is set before the first event can come.
        status.setRuleFeature(ruleFeature);

        kernel.init(modules.get());
        {
            std::lock_guard lock(m_eventLock);
            m_takingEvents = true;
        }
        QString error;
        if (!kernel.bookEventEngineStatusChanged(&ScanHarness::engineStatusChanged, this, error))
            return QStringLiteral("engine status events: ") + error;
        QVariantMap engines;
        if (!kernel.fetchEngineStatus(QString(), engines))
            return QStringLiteral("the engine kernel reports no engine");
        status.setEngineStatus(QString(), engines);

        if (const QString why = routes.load(services); !why.isEmpty())
            return why;
        routes.manager->setAddToContext({{QStringLiteral("internal.body_transfer_chunk_size"), CHUNK_MIB}});
        if (!brokerSetup.isEmpty()) {
            broker = std::make_unique<tesk::core::MessageQueueManager>(brokerSetup);
            services.add(broker.get());
            broker->init(modules.get(), routes.manager.get());
        }
        if (const QString why = served.create(routes.manager.get()); !why.isEmpty())
            return why;
        served.backend->setLargestUpload(tesk::core::largestUploadOf(ruleFeature->getRules()));
        const QString why = served.start(QStringLiteral("/file/rules"));
        // As the core names its own front end's port.
        if (why.isEmpty())
            outbound.setOwnPorts({QUrl(url(QStringLiteral("/"))).port()});
        return why;
    }

    // Stops nginx, the runs and the services, then the modules; safe to
    // call twice.
    void stop()
    {
        {
            // Waits for an event being handled; later ones are dropped.
            std::lock_guard lock(m_eventLock);
            m_takingEvents = false;
        }
        // No delivery starts a run once the broker client has stopped.
        if (broker)
            broker->deinit();
        served.stop();
        served.backend.reset();
        routes.manager.reset();
        broker.reset();
        status.setRuleFeature(nullptr);
        ruleFeature = nullptr;
        // Its responder cancels through the scan database; the store it
        // listens to goes with the callers.
        if (syncScan) {
            syncScan->waitForeverForQuit();
            services.add<tesk::core::SyncFileScanMonitor>(nullptr);
        }
        callers.reset();
        syncScan.reset();
        policy.reset();
        quarantine.reset();
        networkStorage.reset();
        if (downloader.isRunning())
            downloader.waitForeverForQuit();
        scanDb.reset();
        sharedCache.reset();
        if (m_modulesStarted) {
            // Events stop with the module: the status manager outlives it.
            tesk::sql::deinitCleanup();
            modules->deinit();
            m_modulesStarted = false;
        }
    }

    // The request once its run has ended: the queue counter back at 0 and
    // its processing time stored; null when that takes longer than the
    // time given.
    std::unique_ptr<tesk::core::ScanRequest> finishedRequest(const QString& dataId, int timeoutMs = 60000)
    {
        std::unique_ptr<tesk::core::ScanRequest> request;
        const auto ended = [&] {
            if (status.getScanQueueInformation() != 0)
                return false;
            request = scanDb->queryScanRequest(dataId);
            return request && request->duration >= 0;
        };
        if (!testsupport::spinUntil(ended, timeoutMs))
            return nullptr;
        return request;
    }

    // The nginx log, for a failed test's output.
    QString log() const { return served.log(); }

    // Where nginx would keep request bodies it read itself.
    QString bodyFolder() const
    {
        return served.layout.prefix() + QStringLiteral("/var/tmp/%1/client-body").arg(backendtest::package);
    }

    QString url(const QString& pathAndQuery) const { return served.url(pathAndQuery); }
    // Opens the tests' loopback servers to every client of the outbound
    // policy, as an administrator's allow lists would; nginx stays refused.
    void allowLoopback()
    {
        for (const tesk::OutboundUse use : {tesk::OutboundUse::Download, tesk::OutboundUse::Webhook, tesk::OutboundUse::Source})
            outbound.setAllowList(use, testsupport::loopbackNetworks());
    }

    // curl with the arguments, then the URL of the path.
    testsupport::HttpReply request(const QStringList& arguments, const QString& pathAndQuery) const
    {
        return testsupport::curl(arguments + QStringList{url(pathAndQuery)});
    }

    // Installs and loads on the kernel, as the update pool would, a YARA
    // database package whose one rule file holds the rules. Empty on
    // success, otherwise what failed.
    QString loadYaraRules(const QByteArray& rules)
    {
        updatetest::ScopedSignerCertificate signer;
        testsupport::ArchiveEntry ruleFile;
        ruleFile.name = QStringLiteral("road.yar");
        ruleFile.data = rules;
        const updatetest::SignedPackage package =
            updatetest::writeEnginePackage(m_folder.filePath(QStringLiteral("yara-db")), "yara_5_linux", "YARA Engine",
                                           "yara", "database", QStringLiteral("2026.1"), {ruleFile});
        QVariantMap output;
        QString error;
        if (!kernel.installDatabase(QString(), package.descriptor, package.archive, 60000, output, error))
            return QStringLiteral("the YARA rules were not installed: ") + error;
        if (!kernel.loadEngine(QStringLiteral("yara_5_linux"), QStringLiteral("1"), 60000, output))
            return QStringLiteral("the YARA engine did not load its rules");
        return {};
    }

    // Scans the bytes as a file of that name (as the key's caller when
    // given) and waits up to a minute until its run has ended; its data id.
    // A refused upload or a run that does not end adds a failure.
    QString scanned(const QByteArray& bytes, const QString& name, const QString& key = QString())
    {
        const QString file = m_folder.filePath(QStringLiteral("upload-%1").arg(++m_uploads));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
            ADD_FAILURE() << "cannot write " << file.toStdString();
            return {};
        }
        out.close();
        const testsupport::HttpReply reply =
            request(testsupport::CannedCallers::as(key)
                        + QStringList{QStringLiteral("-X"), QStringLiteral("POST"), QStringLiteral("--data-binary"),
                                      QLatin1Char('@') + file, QStringLiteral("-H"), QStringLiteral("filename: ") + name},
                    QStringLiteral("/file"));
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        const QString dataId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("data_id")).toString();
        if (!finishedRequest(dataId))
            ADD_FAILURE() << "the scan of " << name.toStdString() << " did not finish";
        return dataId;
    }

    // The files left in the engine kernel's resource folder, by path
    // relative to it, with the uploads it holds in memory by the name they
    // would take there.
    QStringList kernelFiles() const
    {
        QStringList files;
        const QDir root(resourceFolder());
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << root.relativeFilePath(it.next());
        for (const QString& name : ekmtest::heldResources(root.path())) {
            if (!files.contains(name))
                files << name;
        }
        return files;
    }

    // Stores the bytes on network storage (kind ORIGIN) as the hub does;
    // their id, empty when the storage refused them.
    QString putOnStorage(const QByteArray& bytes) const
    {
        namespace nas = tesk::core::nas;
        std::shared_ptr<tesk::core::CoreNetworkedStorageRequest> request;
        nas::initializePostNasRequest(networkStorage.get(), nas::NASProcessFileType::ORIGIN, {}, {},
                                      quint64(bytes.size()), QStringLiteral("application/octet-stream"), request);
        nas::writeFileUsingNasStorage(request, bytes);
        QString id;
        nas::finalizeFileUsingNasStorage(request, id);
        return id;
    }

    // The engine kernel's resource folder.
    QString resourceFolder() const { return m_folder.filePath(QStringLiteral("resources")); }

    // Bodies travel to the blocks in pieces of this many mebibytes.
    static constexpr int CHUNK_MIB = 1;

    QVariantMap setup;
    // Settings of the database and engine-kernel modules over the test
    // set-up, read by start().
    QVariantMap dbpgSettings;
    QVariantMap ekmSettings;
    // The schema of the policy document, read by start(); the core's own
    // where a block reads the lists by their paths in it.
    QVariantMap policySchema = userstest::scanPolicySchema();
    // Lines of the core's settings file after its own, read by start()
    // ("[internal]\n…").
    QByteArray internalSettings;
    // Set before start(): our network-storage module on a folder of the
    // harness (networkStorageFolder()) and its client as a service.
    bool withNetworkStorage = false;
    // Set before start(): the folder the network-storage module keeps its
    // files in, one several harnesses share; the harness's own when empty.
    QString networkStorageHost;
    QString networkStorageFolder() const
    {
        return networkStorageHost.isEmpty() ? m_folder.filePath(QStringLiteral("nas")) : networkStorageHost;
    }
    // Set before start(): the database mode and the instance's name.
    int dbMode = 1;
    QString instanceName = QStringLiteral("scan-road");
    // Set before start(): the set-up maps of our shared-cache and broker
    // modules; each given one is loaded with its client.
    QVariantMap sharedCacheSetup;
    QVariantMap brokerSetup;
    std::unique_ptr<tesk::core::RedisManager> sharedCache;
    std::unique_ptr<tesk::core::MessageQueueManager> broker;
    std::unique_ptr<tesk::Extension::ExtensionManager> modules;
    tesk::core::CoreEngineKernel kernel{QVariantMap()};
    tesk::core::CoreStatusManager status;
    tesk::core::Skiplist skiplist;
    // The outbound address policy of the downloader and the webhook
    // checks, with empty allow lists as the core starts; a test opens its
    // loopback servers by an allow list. Outlives the downloader.
    tesk::OutboundPolicy outbound;
    // Fetches the files of scan-from-URL requests.
    tesk::core::BaseDownloader downloader;
    // Answers only when start() loaded the warehouse.
    tesk::core::CoreWareHouse warehouse;
    // Outlives the callers, whose store tells it of the external items.
    tesk::core::ExternalConfigHandler externalConfig;
    std::unique_ptr<tesk::core::CoreConfigLoader> config;
    std::unique_ptr<tesk::core::ScanDb> scanDb;
    std::unique_ptr<tesk::core::Quarantine> quarantine;
    std::unique_ptr<tesk::core::CoreNetWorkedStorage> networkStorage;
    tesk::ServiceRegistry services;
    // Holds the clients of synchronous scans ("/file/sync").
    std::unique_ptr<tesk::core::SyncFileScanMonitor> syncScan;
    // Outlives the callers, whose store tells it of the certificates.
    tesk::rest::CertManagerNonShared certificates;
    std::unique_ptr<testsupport::CannedCallers> callers;
    std::unique_ptr<testsupport::PolicyStore> policy;
    // Owned by the callers' configuration store.
    tesk::rest::RuleFeature* ruleFeature = nullptr;
    ShippedRoutes routes;
    backendtest::ServedBackend served;

private:
    // A status change of one engine, on a thread of the module.
    static void engineStatusChanged(QVariantMap* event, void* context)
    {
        auto* self = static_cast<ScanHarness*>(context);
        std::lock_guard lock(self->m_eventLock);
        if (!self->m_takingEvents)
            return;
        tesk::core::CoreStatusManager* statusManager = &self->status;
        const QVariantMap payload = event->value(tesk::ekm::key::payload()).toMap();
        const QString engineId = payload.value(tesk::ekm::key::engineId()).toString();
        if (engineId.isEmpty())
            return;
        if (payload.value(tesk::ekm::key::operation()).toString() == QLatin1String("remove"))
            statusManager->removeEngineStatus(engineId);
        else
            statusManager->setEngineStatus(engineId, payload);
    }

    const QString m_libraryFolder;
    QTemporaryDir m_folder;
    int m_uploads = 0;
    testsupport::IniFiles m_iniFiles;
    bool m_modulesStarted = false;
    // Events reach the status manager only while the harness runs: the module
    // delivers them on its own thread until it goes.
    std::mutex m_eventLock;
    bool m_takingEvents = false;
};

// For a failed test: nginx's log and the core's warnings and errors.
inline void printRoadLogs(const ScanHarness& road, testsupport::LogCapture& log)
{
    std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
    for (const QString& line : log.sync()) {
        if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR")))
            std::cerr << line.toStdString() << std::endl;
    }
}

} // namespace coretest
