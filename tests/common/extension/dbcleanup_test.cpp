#include "common/extension/dbprivate.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dbcleanup_test {

using tesk::sql::DbPrivate;
using testsupport::linesOf;
using testsupport::spinFor;
using testsupport::spinUntil;

namespace {

constexpr qint64 HOUR = 3600000;

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Records the points of its batches; reports "not finished" while batches
// are left, and can hold a batch until released (or for at most 5 s).
class ScriptedCleanup : public DbPrivate
{
public:
    explicit ScriptedCleanup(const QString& schema, int interval = 20)
        : DbPrivate(schema, 1)
    {
        registerCleanup(interval);
    }

    using DbPrivate::onCleanup;

    bool doCleanup(qint64 point) override
    {
        std::unique_lock locker(mutex);
        recorded.push_back(point);
        changed.notify_all();
        changed.wait_for(locker, std::chrono::seconds(5), [&] { return !holding; });
        if (batchesLeft > 0) {
            --batchesLeft;
            return true;
        }
        return false;
    }

    std::vector<qint64> points()
    {
        std::lock_guard locker(mutex);
        return recorded;
    }

    int count() { return int(points().size()); }

    void hold()
    {
        std::lock_guard locker(mutex);
        holding = true;
    }

    void release()
    {
        std::lock_guard locker(mutex);
        holding = false;
        changed.notify_all();
    }

    void setBatchesLeft(int count)
    {
        std::lock_guard locker(mutex);
        batchesLeft = count;
    }

    // Runs the event loop until the number of batches reached count.
    bool waitForBatches(int count, int timeoutMs = 5000)
    {
        return spinUntil([&] { return this->count() >= count; }, timeoutMs);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<qint64> recorded;
    bool holding = false;
    int batchesLeft = 0;
};

// A class that registers but keeps the base doCleanup(), which never finishes.
class EndlessCleanup : public DbPrivate
{
public:
    explicit EndlessCleanup(const QString& schema)
        : DbPrivate(schema, 1)
    {
        registerCleanup(1);
    }
};

class DbCleanupTest : public testing::Test
{
protected:
    void SetUp() override { tesk::sql::initCleanup(); }
    void TearDown() override { tesk::sql::deinitCleanup(); }

