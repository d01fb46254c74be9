#pragma once

// A hub deployment in one process: the test plays the hub, and two core
// instances in database mode 2 share one PostgreSQL database (each party
// registered as an instance of its own), the test
// Redis, the test RabbitMQ node and one network-storage folder. Each party
// is a coretest::ScanHarness on module copies of its own folder; the hub's
// broker client only sends.

#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/rabbitmqtestserver.h"
#include "support/redistestserver.h"
#include "workflow/workflowcontext.h"

#include "coreblockrun.h"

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
        tesk::workflow::WorkflowContext context;
        context.m_services = &hub.services;
        context.m_variables = variables;
        return startBlock(type, options, context);
    }

    // What the hub does for a file submitted under the rule: its request in
    // the scan database, the request's headers (the file name, the rule's
    // name with ruleHeader) and values in the shared cache, the data id on
    // the broker's work queue; with a batch id, as a file of that shared
    // batch.
    void submit(const QString& dataId, const QString& storedId, const QString& fileName,
                const QString& batchId = QString(), const QString& ruleName = QStringLiteral("open"),
                quint64 ruleId = 1, bool ruleHeader = false)
    {
        QVariantMap preparation{{"data_id", "&data_id"}, {"file_id", "&stored"}};
        if (!batchId.isEmpty())
            preparation.insert(QStringLiteral("batch_id"), QStringLiteral("&batch"));
        ASSERT_TRUE(hubBlock(QStringLiteral("FakeHubPreprocess"), preparation,
                             {{"data_id", dataId},
                              {"stored", storedId},
                              {"batch", batchId},
                              {"_workflow.rule_name", ruleName},
                              {"_workflow.rule_id", ruleId}}));
        cachedKeys.append(dataId);
        QJsonObject headerFields{{QStringLiteral("filename"), fileName}};
        if (!batchId.isEmpty())
            headerFields.insert(QStringLiteral("batch"), batchId);
        if (ruleHeader)
            headerFields.insert(QStringLiteral("rule"), ruleName);
        const QByteArray headers = QJsonDocument(headerFields).toJson(QJsonDocument::Compact);
        // The request's record names the client's address, which the upload
        // gave the hub; the record the preparation wrote has none.
        const QStringList record = hub.sharedCache->getCachingValues(dataId, {QStringLiteral("static")});
        ASSERT_EQ(record.size(), 1);
        QJsonObject fixed = QJsonDocument::fromJson(record.first().toUtf8()).object();
        ASSERT_FALSE(fixed.isEmpty()) << record.first().toStdString();
        fixed.insert(QStringLiteral("source"), QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(hub.sharedCache->insertCachingValues(
            dataId, {{"request", QString::fromUtf8(headers)},
                     {"static", QString::fromUtf8(QJsonDocument(fixed).toJson(QJsonDocument::Compact))},
                     {"file_id", storedId}}));
        ASSERT_TRUE(hubBlock(QStringLiteral("SendScanRequestToBroker"), {{"data_id", "&data_id"}},
                             {{"data_id", dataId}}));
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
