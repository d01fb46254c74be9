/*
 * Tests the containers that collect engine answers: answers are queued with addResponse, and wait
 * turns them into calls of the result or error callback. Seen records these calls in order, so a
 * test can compare both what was delivered and in which sequence. Several tests also time the wait
 * against a limit of 900 ms: below it wait returned without pausing, at or above it wait paused.
 */
#include "core/engines/engineresultcontainer.h"

#include "common/foundation/logtestsupport.h"
#include "workflow/workflowcontext.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using tesk::core::EngineMultiResultContainer;
using tesk::core::EngineResultContainer;
using tesk::core::EngineSingleResultContainer;

namespace {

// What the callbacks received, in order: "result <n>" or "error <engine> <text>".
struct Seen
{
    QStringList calls;

    // The lambdas capture this, so a Seen must stay in place and outlive the container that holds
    // its callbacks. The tests declare it before the container, which is therefore destroyed
    // first.
    EngineResultContainer::ResultCallback result()
    {
        return [this](const QVariantMap& r) { calls << QStringLiteral("result %1").arg(r.value("n").toInt()); };
    }
    EngineResultContainer::ErrorCallback error()
    {
        return [this](const QString& engine, const QString& text) {
            calls << QStringLiteral("error %1 %2").arg(engine, text);
        };
    }
};

// Builds an answer on the heap for addResponse, which receives the raw pointer. For example,
// answer(0, 4) is {"rc": 0, "result": {"n": 4}} and is recorded as "result 4". An rc of 0 leads to
// the result callback, the negative ones used below to the error callback.
QVariantMap* answer(int rc, int n = 0)
{
    return new QVariantMap{{"rc", rc}, {"result", QVariantMap{{"n", n}}}};
}

// Reads the count of handled answers.
class CountingContainer : public EngineMultiResultContainer
{
public:
    using EngineMultiResultContainer::EngineMultiResultContainer;
    quint16 handled() const { return m_handledCount; }
};

// Runs the body on the executor's thread, with a context of its own.
class BodyExecutor : public tesk::workflow::WorkflowExecutor
{
public:
    BodyExecutor(const QVariantMap& variables, std::function<void()> body)
        : WorkflowExecutor(new tesk::workflow::WorkflowContext, nullptr, false)
        , m_body(std::move(body))
    {
        // The variables go in before start() is called, so the body finds them in the context from
        // its first step.
        m_context->insert(variables);
    }

protected:
    void runInternal() override { m_body(); }

private:
    std::function<void()> m_body;
};

} // namespace

TEST(EngineResultContainerTest, CreateContainerChoosesTheKindByCount)
{
    Seen seen;
    EXPECT_EQ(EngineResultContainer::createContainer(seen.result(), seen.error(), 0), nullptr);
    const auto single = EngineResultContainer::createContainer(seen.result(), seen.error(), 1);
    EXPECT_NE(dynamic_cast<EngineSingleResultContainer*>(single.get()), nullptr);

    // 65535 is the largest quint16, the type of the handled count, so the count must reach its top
    // without wrapping to 0.
    const auto multi = EngineResultContainer::createContainer(seen.result(), seen.error(), 65535);
    ASSERT_NE(dynamic_cast<EngineMultiResultContainer*>(multi.get()), nullptr);
    for (int i = 0; i < 65534; ++i)
        multi->addResponse(answer(0));
    // With 65534 of 65535 answers handled, wait still returns true: the value tells that answers
    // were handled, not that the count is complete.
    EXPECT_TRUE(multi->wait(0));
    // One short of 65535: it still takes the next answer, and then no more.
    multi->addResponse(answer(0, 1));
    EXPECT_TRUE(multi->wait(10000));
    multi->addResponse(answer(0, 2));
    // The count is complete, so "result 2" is not delivered: the calls stay at 65534 + 1 = 65535.
    EXPECT_FALSE(multi->wait(10000));
    EXPECT_EQ(seen.calls.size(), 65535);
    EXPECT_EQ(seen.calls.last(), "result 1");
}

// An rc of 1 ends the batch and calls neither callback. The three answers are queued before the
// wait and taken together: the first gives "result 1", the second ends delivery, and the third is
// counted without a callback, hence three handled but one call.
TEST(EngineResultContainerTest, BatchWithEndOfBatchIsCountedWhole)
{
    Seen seen;
    CountingContainer container(seen.result(), seen.error(), 3);
    container.addResponse(answer(0, 1));
    container.addResponse(answer(1, 2));
    container.addResponse(answer(0, 3));
    EXPECT_TRUE(container.wait(10000));
    EXPECT_EQ(seen.calls, QStringList{"result 1"});
    EXPECT_EQ(container.handled(), 3);
}

TEST(EngineResultContainerTest, SingleContainerTakesOneBatchAndKeepsTheRestUntilDestroyed)
{
    Seen seen;
    EngineSingleResultContainer container(seen.result(), seen.error());
    container.addResponse(answer(0, 1));
    container.addResponse(new QVariantMap{{"rc", -5}, {"engine_id", "av1"}});
    EXPECT_TRUE(container.wait(10000));
    // One wait delivers both queued answers, although this is the single kind. The second has no
    // "error" entry, so its text is empty and the recorded string ends in a space.
    EXPECT_EQ(seen.calls, (QStringList{"result 1", "error av1 "}));

    // Finished: returns at once and leaves the queue to the destructor.
    container.addResponse(answer(0, 2));
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(container.wait(10000));
    EXPECT_LT(elapsed.elapsed(), 900);
    EXPECT_EQ(seen.calls.size(), 2);
}

