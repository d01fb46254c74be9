#include "common/foundation/logtestsupport.h"
#include "exchangetestsupport.h"
#include "support/eventloopwait.h"
#include "support/thrown.h"
#include "workflow/baseworkflow.h"
#include "workflow/eventworkflowexecutor.h"
#include "workflow/workflowexecutor.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using exchangetest::EventReceiver;
using exchangetest::ExchangeWorkflows;
using exchangetest::Probe;
using tesk::TESKEvent;
using tesk::workflow::EventWorkflowExecutor;
using tesk::workflow::WorkflowContext;
using tesk::workflow::WorkflowExecutor;

namespace {

class EventWorkflowExecutorTest : public ::testing::Test
{
protected:
    // Runs the event on an executor to its end; the failure it stored, or
    // "no exception".
    QString runEvent(const TESKEvent& event, const QVariantMap& extra = {})
    {
        EventWorkflowExecutor executor(event, workflows.factory.get(), extra);
        executor.start();
        if (!executor.wait(QDeadlineTimer(20000)))
            return QStringLiteral("still running");
        return testsupport::thrownMessage([&] { executor.reThrow(); });
    }

    ExchangeWorkflows workflows;
    EventReceiver receiver;
};

// Notes the thread each internal event reaches it on; read from any thread.
class ThreadRecordingReceiver : public QObject
{
public:
    bool event(QEvent* event) override
    {
        if (!dynamic_cast<TESKEvent*>(event))
            return QObject::event(event);
        std::lock_guard locker(m_mutex);
        m_threads.append(QThread::currentThread());
        m_changed.notify_all();
        return true;
    }

    // The threads of the events received, once there is one (at most 10 s).
    QList<QThread*> waitForEvent()
    {
        std::unique_lock locker(m_mutex);
        m_changed.wait_for(locker, std::chrono::seconds(10), [this] { return !m_threads.isEmpty(); });
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QThread*> m_threads;
};

} // namespace

TEST_F(EventWorkflowExecutorTest, ReplyEventCarriesTheDataAndTheWorkflowResult)
{
    const struct
    {
        const char* event;
        bool result;
    } cases[] = {{"EXEC_PASS", true}, {"EXEC_FAIL", false}};
    for (const auto& c : cases) {
        receiver.received.clear();
        testsupport::LogCapture capture;
        const QVariantMap data{{QStringLiteral("count"), 3}, {QStringLiteral("product_name"), QStringLiteral("event")}};
        EXPECT_EQ(runEvent(TESKEvent(QString::fromLatin1(c.event), data, &receiver, QStringLiteral("DONE")),
                           {{QStringLiteral("product_name"), QStringLiteral("extra")}}),
                  QStringLiteral("no exception"))
            << c.event;
        ASSERT_TRUE(testsupport::spinUntil([&] { return !receiver.received.isEmpty(); })) << c.event;
        const TESKEvent& reply = receiver.received.first();
        EXPECT_EQ(reply.type(), TESKEvent::TYPE);
        EXPECT_EQ(reply.event, QStringLiteral("DONE"));
        QVariantMap expected = data;
        expected.insert(QStringLiteral("workflow.result"), c.result);
        EXPECT_EQ(reply.data, expected) << c.event;
        EXPECT_EQ(reply.replyTo, nullptr);
        EXPECT_TRUE(reply.replyEvent.isEmpty());
        const QList<QString> handled = capture.linesWithId(479);
        ASSERT_EQ(handled.size(), 1) << c.event;
        EXPECT_TRUE(handled.first().contains(QStringLiteral("event='%1'").arg(QString::fromLatin1(c.event))));
    }
}

TEST_F(EventWorkflowExecutorTest, WithoutReplyToTheRunPostsNothing)
{
    testsupport::LogCapture capture;
    EXPECT_EQ(runEvent(TESKEvent(QStringLiteral("EXEC_PASS"))), QStringLiteral("no exception"));
    EXPECT_EQ(capture.countId(35), 1);
    EXPECT_EQ(capture.countId(479), 0);
}

TEST_F(EventWorkflowExecutorTest, EventNoDefinitionNamesDoesNotRun)
{
    testsupport::LogCapture capture;
    EXPECT_EQ(runEvent(TESKEvent(QStringLiteral("NO_SUCH_EVENT"), {}, &receiver, QStringLiteral("DONE"))),
              QStringLiteral("Workflow not ready to run."));
    testsupport::spinFor(50);
    EXPECT_TRUE(receiver.received.isEmpty());
    const QList<QString> lines = capture.linesWithId(1869);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QStringLiteral("No workflow available for internal event.")));
    EXPECT_TRUE(lines.first().contains(QStringLiteral("this->m_event.event='NO_SUCH_EVENT'")));
    EXPECT_EQ(capture.countId(34), 0);
}

