/*
 * Runs a workflow manager against real executors, with REST requests sent over a socket pair and
 * events answered to a receiver object. A test starts a run, waits until a reply, a log line or a
 * Probe event shows how far it has got, and then checks the outcome or stops the manager. The
 * Probe is shared by the whole process, so the fixture resets it before each test and releases
 * held runs afterwards. Elapsed times are compared with wide bounds to tell an immediate return
 * from a wait that ran into its limit.
 */
#include "common/foundation/logtestsupport.h"
#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "support/eventloopwait.h"
#include "workflow/workflowmanager.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

using exchangetest::EventReceiver;
using exchangetest::ExchangeWorkflows;
using exchangetest::FrontendMsg_Head;
using exchangetest::FrontendPeer;
using exchangetest::Probe;
using exchangetest::SocketPair;
using tesk::TESKEvent;
using tesk::workflow::WorkflowManager;

namespace {

// The order of the members matters: the manager is built from the factory in workflows, and the
// peer from the frontend end of pair, so both sources must be declared first. It also means that
// the manager is destroyed before the factory it uses.
class WorkflowManagerIT : public ::testing::Test
{
protected:
    WorkflowManagerIT()
        : manager(std::make_unique<WorkflowManager>(workflows.factory.get()))
        , peer(pair.frontend)
    {
        Probe::instance().reset();
    }
    // Held runs are released first, because the wait that follows would otherwise run into its
    // time limit. The manager is null after the test that destroys it itself.
    ~WorkflowManagerIT() override
    {
        // Nothing may linger into the next test.
        Probe::instance().release();
        if (manager) {
            manager->terminateWorkflows();
            manager->waitForWorkflowsFinished();
        }
    }

    ExchangeWorkflows workflows;
    std::unique_ptr<WorkflowManager> manager;
    SocketPair pair;
    FrontendPeer peer;
    EventReceiver receiver;
};

// The "id" parameter of a log line.
QString idOf(const QString& line)
{
    // The id ends at the next quote, and a line without one gives an empty text.
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("id='([^']*)'")).match(line);
    return match.captured(1);
}

} // namespace

TEST_F(WorkflowManagerIT, RestRunIsStartedAndCleanedUpOnTheStartingThread)
{
    testsupport::LogCapture capture;
    manager->startWorkflow(quint64(pair.takeCore()));
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/admin/config/rule/7")));
    // The reply has to arrive as exactly three frames, with only the third marked as the last.
    for (const bool last : {false, false, true}) {
        const auto frame = peer.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->response().last(), last);
    }
    EXPECT_TRUE(peer.closedWithoutData());

    // The clean-up needs this thread's events.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(480) == 1; }));
    const QList<QString> lines = capture.sync();
    const QList<QString> started = testsupport::linesOf(lines, 478);
    const QList<QString> finished = testsupport::linesOf(lines, 480);
    ASSERT_EQ(started.size(), 1);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_LT(lines.indexOf(started.first()), lines.indexOf(finished.first()));
    // The id contains the class and the address of the executor. Its last character is cut off
    // before the comparison below, since the later id continues with a name at that point and
    // would not start with the complete earlier one.
    EXPECT_TRUE(idOf(started.first()).startsWith(QLatin1String("tesk::workflow::RestWorkflowExecutor(0x")));
    // The same executor; by then it had been named after its channel.
    EXPECT_TRUE(idOf(finished.first()).startsWith(idOf(started.first()).chopped(1)));
    EXPECT_TRUE(idOf(finished.first()).contains(QLatin1String("WF-:")));

    QElapsedTimer clock;
    clock.start();
    manager->waitForWorkflowsFinished();
    EXPECT_LT(clock.elapsed(), 1000);
}

// With nothing running, the wait must return without using up any of its time limit.
TEST_F(WorkflowManagerIT, WithoutRunsStopAndWaitReturnAtOnce)
{
    QElapsedTimer clock;
    clock.start();
    manager->terminateWorkflows();
    manager->waitForWorkflowsFinished();
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(WorkflowManagerIT, ExtraValuesReachEveryRunAndRequestsCannotReplaceThem)
{
    manager->setAddToContext({{QStringLiteral("product_name"), QStringLiteral("Quillon")}});
    manager->startWorkflow(quint64(pair.takeCore()));
    // The request sends the same key as a header and as a query value. Both end up under prefixed
    // names, "rest.header.product_name" and "rest.query.product_name", so the value set through
    // the manager stays in place under the plain key.
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/admin/config/rule/7",
                                                    {{"product_name", "forged"}}, {{"product_name", "forged"}})));
    const auto reply = peer.read();
    ASSERT_TRUE(reply);
    const QJsonObject body = exchangetest::bodyObject(*reply);
    EXPECT_EQ(body.value(QStringLiteral("product_name")).toString(), QStringLiteral("Quillon"));
    EXPECT_EQ(body.value(QStringLiteral("rest.header.product_name")).toString(), QStringLiteral("forged"));
    EXPECT_EQ(body.value(QStringLiteral("rest.query.product_name")).toString(), QStringLiteral("forged"));
}

