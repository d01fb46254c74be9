// The daily usage report end to end: the core update pool's report timer
// (its clock just before the report time) posts EVENT_REPORT_STATISTIC_INFO
// to the real internal event handler, which runs the shipped event workflow
// over the real status manager, agent pool (a test agent on the core's local
// socket), statistics warehouse and configuration store; the report reaches
// an HTTPS server on 127.0.0.1 through the real network manager.

#include "../agentmanagertestsupport.h"
#include "../config/coreconfigcallers.h"
#include "../shippedroutestestsupport.h"
#include "../testagent.h"
#include "../update/coreupdatepoolfixture.h"

#include "common/foundation/network/networkmanager.h"
#include "core/agents/agentpool.h"
#include "core/config/coreconfigpaths.h"
#include "core/eventhandler/internaleventhandler.h"
#include "core/warehouse/corewarehouse.h"
#include "support/eventloopwait.h"
#include "support/testcertificates.h"
#include "support/testhttpserver.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QSettings>

#include <gtest/gtest.h>

namespace usagereportroad_it {

using testsupport::TestRequest;

// Follows one usage report from the saved settings to the request a test server receives. The
// fixture brings up each service before its users: configuration, warehouse, agents, routes, event
// handler and finally the pool whose timer starts the report. The test then connects an agent,
// stores and announces a report time just ahead of the pool's clock, and reads the report out of
// the received request. Teardown stops the senders before the receivers. The key is written to the
// configuration in Base64 and must arrive as these bytes.
const QByteArray KEY_BYTES = QByteArrayLiteral("0123456789abcdefghijklmnopqrstuvwxyz");

// Extends the update pool fixture, whose database settings serve both the configuration store and
// the warehouse module.
class UsageReportRoadIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    void SetUp() override
    {
        // A fatal assertion merely leaves the function it stands in; this wrapper stops the rest
        // of the setup as well.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        ASSERT_EQ(core.start(manager(), dbpg, services), QString());
        // The server is a member and exists before SetUp runs, so its address can go into the ini
        // file here.
        const QString ini = files.writeNew("[global]\ninstance_name=usagereport\n[internal]\nusage_report_url="
                                           + server.url(QStringLiteral("/stats/usages")).toString().toUtf8()
                                           + "\nusage_report_apikey=" + KEY_BYTES.toBase64() + "\n");
        loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
        services.add(loader.get());

        warehouseModule = std::make_unique<tesk::Extension::ExtensionManager>(QList<QString>{QStringLiteral("dwpg")},
                                                                              QStringLiteral(QUILLON_MODULE_DIR));
        warehouseModule->init({{QStringLiteral("dwpg"), dbpg}});
        // The warehouse gets its module from a registry of its own, while the workflow finds the
        // warehouse itself in the common one.
        warehouseServices.add(warehouseModule.get());
        warehouse.init(&warehouseServices);
        services.add(&warehouse);
        services.add(&statusManager);
        services.add(&agents);
        services.add(&network);
        communication = std::make_unique<agenttest::RunningAgentManager>(&agents, &services);
        ASSERT_TRUE(communication->running());

        ASSERT_EQ(routes.load(services), QString());
        // The handler runs before the pool is made, because the pool posts its events to it.
        handler = std::make_unique<tesk::core::InternalEventHandler>(routes.manager.get());
        handler->setContext(&services);
        handler->start();
        makePool(handler.get());
        // Just before 10:00 local time.
        tesk::core::CoreUpdatePoolTestAccess::installClock(
            *pool, QDateTime(QDate(2026, 6, 15), QTime(9, 59, 59, 800)).toMSecsSinceEpoch());
        ASSERT_NO_FATAL_FAILURE(startPool());
        tesk::core::CoreUpdatePoolTestAccess::stopBroadcast(*pool);
        // Registered under the interface type, not the concrete class of the pool.
        services.add<tesk::core::UpdatePool>(pool.get());
    }

