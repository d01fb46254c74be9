// A hub deployment in one process: the test plays the hub, and two core
// instances in database mode 2 share one PostgreSQL database, the test
// Redis, the test RabbitMQ node and one network-storage folder. Each party
// is a coretest::ScanHarness on module copies of its own folder; the hub's
// broker client only sends.

#include "scanharness.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/verdict.h"
#include "core/nas/nasfile.h"
#include "support/eventloopwait.h"
#include "support/rabbitmqtestserver.h"
#include "support/redistestserver.h"
#include "support/samplefiles.h"
#include "workflow/workflowcontext.h"

#include "coreblockrun.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <array>

namespace hubroad_it {

using tesk::Verdict;
using tesk::core::ScanRequest;
namespace nas = tesk::core::nas;

// Log ids of the message's settlement.
constexpr quint64 ACKNOWLEDGED = 4977;
constexpr quint64 REJECTED = 5070;
constexpr int WAIT_MS = 120000;

QString newDataId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

class HubRoadCshrdMqrbIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        testsupport::RedisServers* cacheServers = testsupport::redisServers();
        testsupport::RabbitServers* brokerServers = testsupport::rabbitServers();
        ASSERT_TRUE(cacheServers && cacheServers->shared) << "no test Redis server";
        ASSERT_TRUE(brokerServers && brokerServers->shared) << "no test RabbitMQ node";
        ASSERT_TRUE(sharedFolder.isValid());
        const std::array<coretest::ScanHarness*, 3> parties{&hub, &a, &b};
        const char* names[] = {"hub", "hub-a", "hub-b"};
        for (int i = 0; i < 3; ++i) {
            coretest::ScanHarness& party = *parties[i];
            party.dbMode = 2;
            party.instanceName = QString::fromLatin1(names[i]);
            party.withNetworkStorage = true;
            party.networkStorageHost = sharedFolder.path();
            party.sharedCacheSetup = cacheServers->shared->setup();
            party.brokerSetup = brokerServers->shared->setup();
            ASSERT_EQ(party.start(QStringLiteral("hubroad_it"), coretest::oneRulePolicy(1, QStringLiteral("open"))),
                      QString())
                << names[i];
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
        return coretest::startBlock(type, options, context);
    }