TEST(EngineResultContainerTest, WaitReturnsWithoutPausing)
{
    const struct
    {
        const char* name;
        quint16 expected;
        int timeout;
    } cases[] = {
        {"an expected count of 0", 0, 10000},
        {"a negative time-out", 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        const auto container = EngineResultContainer::createContainer(seen.result(), seen.error(), 2);
        // Replaces the count of 2 given at creation. In both cases the queued answer stays
        // undelivered, so the count and the time-out are checked before the queue is read.
        container->setMaxNumberResult(c.expected);
        container->addResponse(answer(0));
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_FALSE(container->wait(c.timeout));
        EXPECT_LT(elapsed.elapsed(), 900);
        EXPECT_TRUE(seen.calls.isEmpty());
    }
}

TEST(EngineResultContainerTest, AnswerQueuedBeforeTheWaitIsTakenWithoutPausing)
{
    // Its wake-up came before anyone waited; the queue itself must end the wait.
    Seen seen;
    EngineSingleResultContainer container(seen.result(), seen.error());
    container.addResponse(answer(0, 1));
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(container.wait(60000));
    EXPECT_LT(elapsed.elapsed(), 900);
    EXPECT_EQ(seen.calls, QStringList{"result 1"});
}

TEST(EngineResultContainerTest, WaitWithTimeOutZeroPausesOnce)
{
    Seen seen;
    EngineSingleResultContainer container(seen.result(), seen.error());
    QElapsedTimer elapsed;
    elapsed.start();
    // Zero is not treated like a negative time-out: with an empty queue wait pauses once before it
    // gives up.
    EXPECT_FALSE(container.wait(0));
    EXPECT_GE(elapsed.elapsed(), 900);
}

TEST(EngineResultContainerTest, AnswerWakesTheWaiter)
{
    Seen seen;
    EngineSingleResultContainer container(seen.result(), seen.error());
    std::unique_ptr<QThread> deliverer(QThread::create([&container] { container.addResponse(answer(0, 4)); }));
    deliverer->start();
    EXPECT_TRUE(container.wait(60000));
    // The thread must have finished before its unique_ptr destroys it, because destroying a
    // running QThread aborts the program.
    deliverer->wait();
    EXPECT_EQ(seen.calls, QStringList{"result 4"});
}

TEST(EngineResultContainerTest, InterruptionEndsTheWaitWithinOnePause)
{
    Seen seen;
    EngineSingleResultContainer container(seen.result(), seen.error());
    std::unique_ptr<QThread> waiter(QThread::create([&container] { container.wait(600000); }));
    waiter->start();
    // Must follow start(), since QThread ignores an interruption request while the thread is not
    // running. The wait's own limit is 600000 ms, so a join within 10000 ms shows that the
    // interruption ended it.
    waiter->requestInterruption();
    EXPECT_TRUE(waiter->wait(QDeadlineTimer(10000)));
}

TEST(EngineResultContainerTest, EmptyResultCallbackThrowsOutOfWait)
{
    // The braces make empty callbacks. Calling an empty std::function throws, and wait lets the
    // exception pass to its caller.
    EngineSingleResultContainer container({}, {});
    container.addResponse(answer(0));
    container.addResponse(new QVariantMap{{"rc", -1}});
    EXPECT_THROW(container.wait(10000), std::bad_function_call);
}

TEST(EngineResultContainerTest, FailedAnswerIsLoggedWithTheRunsDataId)
{
    const struct
    {
        const char* name;
        bool onExecutor;
        const char* dataId;
        // Holds just the start of the printed pointer, since the address differs between runs.
        // BodyExecutor has no Q_OBJECT, so it is printed under the name of its base class.
        const char* workflowId;
    } cases[] = {
        {"on a workflow executor", true, "d-42", "workflow_id='tesk::workflow::WorkflowExecutor(0x"},
        {"on another thread", false, "", "workflow_id='QThread(0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        Seen seen;
        EngineSingleResultContainer container(seen.result(), seen.error());
        container.addResponse(new QVariantMap{{"rc", -2}, {"engine_id", "av1"}, {"error", "crashed"}});
        // The container is created and filled on the test thread in both cases; the thread that
        // calls wait is what differs. The logged workflow and data ids therefore follow the
        // waiting thread.
        const auto body = [&container] { container.wait(10000); };
        if (c.onExecutor) {
            BodyExecutor executor({{"data_id", "d-42"}}, body);
            executor.start();
            ASSERT_TRUE(executor.wait(QDeadlineTimer(20000)));
        } else {
            std::unique_ptr<QThread> thread(QThread::create(body));
            thread->start();
            ASSERT_TRUE(thread->wait(QDeadlineTimer(20000)));
        }
        EXPECT_EQ(seen.calls, QStringList{"error av1 crashed"});
        const QList<QString> lines = capture.linesWithId(4551);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("[DEBUG  ]"));
        EXPECT_TRUE(lines[0].contains("(core.workflow) Failed while receiving gateway response, error='crashed', "
                                      "engine_id='av1', "))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(c.workflowId)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("data_id='%1' [msgid: 4551]").arg(c.dataId)))
            << lines[0].toStdString();
    }
}