    // Goes from the outside in: agent, manager, pool, then the handler, whose thread must have
    // ended before the routes it points to go away. The null checks cover a setup that stopped
    // halfway.
    void TearDown() override
    {
        agent.reset();
        communication.reset();
        if (pool)
            stopPool();
        pool.reset();
        if (handler)
            handler->waitForeverForQuit();
        handler.reset();
        routes.manager.reset();
        if (warehouseModule)
            warehouseModule->deinit();
        CoreUpdatePoolIT::TearDown();
    }

    // Has to stay above the trust and the server, which are initialised from it in declaration
    // order.
    const testsupport::TestPki pki = testsupport::makeTestPki();
    // Makes the network manager accept the test server's certificate for as long as the fixture
    // lives.
    const testsupport::ScopedTrustedAuthority trust{pki.authority.certificate};
    testsupport::TestHttpServer server{[](const TestRequest&) { return testsupport::httpResponse(200, "{}"); },
                                       pki.server};
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    testsupport::IniFiles files;
    std::unique_ptr<tesk::core::CoreConfigLoader> loader;
    std::unique_ptr<tesk::Extension::ExtensionManager> warehouseModule;
    tesk::ServiceRegistry warehouseServices;
    tesk::core::CoreWareHouse warehouse;
    tesk::core::AgentPool agents;
    tesk::NetworkManager network;
    std::unique_ptr<agenttest::RunningAgentManager> communication;
    std::unique_ptr<agenttest::TestAgent> agent;
    coretest::ShippedRoutes routes;
    std::unique_ptr<tesk::core::InternalEventHandler> handler;
};

TEST_F(UsageReportRoadIT, TheReportTimerSendsTheDashboardAndTheNodeStatusOfAConnectedAgent)
{
    agent = agenttest::TestAgent::local(communication->socketPath());
    agent->send({agenttest::helloWithEngines("Linux", {{"sigav_1_linux", 1}})});
    // The report lists the agents connected when it is built, so the agent must be in the pool
    // before the timer is set going.
    ASSERT_TRUE(testsupport::spinUntil([&] { return agents.size() == 1; }, 20000));

    const QVariantMap statistic{{"reporting", true},
                                {"time", "10:00"},
                                {"report_info_enable", QVariantMap{{"files_scanned_info", true},
                                                                   {"cdr_info", true},
                                                                   {"dlp_info", false},
                                                                   {"vul_info", true},
                                                                   {"node_info", true}}}};
    QString error;
    ASSERT_TRUE(core.store().setConfiguration(tesk::core::STATISTIC_CONFIG_PATH, statistic, QString(), error))
        << error.toStdString();
    // Comes after storing, so that whatever reads the configuration once the pool acts finds the
    // same settings.
    pool->notify(tesk::core::STATISTIC_CONFIG_PATH, statistic);

    ASSERT_TRUE(testsupport::spinUntil([&] { return server.requestCount() >= 1; }, 60000));
    const TestRequest request = server.requests().first();
    EXPECT_EQ(request.path, QByteArray("/stats/usages"));
    EXPECT_EQ(request.headers.value("apikey"), KEY_BYTES);
    const QVariantMap data = QJsonDocument::fromJson(request.body).toVariant().toMap().value("data").toMap();
    const QVariantMap statistics = data.value("statistics").toMap();
    EXPECT_TRUE(statistics.contains("veltrix")) << request.body.toStdString();
    EXPECT_FALSE(statistics.contains("dlp"));
    const QVariantList nodes = data.value("node_statuses").toMap().value("statuses").toList();
    // Fatal, because first() below needs a list that is not empty.
    ASSERT_EQ(nodes.size(), 1) << request.body.toStdString();
    QStringList engines;
    for (const QVariant& engine : nodes.first().toMap().value("engines").toList())
        engines.append(engine.toMap().value("id").toString());
    EXPECT_TRUE(engines.contains("sigav_1_linux")) << engines.join(',').toStdString();
    // toMap() turns a missing entry into an empty map, which would satisfy the next check on its
    // own.
    EXPECT_TRUE(data.value("update_config").canConvert<QVariantMap>());
    EXPECT_FALSE(data.value("update_config").toMap().contains("pickupfolder"));
}

} // namespace usagereportroad_it
