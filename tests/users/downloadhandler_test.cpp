/*
 * Exercises the one-use download ids: registering, claiming by id and address, removing, and
 * sweeping by age. The fixture replaces the handler's clock with one the test sets and lets the
 * test call the tick, so ageing an id takes no real time. State is read back through the test
 * access class and through log lines picked by number. A lookup that accepts an id also uses it
 * up, so the order of calls matters. The last test repeats the basic calls with the handler on a
 * thread of its own.
 */
#include "users/downloadhandler.h"

#include "common/foundation/logtestsupport.h"
#include "sessiontestaccess.h"
#include "support/testeventloopthread.h"

#include <QtCore/QThread>

#include <gtest/gtest.h>

namespace downloadhandler_test {

using tesk::rest::DownloadHandler;
using Access = tesk::rest::DownloadHandlerTestAccess;
using namespace testsupport::clients;

namespace {

const QString ID = QStringLiteral("d0wnl0ad-1d");

// A handler on the test's thread with a clock the test moves and ticks it drives.
class DownloadHandlerTest : public testing::Test
{
protected:
    DownloadHandler handler;
    // Declared after handler because its initialiser uses it. The value is in milliseconds and
    // starts at START, and the test moves time by writing through the pointer.
    std::shared_ptr<std::atomic<qint64>> time = Access::manualClock(handler, START);
};

// Each case lacks one part: the user, the id or the address. A refusal must not start the timer
// either, as there would be nothing to sweep.
TEST_F(DownloadHandlerTest, IncompleteRequestsAreRefusedWithoutALogLine)
{
    const struct
    {
        quint64 userId;
        QString id;
        QString source;
    } cases[] = {{0, ID, HOST}, {7, QString(), HOST}, {7, ID, QString()}};
    testsupport::LogCapture log;
    for (const auto& c : cases)
        EXPECT_FALSE(handler.addDownloadId(c.userId, c.id, c.source)) << c.userId << " " << c.id.toStdString();
    EXPECT_FALSE(handler.removeDownloadId(0));
    EXPECT_TRUE(log.sync().isEmpty());
    EXPECT_FALSE(Access::timerRunning(handler));
}

// Time moves on 500 ms between the two calls, so a replaced or refreshed entry would show START +
// 500 and not START.
TEST_F(DownloadHandlerTest, ASecondIdForAUserIsRefusedAndTheFirstKept)
{
    ASSERT_TRUE(handler.addDownloadId(7, ID, HOST));
    *time += 500;
    testsupport::LogCapture log;
    EXPECT_FALSE(handler.addDownloadId(7, QStringLiteral("second-id"), QStringLiteral("10.9.9.9")));

    const QList<QString> lines = log.linesWithId(3809);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("DownloadHandler: Re-generate download ID")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("userId='7'")));
    const auto kept = Access::entry(handler, 7);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->downloadId, ID);
    EXPECT_EQ(kept->source, HOST);
    EXPECT_EQ(kept->timestamp, START);
    // 0 means no user. This miss must not use up the first id, which the next line still claims.
    EXPECT_EQ(handler.getUserIdForDownload(QStringLiteral("second-id"), QStringLiteral("10.9.9.9")), 0u);
    EXPECT_EQ(handler.getUserIdForDownload(ID, HOST), 7u);
}

TEST_F(DownloadHandlerTest, AnIdIsAcceptedFromItsClientOnlyWithTheLoopbackAddressesAsOne)
{
    const struct
    {
        QString stored;
        QString given;
        bool accepted;
    } cases[] = {
        {LOOPBACK4, LOOPBACK6, true},
        {LOOPBACK6, LOOPBACK4, true},
        {LOOPBACK4, LOOPBACK4, true},
        {HOST, HOST, true},
        {HOST, QStringLiteral("10.1.2.4"), false},
        {HOST, LOOPBACK4, false},
        {LOOPBACK6, HOST, false},
        {LOOPBACK4, QStringLiteral("localhost"), false},
        {LOOPBACK4, QStringLiteral("::ffff:127.0.0.1"), false},
    };
    for (const auto& c : cases) {
        // A new handler for each case, since a refused row leaves its id pending and user 7 could
        // not register again.
        DownloadHandler fresh;
        ASSERT_TRUE(fresh.addDownloadId(7, ID, c.stored));
        EXPECT_EQ(fresh.getUserIdForDownload(ID, c.given), c.accepted ? 7u : 0u)
            << c.stored.toStdString() << " -> " << c.given.toStdString();
        // A refused request leaves the id for its own client.
        EXPECT_EQ(Access::entry(fresh, 7).has_value(), !c.accepted);
    }
}

TEST_F(DownloadHandlerTest, AnIdIsUsedOnceAndTheLowerUserWinsASharedText)
{
    // User 9 registers first, so the 4 that comes back is due to the lower number and not to the
    // order of arrival.
    ASSERT_TRUE(handler.addDownloadId(9, ID, HOST));
    ASSERT_TRUE(handler.addDownloadId(4, ID, HOST));
    EXPECT_FALSE(handler.getUserIdForDownload(ID.toUpper(), HOST)) << "ids are case-sensitive";
    EXPECT_EQ(handler.getUserIdForDownload(ID, HOST), 4u);
    EXPECT_EQ(handler.getUserIdForDownload(ID, HOST), 9u);
    EXPECT_EQ(handler.getUserIdForDownload(ID, HOST), 0u);
}

