#pragma once

#include "ekm/scriptedekm.h"
#include "ownscandb.h"

#include "common/foundation/serviceregistry.h"
#include "workflow/workflowcontext.h"

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// Runs of a core block against the test build of our engine-kernel module
// and a started scan database: the kernel client, a status manager and the
// scan database are services of the run's context. A suite names its
// database in SetUpTestSuite() (startModule) and may add services.
class ScriptedEkmBlockIT : public OwnScanDbIT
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
    }

    void TearDown() override
    {
        kernel.reset();
        scripted.reset();
    }

    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    // The inputs of the bookings of the event that the module received since
    // the last look at its record, in order.
    QList<QVariantMap> bookingInputs(int event) const
    {
        return scripted->bookingInputs(event);
    }

    // The "name" of each booking of the event since the last look, in order.
    QStringList bookedNames(int event) const
    {
        QStringList names;
        for (const QVariantMap& input : bookingInputs(event))
            names << input.value(QStringLiteral("name")).toString();
        return names;
    }

    tesk::core::CoreStatusManager status;
    std::unique_ptr<ekmtest::ScriptedEkm> scripted;
    std::unique_ptr<tesk::core::CoreEngineKernel> kernel;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

} // namespace testsupport
