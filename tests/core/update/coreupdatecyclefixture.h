// A core update pool whose events reach the real internal event handler,
// which starts the shipped event workflows on our engine-kernel module; the
// cycle comes every 100 ms. Packages of the signature engine are placed as
// the downloader places them.
#pragma once

#include "coreupdatepoolfixture.h"

#include "common/foundation/serviceregistry.h"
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

#include <QtCore/QDir>

#include <iostream>

namespace coreupdatetest {

class CoreUpdateCycleIT : public CoreUpdatePoolIT
{
protected:
    static inline const QString SIGNATURE_ENGINE = QStringLiteral("sigav_1_linux");
    // Every wait covers several cycles of workflows on a loaded machine.
    static constexpr int CYCLES_MS = 60000;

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

    void startCyclingPool()
    {
        makePool(handler.get());
        services.add<tesk::core::UpdatePool>(pool.get());
        startPool();
        tesk::core::CoreUpdatePoolTestAccess::setBroadcastInterval(*pool, 100);
    }

    // Stops the pool once the workflows it started have ended.
    void stopCyclingPool()
    {
        if (!pool)
            return;
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        EXPECT_TRUE(testsupport::spinUntil(
            [&] {
                return tesk::core::CoreUpdatePoolTestAccess::busy(*pool)
                       == QStringLiteral("tested=;databases=;loaded=;removed=");
            },
            CYCLES_MS, 50));
        pool.reset();
    }

    // A signed package of the signature engine placed as the downloader
    // places one; its folder.
    QString downloaded(tesk::update::ContentType type, const QString& version,
                       const QList<testsupport::ArchiveEntry>& entries)
    {
        const QString folder
            = tesk::update::UpdatePoolTestAccess::createPackage(*pool, type, SIGNATURE_ENGINE, version);
        EXPECT_FALSE(folder.isEmpty());
        const updatetest::SignedPackage written = updatetest::writeSignaturePackage(
            folder, type == tesk::update::ContentType::Engine ? "engine" : "database", version, entries);
        // The downloader records what the descriptor says before the check.
        tesk::update::PackageDescriptor descriptor(written.descriptor, false);
        descriptor.parse();
        pool->updatePackageInfo(QDir(folder), descriptor);
        pool->packageDownloaded(QDir(folder));
        return folder;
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

    testsupport::LogCapture trace;
    updatetest::ScopedSignerCertificate trusted;
    tesk::workflow::EvaluationPool evaluation{1};
    tesk::ServiceRegistry services;
    tesk::core::CoreWorkflowBlockRegistry registry;
    std::unique_ptr<tesk::workflow::WorkflowFactory> factory;
    std::unique_ptr<tesk::workflow::WorkflowManager> workflows;
    std::unique_ptr<tesk::core::InternalEventHandler> handler;
};

} // namespace coreupdatetest