TEST_F(WorkflowManagerIT, EventRunPostsItsReply)
{
    manager->startWorkflow(TESKEvent(QStringLiteral("EXEC_PASS"), {{QStringLiteral("n"), 1}}, &receiver,
                                     QStringLiteral("PASSED")));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !receiver.received.isEmpty(); }));
    EXPECT_EQ(receiver.received.first().event, QStringLiteral("PASSED"));
    // The reply carries the data the event came with, here n = 1, together with the result of the
    // run.
    EXPECT_EQ(receiver.received.first().data,
              (QVariantMap{{QStringLiteral("n"), 1}, {QStringLiteral("workflow.result"), true}}));
}

TEST_F(WorkflowManagerIT, StopDuringAReplyFailsTheSendAndClosesTheConnection)
{
    manager->startWorkflow(quint64(pair.takeCore()));
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/await-stop")));
    // Stopping any earlier could hit the run before it has reached its reply, and the failed send
    // would not be exercised.
    ASSERT_TRUE(Probe::instance().waitFor(QStringLiteral("awaiting stop")));

    QElapsedTimer clock;
    clock.start();
    manager->terminateWorkflows();
    manager->waitForWorkflowsFinished();
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(Probe::instance().events(),
              (QStringList{QStringLiteral("awaiting stop"), QStringLiteral("Cannot send message to Frontend")}));
    EXPECT_TRUE(peer.closedWithoutData());
}

TEST_F(WorkflowManagerIT, WaitForARunThatIgnoresTheStopGivesUpAfterTwiceTheFrontendTimeout)
{
    // The wait is limited to twice this value, so 500 gives the lower bound of 1000 ms checked
    // below. The upper bound of 4000 ms leaves room for a slow machine.
    const exchangetest::ScopedFrontendTimeout timeout(500);
    manager->startWorkflow(quint64(pair.takeCore()));
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/linger")));
    ASSERT_TRUE(Probe::instance().waitFor(QStringLiteral("lingering")));

    QElapsedTimer clock;
    clock.start();
    manager->terminateWorkflows();
    manager->waitForWorkflowsFinished();
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 4000);
    // Shows that the wait gave up while the run was still held, and did not return because the run
    // had ended.
    EXPECT_FALSE(Probe::instance().events().contains(QStringLiteral("released")));
}

TEST_F(WorkflowManagerIT, DestroyingTheManagerLeavesARunningExecutorToFinishOnItsOwn)
{
    const exchangetest::ScopedFrontendTimeout timeout(500);
    testsupport::LogCapture capture;
    manager->startWorkflow(TESKEvent(QStringLiteral("EXEC_LINGER"), {}, &receiver, QStringLiteral("DONE")));
    ASSERT_TRUE(Probe::instance().waitFor(QStringLiteral("lingering")));
    // A QPointer turns null when its object is deleted, so the test can follow the executor's
    // lifetime without owning it.
    const QPointer<tesk::PooledRun> executor(Probe::instance().lastRun());
    ASSERT_FALSE(executor.isNull());

    manager->terminateWorkflows();
    // The clock starts after the stop request, so it measures the destructor alone, which has to
    // wait up to the same limit before it leaves the run behind.
    QElapsedTimer clock;
    clock.start();
    manager.reset();
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 4000);
    ASSERT_FALSE(executor.isNull());
    EXPECT_TRUE(executor->isRunning());
    const QList<QString> left = capture.linesWithId(481);
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(left.first().contains(QStringLiteral("WorkflowExecutor still running at shutdown")));
    EXPECT_TRUE(left.first().contains(QStringLiteral("tesk::workflow::EventWorkflowExecutor(0x")));

    // The run goes on to its normal end and is deleted afterwards.
    Probe::instance().release();
    // Waits for the reply and for the deletion of the executor. With the manager gone, the
    // fixture's destructor no longer waits for the run, so it has to be over before the test
    // returns and the factory and receiver are destroyed.
    ASSERT_TRUE(testsupport::spinUntil([&] { return !receiver.received.isEmpty() && executor.isNull(); }));
    EXPECT_EQ(receiver.received.first().data.value(QStringLiteral("workflow.result")), QVariant(true));
}
