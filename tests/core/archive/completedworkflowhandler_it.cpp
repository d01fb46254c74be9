// The completed-workflow handler on real child workflow executors (a test
// definition whose one block sets the child's variables), the real core
// status manager, and the scan database and configuration store on the test
// cluster.

#include "core/archive/completedworkflowhandler.h"

#include "completedhandlersteps.h"

#include "../coreblockrun.h"
#include "../ekm/fakeekm.h"
#include "../ownscandb.h"
#include "../scansettingstestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "core/archive/archiveconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/sharedcache/sharedcacheclient.h"
#include "core/status/corestatusmanager.h"
#include "common/foundation/util/jsonutils.h"
#include "support/eventloopwait.h"
#include "support/qtprinters.h"
#include "workflow/baseworkflow.h"
#include "workflow/workflowblockregistry.h"
#include "workflow/workflowconfigurationloader.h"

#include <QtCore/QDateTime>
#include <QtCore/QUuid>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using tesk::core::ScanRequest;
using tesk::workflow::BaseWorkflow;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowExecutor;

namespace completedworkflowhandler_it {

const QString CHILD_DEFINITION = QStringLiteral(":/completedtest/workflows/child.workflow");
// append() passes a child its orders through these context variables; the child's block reads them
// from its own context when it runs.
const QString CHILD_VARIABLES = QStringLiteral("test.child_variables");
const QString HOLD = QStringLiteral("test.hold");
// Milliseconds a held child waits at most for the gate.
const QString HOLD_MS = QStringLiteral("test.hold_ms");

// Holds the children that ask for it until the test opens it.
struct Gate
{
    // Guards `open`; the condition variable is waited on with this mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;

    // Until open, the run's thread is asked to stop (as a real child's
    // blocks notice within a second) or ms pass; bounded so that a broken
    // test ends instead of hanging.
    void wait(qint64 ms = 60000)
    {
        // Fixed once before the loop, so the short waits below cannot add up to more than ms.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock lock(mutex);
        while (!open && !QThread::currentThread()->isInterruptionRequested()) {
            // An interruption request does not notify this condition variable, so the wait is cut
            // into slices of at most 20 ms and the loop looks at the request between them.
            // wait_until returns the predicate, so true means the gate opened; otherwise the wait
            // ends once the deadline has passed.
            if (changed.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                                   [this] { return open; })
                || std::chrono::steady_clock::now() >= until)
                return;
        }
    }
    void setOpen(bool value)
    {
        {
            // Changing `open` under the lock keeps a waiter from testing it, missing the change
            // and then sleeping through the notification.
            const std::lock_guard lock(mutex);
            open = value;
        }
        changed.notify_all();
    }
};

// Global because the registry builds the child blocks from a context alone, leaving no other way
// to hand them a gate. It outlives a test, so SetUp() closes it again.
Gate gate;
// Held children that left the gate because their run was asked to stop.
std::atomic<int> stoppedHolds{0};

// The child's workflow: leaves the map CHILD_VARIABLES in the context, as
// the scan and verdict blocks of a real child would, then waits at the gate
// when HOLD is set.
class TestExtractedChildBlock : public tesk::workflow::BaseWorkflowBlock
{
public:
    explicit TestExtractedChildBlock(WorkflowContext& context)
        : BaseWorkflowBlock(context)
    {
    }
    static QString blockName() { return QStringLiteral("TestExtractedChild"); }
    bool run() override
    {
        // Stored before the wait, so a held child that is stopped early has still left its results
        // for the fold.
        m_context.insert(m_context.m_variables.value(CHILD_VARIABLES).toMap());
        if (m_context.m_variables.value(HOLD).toBool()) {
            gate.wait(m_context.m_variables.value(HOLD_MS, 60000).toLongLong());
            // wait() does not say why it returned, so the thread's interruption flag is asked
            // afterwards.
            if (QThread::currentThread()->isInterruptionRequested())
                ++stoppedHolds;
        }
        // True even after a stop: the run ends normally and its variables can be folded like those
        // of other children.
        return true;
    }
};

using TestHandler = archivetest::CompletedHandlerSteps;

// Calls the handler's steps directly on the test's thread, while children run as real executors on
// their own threads. The usual path is append() to create a child, _canStartExtractedWorkflow() or
// finish() to run it, and _handleExtractedWorkflowList() to fold its variables into `archive` and
// drop its executor. value() then reads the outcome.
class CompletedWorkflowHandlerIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("completedhandler_it"), QStringLiteral("completed-core")); }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        // The previous test's TearDown() left the gate open; a child asking to be held would
        // otherwise run straight through.
        gate.setOpen(false);
        // The child definition names its block, so the registry has to know the class before a
        // child runs.
        blocks.addBlock<TestExtractedChildBlock>();
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::rest::ConfigDb>(&settings.store);
        services.add<tesk::core::CoreStatusManager>(&status);
        archive.m_services = &services;
        archive.m_blockRegistry = &blocks;
        archive.m_loader = std::make_shared<tesk::workflow::WorkflowConfigurationLoader>();
        // The handler works on `archive` itself, not on a copy: tests may change its variables or
        // services later and the handler sees the change.
        handler = std::make_unique<TestHandler>(archive);
        // These name the context variables that receive an extraction limit's code and text.
        handler->setOptions({{"output", "extract.result"}, {"output_description", "extract.text"}});
    }

    void TearDown() override
    {
        // Held children end, and the list goes with the archive's context.
        gate.setOpen(true);
        // The list has two owners, `list` and the variant in the archive's context. Both have to
        // go before the executors are destroyed, and the gate is opened first so that no child is
        // still held by then.
        handler.reset();
        list.reset();
        archive.m_variables.clear();
    }

    // The archive's list, made on first use.
    QSharedPointer<tesk::core::ExtractedWorkflowList> childList()
    {
        // After list.reset() the next call creates a new list and replaces the one in the context,
        // which frees the old executors. Looping tests use this to start each round without
        // children.
        if (!list) {
            list = QSharedPointer<tesk::core::ExtractedWorkflowList>::create();
            archive.insert(tesk::core::EXTRACTED_WORKFLOWS, tesk::core::extractedWorkflowsValue(list));
        }
        return list;
    }

    // Appends a new, unstarted child whose workflow leaves these variables,
    // its context made from the archive's as the archive blocks make it.
    // A held child waits at the gate, at most holdMs.
    WorkflowExecutor& append(const QVariantMap& variables, bool hold = false, qint64 holdMs = 60000)
    {
        // A copy of the archive's context as it is now, so values folded from earlier children are
        // visible to this child, apart from the keys removed below. The child's own variables are
        // laid over them when its block runs.
        auto context = std::make_unique<WorkflowContext>(archive);
        for (const QString& key : tesk::core::REMOVE_FROM_DATASTORE_STRINGS)
            context->m_variables.remove(key);
        context->insert(CHILD_VARIABLES, variables);
        context->insert(HOLD, hold);
        context->insert(HOLD_MS, holdMs);
        // The workflow refers to the context while the unique_ptr still owns it; both are released
        // together into the executor two lines further down.
        auto workflow = std::make_unique<BaseWorkflow>(CHILD_DEFINITION, *context);
        auto& executors = childList()->executors;
        executors.push_back(std::make_unique<WorkflowExecutor>(context.release(), workflow.release(), true));
        // The executor lives on the heap, so the reference survives growth of the container. It
        // dangles once a fold has removed this child or the list is gone.
        return *executors.back();
    }

    static void finish(WorkflowExecutor& executor)
    {
        // A child that the handler has already started must not be started twice; it is then just
        // waited for.
        if (!executor.isRunning() && !executor.isFinished())
            executor.start();
        // A fatal assertion leaves this function alone, so after a time-out the calling test goes
        // on with its next statement.
        ASSERT_TRUE(executor.wait(QDeadlineTimer(60000)));
    }

    // Runs one child to its end and folds it.
    void fold(const QVariantMap& variables)
    {
        finish(append(variables));
        // False means that no child is left in the list, so fold() fits tests that have no other
        // child pending.
        EXPECT_FALSE(handler->_handleExtractedWorkflowList(false));
    }

    QVariant value(const QString& key) const { return archive.m_variables.value(key); }

    void setQueue(int count)
    {
        // The status manager offers single steps, not a setter, so the count is walked down or up
        // to the wanted value; one of the two loops does nothing.
        while (status.getScanQueueInformation() > quint32(count))
            status.decreaseScanQueue();
        while (status.getScanQueueInformation() < quint32(count))
            status.increaseScanQueue();
    }

    coretest::ScanSettings settings{manager};
    tesk::core::CoreStatusManager status;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowBlockRegistry blocks;
    WorkflowContext archive;
    QSharedPointer<tesk::core::ExtractedWorkflowList> list;
    // Declared after `archive`, so it is destroyed first and does not outlive the context it works
    // on.
    std::unique_ptr<TestHandler> handler;
};