TEST_F(DownloadHandlerTest, AnIdLivesUntilTheFirstTickAfterItsTenthSecond)
{
    // Ticks fall at START + 10000 * n; the id arrives 1 ms after the first.
    handler.addDownloadId(3, QStringLiteral("other"), HOST);
    Access::tick(handler);
    *time = START + 1;
    ASSERT_TRUE(handler.addDownloadId(7, ID, HOST));
    *time = START + 10000;
    Access::tick(handler);
    EXPECT_TRUE(Access::entry(handler, 7)) << "9999 ms old at the next tick";
    EXPECT_FALSE(Access::entry(handler, 3)) << "10000 ms old";

    // Past its age but not swept: still good.
    *time = START + 15000;
    // Both users now hold the same text. User 7 wins although that id is 14999 ms old, since the
    // lookup does not refuse it for its age, and the entry of user 8 is left.
    ASSERT_TRUE(handler.addDownloadId(8, ID, HOST));
    EXPECT_EQ(handler.getUserIdForDownload(ID, HOST), 7u);

    *time = START + 20000;
    Access::tick(handler);
    EXPECT_TRUE(Access::entry(handler, 8));
    *time = START + 30000;
    testsupport::LogCapture log;
    Access::tick(handler);
    EXPECT_FALSE(Access::entry(handler, 8));
    // User 8 held the last id and it is gone by now, so the 1 in the line is not what remains
    // after the sweep.
    const QList<QString> lines = log.linesWithId(3811);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("DownloadHandler: Clean up outdated download IDs")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("Download IDs stored='1'")));
}

TEST_F(DownloadHandlerTest, TheTimerRunsExactlyWhileIdsArePending)
{
    testsupport::LogCapture log;
    const auto lines = [&](quint64 id) { return log.countId(id); };

    ASSERT_TRUE(handler.addDownloadId(1, ID, HOST));
    EXPECT_TRUE(Access::timerRunning(handler));
    ASSERT_TRUE(handler.addDownloadId(2, ID, HOST));
    EXPECT_EQ(lines(3810), 1) << "started once";

    struct Step
    {
        const char* name;
        std::function<void()> act;
        bool running;
    };
    // The steps run in order on one handler and build on each other. The first claim takes the id
    // from user 1 and leaves that of user 2, which the second claim takes.
    const QList<Step> steps{
        {"one of two consumed", [&] { handler.getUserIdForDownload(ID, HOST); }, true},
        {"the last consumed", [&] { handler.getUserIdForDownload(ID, HOST); }, false},
        {"a new id", [&] { handler.addDownloadId(1, ID, HOST); }, true},
        {"the last removed", [&] { EXPECT_TRUE(handler.removeDownloadId(1)); }, false},
        {"another new id", [&] { handler.addDownloadId(1, ID, HOST); }, true},
        {"the last swept", [&] { *time += 10000; Access::tick(handler); }, false},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(Access::timerRunning(handler), step.running) << step.name;
    }
    // Starts: the first id, a new id and another new id. Stops: the last consumed, the last
    // removed and the last swept.
    EXPECT_EQ(lines(3810), 3);
    EXPECT_EQ(lines(3812), 3);

    // Every call that finds no id logs it again, the timer stopped or not.
    EXPECT_FALSE(handler.removeDownloadId(5));
    EXPECT_EQ(handler.getUserIdForDownload(ID, HOST), 0u) << "a miss leaves the timer alone";
    EXPECT_EQ(lines(3812), 4);
    const QList<QString> stopped = log.linesWithId(3812);
    EXPECT_TRUE(stopped.first().contains(
        QLatin1String("DownloadHandler: Timer has stopped because of empty download id list")));
}

// Goes through a start, a refused second id, a claim, a removal with nothing left to remove and a
// sweep, so that the messages of these paths are all looked at.
TEST_F(DownloadHandlerTest, IdsAndAddressesNeverReachALogLine)
{
    testsupport::LogCapture log;
    handler.addDownloadId(1, ID, HOST);
    handler.addDownloadId(1, ID, HOST);
    handler.getUserIdForDownload(ID, HOST);
    handler.removeDownloadId(1);
    handler.addDownloadId(2, ID, HOST);
    *time += 10000;
    Access::tick(handler);
    const QList<QString> lines = log.sync();
    // Without any line the loop below would pass having checked nothing.
    EXPECT_FALSE(lines.isEmpty());
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(ID)) << line.toStdString();
        EXPECT_FALSE(line.contains(HOST)) << line.toStdString();
    }
}

TEST(DownloadHandlerThreadTest, OperationsWorkFromAnyThreadAndFromTheHandlersOwn)
{
    testsupport::TestEventLoopThread thread;
    thread.start();
    // Created on the thread so that the handler belongs to it: a Qt timer has to be started and
    // stopped on the thread of its object.
    auto handler = tesk::callOnOwnerThread(&thread, [] { return std::make_unique<DownloadHandler>(); });
    ASSERT_EQ(handler->thread(), &thread);

    // From the test's thread: each call waits for the handler's thread.
    EXPECT_TRUE(handler->addDownloadId(1, ID, HOST));
    EXPECT_TRUE(Access::timerRunning(*handler));
    EXPECT_EQ(handler->getUserIdForDownload(ID, HOST), 1u);

    // On the handler's own thread the calls run directly instead of waiting on themselves.
    const quint64 found = tesk::callOnOwnerThread(handler.get(), [&] {
        EXPECT_EQ(QThread::currentThread(), &thread);
        EXPECT_TRUE(handler->addDownloadId(2, ID, LOOPBACK4));
        EXPECT_FALSE(handler->removeDownloadId(3));
        return handler->getUserIdForDownload(ID, LOOPBACK6);
    });
    EXPECT_EQ(found, 2u);
    EXPECT_FALSE(Access::timerRunning(*handler));

    // Destroyed on its own thread for the same reason, before the thread object goes out of scope.
    tesk::runOnOwnerThread(&thread, [&] { handler.reset(); });
}

} // namespace

}  // namespace downloadhandler_test
