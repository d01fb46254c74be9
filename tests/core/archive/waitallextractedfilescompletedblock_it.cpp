// "WaitAllExtractedFilesCompleted" against the test Redis through our module
// "cshrd", on an unstarted scan database that keeps the archive's request.

#include "../coreblockrun.h"
#include "../scandbtestaccess.h"
#include "../sharedcache/sharedcacheclient.h"

#include "common/foundation/serviceregistry.h"
#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "support/redistestserver.h"
#include "support/testservers.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>
#include <QtCore/QVariantList>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace waitallextractedfilescompletedblock_it {

using tesk::core::ScanDbTestAccess;

const QVariantMap OPTIONS{{"data_id", "&data_id"}, {"wait_child_files_time", "wait_child_time"}};
// As the shipped definition gives them: the rule's scan time-out and the
// archive's extract result.
const QString SCAN_TIMEOUT = QStringLiteral("scan.filescan.global_scan_timeout");
const QVariantMap TIMED_OPTIONS{{"data_id", "&data_id"},
                                {"wait_child_files_time", "wait_child_time"},
                                {"timeout", "&scan.filescan.global_scan_timeout"},
                                {"output", "extract_result"},
                                {"output_description", "extract_result_text"}};

class WaitAllExtractedFilesCompletedCshrdIT : public testsupport::UnstartedScanDb
{
protected:
    void SetUp() override
    {
        UnstartedScanDb::SetUp();
        ASSERT_TRUE(shared.start(onRestartableServer()));
        registry.add(&db);
        registry.add(&shared.cache);
        context.m_services = &registry;
        context.insert("data_id", archive);
        context.insert("wait_child_time", qint64(-1));
        db.addToCache(testsupport::scanRequest(archive), false, false);
    }

    // The "CshrdOutage" suites' own server, which they may stop.
    virtual bool onRestartableServer() const { return false; }

    // The archive's hash as the children on both instances left it.
    void cacheArchive(int extracted, int completed, const QString& blockedReasons = QStringLiteral("[1,8]"))
    {
        ASSERT_TRUE(shared.cache.insertCachingValues(archive, {{"direct_child_extracted_files", extracted},
                                                               {"child_files_completed", completed},
                                                               {"_total_extracted_count", 7},
                                                               {"worst_data_id", "worst-child"},
                                                               {"worst_request_id", "18446744073709551000"},
                                                               {"worst_total_suspicious_or_infected_count", 3},
                                                               {"archive_blocked_reason", blockedReasons}}));
    }
    bool run(const QVariantMap& options = OPTIONS)
    {
        return coretest::startBlock(QStringLiteral("WaitAllExtractedFilesCompleted"), options, context);
    }
    // The block with the shipped definition's options, on a thread of its own.
    std::future<bool> runInBackground()
    {
        return std::async(std::launch::async, [this] { return run(TIMED_OPTIONS); });
    }
    // One member of the archive's two still out, the rule's scan time-out
    // given in minutes; the block's run on a thread of its own.
    std::future<bool> waitForOneMemberOfTwo(double timeoutMinutes)
    {
        cacheArchive(2, 1);
        context.insert(SCAN_TIMEOUT, timeoutMinutes);
        return runInBackground();
    }
    // The run ended in time, leaving the extract result and its text
    // (invalid: not written).
    void expectEnded(std::future<bool>& done, const QVariant& result, const QVariant& text)
    {
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(done.get());
        EXPECT_EQ(variable("extract_result"), result);
        EXPECT_EQ(variable("extract_result_text"), text);
    }
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }
    quint64 recordedTotal()
    {
        quint64 total = 0;
        ScanDbTestAccess::update(db, archive,
                                 [&](tesk::core::CachedScanRequest& entry) { total = entry.request->totalExtractedNum; });
        return total;
    }

    coretest::SharedCacheClient shared;
    coretest::OwnCacheKeys keys{shared.cache};
    const QString archive = keys.key(QStringLiteral("waitall"));
    tesk::ServiceRegistry registry;
    tesk::workflow::WorkflowContext context;
};