TEST_F(EventWorkflowExecutorTest, ObjectsInTheDataBelongToTheRunThread)
{
    auto* object = new QObject;
    // Released from this thread, so that the run's thread can take it over.
    object->moveToThread(nullptr);
    const std::unique_ptr<QObject> owned(object);
    const QVariantMap data{{QStringLiteral("object"), QVariant::fromValue(object)}};
    EXPECT_EQ(runEvent(TESKEvent(QStringLiteral("EXEC_OBJECT"), data, &receiver, QStringLiteral("DONE"))),
              QStringLiteral("no exception"));
    ASSERT_TRUE(testsupport::spinUntil([&] { return !receiver.received.isEmpty(); }));
    EXPECT_EQ(receiver.received.first().data.value(QStringLiteral("workflow.result")), QVariant(true));
}

TEST_F(EventWorkflowExecutorTest, PlainExecutorKeepsItsContextOnlyWhenAsked)
{
    for (const bool keep : {true, false}) {
        auto* context = new WorkflowContext(workflows.factory->getTemplateContext());
        tesk::workflow::BaseWorkflow* workflow =
            workflows.factory->createWorkflow(*context, TESKEvent(QStringLiteral("EXEC_FAIL")));
        ASSERT_NE(workflow, nullptr);
        WorkflowExecutor executor(context, workflow, keep);
        executor.start();
        ASSERT_TRUE(executor.wait(QDeadlineTimer(20000)));
        EXPECT_FALSE(executor.checkException());
        if (keep) {
            ASSERT_EQ(executor.getContext(), context);
            EXPECT_EQ(context->m_variables.value(QStringLiteral("workflow.result")), QVariant(false));
        } else {
            EXPECT_EQ(executor.getContext(), nullptr);
        }
    }
}

TEST_F(EventWorkflowExecutorTest, ReplyReachesItsReceiverOnTheReceiversThread)
{
    QThread receiverThread;
    receiverThread.start();
    auto* far = new ThreadRecordingReceiver;
    far->moveToThread(&receiverThread);
    EXPECT_EQ(runEvent(TESKEvent(QStringLiteral("EXEC_PASS"), {}, far, QStringLiteral("DONE"))),
              QStringLiteral("no exception"));
    const QList<QThread*> threads = far->waitForEvent();
    ASSERT_EQ(threads.size(), 1);
    EXPECT_TRUE(threads.first() == &receiverThread);
    far->deleteLater();
    receiverThread.quit();
    receiverThread.wait();
}

TEST_F(EventWorkflowExecutorTest, ReplyToAReceiverDeletedDuringTheRunIsDropped)
{
    Probe& probe = Probe::instance();
    probe.reset();
    testsupport::LogCapture capture;
    auto gone = std::make_unique<EventReceiver>();
    EventWorkflowExecutor executor(TESKEvent(QStringLiteral("EXEC_LINGER"), {}, gone.get(), QStringLiteral("DONE")),
                                   workflows.factory.get(), {});
    executor.start();
    const bool lingering = probe.waitFor(QStringLiteral("lingering"));
    gone.reset();
    // Likely where the receiver was: a reply sent to the old address would reach it.
    EventReceiver newcomer;
    probe.release();
    ASSERT_TRUE(executor.wait(QDeadlineTimer(20000)));
    ASSERT_TRUE(lingering);
    // Delivers whatever the run sent to this thread.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(newcomer.received.isEmpty());
    EXPECT_EQ(capture.countId(479), 1);
    const QList<QString> dropped = capture.linesWithId(482);
    ASSERT_EQ(dropped.size(), 1);
    EXPECT_TRUE(dropped.first().contains(QStringLiteral("Reply dropped: its receiver no longer exists")));
    EXPECT_TRUE(dropped.first().contains(QStringLiteral("event='EXEC_LINGER'")));
}