    // What the hub does for a submitted file: its request in the scan
    // database, the request's headers and values in the shared cache, the
    // data id on the broker's work queue; with a batch id, as a file of that
    // shared batch.
    void submit(const QString& dataId, const QString& storedId, const QString& fileName,
                const QString& batchId = QString())
    {
        QVariantMap preparation{{"data_id", "&data_id"}, {"file_id", "&stored"}};
        if (!batchId.isEmpty())
            preparation.insert(QStringLiteral("batch_id"), QStringLiteral("&batch"));
        ASSERT_TRUE(hubBlock(QStringLiteral("FakeHubPreprocess"), preparation,
                             {{"data_id", dataId},
                              {"stored", storedId},
                              {"batch", batchId},
                              {"_workflow.rule_name", "open"},
                              {"_workflow.rule_id", quint64(1)}}));
        cachedKeys.append(dataId);
        QJsonObject requestHeaders{{QStringLiteral("filename"), fileName}};
        if (!batchId.isEmpty())
            requestHeaders.insert(QStringLiteral("batch"), batchId);
        const QByteArray headers = QJsonDocument(requestHeaders).toJson(QJsonDocument::Compact);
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
    coretest::ScanHarness* runner(const ScanRequest& request)
    {
        for (coretest::ScanHarness* instance : {&a, &b}) {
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
    coretest::ScanHarness hub{QStringLiteral(HUB_COPIES_DIR "/hub")};
    coretest::ScanHarness a{QStringLiteral(HUB_COPIES_DIR "/a")};
    coretest::ScanHarness b{QStringLiteral(HUB_COPIES_DIR "/b")};
    QStringList cachedKeys;
};

TEST_F(HubRoadCshrdMqrbIT, OneInstanceScansEachSubmittedFileAcknowledgesItAndLeavesNoCopyBehind)
{
    struct Case
    {
        const char* what;
        QByteArray bytes;
        const char* name;
        Verdict verdict;
    };
    const Case cases[] = {
        {"the test string", testsupport::eicar(), "eicar.com", Verdict::Infected},
        {"a clean file", "nothing to see here\n", "notes.txt", Verdict::NoThreatDetected},
    };
    int acknowledged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dataId = newDataId();
        const QString storedId = hub.putOnStorage(c.bytes);
        ASSERT_FALSE(storedId.isEmpty());
        ASSERT_EQ(storedFiles().size(), 1);
        submit(dataId, storedId, QString::fromLatin1(c.name));

        ASSERT_TRUE(logged(ACKNOWLEDGED, ++acknowledged));
        EXPECT_EQ(log.countId(REJECTED), 0);
        std::unique_ptr<ScanRequest> request = a.finishedRequest(dataId, WAIT_MS);
        ASSERT_NE(request, nullptr);
        coretest::ScanHarness* ran = runner(*request);
        ASSERT_NE(ran, nullptr) << request->instanceId;
        coretest::ScanHarness* other = ran == &a ? &b : &a;
        // The verdict is the deployment's: the other instance reads it too.
        const std::unique_ptr<ScanRequest> seen = other->finishedRequest(dataId, WAIT_MS);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->verdict, c.verdict);
        EXPECT_EQ(request->verdict, c.verdict);

        EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS))
            << storedFiles().join(' ').toStdString();
        EXPECT_TRUE(QDir(ran->networkStorage->getNasFolderPath()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_TRUE(a.kernelFiles().isEmpty()) << a.kernelFiles().join(' ').toStdString();
        EXPECT_TRUE(b.kernelFiles().isEmpty()) << b.kernelFiles().join(' ').toStdString();
        // One run settled it: a second would have acknowledged or rejected too.
        EXPECT_EQ(log.countId(ACKNOWLEDGED), acknowledged);
        EXPECT_EQ(log.countId(REJECTED), 0);
    }
}

TEST_F(HubRoadCshrdMqrbIT, AnUnknownDataIdIsRejectedForGood)
{
    const QString unknown = newDataId();
    ASSERT_TRUE(hubBlock(QStringLiteral("SendScanRequestToBroker"), {{"data_id", "&data_id"}}, {{"data_id", unknown}}));
    ASSERT_TRUE(logged(REJECTED, 1));

    // A file sent after it is scanned; a requeued message would have come
    // back on the way.
    const QString dataId = newDataId();
    submit(dataId, hub.putOnStorage("after the unknown one\n"), QStringLiteral("after.txt"));
    ASSERT_TRUE(logged(ACKNOWLEDGED, 1));
    EXPECT_EQ(log.countId(REJECTED), 1);
}

TEST_F(HubRoadCshrdMqrbIT, AMissingStoredFileIsRequeuedOnceAndDroppedOnTheSecondDelivery)
{
    const QString storedId = hub.putOnStorage("removed before the scan\n");
    int status = 0;
    QString error;
    ASSERT_TRUE(
        nas::deleteFileOnNas(hub.networkStorage.get(), nas::NASProcessFileType::ORIGIN, storedId, status, error))
        << error.toStdString();
    const QString dataId = newDataId();
    submit(dataId, storedId, QStringLiteral("gone.txt"));

    ASSERT_TRUE(logged(REJECTED, 2));
    const QString after = newDataId();
    submit(after, hub.putOnStorage("after the missing one\n"), QStringLiteral("after.txt"));
    ASSERT_TRUE(logged(ACKNOWLEDGED, 1));
    EXPECT_EQ(log.countId(REJECTED), 2);
    for (coretest::ScanHarness* instance : {&a, &b})
        EXPECT_TRUE(QDir(instance->networkStorage->getNasFolderPath()).entryList(QDir::Files).isEmpty());
}

TEST_F(HubRoadCshrdMqrbIT, TheFilesOfASharedBatchAreCountedThroughTheCacheAndAClosedBatchTakesNoMore)
{
    namespace field = tesk::cshrd::field;
    // The batch as the hub opens it: its row and record, and its counters in
    // the shared cache.
    ScanRequest batch;
    batch.requestType = QStringLiteral("batch");
    batch.dataId = newDataId();
    // Its files are scanned under its rule.
    batch.rule = QStringLiteral("open");
    batch.ruleId = 1;
    QString error;
    hub.scanDb->insertBatchRequest(error, batch);
    ASSERT_EQ(error, QString());
    const std::unique_ptr<ScanRequest> opened = hub.scanDb->getScanBatch(batch.dataId);
    ASSERT_NE(opened, nullptr);
    const QString counters = field::batchKeyPrefix() + batch.dataId;
    cachedKeys << counters << batch.dataId;
    // The hub's caching worker shares the batch's record, its rule among its fields.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] {
            const QStringList record = hub.sharedCache->getCachingValues(batch.dataId, {field::requestStatic()});
            return !record.isEmpty() && QJsonDocument::fromJson(record.first().toUtf8()).object().value(QStringLiteral("rule")).toString() == QLatin1String("open");
        },
        WAIT_MS));
    ASSERT_TRUE(hub.sharedCache->insertCachingValues(
        counters, {{field::batchOpen(), 1}, {field::batchPending(), 0}, {field::batchHasFiles(), 0},
                   {field::batchVerdict(), 255}, {field::batchPriority(), 255}, {field::batchBlocked(), 0}}));
    const QStringList shown{field::batchPending(), field::batchHasFiles(), field::batchVerdict(),
                            field::batchBlocked()};

    const struct
    {
        QByteArray bytes;
        const char* name;
    } files[] = {
        {"first of the batch\n", "first.txt"},
        {testsupport::eicar(), "eicar.com"},
        {"last of the batch\n", "last.txt"},
    };
    for (const auto& file : files)
        submit(newDataId(), hub.putOnStorage(file.bytes), QString::fromLatin1(file.name), batch.dataId);
    ASSERT_TRUE(logged(ACKNOWLEDGED, 3));
    EXPECT_EQ(log.countId(REJECTED), 0);
    EXPECT_EQ(log.countId(5117), 0);
    // Every file linked and reported, the worst verdict kept, blocked.
    EXPECT_EQ(hub.sharedCache->getCachingValues(counters, QStringList(shown)), (QStringList{"0", "1", "1", "1"}));
    EXPECT_EQ(log.countId(9171), 0);

    // The hub closes the batch: a file sent for it now is not scanned.
    ASSERT_TRUE(hub.sharedCache->insertCachingValues(counters, {{field::batchOpen(), 0}}));
    const QString late = newDataId();
    submit(late, hub.putOnStorage("after the close\n"), QStringLiteral("late.txt"), batch.dataId);
    ASSERT_TRUE(logged(ACKNOWLEDGED, 4));
    EXPECT_EQ(log.countId(5117), 1);
    EXPECT_EQ(log.countId(REJECTED), 0);
    EXPECT_TRUE(testsupport::spinUntil([&] { return storedFiles().isEmpty(); }, WAIT_MS))
        << storedFiles().join(' ').toStdString();
    for (coretest::ScanHarness* instance : {&a, &b}) {
        EXPECT_TRUE(QDir(instance->networkStorage->getNasFolderPath()).entryList(QDir::Files).isEmpty());
        EXPECT_TRUE(instance->kernelFiles().isEmpty()) << instance->kernelFiles().join(' ').toStdString();
        const std::unique_ptr<ScanRequest> request = instance->scanDb->queryScanRequest(late);
        EXPECT_TRUE(!request || request->duration < 0) << "scanned by " << instance->instanceName.toStdString();
    }
    EXPECT_EQ(hub.sharedCache->getCachingValues(counters, QStringList(shown)), (QStringList{"0", "1", "1", "1"}));
}

} // namespace hubroad_it
