// A hub deployment of two real cores (coretest::HubDeployment): both
// instances in database mode 2 on one database, the test Redis, the test
// RabbitMQ node and one network-storage folder, the test playing the hub.
// The deployment is started once for the suite; every case leaves it idle.

#include "hubdeployment.h"

#include "support/samplefiles.h"

#include <QtCore/QJsonArray>

#include <gtest/gtest.h>

namespace hubdeployment_it {

namespace {

using coretest::HubDeployment;
using testsupport::CoreProcess;
using testsupport::HttpReply;

} // namespace

class HubDeploymentCshrdMqrbIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_unavailable = HubDeployment::unavailable();
        if (!s_unavailable.isEmpty())
            return;
        testsupport::RedisServers* cacheServers = testsupport::redisServers();
        testsupport::RabbitServers* brokerServers = testsupport::rabbitServers();
        if (!cacheServers || !cacheServers->shared || !brokerServers || !brokerServers->shared) {
            s_failed = QStringLiteral("no test Redis server or RabbitMQ node");
            return;
        }
        s_deployment = std::make_unique<HubDeployment>(*cacheServers->shared, *brokerServers->shared);
        s_failed = s_deployment->start();
    }

    static void TearDownTestSuite() { s_deployment.reset(); }

    void SetUp() override
    {
        if (!s_unavailable.isEmpty())
            GTEST_SKIP() << s_unavailable.toStdString();
        ASSERT_EQ(s_failed, QString());
        ASSERT_TRUE(s_deployment->coreA.running() && s_deployment->coreB.running()) << "an instance has ended";
    }

    void TearDown() override
    {
        if (HasFailure() && s_deployment) {
            for (CoreProcess* core : s_deployment->cores())
                s_deployment->printLogs(*core);
        }
    }

    HubDeployment& deployment() { return *s_deployment; }

    static inline std::unique_ptr<HubDeployment> s_deployment;
    static inline QString s_unavailable;
    static inline QString s_failed;
};

TEST_F(HubDeploymentCshrdMqrbIT, BothInstancesServeInCoreModeZeroWithEveryModuleOfTheDeploymentLoaded)
{
    const QSet<QString> expected{QStringLiteral("dbpg"), QStringLiteral("dwpg"), QStringLiteral("ekm"),
                                 QStringLiteral("auth"), QStringLiteral("cshrd"), QStringLiteral("mqrb"),
                                 QStringLiteral("nsh2")};
    for (CoreProcess* core : deployment().cores()) {
        SCOPED_TRACE(deployment().nameOf(*core).toStdString());
        EXPECT_EQ(HubDeployment::coreMode(*core), 0);
        EXPECT_EQ(CoreProcess::request({core->url(QStringLiteral("/ready"))}).status, 200);
        // A module whose set-up failed would have stopped the start.
        const QSet<QString> loaded = HubDeployment::loadedModules(*core);
        EXPECT_TRUE(loaded.contains(expected)) << QStringList(loaded.values()).join(' ').toStdString();
    }
}

} // namespace hubdeployment_it
