/*
 * Exercises ResultContainer directly, without a manager or an agent connection: how long a take
 * blocks, what ends the wait, the order of queued results and the hand-over of issues. Blocking
 * takes that need a second party run on a helper thread while the test thread acts on the same
 * container. The last test puts a ScanDb into a service registry, takes a result and reads the
 * issues back from the cached scan request.
 */
#include "core/agents/agentresultcontainer.h"

#include "core/testagent.h"

#include "common/foundation/serviceregistry.h"
#include "core/scandb/scandb.h"
#include "core/scandbtestaccess.h"
#include "support/qtprinters.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using agenttest::AgentMsg_Issue;
using tesk::core::ScanDb;
using tesk::core::ScanDbTestAccess;
using tesk::core::communication::ResultContainer;
using tesk::protocol::AgentMsg_TaskResult;

namespace {

const QString DATA_ID = QStringLiteral("fedcba9876543210fedcba9876543210");

std::unique_ptr<AgentMsg_TaskResult> result(
    const std::string& taskId,
    std::initializer_list<std::pair<AgentMsg_Issue::IssueSeverity, std::string>> issues = {})
{
    // release_result() gives up ownership of the nested message, so it outlives the temporary
    // message it was built in.
    return std::unique_ptr<AgentMsg_TaskResult>(
        agenttest::resultMessage(taskId, issues).release_result());
}

// Runs getResult() on a thread of its own while wake acts from this one,
// until the call has returned; gives what it returned and how long it took.
std::pair<std::unique_ptr<AgentMsg_TaskResult>, qint64> resultWhile(ResultContainer& container,
                                                                     const std::function<void()>& wake)
{
    std::unique_ptr<AgentMsg_TaskResult> taken;
    qint64 elapsed = 0;
    // Only this flag is read while the waiter runs. The result and the elapsed time are plain
    // variables, read after join(), which orders the waiter's writes before the reads.
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        QElapsedTimer clock;
        clock.start();
        taken = container.getResult();
        elapsed = clock.elapsed();
        returned = true;
    });
    // One wake could come before the waiter has entered getResult() and be missed, so wake is
    // repeated until the call returns. An action that may happen only once has to guard itself.
    while (!returned) {
        wake();
        std::this_thread::yield();
    }
    waiter.join();
    return {std::move(taken), elapsed};
}

} // namespace

TEST(ResultContainer, AnEmptyContainerGivesNothingAfterAboutASecond)
{
    ResultContainer container(nullptr, QString());
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(container.getResult(), nullptr);
    EXPECT_GE(clock.elapsed(), 990);
}

TEST(ResultContainer, AResultAppendedDuringTheWaitEndsItAtOnce)
{
    ResultContainer container(nullptr, QString());
    bool appended = false;
    auto [taken, elapsed] = resultWhile(container, [&] {
        // std::exchange returns the old value: the first call sees false and appends, later calls
        // see true and do nothing.
        if (!std::exchange(appended, true))
            container.append(result("task"));
    });
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->task_id(), "task");
    EXPECT_LT(elapsed, 1000);
}

// The manager's stop wakes every waiter so that its caller can look around.
TEST(ResultContainer, AWakeEndsTheWaitWithoutAResult)
{
    ResultContainer container(nullptr, QString());
    auto [taken, elapsed] = resultWhile(container, [&] { container.wakeAll(); });
    EXPECT_EQ(taken, nullptr);
    EXPECT_LT(elapsed, 1000);
}

TEST(ResultContainer, ResultsComeOutOldestFirstAndStayAfterTheAgentLeft)
{
    ResultContainer container(nullptr, QString());
    container.append(result("first"));
    container.append(result("second"));
    // Set after both appends, so the takes below show that a disconnected container still hands
    // out what was queued.
    container.setDisconnected(true);
    EXPECT_TRUE(container.isDisconnected());
    EXPECT_EQ(container.getResult()->task_id(), "first");
    EXPECT_EQ(container.getResult()->task_id(), "second");
}

TEST(ResultContainer, IssuesOfATakenResultBecomeProcessIssuesOfItsScanRequest)
{
    struct Case
    {
        const char* name;
        QString dataId;
        std::unique_ptr<AgentMsg_TaskResult> result;
        QVariantList issues;
    };
    // Only the first case combines a matching data id with issues; the other three expect the list
    // of the cached request to stay empty.
    Case cases[] = {
        {"warning and fatal", DATA_ID,
         result("t", {{AgentMsg_Issue::WARNING, "slow disk"}, {AgentMsg_Issue::FATAL, "engine gone"}}),
         {QVariantMap{{"description", "slow disk"}, {"severity", "warning"}},
          QVariantMap{{"description", "engine gone"}, {"severity", "fatal"}}}},
        {"no data id", QString(), result("t", {{AgentMsg_Issue::WARNING, "slow disk"}}), {}},
        {"no task information", DATA_ID, result("t"), {}},
        {"another request's data id", QStringLiteral("00000000000000000000000000000000"),
         result("t", {{AgentMsg_Issue::WARNING, "slow disk"}}), {}},
    };
    for (Case& c : cases) {
        ScanDb scanDb(nullptr);
        scanDb.addToCache(testsupport::scanRequest(DATA_ID), false, false);
        tesk::ServiceRegistry registry;
        registry.add<ScanDb>(&scanDb);
        ResultContainer container(&registry, c.dataId);
        container.append(std::move(c.result));
        // The result is taken before the request is read, so this check does not tell whether
        // append() or getResult() moves the issues.
        ASSERT_NE(container.getResult(), nullptr) << c.name;
        QVariantList issues;
        ScanDbTestAccess::update(scanDb, DATA_ID,
                                 [&](tesk::core::CachedScanRequest& entry) { issues = entry.request->issues; });
        EXPECT_EQ(issues, c.issues) << c.name;
    }
}