TEST_F(WaitAllExtractedFilesCompletedCshrdIT, AllChildrenDoneCopiesTheArchiveResultsFromTheCache)
{
    cacheArchive(3, 3);
    ASSERT_TRUE(run());
    EXPECT_EQ(variable("worst_data_id"), QVariant("worst-child"));
    EXPECT_EQ(variable("worst_request_id"), QVariant(quint64(18446744073709551000ULL)));
    EXPECT_EQ(variable("worst_total_suspicious_or_infected_count"), QVariant(3u));
    EXPECT_EQ(variable("archive_blocked_reason"), QVariant(QVariantList{1, 8}));
    EXPECT_EQ(recordedTotal(), 7u);
    // Stored even when the first question says done: -1 is nothing yet.
    EXPECT_GE(variable("wait_child_time").toLongLong(), 0);
    EXPECT_FALSE(context.m_variables.contains("extracted_workflows"));
}

TEST_F(WaitAllExtractedFilesCompletedCshrdIT, ItWaitsUntilTheCacheCountsEveryChildDone)
{
    cacheArchive(2, 1);
    context.insert("wait_child_time", qint64(250));
    std::future<bool> done = std::async(std::launch::async, [this] { return run(); });
    // One child is still out: the block cannot have ended.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(shared.cache.insertCachingValues(archive, {{"child_files_completed", 2}}));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_GE(variable("wait_child_time").toLongLong(), 250);
    EXPECT_EQ(variable("worst_data_id"), QVariant("worst-child"));
}

TEST_F(WaitAllExtractedFilesCompletedCshrdIT, BlockedReasonsThatAreNoArrayGiveAnEmptyList)
{
    for (const char* reasons : {"not json", "{\"a\":1}", ""}) {
        SCOPED_TRACE(reasons);
        cacheArchive(1, 1, QString::fromLatin1(reasons));
        ASSERT_TRUE(run());
        EXPECT_EQ(variable("archive_blocked_reason"), QVariant(QVariantList()));
    }
}

