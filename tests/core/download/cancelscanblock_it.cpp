// "CancelScan" on the real scan database (instance 300) beside a running
// download engine, whose downloads come from a loopback server of the test's
// own that holds them open.

#include "core/download/cancelscanblock.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "core/download/basedownloader.h"
#include "support/outboundtestsupport.h"
#include "support/eventloopwait.h"
#include "support/testhttpserver.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace cancelscanblock_it {

using tesk::Verdict;
using tesk::core::DownloadStatus;
using tesk::core::ScanRequest;

const QString RUNNING = QStringLiteral("0123456789abcdef0123456789abcd01");
const QString FINISHED = QStringLiteral("0123456789abcdef0123456789abcd02");
const QString UNKNOWN = QStringLiteral("0123456789abcdef0123456789abcd03");

class CancelScanIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("cancelscan_it"), QStringLiteral("cancel-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(folder.isValid());
        engine.setOutboundPolicy(&outbound);
        engine.start();
        registry.add<tesk::core::BaseDownloader>(&engine);
        registry.add(db.get());
        context.m_services = &registry;
    }

    void TearDown() override { engine.waitForeverForQuit(); }

    // A running request in the cache, changed as given.
    void cacheRunning(const QString& dataId, const std::function<void(ScanRequest&)>& change = {})
    {
        ScanRequest request;
        request.dataId = dataId;
        QString error;
        db->insertScanRequest(error, request, true);
        ASSERT_TRUE(error.isEmpty()) << error.toStdString();
        if (change) {
            ASSERT_TRUE(tesk::core::ScanDbTestAccess::update(
                *db, dataId, [&](tesk::core::CachedScanRequest& entry) { change(*entry.request); }));
        }
    }

    // Runs the block with the option values; the variables it left.
    QVariantMap cancel(const QVariant& dataIds, bool withError = true)
    {
        context.m_variables = {{QStringLiteral("test.ids"), dataIds}};
        QVariantMap options{{QStringLiteral("dataId"), QStringLiteral("&test.ids")}};
        if (withError)
            options.insert(QStringLiteral("error"), QStringLiteral("cancel_err"));
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("CancelScan"), options, context));
        return context.m_variables;
    }

    std::unique_ptr<ScanRequest> cached(const QString& dataId) { return cachedRequest(dataId); }

    QTemporaryDir folder;
    testsupport::LoopbackPolicy outbound;
    tesk::core::BaseDownloader engine;
    tesk::workflow::WorkflowContext context;
};

