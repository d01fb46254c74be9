/*
 * Checks what becomes of a message delivered to the queue client: a run of its workflow with
 * variables drawn from the message, or a reject sent back to the module. A delivery is fired
 * through the extension control and passes through the client to the workflow manager. The tests
 * then compare the process-wide record of runs, the captured log lines and the rejects the module
 * received. That record keeps growing until it is cleared, so a test that starts several runs
 * clears it before each one.
 */
#include "core/broker/messageruns.h"
#include "core/ekm/fakeekm.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/logtestsupport.h"
#include "core/broker/messagequeuemanager.h"
#include "core/broker/messageworkflowexecutor.h"
#include "support/eventloopwait.h"

#include <gtest/gtest.h>

namespace messageworkflowexecutor_test {

using coretest::MessageRunRecord;
using tesk::core::MessageQueueManager;
namespace event = tesk::mqrb::event;
namespace mid = tesk::mqrb::mid;

// The manager over the tests' definition, its deliveries coming from the
// scripted module built as "mqrb" through the real client, which the runs
// find in their services.
class MessageWorkflowExecutorTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The extension manager has to be up before the client below is initialised with it.
        extensions.init({});
        // Both this map and a message can set data_id, which shows which of the two wins;
        // internal.extra comes from here only.
        workflows = std::make_unique<coretest::MessageWorkflows>(
            QStringLiteral(":/messagetest/record.workflow"),
            QVariantMap{{"internal.extra", 5}, {"data_id", "from add-to-context"}});
        workflows->services.add(&client);
        client.init(&extensions, workflows->manager.get());
        // Looking once discards what the client's start sent, so rejects() later sees only what a
        // delivery caused.
        control.messages();
    }
    void TearDown() override
    {
        // The client goes first, since it was given pointers to the extension manager and to the
        // workflow manager that are taken down after it.
        client.deinit();
        workflows.reset();
        control.reset();
        extensions.deinit();
    }

    // Delivers the message and waits until its executor is done.
    void deliver(const QVariantMap& message)
    {
        // Without the wait below, a check that expects no run could pass simply because it looked
        // too early.
        control.fire(event::WorkMessage, message);
        workflows->manager->waitForWorkflowsFinished();
    }

    // The rejects the module received since the last look.
    QList<QVariantMap> rejects()
    {
        QList<QVariantMap> found;
        // The look takes every message, not only the rejects, so a second call straight after
        // finds nothing.
        for (const QVariant& message : control.messages()) {
            if (message.toMap().value("mid").toInt() == mid::Reject)
                found.append(message.toMap().value("input").toMap());
        }
        return found;
    }

    // Members are destroyed in reverse order, so the capture outlives all the others and still
    // takes what they log while going.
    testsupport::LogCapture capture;
    tesk::Extension::ExtensionManager extensions{QList<QString>{tesk::mqrb::moduleName()},
                                                 QStringLiteral(FAKE_MQRB_DIR)};
    ekmtest::EkmControl control{&extensions, tesk::mqrb::moduleName()};
    MessageQueueManager client{QVariantMap{{"server", "broker.example"}}};
    std::unique_ptr<coretest::MessageWorkflows> workflows;
};

TEST_F(MessageWorkflowExecutorTest, AScanRequestRunsItsWorkflowWithTheMessageAfterTheAddToContextValues)
{
    // Channel 3 and message 17 give the executor name WF-M-3-17 expected below.
    deliver({{"mid", 3101u}, {"channel_id", 3u}, {"message_id", qulonglong(17)}, {"redelivered", true},
             {"data", QVariantMap{{"data_id", "X"}}}});
    ASSERT_TRUE(MessageRunRecord::instance().waitFor(1));
    const coretest::MessageRun run = MessageRunRecord::instance().runs().first();
    EXPECT_EQ(run.executorName, "WF-M-3-17");
    const QVariantMap& v = run.variables;
    EXPECT_EQ(v.value("internal.extra"), QVariant(5));
    EXPECT_EQ(v.value("channel_id"), QVariant(3));
    // The type is checked as well, because variants of different number types can compare equal:
    // the channel arrives unsigned and must reach the run as a signed int.
    EXPECT_EQ(v.value("channel_id").typeId(), QMetaType::Int);
    EXPECT_EQ(v.value("message_id"), QVariant(qulonglong(17)));
    EXPECT_EQ(v.value("message_id").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(v.value("redelivered"), QVariant(true));
    // The message's data is applied last, so X replaces the text from the add-to-context values.
    EXPECT_EQ(v.value("data_id"), QVariant("X"));
    EXPECT_EQ(v.value("activated_by"), QVariant("message_queue"));
    // A run that settles its message itself: the executor leaves it alone.
    EXPECT_TRUE(rejects().isEmpty());
    // Started on the module's thread, which runs no event loop, the executor
    // is still cleaned up on the manager's.
    EXPECT_TRUE(testsupport::spinUntil([&] { return capture.countId(480) == 1; }, 30000));
}

// One delivery with the executor name and variables its run must show. Variables missing from
// expected are not checked.
struct ValueCase
{
    const char* name;
    QVariantMap message;
    QString executorName;
    QVariantMap expected;
};

TEST_F(MessageWorkflowExecutorTest, MissingOrOddKeysGiveTheirDefaults)
{
    // 65537 is 0x10001, so its low 16 bits give channel 1. Data that is a text instead of a map
    // gives an empty data_id, which also replaces the add-to-context value.
    const QList<ValueCase> cases{
        {"a channel beyond 16 bits keeps its low ones",
         {{"mid", 3101u}, {"channel_id", 65537u}, {"message_id", qulonglong(4)}, {"data", QVariantMap{{"data_id", "a"}}}},
         "WF-M-1-4",
         {{"channel_id", 1}, {"message_id", qulonglong(4)}, {"redelivered", false}, {"data_id", "a"}}},
        {"data as a text gives no data id",
         {{"mid", 3101u}, {"channel_id", 2u}, {"message_id", qulonglong(5)}, {"data", "{\"data_id\":\"b\"}"}},
         "WF-M-2-5",
         {{"channel_id", 2}, {"message_id", qulonglong(5)}, {"redelivered", false}, {"data_id", ""}}},
        {"only the method id",
         {{"mid", 3101u}},
         "WF-M-0-0",
         {{"channel_id", 0}, {"message_id", qulonglong(0)}, {"redelivered", false}, {"data_id", ""}}},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, first() below would return the run of the first case again.
        MessageRunRecord::instance().clear();
        deliver(c.message);
        ASSERT_TRUE(MessageRunRecord::instance().waitFor(1));
        const coretest::MessageRun run = MessageRunRecord::instance().runs().first();
        EXPECT_EQ(run.executorName, c.executorName);
        for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it) {
            EXPECT_EQ(run.variables.value(it.key()), it.value()) << it.key().toStdString();
            EXPECT_EQ(run.variables.value(it.key()).typeId(), it.value().typeId()) << it.key().toStdString();
        }
    }
}

