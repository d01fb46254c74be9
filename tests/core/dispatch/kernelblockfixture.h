#pragma once

#include "../coreblockrun.h"
#include "../ekm/scriptedekm.h"
#include "../ownscandb.h"

#include "common/foundation/serviceregistry.h"

#include <memory>

namespace coretest {

// The data id of the request a KernelBlockIT caches.
inline const QString KERNEL_BLOCK_DATA_ID = QStringLiteral("file-1");

// A core block that books work with the engine kernel, run against the test
// build of our engine-kernel module (scripted engines beside the module's
// real ones) with the request of KERNEL_BLOCK_DATA_ID cached by a real scan database and
// the status manager, the scan database and the kernel registered as the
// run's services. A suite derives and names its database and core in
// SetUpTestSuite() (startModule()).
class KernelBlockIT : public testsupport::OwnScanDbIT
{
protected:
    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        scripted = std::make_unique<ekmtest::ScriptedEkm>(setup);
        kernel = std::make_unique<tesk::core::CoreEngineKernel>(QVariantMap());
        kernel->init(scripted->manager.get());
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::core::CoreStatusManager>(&status);
        services.add<tesk::core::CoreEngineKernel>(kernel.get());
        context.m_services = &services;
        db->addToCache(testsupport::scanRequest(KERNEL_BLOCK_DATA_ID), false, false);
    }

    void TearDown() override
    {
        kernel.reset();
        scripted.reset();
    }

    // Runs the block of the type on the context, with the test's variables.
    bool startBlock(const QString& type, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::startBlock(type, options, context);
    }

    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    std::unique_ptr<tesk::core::ScanRequest> cached() const { return db->queryScanRequest(KERNEL_BLOCK_DATA_ID); }

    // The inputs of the bookings of the id the module received since the
    // last look (the record forgets what it reports).
    QList<QVariantMap> bookingsOf(int event) const
    {
        QList<QVariantMap> inputs;
        for (const QVariant& message : scripted->messages()) {
            if (message.toMap().value(QStringLiteral("event")).toInt() == event)
                inputs.append(message.toMap().value(QStringLiteral("input")).toMap());
        }
        return inputs;
    }

    tesk::core::CoreStatusManager status;
    std::unique_ptr<ekmtest::ScriptedEkm> scripted;
    std::unique_ptr<tesk::core::CoreEngineKernel> kernel;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    QVariantMap variables;
};

} // namespace coretest