// Allowed children with a verdict: the cases that need no database look-up.
QVariantMap allowedChild(int verdict)
{
    return {{"_verdict", verdict}, {"allowed", true}};
}

TEST_F(CompletedWorkflowHandlerIT, WithoutAListThereIsNothingToStartOrCollect)
{
    // A missing variable, a number and a text must all be treated like an absent list. The invalid
    // variant comes first because it inserts nothing, and so tests the missing key.
    for (const QVariant& held : {QVariant(), QVariant(42), QVariant(QStringLiteral("list"))}) {
        SCOPED_TRACE(held.typeName() ? held.typeName() : "missing");
        if (held.isValid())
            archive.insert(tesk::core::EXTRACTED_WORKFLOWS, held);
        EXPECT_TRUE(handler->_isEmptyWorkflowList());
        // True here means that there is nothing to wait for, not that something was started.
        EXPECT_TRUE(handler->_canStartExtractedWorkflow());
        EXPECT_FALSE(handler->_handleExtractedWorkflowList(false));
        EXPECT_FALSE(handler->_handleExtractedWorkflowList(true));
    }
    childList();
    EXPECT_TRUE(handler->_isEmptyWorkflowList());
    EXPECT_TRUE(handler->_canStartExtractedWorkflow());
    EXPECT_FALSE(handler->_handleExtractedWorkflowList(false));
}

