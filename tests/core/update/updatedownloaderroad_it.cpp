// From the update server to the running engine: the online update
// downloader over an update server on loopback, the core update pool with
// its cycle on a short period, the real internal event handler starting
// the shipped event workflows, and our engine-kernel module.

#include "coreupdatepoolfixture.h"

#include "common/foundation/network/httpdownloader.h"
#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflows.h"
#include "core/eventhandler/internaleventhandler.h"
#include "update/packagedescriptor.h"
#include "update/updatedownloader.h"
#include "update/updatedownloadertestsupport.h"
#include "update/updatepooltestsupport.h"
#include "update/updatesettings.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include "support/eventloopwait.h"
#include "support/samplefiles.h"
#include "support/testupdateserver.h"

#include <QtCore/QFileInfo>

namespace updatedownloaderroad_it {

using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::ContentType;

const QString SIGNATURE_ENGINE = QStringLiteral("sigav_1_linux");
// Every wait covers several cycles of workflows on a loaded machine.
constexpr int CYCLES_MS = 60000;

class UpdateDownloaderRoadIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        CoreUpdatePoolIT::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(scratch.isValid());
        evaluation.init();
        services.add<tesk::workflow::EvaluationPool>(&evaluation);
        services.add<tesk::core::CoreEngineKernel>(&kernel);
        services.add<tesk::core::CoreStatusManager>(&statusManager);
        tesk::core::initCoreWorkflows();
        factory = std::make_unique<tesk::workflow::WorkflowFactory>(QStringLiteral(":/workflows"), &registry,
                                                                    QStringList());
        factory->setServices(&services);
        workflows = std::make_unique<tesk::workflow::WorkflowManager>(factory.get());
        handler = std::make_unique<tesk::core::InternalEventHandler>(workflows.get());
        handler->start();
        makePool(handler.get());
        services.add<tesk::core::UpdatePool>(pool.get());
        startPool();
        CoreUpdatePoolTestAccess::setBroadcastInterval(*pool, 100);
        http = std::make_unique<tesk::HttpDownloader>(server.address());
        http->start();
        downloader = std::make_unique<tesk::update::UpdateDownloader>(http.get(), pool.get(), nullptr,
                                                                      new tesk::update::UpdateInfo);
    }

    void TearDown() override
    {
        if (downloader)
            downloader->waitForeverForQuit();
        if (http)
            http->waitForeverForQuit();
        downloader.reset();
        http.reset();
        if (pool) {
            CoreUpdatePoolTestAccess::stopBroadcast(*pool);
            EXPECT_TRUE(testsupport::spinUntil(
                [&] {
                    return CoreUpdatePoolTestAccess::busy(*pool)
                           == QStringLiteral("tested=;databases=;loaded=;removed=");
                },
                CYCLES_MS, 50));
            pool.reset();
        }
        if (handler)
            handler->waitForeverForQuit();
        handler.reset();
        workflows.reset();
        factory.reset();
        evaluation.deinit();
        // The module keeps what it runs for the suite's next tests.
        if (statusManager.isEngineOnline(SIGNATURE_ENGINE)) {
            QString error;
            const QString version = statusManager.getEngineStatus(SIGNATURE_ENGINE).engineVersion;
            EXPECT_TRUE(kernel.removeEngine(SIGNATURE_ENGINE, version, 60000, QStringLiteral("production"), error))
                << error.toStdString();
        }
        CoreUpdatePoolIT::TearDown();
    }

    // A package of the signature engine taken in by the pool as a download
    // of an earlier check left it.
    void installed(ContentType type, const QString& version, const QList<testsupport::ArchiveEntry>& entries)
    {
        const QString folder = tesk::update::UpdatePoolTestAccess::createPackage(*pool, type, SIGNATURE_ENGINE, version);
        ASSERT_FALSE(folder.isEmpty());
        const updatetest::SignedPackage written = updatetest::writeSignaturePackage(
            folder, type == ContentType::Engine ? "engine" : "database", version, entries);
        tesk::update::PackageDescriptor descriptor(written.descriptor, false);
        descriptor.parse();
        pool->updatePackageInfo(QDir(folder), descriptor);
        pool->packageDownloaded(QDir(folder));
    }

    bool runs(const QString& engineVersion, const QString& databaseVersion)
    {
        return testsupport::spinUntil(
            [&] {
                return statusManager.isEngineActive(SIGNATURE_ENGINE, engineVersion)
                       && statusManager.isDatabaseActive(SIGNATURE_ENGINE, databaseVersion);
            },
            CYCLES_MS, 50);
    }

    static const inline QByteArray ENGINE_FILE = R"({"kind": "signature"})";

    updatetest::ScopedSignerCertificate trusted;
    QTemporaryDir scratch;
    updatetest::TestUpdateServer server;
    tesk::workflow::EvaluationPool evaluation{1};
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> workflows;
    std::unique_ptr<tesk::core::InternalEventHandler> handler;
    std::unique_ptr<tesk::HttpDownloader> http;
    std::unique_ptr<tesk::update::UpdateDownloader> downloader;
};

TEST_F(UpdateDownloaderRoadIT, APublishedEngineVersionBecomesTheRunningEngineWithoutAnyOtherStep)
{
    installed(ContentType::Engine, QStringLiteral("1"), {updatetest::fileEntry(QStringLiteral("engine.json"), ENGINE_FILE)});
    installed(ContentType::Database, QStringLiteral("1"),
              {updatetest::fileEntry(QStringLiteral("package.ndb"),
                                     "Road.Test:0:*:" + testsupport::eicar().toHex() + "\n")});
    ASSERT_TRUE(runs(QStringLiteral("1"), QStringLiteral("1")));

    updatetest::PublishSpec spec;
    spec.engineId = SIGNATURE_ENGINE.toUtf8();
    spec.engineName = "Signature Engine";
    spec.version = QStringLiteral("2");
    spec.files = {{QStringLiteral("engine.json"), ENGINE_FILE}};
    const updatetest::Published published = updatetest::publishPackage(server, QStringLiteral("sigav"), spec, scratch);
    server.put(QStringLiteral("metadescriptor"),
               updatetest::metaDescriptorOf({{SIGNATURE_ENGINE, QStringLiteral("2"),
                                              QStringLiteral("sigav/packagedescriptor.yml"), published.descriptorHash,
                                              QStringLiteral("1"), QStringLiteral("sigavdb/packagedescriptor.yml"),
                                              QString()}}));
    downloader->notify(tesk::update::UPDATE_CONFIG_PATH, {{QStringLiteral("autoupdateperiod"), 240},
                                                          {QStringLiteral("source"), QStringLiteral("internet")},
                                                          {QStringLiteral("disabledupdate"), QVariantList()}});
    downloader->start();

    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("1"))) << states(1).toStdString();
    EXPECT_EQ(server.requestedPaths(), (QList<QString>{QStringLiteral("metadescriptor"),
                                                       QStringLiteral("sigav/packagedescriptor.yml"),
                                                       QStringLiteral("sigav/package.zip")}));
    EXPECT_TRUE(testsupport::spinUntil([&] { return states(1).contains(QStringLiteral("=3")); }, CYCLES_MS, 50));
}

} // namespace updatedownloaderroad_it