// A cache that cannot answer, one that holds no record of the archive, or
// none at all, never counts the members done: without a deadline the first
// failed question fails the archive, with one the cache is asked until it
// passes; a lost record ends the wait at once. Nothing of the cache is
// written.
TEST_F(WaitAllExtractedFilesCompletedCshrdIT, ACacheThatCannotAnswerFailsTheArchiveInsteadOfCountingItsMembersDone)
{
    tesk::core::RedisManager unreachable({});
    struct Row
    {
        const char* name;
        tesk::core::RedisManager* cache;
        QVariant timeoutMinutes; // invalid: no deadline
        qint64 minimumWaitMs;
    };
    const Row rows[] = {
        {"unreachable, no deadline", &unreachable, QVariant(), 0},
        {"unreachable until the deadline", &unreachable, 0.002, 120},
        {"no record of the archive, no deadline", &shared.cache, QVariant(), 0},
        {"no record of the archive, a deadline not waited for", &shared.cache, 60.0, 0},
        {"not registered", nullptr, 0.002, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables.remove("extract_result");
        context.m_variables.remove("extract_result_text");
        context.insert("wait_child_time", qint64(-1));
        if (row.timeoutMinutes.isValid())
            context.insert(SCAN_TIMEOUT, row.timeoutMinutes);
        else
            context.m_variables.remove(SCAN_TIMEOUT);
        registry.add<tesk::core::RedisManager>(row.cache);
        testsupport::LogCapture log;
        std::future<bool> done = runInBackground();
        expectEnded(done, 15, "EXTRACT_FAILED");
        EXPECT_EQ(log.countId(4684), 1);
        EXPECT_EQ(log.countId(4683), 0);
        EXPECT_GE(variable("wait_child_time").toLongLong(), row.minimumWaitMs);
        for (const char* name : {"worst_data_id", "worst_request_id", "worst_total_suspicious_or_infected_count",
                                 "archive_blocked_reason"})
            EXPECT_FALSE(context.m_variables.contains(name)) << name;
        EXPECT_EQ(recordedTotal(), 0u);
    }
}

// A member counted but lost on another instance never reports done: the
// rule's scan time-out ends the wait, and the archive fails instead of
// going on as if every member were scanned; the log says how many members
// reported. The definition's time-out comes first, the rule's where it
// gives none.
TEST_F(WaitAllExtractedFilesCompletedCshrdIT, AMemberThatNeverEndsFailsTheArchiveAtTheScanTimeOut)
{
    struct Row
    {
        const char* name;
        QVariantMap options;
        double ruleMinutes;
        QVariant result;
        QVariant text;
    };
    QVariantMap ownTimeout = TIMED_OPTIONS;
    ownTimeout.insert("timeout", 0.002);
    const Row rows[] = {
        // Minutes: 0.002 is 120 ms.
        {"the rule's time-out through the definition", TIMED_OPTIONS, 0.002, 15, "EXTRACT_FAILED"},
        {"the definition's own before the rule's", ownTimeout, 60.0, 15, "EXTRACT_FAILED"},
        {"the rule's where the definition gives none", OPTIONS, 0.002, QVariant(), QVariant()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        context.m_variables.remove("extract_result");
        context.m_variables.remove("extract_result_text");
        context.insert("wait_child_time", qint64(-1));
        cacheArchive(2, 1);
        context.insert(SCAN_TIMEOUT, row.ruleMinutes);
        testsupport::LogCapture log;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        std::future<bool> done = std::async(std::launch::async, [&] { return run(row.options); });
        expectEnded(done, row.result, row.text);
        const QList<QString> timedOut = log.linesWithId(4683);
        ASSERT_EQ(timedOut.size(), 1);
        EXPECT_TRUE(timedOut.first().contains(QLatin1String("1 of 2 reported"))) << timedOut.first().toStdString();
        EXPECT_GE(variable("wait_child_time").toLongLong(), 120);
        EXPECT_GE(variable("_archive_members_deadline").toLongLong(), before + 120);
        // What the members that did end left in the cache still counts.
        EXPECT_EQ(variable("worst_data_id"), QVariant("worst-child"));
        EXPECT_FALSE(context.m_variables.contains("extracted_workflows"));
    }
}

TEST_F(WaitAllExtractedFilesCompletedCshrdIT, MembersThatEndInTimeLeaveTheExtractResultAsItWas)
{
    context.insert("extract_result", 4);
    testsupport::LogCapture log;
    std::future<bool> done = waitForOneMemberOfTwo(10.0);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    ASSERT_TRUE(shared.cache.insertCachingValues(archive, {{"child_files_completed", 2}}));
    expectEnded(done, 4, QVariant());
    EXPECT_EQ(log.countId(4683), 0);
}

// On the restartable server: the cache goes away while the archive waits.
class WaitAllExtractedFilesCompletedCshrdOutageIT : public WaitAllExtractedFilesCompletedCshrdIT
{
protected:
    bool onRestartableServer() const override { return true; }
    void TearDown() override
    {
        if (!testsupport::acceptsOnLoopback(server()->port())) {
            QString log;
            EXPECT_TRUE(server()->restart(log)) << log.toStdString();
        }
        WaitAllExtractedFilesCompletedCshrdIT::TearDown();
    }
    static testsupport::RedisTestServer* server() { return testsupport::redisServers()->restartable.get(); }
};

// The members left uncounted when the cache went may never have been
// scanned: the deadline still frees the worker, and the archive fails.
TEST_F(WaitAllExtractedFilesCompletedCshrdOutageIT, ACacheLostMidWaitFailsTheArchiveAtTheDeadline)
{
    testsupport::LogCapture log;
    std::future<bool> done = waitForOneMemberOfTwo(0.05); // minutes: 3 s
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    server()->stop();
    expectEnded(done, 15, "EXTRACT_FAILED");
    EXPECT_EQ(log.countId(4684), 1);
    EXPECT_EQ(log.countId(4683), 0);
    EXPECT_GE(log.countId(5088), 1);
    EXPECT_GE(variable("wait_child_time").toLongLong(), 3000);
    EXPECT_FALSE(context.m_variables.contains("worst_data_id"));
    EXPECT_FALSE(context.m_variables.contains("extracted_workflows"));
}

// A cache that answers again before the deadline but came back empty has
// lost the archive's record: the members can never be counted, and the wait
// ends at once instead of holding the worker until the deadline.
TEST_F(WaitAllExtractedFilesCompletedCshrdOutageIT, ACacheBackEmptyFailsTheArchiveWithoutWaitingForTheDeadline)
{
    context.insert("extract_result", 4);
    testsupport::LogCapture log;
    std::future<bool> done = waitForOneMemberOfTwo(60.0);
    server()->stop();
    ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(5088) >= 1; }, 60000, 20));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    QString serverLog;
    ASSERT_TRUE(server()->restart(serverLog)) << serverLog.toStdString();
    expectEnded(done, 15, "EXTRACT_FAILED");
    EXPECT_EQ(log.countId(4684), 1);
    EXPECT_EQ(log.countId(4683), 0);
    EXPECT_FALSE(context.m_variables.contains("worst_data_id"));
}

} // namespace waitallextractedfilescompletedblock_it