TEST_F(MessageWorkflowExecutorTest, AMethodWithoutWorkflowRunsNothingAndIsRejectedForGood)
{
    // A message without a method id is treated as method 0, which has no workflow either.
    const QList<std::pair<QVariantMap, QString>> cases{
        {{{"mid", 3102u}, {"channel_id", 3u}, {"message_id", qulonglong(12)}}, "3102"},
        {{{"channel_id", 3u}, {"message_id", qulonglong(13)}}, "0"},
    };
    for (const auto& [message, shown] : cases) {
        SCOPED_TRACE(shown.toStdString());
        // The capture spans both cases, so only lines beyond this count belong to the current
        // delivery.
        const int before = capture.countId(4958);
        deliver(message);
        const QList<QString> lines = capture.linesWithId(4958).mid(before);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains("[ERROR"));
        EXPECT_TRUE(lines[0].contains("(core.workflow) No workflow available for message queue request., mid='" + shown
                                      + "' [msgid: 4958]"))
            << lines[0].toStdString();
        const QList<QVariantMap> sent = rejects();
        ASSERT_EQ(sent.size(), 1);
        // Requeue is false because another delivery would find no workflow either.
        EXPECT_EQ(sent[0], (QVariantMap{{"channel_id", 3u}, {"message_id", message.value("message_id")},
                                        {"requeue", false}}));
        EXPECT_TRUE(MessageRunRecord::instance().runs().isEmpty());
    }
}

TEST_F(MessageWorkflowExecutorTest, AMissingDefinitionIsAMethodWithoutWorkflow)
{
    // The new path must count for the next delivery although the manager is already set up.
    workflows->manager->setMessageWorkflowPath(QStringLiteral(":/messagetest/absent.workflow"));
    deliver({{"mid", 3101u}, {"channel_id", 3u}, {"message_id", qulonglong(14)}});
    EXPECT_EQ(capture.countId(4958), 1);
    EXPECT_TRUE(MessageRunRecord::instance().runs().isEmpty());
    EXPECT_EQ(rejects().size(), 1);
}

TEST_F(MessageWorkflowExecutorTest, AStopBeforeTheStartRunsNothingAndRequeuesTheMessage)
{
    // Built by hand and not by a delivery, so that stop() can come before start().
    tesk::core::MessageWorkflowExecutor executor(
        {{"mid", 3101u}, {"channel_id", 6u}, {"message_id", qulonglong(21)}, {"data", QVariantMap{{"data_id", "s"}}}},
        workflows->factory.get(), {}, QStringLiteral(":/messagetest/record.workflow"));
    executor.stop();
    executor.start();
    ASSERT_TRUE(executor.wait(QDeadlineTimer(30000)));
    const QList<QString> lines = capture.linesWithId(4957);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].contains("Workflow executor requested to stop, workflow_id='"));
    EXPECT_TRUE(lines[0].contains("WF-M-6-21"));
    EXPECT_TRUE(MessageRunRecord::instance().runs().isEmpty());
    // Unlike a message without a workflow, this one could still run, so it goes back to the queue.
    EXPECT_EQ(rejects(), (QList<QVariantMap>{{{"channel_id", 6u}, {"message_id", qulonglong(21)}, {"requeue", true}}}));
}

} // namespace messageworkflowexecutor_test