TEST_F(CompletedWorkflowHandlerIT, TheNewestChildStartsOnlyBelowAQuarterOfTheQueueCapacity)
{
    struct Row
    {
        const char* name;
        QVariantMap scan;
        int queue;
        bool starts;
    };
    // The limit is the capacity divided by 4 as an integer, and the queue must be below it: 500
    // gives 125, so 124 passes and 125 does not; 7 gives 1. A capacity of 3, or a missing one,
    // gives 0, which no queue length is below.
    const Row rows[] = {
        {"500 at 124", {{"max_queue_per_agent", 500}}, 124, true},
        {"500 at 125", {{"max_queue_per_agent", 500}}, 125, false},
        {"7 at 0", {{"max_queue_per_agent", 7}}, 0, true},
        {"7 at 1", {{"max_queue_per_agent", 7}}, 1, false},
        {"3 at 0", {{"max_queue_per_agent", 3}}, 0, false},
        {"missing at 0", {}, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        settings.set(row.scan);
        setQueue(row.queue);
        list.reset();
        // This second child is what brings the limit into play, since an only child starts
        // regardless.
        append(allowedChild(0));
        WorkflowExecutor& newest = append(allowedChild(0));
        EXPECT_EQ(handler->_canStartExtractedWorkflow(), row.starts);
        // The child's block returns at once, so it may have finished before this line; checking
        // isRunning() alone would fail at random.
        EXPECT_EQ(newest.isRunning() || newest.isFinished(), row.starts);
        EXPECT_FALSE(handler->_isEmptyWorkflowList());
    }
}

TEST_F(CompletedWorkflowHandlerIT, AnOnlyChildStartsWhateverTheQueueHolds)
{
    // A queue of 1000 is far above the limit of 125, and without the setting the limit is 0. Both
    // would hold back a child that had siblings.
    for (const QVariantMap& scan : {QVariantMap{{"max_queue_per_agent", 500}}, QVariantMap{}}) {
        settings.set(scan);
        setQueue(1000);
        list.reset();
        WorkflowExecutor& only = append(allowedChild(0));
        EXPECT_TRUE(handler->_canStartExtractedWorkflow());
        finish(only);
    }
}

TEST_F(CompletedWorkflowHandlerIT, WithAThresholdOfZeroChildrenRunOneAfterAnother)
{
    // A capacity of 3 gives 3 / 4 = 0, so a child can start just when it is alone in the list.
    settings.set({{"max_queue_per_agent", 3}});
    WorkflowExecutor& first = append({{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", 1}});
    EXPECT_TRUE(handler->_canStartExtractedWorkflow());
    WorkflowExecutor& second = append({{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", 2}});
    // The first child may have ended by now, but it counts as a sibling until it is folded out of
    // the list.
    EXPECT_FALSE(handler->_canStartExtractedWorkflow());
    EXPECT_FALSE(second.isRunning() || second.isFinished());

    finish(first);
    // Folding removes the first child and returns true because the second is still listed. That
    // one is now alone, so the next call starts it.
    EXPECT_TRUE(handler->_handleExtractedWorkflowList(false));
    EXPECT_TRUE(handler->_canStartExtractedWorkflow());
    finish(second);
    EXPECT_FALSE(handler->_handleExtractedWorkflowList(false));
    // 1 from the first child and 2 from the second.
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), 3u);
}

// The queue has room throughout: only the running siblings hold the newest
// child back, and the end of one of them lets it start.
TEST_F(CompletedWorkflowHandlerIT, TheNewestChildWaitsWhileTheMostSiblingsAllowedRun)
{
    settings.set({{"max_queue_per_agent", 500}});
    setQueue(0);
    // Taken from the code under test and not written as a number, so the test holds wherever the
    // allowed count differs.
    const int most = tesk::core::maxRunningExtractedWorkflows();
    ASSERT_GE(most, 1);
    WorkflowExecutor& first = append(allowedChild(0), true);
    ASSERT_TRUE(handler->_canStartExtractedWorkflow());
    // With the first child this brings the number of held, running children to exactly `most`.
    // Each has to be started before the next is appended, because the handler starts the newest
    // one.
    for (int i = 1; i < most; ++i) {
        append(allowedChild(0), true);
        ASSERT_TRUE(handler->_canStartExtractedWorkflow());
    }
    WorkflowExecutor& newest = append(allowedChild(0));
    EXPECT_FALSE(handler->_canStartExtractedWorkflow());
    EXPECT_FALSE(newest.isRunning() || newest.isFinished());

    // Ends this one child through an interruption request while the gate stays shut, so the others
    // keep running.
    first.stop();
    finish(first);
    // Folding takes the ended child off the list, which leaves most - 1 running and a free place
    // for the newest.
    EXPECT_TRUE(handler->_handleExtractedWorkflowList(false));
    EXPECT_TRUE(handler->_canStartExtractedWorkflow());
    EXPECT_TRUE(newest.isRunning() || newest.isFinished());
    gate.setOpen(true);
    finish(newest);
}

// Without the configuration store the throttle would hold back a second
// child, so a true answer shows that it looked no further.
TEST_F(CompletedWorkflowHandlerIT, AStartedNewestChildNeedsNoSettings)
{
    // Replaces the fixture's registry with one that lacks the configuration store; the status
    // manager stays available.
    tesk::ServiceRegistry noSettings;
    noSettings.add<tesk::core::CoreStatusManager>(&status);
    archive.m_services = &noSettings;
    testsupport::LogCapture log;

    // Left unstarted, so that the list holds two children and the rule for an only child cannot
    // explain a true answer.
    append(allowedChild(0));
    WorkflowExecutor& running = append(allowedChild(0), true);
    // Started directly and not through the handler, which would need the missing settings to
    // decide.
    running.start();
    EXPECT_TRUE(handler->_canStartExtractedWorkflow());
    gate.setOpen(true);
    finish(running);
    EXPECT_TRUE(handler->_canStartExtractedWorkflow());
    // A search for the configuration store would be expected to leave its name in the log, so no
    // line may mention it.
    for (const QString& line : log.sync())
        EXPECT_FALSE(line.contains(QStringLiteral("ConfigDb"))) << line.toStdString();
}

TEST_F(CompletedWorkflowHandlerIT, OneWalkFoldsEveryFinishedChildAndKeepsTheRunningOne)
{
    WorkflowExecutor& first = append({{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", 1}});
    WorkflowExecutor& running = append({{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", 10}}, true);
    // The running child stands between two finished ones: a walk that stopped at it would leave
    // this child's 2 out of the sum.
    WorkflowExecutor& third = append({{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", 2}});
    running.start();
    finish(first);
    finish(third);
    // The second round finds nothing newly finished, so the sum must stay at 1 + 2 = 3; a child
    // folded twice would raise it. It also shows that the flag makes no difference to a running
    // child.
    for (const bool continueOnFailure : {false, true}) {
        EXPECT_TRUE(handler->_handleExtractedWorkflowList(continueOnFailure));
        ASSERT_EQ(list->executors.size(), 1u);
        EXPECT_EQ(list->executors.front().get(), &running);
        EXPECT_EQ(value("_total_extracted_count").toULongLong(), 3u);
    }
    gate.setOpen(true);
    finish(running);
    EXPECT_FALSE(handler->_handleExtractedWorkflowList(false));
    // 3 from before plus the 10 of the child that ran longer.
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), 13u);
}

TEST_F(CompletedWorkflowHandlerIT, TheFirstBlockedChildDecidesTheVerdictAndLaterAllowedOnesDoNot)
{
    struct Step
    {
        QVariantMap child;
        int verdict;
        bool allowed;
    };
    // Once a child is blocked, the overall result stays blocked, and the allowed child with
    // verdict 3 can no longer change the verdict 1.
    const Step steps[] = {
        {allowedChild(0), 0, true},
        {{{"_verdict", 1}, {"allowed", false}, {"_blocked_reason", QVariantList{1}}}, 1, false},
        {allowedChild(3), 1, false},
    };
    for (const Step& step : steps) {
        fold(step.child);
        EXPECT_EQ(value("_overall_verdict"), step.verdict);
        EXPECT_EQ(value("_overall_allowed"), step.allowed);
    }
}

TEST_F(CompletedWorkflowHandlerIT, AllowedChildrenKeepTheVerdictOfBestPriority)
{
    // Allowed children enter the overall verdict under other codes: 10 counts as 1006 and 3 as
    // 1001. The clean 0 does not displace 1006, but 1001 ranks higher and does.
    fold(allowedChild(10));
    EXPECT_EQ(value("_overall_verdict"), 1006);
    fold(allowedChild(0));
    EXPECT_EQ(value("_overall_verdict"), 1006);
    fold(allowedChild(3));
    EXPECT_EQ(value("_overall_verdict"), 1001);
    EXPECT_EQ(value("_overall_allowed"), true);
    // The list exists but is empty, because no child was blocked.
    EXPECT_EQ(value("archive_blocked_reason").toList(), QVariantList{});
}

// No two verdicts below 255 share a priority; codes that rank 255 tie.
TEST_F(CompletedWorkflowHandlerIT, AVerdictOfEqualPriorityKeepsTheEarlierOne)
{
    // Seeded directly: 1003 and the child's 1004 both rank 255, so neither is better and the
    // earlier stays.
    archive.insert("_overall_verdict", 1003);
    fold(allowedChild(1004));
    EXPECT_EQ(value("_overall_verdict"), 1003);
    // Without an earlier verdict the fold starts from 255. The child's 1002 has the same priority
    // and so does not replace it.
    archive.m_variables.remove("_overall_verdict");
    fold(allowedChild(1002));
    EXPECT_EQ(value("_overall_verdict"), 255);
}

TEST_F(CompletedWorkflowHandlerIT, BlockingVerdictsAreMergedOnceEach)
{
    // The 8 arrives twice and is kept once. The 22 comes from an allowed child and is not taken,
    // which leaves 1 and 8.
    fold({{"_verdict", 1}, {"allowed", false}, {"_blocked_reason", QVariantList{1, 8}}});
    fold({{"_verdict", 8}, {"allowed", false}, {"_blocked_reason", QVariantList{8}}});
    fold({{"_verdict", 0}, {"allowed", true}, {"_blocked_reason", QVariantList{22}}});
    QList<int> reasons;
    for (const QVariant& reason : value("archive_blocked_reason").toList()) {
        // Reasons have to stay integers inside the list, not turn into text on the way.
        EXPECT_EQ(reason.typeId(), QMetaType::Int);
        reasons.append(reason.toInt());
    }
    // The order of the merged reasons is not what this test checks, so it is evened out before
    // comparing.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (QList<int>{1, 8}));
}

TEST_F(CompletedWorkflowHandlerIT, TheMostImportantExtractionProblemWins)
{
    struct Row
    {
        const char* name;
        QVariant archiveDetails;
        QVariant childDetails;
        QVariant expected;
    };
    // From these rows 7 ranks before both 2 and 8, and 2 before 3. A 5 is not written, whether the
    // archive has a value or not. Details count only as numbers: text in the child changes
    // nothing, and text in the archive is overwritten as if no value were there.
    const Row rows[] = {
        {"partial beats corrupted", 2, 7, 7},
        {"partial stays before error", 7, 8, 7},
        {"corrupted beats unsupported", 3, 2, 2},
        {"a first timeout writes nothing", QVariant(), 5, QVariant()},
        {"a first error is written", QVariant(), 8, 8},
        {"a timeout replaces nothing", 3, 5, 3},
        {"a child's text is ignored", 8, QStringLiteral("7"), 8},
        {"an archive's text counts as none", QStringLiteral("x"), 3, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that an invalid archiveDetails stands for a missing variable.
        archive.m_variables.remove("_extracted_file_details");
        if (row.archiveDetails.isValid())
            archive.insert("_extracted_file_details", row.archiveDetails);
        QVariantMap child = allowedChild(0);
        // Put into the child's variables explicitly, since its context begins as a copy of the
        // archive's and could otherwise show the archive's own value.
        child.insert("_extracted_file_details", row.childDetails);
        fold(child);
        EXPECT_EQ(value("_extracted_file_details"), row.expected);
    }
}

TEST_F(CompletedWorkflowHandlerIT, ThreatsAndFailuresAccumulate)
{
    fold({{"_verdict", 1}, {"allowed", false}, {"threat_found", true}, {"threat_items", 2}, {"sanitize_failed", true}});
    // Children start from a copy of the archive's context: their scan
    // blocks write these afresh.
    fold({{"_verdict", 0}, {"allowed", true}, {"threat_found", false}, {"threat_items", 5}, {"sanitize_failed", false}});
    fold({{"_verdict", 2}, {"allowed", false}, {"threat_found", true}, {"threat_items", 3},
          {"prevent_data_leak_failed", true}});
    fold({{"_verdict", 0}, {"allowed", true}, {"threat_found", false}, {"threat_items", 0}});
    EXPECT_EQ(value("threat_found"), true);
    // 2 + 3: the 5 items of the second child are not added, because its threat_found is false. The
    // flags, once true, are not reset by later children that report false.
    EXPECT_EQ(value("threat_items"), 5);
    EXPECT_EQ(value("sanitize_failed"), true);
    EXPECT_EQ(value("prevent_data_leak_failed"), true);
}

TEST_F(CompletedWorkflowHandlerIT, SanitizationClassesCountOnlyTheirOwnCounter)
{
    // The two children of class 2 make up the sanitized count. Of the classes 1, 3 and 4, one
    // raises the partial counter, one the tombstone counter, and one none.
    for (const int sanitizeClass : {0, 2, 2, 1, 3, 4})
        fold({{"_verdict", 0}, {"allowed", true}, {"_sanitize_classification", sanitizeClass}});
    EXPECT_EQ(value("direct_child_sanitized_files").toULongLong(), 2u);
    EXPECT_EQ(value("direct_child_partially_files").toULongLong(), 1u);
    EXPECT_EQ(value("direct_child_tombstone_files").toULongLong(), 1u);

    // Clearing also takes the list out of the context, so it is put back; the fixture's pointer
    // kept it alive meanwhile.
    archive.m_variables.clear();
    archive.insert(tesk::core::EXTRACTED_WORKFLOWS, tesk::core::extractedWorkflowsValue(list));
    fold({{"_verdict", 0}, {"allowed", true}, {"_sanitize_classification", 0}});
    // Class 0 must not create the counters at all, not even with the value 0.
    for (const char* counter : {"direct_child_sanitized_files", "direct_child_partially_files",
                                "direct_child_tombstone_files"})
        EXPECT_FALSE(archive.m_variables.contains(counter)) << counter;
}

TEST_F(CompletedWorkflowHandlerIT, ALimitVerdictNamesTheExtractionResult)
{
    struct Row
    {
        int verdict;
        int result;
        const char* text;
    };
    // The verdict and the stored result are different codes, and two pairs cross over: verdict 14
    // gives result 13 and verdict 13 gives result 14.
    const Row rows[] = {
        {14, 13, "EXTRACT_EXCEED_MAX_NUMBER"},
        {13, 14, "EXTRACT_EXCEED_MAX_SIZE"},
        {9, 12, "EXTRACT_EXCEED_MAX_DEPTH"},
        {16, 5, "EXTRACT_TIMEOUT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.verdict);
        // The output is overwritten for each child, so a row sees its own result and not that of
        // the row before.
        fold({{"_verdict", row.verdict}, {"allowed", false}});
        EXPECT_EQ(value("extract.result"), row.result);
        EXPECT_EQ(value("extract.text"), row.text);
    }
    // Another verdict leaves them, and needs no options.
    handler->setOptions({});
    fold(allowedChild(0));
    // 5 is left from the last row: an allowed child with verdict 0 writes no result, and so does
    // not need the output names that the empty options lack.
    EXPECT_EQ(value("extract.result"), 5);
}

TEST_F(CompletedWorkflowHandlerIT, AnUnknownChildWithoutVerdictOrAllowedCountsAsFailedAndBlocked)
{
    fold({{"_verdict", 0}, {"allowed", true}});
    // Neither variable is set and the database has no such request, so the fold falls back to 1001
    // and blocked. That overrides the clean child before it.
    fold({{"data_id", "unknown"}, {"request_id", 404}});
    EXPECT_EQ(value("_overall_verdict"), 1001);
    EXPECT_EQ(value("_overall_allowed"), false);
}

TEST_F(CompletedWorkflowHandlerIT, AChildWithoutVerdictOrAllowedIsAskedFromTheScanDatabase)
{
    // The column holds `blocked`, the opposite of the child's `allowed`: true here has to come out
    // as not allowed.
    insertFile(501, QStringLiteral("stored-infected"), QStringLiteral("verdict, blocked"), QStringLiteral("1, true"));
    insertFile(502, QStringLiteral("stored-clean"), QStringLiteral("verdict, blocked"), QStringLiteral("0, false"));
    // The clean child goes first. After a blocked one, an allowed child no longer changes the
    // result, and its look-up could not be seen.
    fold({{"data_id", "stored-clean"}, {"request_id", 502}});
    EXPECT_EQ(value("_overall_verdict"), 0);
    EXPECT_EQ(value("_overall_allowed"), true);
    fold({{"data_id", "stored-infected"}, {"request_id", 501}});
    EXPECT_EQ(value("_overall_verdict"), 1);
    EXPECT_EQ(value("_overall_allowed"), false);
}

TEST_F(CompletedWorkflowHandlerIT, TheWorstChildIsTheFirstWithTheHighestCount)
{
    // The children below give a data id but no request id, so the worst request's id has to be
    // found through these rows.
    for (const auto& [requestId, dataId] : {std::pair(601, "first"), std::pair(602, "equal"), std::pair(603, "worse")})
        insertFile(requestId, QString::fromLatin1(dataId), QStringLiteral("request_type"), QStringLiteral("'rest'"));
    testsupport::LogCapture log;

    // Even a count of 0 names a worst child when there is none yet.
    fold({{"_verdict", 0}, {"allowed", true}, {"data_id", "first"}});
    EXPECT_EQ(value("worst_data_id"), "first");
    EXPECT_EQ(value("worst_request_id").toULongLong(), 601u);
    EXPECT_EQ(value("worst_total_suspicious_or_infected_count").toUInt(), 0u);

    // Another 0 is not higher than the stored 0, so the first child stays.
    fold({{"_verdict", 0}, {"allowed", true}, {"data_id", "equal"}});
    EXPECT_EQ(value("worst_data_id"), "first");

    // 2 is above 0, so both the name and the request id change to this child.
    fold({{"_verdict", 1}, {"allowed", false}, {"data_id", "worse"}, {"_result.total_suspicious_or_infected_count", 2}});
    EXPECT_EQ(value("worst_data_id"), "worse");
    EXPECT_EQ(value("worst_request_id").toULongLong(), 603u);
    EXPECT_EQ(value("worst_total_suspicious_or_infected_count").toUInt(), 2u);

    // A nested archive names its own worst entry.
    fold({{"_verdict", 1},
          {"allowed", false},
          {"data_id", "nested"},
          {"worst_data_id", "deep"},
          {"worst_request_id", 77},
          {"worst_total_suspicious_or_infected_count", 3}});
    // The nested archive's own id is not stored, yet nothing is logged: its worst_* values are
    // taken as they stand, with no look-up. They win because 3 is above 2.
    EXPECT_EQ(value("worst_data_id"), "deep");
    EXPECT_EQ(value("worst_request_id").toULongLong(), 77u);
    EXPECT_EQ(log.countId(4037), 0);
    EXPECT_EQ(log.countId(4038), 0);
}

TEST_F(CompletedWorkflowHandlerIT, AnUnusableWorstChildChangesNothingButTheRestIsFolded)
{
    testsupport::LogCapture log;
    // The worst id is a number and not text, so it is refused and logged even though the count of
    // 9 would win. Verdict 14 still yields result 13.
    fold({{"_verdict", 14}, {"allowed", false}, {"worst_data_id", 5}, {"worst_total_suspicious_or_infected_count", 9}});
    EXPECT_EQ(log.countId(4037), 1);
    EXPECT_FALSE(archive.m_variables.contains("worst_data_id"));
    EXPECT_EQ(value("extract.result"), 13);

    // This child would name itself, but no request is found for its id. That is logged under
    // another message id than the wrong type above.
    fold({{"_verdict", 13}, {"allowed", false}, {"data_id", "not-stored"}});
    const QList<QString> lines = log.linesWithId(4038);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains("not-stored")) << lines.first().toStdString();
    EXPECT_FALSE(archive.m_variables.contains("worst_data_id"));
    EXPECT_EQ(value("extract.result"), 14);
    // Both children are blocked, and 13 replaced the earlier 14: a blocked child of better
    // priority can take over the verdict from another blocked one.
    EXPECT_EQ(value("_overall_verdict"), 13);
}

TEST_F(CompletedWorkflowHandlerIT, OfficeOutputsAreTakenOnlyWhenTheArchiveExtractsOfficeDocuments)
{
    ekmtest::FakeEkm fake;
    tesk::core::CoreEngineKernel kernel({});
    kernel.init(fake.manager.get());
    services.add<tesk::core::CoreEngineKernel>(&kernel);
    // Drops the messages from the kernel's start, so that those read later come from the folds.
    fake.messages();
    const QVariantMap outputs{{"_verdict", 0},
                              {"allowed", true},
                              {"sanitized_file.file_id", "s1"},
                              {"sanitized_file.filename", "a.docx"},
                              {"sanitized_file.converted_to", 42},
                              {"watermarked_file.file_id", "w1"}};

    // The text "true" is not enough; the option must be a real boolean, as the second half of the
    // test shows.
    archive.insert("extract_office", QStringLiteral("true"));
    fold(outputs);
    EXPECT_FALSE(archive.m_variables.contains("sanitized_file.file_id"));
    EXPECT_FALSE(archive.m_variables.contains("watermarked_file.file_id"));
    EXPECT_TRUE(fake.messages().isEmpty());

    archive.insert("extract_office", true);
    // Set beforehand to see that the child's 42, which is not text, does not overwrite it.
    archive.insert("sanitized_file.converted_to", "pdf");
    fold(outputs);
    EXPECT_EQ(value("sanitized_file.file_id"), "s1");
    EXPECT_EQ(value("sanitized_file.filename"), "a.docx");
    EXPECT_EQ(value("sanitized_file.converted_to"), "pdf");
    EXPECT_EQ(value("watermarked_file.file_id"), "w1");
    // The child had no such value, so none may be made up, not even an empty one.
    EXPECT_FALSE(archive.m_variables.contains("watermarked_file.filename"));
    // One message is expected for each file taken over, the sanitized file before the watermarked
    // one, and none for the values that are not file ids.
    QStringList marked;
    for (const QVariant& message : fake.messages()) {
        const QVariantMap map = message.toMap();
        EXPECT_EQ(map.value("mid"), 1008);
        marked << map.value("input").toMap().value("file_id").toString();
    }
    EXPECT_EQ(marked, (QStringList{"s1", "w1"}));
}

// Each child's context is read on the archive's thread after its run ended
// and goes with its executor while its siblings still run.
TEST_F(CompletedWorkflowHandlerIT, ChildrenAreFoldedAndFreedWhileSiblingsRun)
{
    settings.set({{"max_queue_per_agent", 500}});
    constexpr int CHILDREN = 8;
    // Children with an odd index are held at the gate and the others end at once, so finished and
    // running ones alternate in the list.
    for (int index = 0; index < CHILDREN; ++index) {
        append({{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", 1}, {"threat_found", true},
                {"threat_items", 1}},
               index % 2 == 1);
        ASSERT_TRUE(handler->_canStartExtractedWorkflow());
        // The result does not matter here; the call folds whatever has ended so far while more
        // children are being added.
        handler->_handleExtractedWorkflowList(false);
    }
    // One time limit shared by both loops, so a child that does not end fails the test instead of
    // hanging it.
    const QDeadlineTimer deadline(60000);
    // The four unheld children must go while the four held ones still run; the gate is opened only
    // after that.
    while (list->executors.size() > CHILDREN / 2 && !deadline.hasExpired()) {
        handler->_handleExtractedWorkflowList(false);
        QThread::yieldCurrentThread();
    }
    EXPECT_EQ(list->executors.size(), size_t(CHILDREN / 2));
    gate.setOpen(true);
    while (handler->_handleExtractedWorkflowList(false) && !deadline.hasExpired())
        QThread::yieldCurrentThread();
    EXPECT_TRUE(list->executors.empty());
    // Each child brought a count of 1 and one threat item, so both sums are 8 when every child was
    // folded exactly once.
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), quint64(CHILDREN));
    EXPECT_EQ(value("threat_items"), CHILDREN);
}

// The shared cache's fold script and the in-process fold fed the same
// children: the same overall verdict, allowed flag, blocked reasons, worst
// child and counters.
class CompletedWorkflowHandlerCshrdIT : public CompletedWorkflowHandlerIT
{
protected:
    void SetUp() override
    {
        CompletedWorkflowHandlerIT::SetUp();
        // The cache must be reachable before the archive's record is written. That record starts
        // at verdict and priority 255 and allowed, from which the script folds.
        ASSERT_TRUE(shared.start());
        // As the start of a distributed extraction writes the archive.
        ASSERT_TRUE(cache.insertCachingValues(archiveId, {{"_overall_verdict", 255},
                                                          {"_overall_verdict_priority", 255},
                                                          {"_overall_allowed", 1},
                                                          {"_total_extracted_count", 0},
                                                          {"direct_child_extracted_files", 0},
                                                          {"child_files_completed", 0}}));
        m_keys.append(archiveId);
    }
    void TearDown() override
    {
        // The keys live outside this process and would remain after the test, so they are removed
        // one by one.
        for (const QString& key : m_keys)
            cache.removeCachingKey(key);
        CompletedWorkflowHandlerIT::TearDown();
    }

    // A data id of this test, removed from the cache at the end.
    QString id(const QString& name)
    {
        // The prefix carries a fresh UUID, so two runs on the same cache do not meet each other's
        // keys.
        m_keys.append(prefix + name);
        return m_keys.last();
    }

    // Folds the child both ways: in process from its variables, and by the
    // script from the twelve values the finalising block sends, with the
    // child's record as the hub-mode caching worker keeps it.
    void foldBoth(const QVariantMap& variables, quint64 requestId)
    {
        // The child's context as its run ends: made from the archive's, as
        // append() makes it, with the variables its blocks left.
        QVariantMap child = archive.m_variables;
        // The same keys that append() removes, so that both folds see the same child.
        for (const QString& key : tesk::core::REMOVE_FROM_DATASTORE_STRINGS)
            child.remove(key);
        child.insert(variables);
        // Has to come after the copy above was taken, because this fold changes the archive's
        // variables; a later copy would already contain this child's own contribution.
        fold(variables);
        const QString dataId = child.value("data_id").toString();
        // The script gets the parent, the request id and the extracted count from this record, as
        // none of them is among the values passed below. It must therefore exist before the call.
        ASSERT_TRUE(cache.insertCachingValues(
            dataId, {{"parent_archive_data_id", archiveId},
                     {"static", QStringLiteral(R"({"request_id":%1,"source":"hub"})").arg(requestId)},
                     {"_total_extracted_count", child.value("_total_extracted_count", 0)}}));
        const auto verdict = static_cast<tesk::Verdict>(child.value("_verdict").toInt());
        // The values are identified by position alone, so their order is fixed. Booleans go as 0
        // or 1, and the verdict's priority is worked out here instead of in the script.
        cache.finallizeDistributeExtractedRequest(
            dataId, {int(child.value("threat_found").toBool()), child.value("threat_items").toInt(),
                     int(child.value("sanitize_failed").toBool()), int(child.value("prevent_data_leak_failed").toBool()),
                     int(verdict), tesk::verdictToPriority(verdict), int(child.value("allowed").toBool()),
                     tesk::listToJson(child.value("_blocked_reason").toList()), child.value("worst_data_id").toString(),
                     qulonglong(child.value("worst_request_id").toULongLong()),
                     uint(child.value("worst_total_suspicious_or_infected_count").toUInt()),
                     uint(child.value("_result.total_suspicious_or_infected_count").toUInt())});
    }

    // The fields as the script leaves them, and the same from the archive's
    // context in the cache's text form.
    QStringList cached() { return cache.getCachingValues(archiveId, QStringList(FIELDS)); }
    QStringList inProcess() const
    {
        // A flag that was not set is an absent field in the cache and reads as empty text, so
        // false must become "" and not "0".
        const auto flag = [this](const char* name) { return QString(value(name).toBool() ? "1" : ""); };
        // The order must match FIELDS, since both lists are compared by position. The allowed flag
        // is written as "0" or "1" because its cache field exists from the start.
        return {value("_overall_verdict").toString(),
                value("_overall_allowed").toBool() ? "1" : "0",
                tesk::listToJson(value("archive_blocked_reason").toList()),
                value("worst_data_id").toString(),
                value("worst_request_id").toString(),
                value("worst_total_suspicious_or_infected_count").toString(),
                flag("threat_found"),
                value("threat_items").toString(),
                flag("sanitize_failed"),
                flag("prevent_data_leak_failed"),
                value("_total_extracted_count").toString()};
    }

    const QStringList FIELDS{"_overall_verdict",
                             "_overall_allowed",
                             "archive_blocked_reason",
                             "worst_data_id",
                             "worst_request_id",
                             "worst_total_suspicious_or_infected_count",
                             "threat_found",
                             "threat_items",
                             "sanitize_failed",
                             "prevent_data_leak_failed",
                             "_total_extracted_count"};
    // Declared before archiveId, which is built from it; members are initialised in the order of
    // their declaration.
    const QString prefix = QStringLiteral("test:%1:").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString archiveId = prefix + QStringLiteral("archive");
    coretest::SharedCacheClient shared;
    tesk::core::RedisManager& cache = shared.cache;

private:
    QStringList m_keys;
};

TEST_F(CompletedWorkflowHandlerCshrdIT, TheScriptFoldsChildrenAsTheInProcessHandlerDoes)
{
    // 1099511627783, beyond 32 bits, so a request id cut short on either path would show.
    const quint64 deepRequest = (quint64(1) << 40) + 7;
    struct Step
    {
        const char* what;
        QVariantMap child;
        quint64 requestId;
        QStringList expected;
    };
    const QString first = id("first");
    const QString failed = id("failed");
    const QString notScanned = id("not-scanned");
    const QString worse = id("worse");
    const QString nested = id("nested");
    const QString allowedLater = id("allowed-later");
    const QString tie = id("tie");
    // The expected texts follow the order of FIELDS and build on the steps before. The reasons
    // [2,5] and [5,1] merge to [2,5,1] with 5 kept once, the threat items grow from 3 to 3 + 1 =
    // 4, and the extracted count goes from 2 to 2 + 4 = 6. The last two steps have to leave all of
    // it unchanged.
    const Step steps[] = {
        {"a clean leaf names itself",
         {{"_verdict", 0}, {"allowed", true}, {"data_id", first}},
         601,
         {"0", "1", "[]", first, "601", "0", "", "", "", "", "0"}},
        {"a not scanned child counts as 1006, above a clean one",
         {{"_verdict", 10}, {"allowed", true}, {"data_id", notScanned}, {"_total_extracted_count", 2}},
         602,
         {"1006", "1", "[]", first, "601", "0", "", "", "", "", "2"}},
        {"a failed child counts as 1001, above 1006",
         {{"_verdict", 3}, {"allowed", true}, {"data_id", failed}},
         603,
         {"1001", "1", "[]", first, "601", "0", "", "", "", "", "2"}},
        {"the first blocked child decides whatever its severity",
         {{"_verdict", 2},
          {"allowed", false},
          {"data_id", worse},
          {"_blocked_reason", QVariantList{2, 5}},
          {"_result.total_suspicious_or_infected_count", 2},
          {"threat_found", true},
          {"threat_items", 3},
          {"sanitize_failed", true}},
         604,
         {"2", "0", "[2,5]", worse, "604", "2", "1", "3", "1", "", "2"}},
        {"a nested archive brings its worst entry and a more severe blocked verdict",
         {{"_verdict", 1},
          {"allowed", false},
          {"data_id", nested},
          {"_blocked_reason", QVariantList{5, 1}},
          {"worst_data_id", "deep"},
          {"worst_request_id", qulonglong(deepRequest)},
          {"worst_total_suspicious_or_infected_count", 3},
          {"threat_found", true},
          {"threat_items", 1},
          {"prevent_data_leak_failed", true},
          {"_total_extracted_count", 4}},
         605,
         {"1", "0", "[2,5,1]", "deep", QString::number(deepRequest), "3", "1", "4", "1", "1", "6"}},
        {"an allowed child after a blocked one changes no verdict or reason",
         {{"_verdict", 19},
          {"allowed", true},
          {"data_id", allowedLater},
          {"_blocked_reason", QVariantList{9}},
          {"threat_found", false}},
         606,
         {"1", "0", "[2,5,1]", "deep", QString::number(deepRequest), "3", "1", "4", "1", "1", "6"}},
        {"an equal count keeps the earlier worst child",
         {{"_verdict", 2},
          {"allowed", false},
          {"data_id", tie},
          {"threat_found", false},
          {"worst_data_id", "other"},
          {"worst_request_id", 9},
          {"worst_total_suspicious_or_infected_count", 3}},
         607,
         {"1", "0", "[2,5,1]", "deep", QString::number(deepRequest), "3", "1", "4", "1", "1", "6"}},
    };
    // The in-process fold finds a worst child's request id in the database, so the rows must exist
    // before the first step.
    for (const Step& step : steps)
        insertFile(step.requestId, step.child.value("data_id").toString(), QStringLiteral("request_type"),
                   QStringLiteral("'rest'"));
    int completed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        foldBoth(step.child, step.requestId);
        ++completed;
        // Both paths are held against the same expected list, so a failure also tells which of
        // them differs.
        EXPECT_EQ(inProcess(), step.expected);
        EXPECT_EQ(cached(), step.expected);
        // The script counts a child as completed even when it changes nothing else.
        EXPECT_EQ(cache.getCachingValues(archiveId, {"child_files_completed"}), QStringList{QString::number(completed)});
    }
}

TEST_F(CompletedWorkflowHandlerCshrdIT, AFileWithoutParentIsNotFolded)
{
    const QString orphan = id("orphan");
    // The record names no parent archive, so the script has nothing to fold into. The values
    // passed next describe a blocked child, which would leave clear traces.
    ASSERT_TRUE(cache.insertCachingValues(orphan, {{"static", R"({"request_id":1})"}}));
    cache.finallizeDistributeExtractedRequest(orphan, {0, 0, 0, 0, 1, 2, 0, "[1]", "", 0, 0, 1});
    EXPECT_EQ(cache.getCachingValues(orphan, {"_overall_verdict", "child_files_completed", "worst_data_id"}),
              (QStringList{"", "", ""}));
    // The values from SetUp() are still there, so the call did not reach this archive by accident.
    EXPECT_EQ(cached(), (QStringList{"255", "1", "", "", "", "", "", "", "", "", "0"}));
}

} // namespace completedworkflowhandler_it

namespace completedworkflowhandler_it {

// The two wait blocks as a workflow runs them, woken by the workflow
// engine's condition as the children's runs end.
class WaitExtractedBlocksIT : public CompletedWorkflowHandlerIT
{
protected:
    void SetUp() override
    {
        // The base SetUp() must come first, as it prepares the `archive` context that is filled
        // here.
        CompletedWorkflowHandlerIT::SetUp();
        // The blocks take the condition to sleep on from the context; it is the same one the
        // workflow engine signals when a run ends.
        archive.insert(QStringLiteral("_wf_finished_wait_condition"),
                       QVariant::fromValue(&BaseWorkflow::wfFinishedWaitCondition));
        // No real waiting time is negative, so a -1 still there afterwards proves that the block
        // stored none.
        archive.insert(QStringLiteral("wait_time"), qint64(-1));
        archive.insert(QStringLiteral("data_id"), QStringLiteral("archive"));
    }

    bool handleCompleted()
    {
        // Runs straight on `archive`, so the results are read with value(). "wait_time" has no "&"
        // because it names the variable to update.
        return coretest::startBlock(QStringLiteral("HandleCompletedExtractedFile"),
                                    {{"output", "extract.result"},
                                     {"output_description", "extract.text"},
                                     {"wait_child_files_time", "wait_time"}},
                                    archive);
    }

    bool waitAll()
    {
        return coretest::startBlock(QStringLiteral("WaitAndHandleAllExtractedFile"),
                                    {{"output", "extract.result"},
                                     {"output_description", "extract.text"},
                                     {"data_id", "&data_id"},
                                     {"wait_child_files_time", "wait_time"}},
                                    archive);
    }

    // Milliseconds the call took, on the clock the blocks measure with.
    template<typename Call>
    static qint64 timed(Call&& call)
    {
        // Measured around the whole call on the same clock, so the waiting time a block stores
        // cannot be larger than this difference.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        call();
        return QDateTime::currentMSecsSinceEpoch() - before;
    }

    static QVariantMap counted(int count) { return {{"_verdict", 0}, {"allowed", true}, {"_total_extracted_count", count}}; }
};

TEST_F(WaitExtractedBlocksIT, HandleCompletedWithoutChildrenReturnsLeavingTheWaitingTime)
{
    // A limit of 0 would hold back a child that had siblings, but without children there is
    // nothing to wait for.
    settings.set({{"max_queue_per_agent", 3}});
    EXPECT_TRUE(handleCompleted());
    EXPECT_EQ(value("wait_time"), QVariant(qint64(-1)));
    childList();
    EXPECT_TRUE(handleCompleted());
    EXPECT_EQ(value("wait_time"), QVariant(qint64(-1)));
}

TEST_F(WaitExtractedBlocksIT, HandleCompletedStartsAnOnlyChildAtOnceWhateverTheQueue)
{
    settings.set({{"max_queue_per_agent", 500}});
    // Far above the limit of 500 / 4 = 125, so just the rule for an only child lets this one
    // start.
    setQueue(1000);
    WorkflowExecutor& only = append(counted(1));

    EXPECT_TRUE(handleCompleted());

    EXPECT_TRUE(only.isRunning() || only.isFinished());
    // The block found a child and so stores its time. The earlier -1 counts as none and is not
    // added to, which makes the result 0.
    EXPECT_EQ(value("wait_time"), QVariant(qint64(0)));
    finish(only);
}

TEST_F(WaitExtractedBlocksIT, HandleCompletedWaitsForAHeldBackChildFoldingTheFinishedOnes)
{
    // A threshold of 0: the newest child starts only once it is the only one.
    settings.set({{"max_queue_per_agent", 3}});
    archive.insert(QStringLiteral("wait_time"), qint64(40));
    WorkflowExecutor& quick = append(counted(1));
    // Started directly, so the block finds both siblings already running and has just the newest
    // child left to start.
    quick.start();
    // Ends on its own after a while, as a scanned file would.
    WorkflowExecutor& slow = append(counted(2), true, 2200);
    slow.start();
    WorkflowExecutor& newest = append(counted(4));

    bool ran = false;
    const qint64 took = timed([&] { ran = handleCompleted(); });

    EXPECT_TRUE(ran);
    // Both siblings are folded and gone (their executors with them, so the
    // slow one is not asked again); the newest one runs.
    ASSERT_EQ(list->executors.size(), 1u);
    EXPECT_EQ(list->executors.front().get(), &newest);
    EXPECT_TRUE(newest.isRunning() || newest.isFinished());
    // 1 + 2 from the two siblings; the 4 of the newest child is missing because it has been
    // started but not folded.
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), 3u);
    // More than one step of at most a second, added to what was there.
    const qint64 waited = value("wait_time").toLongLong();
    EXPECT_GT(waited, 40 + 1000);
    // The earlier 40 ms stay included, and the part added cannot exceed what the call took.
    EXPECT_LE(waited, 40 + took);
    finish(newest);
}

// The wait blocks' steps in their order, a child ending between the look
// and the wait, when its run's wake-up has come and gone: the wait must
// still end at once, not at its time-out.
TEST_F(WaitExtractedBlocksIT, AChildEndingBetweenTheLookAndTheWaitEndsTheWaitAtOnce)
{
    WorkflowExecutor& held = append(counted(1), true);
    held.start();
    // True: the child is still held, so the look finds nothing to fold. This is the moment at
    // which a wait block would decide to sleep.
    ASSERT_TRUE(handler->_handleExtractedWorkflowList(true));
    gate.setOpen(true);
    finish(held);
    // Far beyond the blocks' own step: a lost wake-up would last all of it.
    constexpr int timeoutMs = 30000;
    // The return value is the time waited in milliseconds. Reaching timeoutMs would mean that the
    // wait relied on a signal that had already passed.
    EXPECT_LT(handler->_waitForAnyWorkflowFinished(timeoutMs), timeoutMs);
    EXPECT_FALSE(handler->_handleExtractedWorkflowList(true));
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), 1u);
}

TEST_F(WaitExtractedBlocksIT, WaitAllWithoutChildrenStoresNoTimeButDropsTheListAndRecordsTheTotal)
{
    struct Case
    {
        const char* name;
        QVariant total;
        quint64 recorded;
    };
    for (const Case& c : {Case{"a total", QVariant(quint64(7)), 7}, Case{"no total", QVariant(), 0}}) {
        SCOPED_TRACE(c.name);
        ScanRequest request = testsupport::scanRequest(QStringLiteral("archive"));
        // A stale number, so that the recorded total shows as written in both cases, including the
        // 0 for an archive without a count.
        request.totalExtractedNum = 99;
        db->addToCache(request, false, true);
        childList();
        archive.m_variables.remove("_total_extracted_count");
        if (c.total.isValid())
            archive.insert("_total_extracted_count", c.total);

        EXPECT_TRUE(waitAll());

        EXPECT_EQ(value("wait_time"), QVariant(qint64(-1)));
        EXPECT_FALSE(archive.m_variables.contains(tesk::core::EXTRACTED_WORKFLOWS));
        EXPECT_EQ(cachedRequest(QStringLiteral("archive"))->totalExtractedNum, c.recorded);
        // The block dropped the context's share of the list but not this one; without the reset,
        // childList() would not put a new list into the context in the next round.
        list.reset();
    }
}

TEST_F(WaitExtractedBlocksIT, WaitAllFoldsEveryChildOnceAddingItsWaitToTheStoredTime)
{
    db->addToCache(testsupport::scanRequest(QStringLiteral("archive")), false, true);
    archive.insert(QStringLiteral("wait_time"), qint64(250));
    // Counts of distinct bits: a child folded twice or never shows in the sum.
    constexpr int CHILDREN = 8;
    // The counts are 1, 2, 4 up to 64, and the slow child adds 128. The sum is 255 only if each
    // child is folded once.
    for (int index = 0; index < CHILDREN - 1; ++index)
        append(counted(1 << index)).start();
    WorkflowExecutor& slow = append(counted(1 << (CHILDREN - 1)), true, 1400);
    slow.start();

    bool ran = false;
    const qint64 took = timed([&] { ran = waitAll(); });

    EXPECT_TRUE(ran);
    // The fixture's own pointer keeps the list readable although the block has removed it from the
    // context.
    EXPECT_TRUE(list->executors.empty());
    EXPECT_FALSE(archive.m_variables.contains(tesk::core::EXTRACTED_WORKFLOWS));
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), quint64((1 << CHILDREN) - 1));
    EXPECT_EQ(cachedRequest(QStringLiteral("archive"))->totalExtractedNum, quint64((1 << CHILDREN) - 1));
    // About 250 + 1400: more than a single step added, never more than it took.
    const qint64 waited = value("wait_time").toLongLong();
    // The slow child lasts 1400 ms, longer than one waiting step, so the time of several steps has
    // to be added to the earlier 250.
    EXPECT_GT(waited, 250 + 1000);
    EXPECT_LE(waited, 250 + took);
}

// As when the collecting block failed before it started the newest child.
TEST_F(WaitExtractedBlocksIT, WaitAllStartsAChildLeftUnstartedOnceTheQueueOrItsSiblingsAllow)
{
    // A threshold of 0: the unstarted child may start only once it is alone.
    settings.set({{"max_queue_per_agent", 3}});
    db->addToCache(testsupport::scanRequest(QStringLiteral("archive")), false, true);
    // Ends on its own after a while, as a scanned file would.
    WorkflowExecutor& sibling = append(counted(1), true, 1200);
    sibling.start();
    // Nobody starts this child before the block runs; the block has to do it once the sibling has
    // ended and been folded.
    append(counted(2));

    bool ran = false;
    // On a thread of its own, so that the test can limit the wait. `ran` is read only after that
    // thread has ended, so it needs no lock.
    std::unique_ptr<QThread> archiveThread(QThread::create([&] { ran = waitAll(); }));
    archiveThread->start();
    const bool ended = archiveThread->wait(QDeadlineTimer(60000));
    if (!ended) {
        // Gets the block out of its wait so that the thread can be joined; the test still fails on
        // `ended` below.
        archiveThread->requestInterruption();
        archiveThread->wait();
    }

    ASSERT_TRUE(ended) << "the wait went on while a child was never started";
    EXPECT_TRUE(ran);
    EXPECT_TRUE(list->executors.empty());
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), 3u);
    EXPECT_EQ(cachedRequest(QStringLiteral("archive"))->totalExtractedNum, 3u);
}

TEST_F(WaitExtractedBlocksIT, AStopRequestEndsTheWaitStoppingTheChildren)
{
    // Before any child runs: the capture replaces the logger's outputs.
    testsupport::LogCapture log;
    db->addToCache(testsupport::scanRequest(QStringLiteral("archive")), false, true);
    QVariantMap unknown = counted(1);
    // An id without a database row makes the fold log message 4038, which the test uses as the
    // sign that the block has begun folding.
    unknown.insert("data_id", "unknown-child");
    WorkflowExecutor& done = append(unknown);
    finish(done);
    // Would wait for the gate for a minute.
    WorkflowExecutor& held = append(counted(2), true);
    held.start();
    // The counter is global and may hold stops from earlier tests. The reset is in time, because
    // nothing asks this child to stop before the block does.
    stoppedHolds = 0;

    bool ran = false;
    std::unique_ptr<QThread> archiveThread(QThread::create([&] { ran = waitAll(); }));
    archiveThread->start();
    // The first fold has happened (the finished child has no known worst
    // request): the block is past its start and waiting.
    ASSERT_TRUE(testsupport::spinUntil([&] { return log.countId(4038) > 0; }, 60000, 20));
    // Only the archive's thread is interrupted; the block has to pass the stop on to the held
    // child, whose gate stays shut.
    archiveThread->requestInterruption();
    ASSERT_TRUE(archiveThread->wait(QDeadlineTimer(60000)));

    // A stop is not a failure of the block: it still stops and folds its children, records the
    // total and returns true.
    EXPECT_TRUE(ran);
    // The held child left the gate on the stop and was folded, its executor gone.
    EXPECT_EQ(stoppedHolds.load(), 1);
    EXPECT_FALSE(archive.m_variables.contains(tesk::core::EXTRACTED_WORKFLOWS));
    // The finished child's 1 and the stopped child's 2; the latter had stored its variables before
    // it waited at the gate.
    EXPECT_EQ(value("_total_extracted_count").toULongLong(), 3u);
    EXPECT_EQ(cachedRequest(QStringLiteral("archive"))->totalExtractedNum, 3u);
}

} // namespace completedworkflowhandler_it