    testsupport::LogCapture log;
};

TEST_F(DbCleanupTest, PeriodicPassRunsBatchByBatchThenIdles)
{
    ScriptedCleanup db(QStringLiteral("periodic"));
    db.setBatchesLeft(2);
    const qint64 before = now();
    db.setCleanupRange(HOUR);
    const qint64 after = now();

    ASSERT_TRUE(db.waitForBatches(3));
    spinFor(200);
    const std::vector<qint64> points = db.points();
    ASSERT_EQ(points.size(), 3u);
    EXPECT_GE(points.front(), before - HOUR);
    EXPECT_LE(points.front(), after - HOUR);
    EXPECT_EQ(points, std::vector<qint64>(3, points.front()));

    const QList<QString> lines = log.sync();
    EXPECT_EQ(linesOf(lines, 4118, QStringLiteral("schema='periodic'")).size(), 3);
    EXPECT_EQ(linesOf(lines, 4119, QStringLiteral("schema='periodic', point='%1'").arg(points.front())).size(), 1);
    EXPECT_FALSE(linesOf(lines, 4117, QStringLiteral("Schema='periodic'")).isEmpty());
}

TEST_F(DbCleanupTest, OnDemandAgeGivesThePoint)
{
    const qint64 longAgo = 2 * now();
    struct Case
    {
        qint64 age;
        qint64 lowest; // offsets from the time of the request; 0 = absolute
        bool relative;
    };
    const QList<Case> cases = {
        {0, 0, false},          // everything
        {-5, 0, false},         // everything
        {60000, -60000, true},  // one minute old
        {longAgo, 1, false},    // before the epoch: nothing, never "everything"
    };
    for (const Case& c : cases) {
        ScriptedCleanup db(QStringLiteral("ondemand"));
        const qint64 before = now();
        db.cleanupOnDemand(c.age);
        const qint64 after = now();
        ASSERT_TRUE(db.waitForBatches(1)) << c.age;
        const qint64 point = db.points().front();
        if (c.relative) {
            EXPECT_GE(point, before + c.lowest) << c.age;
            EXPECT_LE(point, after + c.lowest) << c.age;
        } else {
            EXPECT_EQ(point, c.lowest) << c.age;
        }
        spinFor(100);
        EXPECT_EQ(db.count(), 1) << c.age;
    }
}

TEST_F(DbCleanupTest, RetentionOffDropsAPendingPeriodicPoint)
{
    ScriptedCleanup db(QStringLiteral("off"));
    db.setCleanupRange(HOUR);
    db.setCleanupRange(-1);
    spinFor(200);
    EXPECT_TRUE(db.points().empty());
    EXPECT_EQ(linesOf(log.sync(), 4116, QStringLiteral("schema='off'")).size(), 1);

    db.remindCleanup();
    spinFor(100);
    EXPECT_TRUE(db.points().empty());

    db.setCleanupRange(2 * HOUR);
    EXPECT_TRUE(db.waitForBatches(1));
}

TEST_F(DbCleanupTest, ReminderWaitsForAPendingOnDemandPassButKeepsTheRange)
{
    ScriptedCleanup db(QStringLiteral("waiting"));
    db.cleanupOnDemand(0);
    db.setCleanupRange(-1);
    db.setCleanupRange(2 * HOUR);
    ASSERT_TRUE(db.waitForBatches(1));
    spinFor(100);
    EXPECT_EQ(db.points(), std::vector<qint64>{0});
    const QList<QString> lines = log.sync();
    EXPECT_EQ(linesOf(lines, 4115, QStringLiteral("schema='waiting'")).size(), 2);
    EXPECT_TRUE(linesOf(lines, 4116, QStringLiteral("schema='waiting'")).isEmpty());

    // The range stored meanwhile drives the next reminder.
    const qint64 before = now();
    db.remindCleanup();
    ASSERT_TRUE(db.waitForBatches(2));
    EXPECT_GE(db.points().at(1), before - 2 * HOUR);
    EXPECT_LE(db.points().at(1), now() - 2 * HOUR);
}

TEST_F(DbCleanupTest, PointSetDuringABatchSurvivesTheEndOfThePass)
{
    ScriptedCleanup db(QStringLiteral("overlap"));
    db.hold();
    db.cleanupOnDemand(0);
    ASSERT_TRUE(db.waitForBatches(1));
    const qint64 before = now();
    db.cleanupOnDemand(60000);
    db.release();

    ASSERT_TRUE(db.waitForBatches(2));
    EXPECT_EQ(db.points().front(), 0);
    EXPECT_GE(db.points().at(1), before - 60000);
    spinFor(100);
    EXPECT_EQ(db.count(), 2);
    const QList<QString> lines = log.sync();
    EXPECT_TRUE(linesOf(lines, 4119, QStringLiteral("point='0'")).isEmpty());
    EXPECT_EQ(linesOf(lines, 4119, QStringLiteral("schema='overlap'")).size(), 1);
}

TEST_F(DbCleanupTest, UnfinishedBatchIsRepeatedAtEveryTick)
{
    ScriptedCleanup db(QStringLiteral("repeat"), 50);
    db.setBatchesLeft(1000);
    db.cleanupOnDemand(60000);
    ASSERT_TRUE(db.waitForBatches(4));
    const std::vector<qint64> points = db.points();
    EXPECT_EQ(std::vector<qint64>(points.begin(), points.begin() + 4), std::vector<qint64>(4, points.front()));

    db.setBatchesLeft(0);
    const int finishedAt = db.count() + 1;
    ASSERT_TRUE(db.waitForBatches(finishedAt));
    spinFor(200);
    EXPECT_EQ(db.count(), finishedAt);
}

TEST_F(DbCleanupTest, TickAfterStopSkipsTheBatchAndClearsThePoint)
{
    ScriptedCleanup db(QStringLiteral("stopped"));
    tesk::sql::deinitCleanup();
    EXPECT_TRUE(DbPrivate::shouldStop());

    db.cleanupOnDemand(0);
    db.onCleanup();
    db.onCleanup();
    EXPECT_TRUE(db.points().empty());
    EXPECT_EQ(linesOf(log.sync(), 4119, QStringLiteral("schema='stopped', point='0'")).size(), 1);
}

TEST_F(DbCleanupTest, DeinitWaitsForTheRunningBatchWhichSeesTheStop)
{
    class StopAware : public DbPrivate
    {
    public:
        StopAware()
            : DbPrivate(QStringLiteral("stopaware"), 1)
        {
            registerCleanup(20);
        }
        bool doCleanup(qint64) override
        {
            started = true;
            for (int i = 0; i < 500 && !shouldStop(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sawStop = shouldStop();
            finished = true;
            return true;
        }
        std::atomic<bool> started{false};
        std::atomic<bool> sawStop{false};
        std::atomic<bool> finished{false};
    } db;

    db.cleanupOnDemand(0);
    ASSERT_TRUE(spinUntil([&] { return db.started.load(); }));
    EXPECT_FALSE(DbPrivate::shouldStop());
    std::atomic<bool> finishedFirst{false};
    std::thread stopper([&] {
        tesk::sql::deinitCleanup();
        finishedFirst = db.finished.load();
    });
    stopper.join();
    EXPECT_TRUE(db.sawStop);
    EXPECT_TRUE(finishedFirst);
}

TEST_F(DbCleanupTest, ObjectDestroyedWithTicksQueuedIsNotCalled)
{
    {
        EndlessCleanup db(QStringLiteral("shortlived"));
        db.cleanupOnDemand(0);
        // Destroyed while its ticks keep coming.
        ASSERT_TRUE(spinUntil(
            [&] { return !linesOf(log.sync(), 4117, QStringLiteral("Schema='shortlived'")).isEmpty(); }, 20000));
    }
    const int ticks = linesOf(log.sync(), 4117, QStringLiteral("Schema='shortlived'")).size();
    spinFor(100);
    EXPECT_EQ(linesOf(log.sync(), 4117, QStringLiteral("Schema='shortlived'")).size(), ticks);
}

// Run under ThreadSanitizer too: requests from two threads while ticks run.
TEST(DbCleanupThreadsTest, RequestsFromTwoThreadsWhileTicksRun)
{
    tesk::sql::initCleanup();
    {
        ScriptedCleanup db(QStringLiteral("threads"), 1);
        db.setBatchesLeft(1000000);
        std::atomic<int> running{2};
        std::thread reminder([&] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 3 == 0)
                    db.setCleanupRange(i % 2 ? -1 : HOUR);
                else
                    db.remindCleanup();
                if (i % 100 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            --running;
        });
        std::thread onDemand([&] {
            for (int i = 0; i < 2000; ++i) {
                db.cleanupOnDemand(i % 2 ? 0 : 1000);
                if (i % 100 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            --running;
        });
        EXPECT_TRUE(spinUntil([&] { return running == 0; }, 60000));
        reminder.join();
        onDemand.join();
        // The batches run on the cleanup's own thread, which a loaded machine
        // may not have scheduled yet.
        EXPECT_TRUE(spinUntil([&] { return !db.points().empty(); }));

        // Whatever the threads left behind, a new request runs and finishes.
        db.setBatchesLeft(0);
        const int before = db.count();
        db.cleanupOnDemand(0);
        ASSERT_TRUE(spinUntil([&] { return db.count() > before && db.points().back() == 0; }));
        spinFor(100);
        const int settled = db.count();
        spinFor(100);
        EXPECT_EQ(db.count(), settled);
    }
    tesk::sql::deinitCleanup();
}

} // namespace

}  // namespace dbcleanup_test