TEST_F(CancelScanIT, EachDataIdIsCancelledOrNamesWhyNot)
{
    struct Case
    {
        const char* name;
        QVariant ids;
        // The error text left, and whether the running scan was cancelled.
        QString error;
        bool runningCancelled;
    };
    const Case cases[] = {
        {"one string", RUNNING, QString(), true},
        {"a one-element list", QStringList{RUNNING}, QString(), true},
        {"an empty list", QStringList{}, QString(), false},
        {"unknown, running", QStringList{UNKNOWN, RUNNING}, QStringLiteral("invalid"), true},
        {"running, finished", QStringList{RUNNING, FINISHED}, QStringLiteral("finished"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->clearCache();
        sql(QStringLiteral("DELETE FROM scan.file"));
        cacheRunning(RUNNING, [](ScanRequest& request) { request.blocked = false; });
        cacheRunning(FINISHED, [](ScanRequest& request) { request.duration = 12; });
        testsupport::LogCapture log;
        const QVariantMap variables = cancel(c.ids);
        EXPECT_EQ(variables.value(QStringLiteral("cancel_err")).toString().toStdString(), c.error.toStdString());
        EXPECT_TRUE(variables.contains(QStringLiteral("cancel_err")));
        const std::unique_ptr<ScanRequest> running = cached(RUNNING);
        ASSERT_TRUE(running);
        EXPECT_EQ(running->verdict == Verdict::Cancelled, c.runningCancelled);
        EXPECT_EQ(running->currentAvVerdict == Verdict::Cancelled, c.runningCancelled);
        EXPECT_EQ(running->blocked, c.runningCancelled);
        // Still running: its own workflow ends it.
        EXPECT_EQ(running->duration, -1);
        const std::unique_ptr<ScanRequest> finished = cached(FINISHED);
        ASSERT_TRUE(finished);
        EXPECT_EQ(finished->verdict, Verdict::InProgress);
        EXPECT_EQ(log.countId(2652), c.error == QLatin1String("invalid") ? 1 : 0);
        EXPECT_EQ(log.countId(2653), c.error == QLatin1String("finished") ? 1 : 0);
    }
}

TEST_F(CancelScanIT, AnotherInstancesScanIsLeftAloneWithoutALogLine)
{
    cacheRunning(RUNNING, [](ScanRequest& request) { request.instanceId = qint16(OWN + 1); });
    testsupport::LogCapture log;
    const QVariantMap variables = cancel(RUNNING);
    EXPECT_EQ(variables.value(QStringLiteral("cancel_err")).toString(), QStringLiteral("instance_mismatched"));
    EXPECT_EQ(cached(RUNNING)->verdict, Verdict::InProgress);
    for (const quint64 id : {2652, 2653, 4129})
        EXPECT_EQ(log.countId(id), 0) << id;
}

TEST_F(CancelScanIT, AWhitelistedScanKeepsItsVerdictButIsBlocked)
{
    cacheRunning(RUNNING, [](ScanRequest& request) {
        request.verdict = Verdict::Whitelisted;
        request.blocked = false;
    });
    cancel(RUNNING);
    const std::unique_ptr<ScanRequest> request = cached(RUNNING);
    EXPECT_EQ(request->verdict, Verdict::Whitelisted);
    EXPECT_TRUE(request->blocked);
}

TEST_F(CancelScanIT, WithoutTheErrorOptionNothingIsWritten)
{
    const QVariantMap variables = cancel(QStringList{UNKNOWN}, false);
    EXPECT_EQ(variables.keys(), QStringList{QStringLiteral("test.ids")});
}

// The download of a running scan is cancelled; one that has ended already
// is not asked about, and one the engine does not know is logged.
TEST_F(CancelScanIT, ARunningDownloadIsCancelledAndAnEndedOneIsNotAsked)
{
    testsupport::TestHttpServer server([](const testsupport::TestRequest&) {
        return testsupport::TestResponse{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome", false};
    });
    QFile target(folder.filePath(QStringLiteral("download")));
    tesk::core::BaseDownloadOptions options;
    options.verb = "GET";
    const std::unique_ptr<tesk::core::BaseDownloadResource> resource(
        engine.download(server.url(QStringLiteral("/held")), &target, options, RUNNING));
    ASSERT_TRUE(resource);
    ASSERT_TRUE(testsupport::spinUntil([&] { return resource->getDownloadedBytes() > 0; }, 20000));

    const QString url = server.url(QStringLiteral("/held")).toString();
    cacheRunning(RUNNING, [&](ScanRequest& request) { request.downloadUrl = url; });
    cacheRunning(FINISHED, [&](ScanRequest& request) {
        request.downloadUrl = url;
        request.downloadStatus = qint32(DownloadStatus::DownloadSuccess);
    });
    cacheRunning(UNKNOWN, [&](ScanRequest& request) { request.downloadUrl = url; });
    testsupport::LogCapture log;
    cancel(QStringList{RUNNING, FINISHED});
    EXPECT_TRUE(testsupport::spinUntil([&] { return resource->isFinished(); }, 20000));
    EXPECT_EQ(resource->getStatus(), DownloadStatus::DownloadCancelled);
    EXPECT_EQ(cached(RUNNING)->verdict, Verdict::Cancelled);
    EXPECT_EQ(cached(FINISHED)->verdict, Verdict::Cancelled);
    EXPECT_EQ(log.countId(4129), 0);

    cancel(UNKNOWN);
    EXPECT_EQ(log.countId(4129), 1);
    EXPECT_EQ(cached(UNKNOWN)->verdict, Verdict::Cancelled);
}

} // namespace cancelscanblock_it
