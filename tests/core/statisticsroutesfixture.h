#pragma once

#include "config/coreconfigcallers.h"
#include "shippedroutestestsupport.h"
#include "update/coreupdatepoolfixture.h"

#include "core/agents/agentpool.h"
#include "core/warehouse/corewarehouse.h"
#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"

#include <gtest/gtest.h>

#include <memory>

namespace coretest {

// The status and statistics routes as a client meets them: Debian's nginx
// on loopback in front of the shipped definitions, the core's own
// configuration store, the real status manager, agent pool, core update pool
// and statistics warehouse on the test database (its scan rows emptied), and
// callers the user manager finds among the canned sessions the test adds to
// core.callers. The backend is in the services too (the front end's root).
class StatisticsRoutesIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        ASSERT_EQ(core.start(manager(), dbpg, services), QString());

        warehouseModule = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dwpg")},
                                                                              QStringLiteral(QUILLON_MODULE_DIR));
        warehouseModule->init({{QStringLiteral("dwpg"), dbpg}});
        warehouseServices.add(warehouseModule.get());
        warehouse.init(&warehouseServices);
        testsupport::runSql(dbpg, "DELETE FROM scan.file; DELETE FROM warehouse.hourly_file; DELETE FROM "
                                  "warehouse.hourly_verdict; UPDATE warehouse.control_refresh SET last_request_id = 0");

        services.add(&statusManager);
        services.add(&agents);
        services.add(&warehouse);
        ASSERT_NO_FATAL_FAILURE(startPool());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        services.add<tesk::core::UpdatePool>(pool.get());

        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
        services.add(served.backend.get());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
        if (pool)
            stopPool();
        if (warehouseModule)
            warehouseModule->deinit();
        CoreUpdatePoolIT::TearDown();
    }

    // Whether SetUp went through and the test may go on.
    bool isServed() const { return !IsSkipped() && !HasFatalFailure(); }

    testsupport::HttpReply get(const QString& path, const QString& key = QString(), int maxSeconds = 30) const
    {
        return testsupport::curl(testsupport::CannedCallers::as(key) + QStringList{served.url(path)}, maxSeconds);
    }

    // A finished infected file of the hour in the scan rows the warehouse reads.
    void file(quint64 id, qint64 hour)
    {
        const qint64 start = hour * 3600000 + 60000;
        testsupport::runSql(dbpg, QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, "
                                                 "request_type, start_time, receive_data_timestamp, duration, "
                                                 "verdict, blocked, rule, size) VALUES (%1, %2, 'd%2', 'rest', %3, "
                                                 "%4, 40, 1, true, 'road', 10)")
                                      .arg(updatetest::instanceIdOf(manager()))
                                      .arg(id)
                                      .arg(start)
                                      .arg(start - 10));
    }

    tesk::ServiceRegistry services;
    CoreConfigCallers core;
    tesk::core::AgentPool agents;
    std::unique_ptr<tesk::Extension::ExtensionManager> warehouseModule;
    tesk::ServiceRegistry warehouseServices;
    tesk::core::CoreWareHouse warehouse;
    ShippedRoutes routes;
    backendtest::ServedBackend served;
};

} // namespace coretest
