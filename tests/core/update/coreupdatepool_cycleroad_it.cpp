// The update cycle as the core runs it: packages of our signature engine
// taken in by the pool's intake, the cycle on a short period, the real
// internal event handler starting the shipped event workflows, and our
// engine-kernel module installing, testing, loading and removing the engine.

#include "coreupdatepoolfixture.h"

#include "core/coreworkflowblockregistry.h"
#include "core/coreworkflows.h"
#include "core/eventhandler/internaleventhandler.h"
#include "update/packagedescriptor.h"
#include "update/updatepooltestsupport.h"
#include "workflow/evaluationpool.h"
#include "workflow/workflowfactory.h"
#include "workflow/workflowmanager.h"

#include "support/eventloopwait.h"
#include "support/samplefiles.h"

#include <QtCore/QFileInfo>

#include <iostream>

namespace coreupdatecycleroad_it {

using tesk::core::CoreUpdatePoolTestAccess;
using tesk::update::ContentType;
using tesk::update::PackageState;

const QString SIGNATURE_ENGINE = QStringLiteral("sigav_1_linux");
// Every wait covers several cycles of workflows on a loaded machine.
constexpr int CYCLES_MS = 60000;

class CoreUpdateCycleRoadIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        CoreUpdatePoolIT::SetUp();
        if (HasFatalFailure())
            return;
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
        startCyclingPool();
    }

    void TearDown() override
    {
        stopCyclingPool();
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

    // A pool over the fixture's folders whose events reach the handler and
    // whose cycle comes every 100 ms.
    void startCyclingPool()
    {
        makePool(handler.get());
        services.add<tesk::core::UpdatePool>(pool.get());
        startPool();
        CoreUpdatePoolTestAccess::setBroadcastInterval(*pool, 100);
    }

    // Stops the pool once the workflows it started have ended.
    void stopCyclingPool()
    {
        if (!pool)
            return;
        CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        EXPECT_TRUE(testsupport::spinUntil(
            [&] { return CoreUpdatePoolTestAccess::busy(*pool) == QStringLiteral("tested=;databases=;loaded=;removed="); },
            CYCLES_MS, 50));
        pool.reset();
    }

    // A signed package of the signature engine placed as the downloader
    // places one; its folder.
    QString downloaded(ContentType type, const QString& version, const QList<testsupport::ArchiveEntry>& entries)
    {
        const QString folder
            = tesk::update::UpdatePoolTestAccess::createPackage(*pool, type, SIGNATURE_ENGINE, version);
        EXPECT_FALSE(folder.isEmpty());
        const updatetest::SignedPackage written = updatetest::writeSignaturePackage(
            folder, type == ContentType::Engine ? "engine" : "database", version, entries);
        // The downloader records what the descriptor says before the check.
        tesk::update::PackageDescriptor descriptor(written.descriptor, false);
        descriptor.parse();
        pool->updatePackageInfo(QDir(folder), descriptor);
        pool->packageDownloaded(QDir(folder));
        return folder;
    }
    QString engine(const QString& version)
    {
        return downloaded(ContentType::Engine, version,
                          {updatetest::fileEntry(QStringLiteral("engine.json"), R"({"kind": "signature"})")});
    }
    // A database that finds the test file, or one that does not.
    QString database(const QString& version, bool detects = true)
    {
        const QByteArray signature = detects ? testsupport::eicar().toHex() : QByteArray("5175696c6c6f6e");
        return downloaded(ContentType::Database, version,
                          {updatetest::fileEntry(QStringLiteral("package.ndb"), "Cycle.Test:0:*:" + signature + "\n")});
    }

    bool runs(const QString& engineVersion, const QString& databaseVersion)
    {
        const bool ran = testsupport::spinUntil(
            [&] {
                return statusManager.isEngineActive(SIGNATURE_ENGINE, engineVersion)
                       && statusManager.isDatabaseActive(SIGNATURE_ENGINE, databaseVersion);
            },
            CYCLES_MS, 50);
        if (!ran) {
            // What the workflows met on the way.
            for (const QString& line : trace.sync()) {
                if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR"))
                    || line.contains(QLatin1String("(core.update)")))
                    std::cerr << line.toStdString() << "\n";
            }
        }
        return ran;
    }

    QString stateOf(int store, const QString& folder)
    {
        return testsupport::runSql(dbpg, QStringLiteral("SELECT state FROM engine.package WHERE package_type = %1 "
                                                        "AND folder = '%2'")
                                             .arg(store)
                                             .arg(QFileInfo(folder).fileName()));
    }

    testsupport::LogCapture trace;
    updatetest::ScopedSignerCertificate trusted;
    tesk::workflow::EvaluationPool evaluation{1};
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> workflows;
    std::unique_ptr<tesk::core::InternalEventHandler> handler;
};

TEST_F(CoreUpdateCycleRoadIT, NewPackagesReachProductionABadDatabaseFailsAndALostDatabaseUnloadsTheEngine)
{
    const QString engine1 = engine(QStringLiteral("1"));
    const QString database1 = database(QStringLiteral("1"));
    ASSERT_TRUE(runs(QStringLiteral("1"), QStringLiteral("1")));

    const QString engine2 = engine(QStringLiteral("2"));
    const QString database2 = database(QStringLiteral("2"));
    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("2")));
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return stateOf(1, engine2) == QStringLiteral("3") && stateOf(2, database2) == QStringLiteral("3"); },
        CYCLES_MS, 50));
    EXPECT_TRUE(testsupport::spinUntil([&] { return !QDir(engine1).exists() && !QDir(database1).exists(); },
                                       CYCLES_MS, 50));
    EXPECT_EQ(auditEntries().filter(QStringLiteral("|Activated version 2|")).size(), 2) << auditEntries().join(u'\n').toStdString();

    const QString database3 = database(QStringLiteral("3"), false);
    EXPECT_TRUE(testsupport::spinUntil([&] { return stateOf(2, database3) == QStringLiteral("6"); }, CYCLES_MS, 50));
    EXPECT_EQ(statusManager.getEngineStatus(SIGNATURE_ENGINE).engineVersion, QStringLiteral("2"));
    EXPECT_EQ(stateOf(2, database2), QStringLiteral("3"));

    ASSERT_TRUE(pool->removeDatabase(SIGNATURE_ENGINE, false));
    EXPECT_TRUE(testsupport::spinUntil([&] { return !statusManager.isEngineOnline(SIGNATURE_ENGINE); }, CYCLES_MS,
                                       50));
}

// The engine kernel starts without engines; a pool started again over the
// same update folder loads the production engine.
TEST_F(CoreUpdateCycleRoadIT, APoolStartedAgainLoadsTheProductionEngine)
{
    engine(QStringLiteral("2"));
    database(QStringLiteral("2"));
    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("2")));
    stopCyclingPool();
    QString error;
    ASSERT_TRUE(kernel.removeEngine(SIGNATURE_ENGINE, QStringLiteral("2"), 60000, QStringLiteral("production"), error))
        << error.toStdString();
    statusManager.removeEngineStatus(SIGNATURE_ENGINE);

    testsupport::LogCapture log;
    startCyclingPool();
    ASSERT_TRUE(runs(QStringLiteral("2"), QStringLiteral("2")));
    EXPECT_TRUE(testsupport::spinUntil([&] { return log.countId(411) > 0; }, CYCLES_MS, 50));
    EXPECT_EQ(log.countId(2639), 0);
}

} // namespace coreupdatecycleroad_it
