#pragma once

// A hub deployment in one process: the test plays the hub, and two core
// instances in database mode 2 share one PostgreSQL database (each party
// registered as an instance of its own), the test
// Redis, the test RabbitMQ node and one network-storage folder. Each party
// is a coretest::ScanHarness on module copies of its own folder; the hub's
// broker client only sends.

#include "hubside.h"
#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/rabbitmqtestserver.h"
#include "support/redistestserver.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <array>
#include <iostream>

namespace coretest {

class HubRoadFixture : public testing::Test
{
protected:
    // Log ids of the message's settlement.
    static constexpr quint64 ACKNOWLEDGED = 4977;
    static constexpr quint64 REJECTED = 5070;
    static constexpr int WAIT_MS = 120000;

    static QString newDataId() { return QUuid::createUuid().toString(QUuid::Id128); }

    // The policy every party starts with; one rule, "open", by default.
    virtual QVariantMap policy() const { return oneRulePolicy(1, QStringLiteral("open")); }

    void SetUp() override
    {
        if (const QString why = ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        testsupport::RedisServers* cacheServers = testsupport::redisServers();
        testsupport::RabbitServers* brokerServers = testsupport::rabbitServers();
        ASSERT_TRUE(cacheServers && cacheServers->shared) << "no test Redis server";
        ASSERT_TRUE(brokerServers && brokerServers->shared) << "no test RabbitMQ node";
        ASSERT_TRUE(sharedFolder.isValid());
        const std::array<ScanHarness*, 3> parties{&hub, &a, &b};
        const char* names[] = {"hub", "hub-a", "hub-b"};
        // One database for the deployment, where each party registers as an
        // instance of its own.
        const QString database = testsupport::dbpgSetup(QStringLiteral("hubroad_it"), QString())
                                     .value(QStringLiteral("dbname"))
                                     .toString();
        for (int i = 0; i < 3; ++i) {
            ScanHarness& party = *parties[i];
            party.dbpgSettings.insert(QStringLiteral("dbname"), database);
            party.dbMode = 2;
            party.instanceName = QString::fromLatin1(names[i]);
            party.withNetworkStorage = true;
            party.networkStorageHost = sharedFolder.path();
            party.sharedCacheSetup = cacheServers->shared->setup();
            party.brokerSetup = brokerServers->shared->setup();
            ASSERT_EQ(party.start(QStringLiteral("hubroad_it"), policy()), QString()) << names[i];
            // The hub only sends: it takes no message of the work queue.
            if (&party == &hub)
                hub.broker->deinit();
        }
    }

    void TearDown() override
    {
        if (HasFailure()) {
            for (const QString& line : log.sync()) {
                if (line.contains(QLatin1String("WARNING")) || line.contains(QLatin1String("ERROR")))
                    std::cerr << line.toStdString() << std::endl;
            }
        }
        if (hub.sharedCache) {
            for (const QString& key : cachedKeys)
                hub.sharedCache->removeCachingKey(key);
        }
        a.stop();
        b.stop();
        hub.stop();
    }

    // Runs a block of the hub's on a context of the variables.
    bool hubBlock(const QString& type, const QVariantMap& options, const QVariantMap& variables)
    {
        return runHubBlock(hub, type, options, variables);
    }

    // What the hub does for a file submitted under the rule (hubside.h);
    // with a batch id, as a file of that shared batch.
    void submit(const QString& dataId, const QString& storedId, const QString& fileName,
                const QString& batchId = QString(), const QString& ruleName = QStringLiteral("open"),
                quint64 ruleId = 1, bool ruleHeader = false)
    {
        cachedKeys.append(dataId);
        ASSERT_EQ(submitThroughHub(hub, {dataId, storedId, fileName, batchId, ruleName, ruleId, ruleHeader}), QString());
    }

    // Waits until the log holds count lines of the id.
    bool logged(quint64 id, int count)
    {
        return testsupport::spinUntil([&] { return log.countId(id) >= count; }, WAIT_MS);
    }

    // The instance whose run took the request over; null when none did.
    ScanHarness* runner(const tesk::core::ScanRequest& request)
    {
        for (ScanHarness* instance : {&a, &b}) {
            if (request.instanceId == qint16(instance->scanDb->getInstanceId()))
                return instance;
        }
        return nullptr;
    }

    QStringList storedFiles() const
    {
        return QDir(sharedFolder.path() + QStringLiteral("/files")).entryList(QDir::Files);
    }

    testsupport::LogCapture log;
    QTemporaryDir sharedFolder;
    ScanHarness hub{QStringLiteral(HUB_COPIES_DIR "/hub")};
    ScanHarness a{QStringLiteral(HUB_COPIES_DIR "/a")};
    ScanHarness b{QStringLiteral(HUB_COPIES_DIR "/b")};
    QStringList cachedKeys;
};

} // namespace coretest
