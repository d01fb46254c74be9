/*
 * Runs the send, acknowledge and reject blocks against a RabbitMQ node and checks that no message
 * is left behind. The send block puts a scan request on the queue, the client receives it back
 * through the module, and the workflow manager runs the test's definition for it. That run leaves
 * its variables in a process-wide record, which the tests poll. A random token as data id tells a
 * test's own messages from others in the record. The client has to be initialised after the
 * extensions and stopped before them.
 */
#include "core/broker/messageruns.h"
#include "core/broker/sharednodesettings.h"
#include "core/coreblockrun.h"
#include "core/scandbtestaccess.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "core/broker/messagequeuemanager.h"
#include "core/scandb/scandb.h"
#include "support/eventloopwait.h"
#include "support/rabbitmqtestserver.h"

#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace brokermessageblocks_it {

using coretest::MessageRun;
using coretest::MessageRunRecord;
using tesk::core::MessageQueueManager;

// Our module on the test process's RabbitMQ node, the client as the core
// sets it up, and the core workflow manager running a definition of the
// test's own for every message; a scan request is put on the queue by the
// send block.
class BrokerMessageBlocksMqrbIT : public testing::Test
{
protected:
    // Brings up the chain for one workflow definition. The order matters: the extensions need the
    // client's configuration for the module, and the client needs the initialised extensions and
    // the workflow manager.
    void start(const QString& definition)
    {
        const QVariantMap settings = coretest::sharedNodeSettings();
        ASSERT_FALSE(settings.isEmpty());
        tesk::GlobalAsset::setDeploymentId(QStringLiteral("5a4b3c2d1e0f"));
        client = std::make_unique<MessageQueueManager>(settings);
        // The "data_id" here is a decoy: the id in the message has to win over it, or runsOf()
        // would not find the run by its token. "internal.extra" is not in the message and has to
        // reach the run unchanged.
        workflows = std::make_unique<coretest::MessageWorkflows>(
            definition, QVariantMap{{"internal.extra", 5}, {"data_id", "from add-to-context"}});
        auto worker = std::make_unique<testsupport::RecordingWorker>();
        tesk::core::ScanDbTestAccess::setWorker(scanDb, std::move(worker));
        workflows->services.add(client.get());
        workflows->services.add(&scanDb);
        extensions.init({{tesk::mqrb::moduleName(), client->getInitConfig()}});
        client->init(&extensions, workflows->manager.get());
    }
    void TearDown() override
    {
        // No client exists when start() gave up early. Otherwise it is stopped first, because it
        // uses both the extensions and the workflow manager, which go after it.
        if (client)
            client->deinit();
        extensions.deinit();
        workflows.reset();
        // The deployment id is global to the process and would otherwise carry over into the next
        // test.
        tesk::GlobalAsset::setDeploymentId(QString());
    }

    // Puts {"data_id": id} on the queue through the send block; false when
    // the block failed.
    bool trySendScanRequest(const QString& id)
    {
        // A registry with the client alone is enough, as sending does not need the scan database.
        tesk::ServiceRegistry services;
        services.add(client.get());
        tesk::workflow::WorkflowContext context;
        context.m_services = &services;
        context.insert("data_id", id);
        return coretest::startBlock("SendScanRequestToBroker", {{"data_id", "&data_id"}}, context);
    }
    void sendScanRequest(const QString& id) { ASSERT_TRUE(trySendScanRequest(id)); }

    QList<MessageRun> runsOf(const QString& id) const
    {
        // The record is shared by the whole process, so the runs are picked by their data id, in
        // the order in which they were recorded.
        QList<MessageRun> found;
        for (const MessageRun& run : MessageRunRecord::instance().runs()) {
            if (run.variables.value("data_id") == QVariant(id))
                found.append(run);
        }
        return found;
    }

    // Whether the broker still holds anything of the token's messages: the
    // client stops and starts listening again, which gives back whatever
    // it was delivered and not settled, and a last message, queued behind
    // anything left, is awaited.
    bool nothingLeftOf(const QString& id, int runs)
    {
        // A workflow that is still running may not have settled its message yet. Stopping the
        // client now would send that message back and look like a leftover.
        workflows->manager->waitForWorkflowsFinished();
        client->deinit();
        client->init(&extensions, workflows->manager.get());
        const QString last = id + "-last";
        // The module may still be taking up listening again.
        if (!testsupport::spinUntil([&] { return trySendScanRequest(last); }, 30000))
            return false;
        if (!testsupport::spinUntil([&] { return !runsOf(last).isEmpty(); }, 30000))
            return false;
        workflows->manager->waitForWorkflowsFinished();
        // A message that was given back would have run once more before the last one: with one run
        // expected, the count would be 2. The last message has its own id and is not counted.
        return runsOf(id).size() == runs;
    }

    testsupport::LogCapture capture;
    tesk::Extension::ExtensionManager extensions{QList<QString>{tesk::mqrb::moduleName()},
                                                 QStringLiteral(QUILLON_MODULE_DIR)};
    tesk::core::ScanDb scanDb{nullptr};
    std::unique_ptr<MessageQueueManager> client;
    std::unique_ptr<coretest::MessageWorkflows> workflows;
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
};

TEST_F(BrokerMessageBlocksMqrbIT, ASentScanRequestRunsTheMessageWorkflowWhichAcknowledgesIt)
{
    start(QStringLiteral(":/messagetest/ack.workflow"));
    sendScanRequest(token);
    ASSERT_TRUE(testsupport::spinUntil([&] { return !runsOf(token).isEmpty(); }, 30000));
    const MessageRun run = runsOf(token).first();
    const QVariantMap& v = run.variables;
    const int channel = v.value("channel_id").toInt();
    const quint64 id = v.value("message_id").toULongLong();
    // The run is named after its message: channel 1 and message 7 give "WF-M-1-7".
    EXPECT_EQ(run.executorName, QStringLiteral("WF-M-%1-%2").arg(channel).arg(id));
    EXPECT_EQ(v.value("internal.extra"), QVariant(5));
    EXPECT_EQ(v.value("channel_id").typeId(), QMetaType::Int);
    EXPECT_EQ(v.value("message_id").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(v.value("redelivered"), QVariant(false));
    EXPECT_EQ(v.value("activated_by"), QVariant("message_queue"));

    // The run can be on record before the acknowledgement is logged, so the line is awaited.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(4977) == 1; }, 30000));
    const QString handled = capture.linesWithId(4977).first();
    EXPECT_TRUE(handled.contains(QStringLiteral("channel_id='%1', message_id='%2'").arg(channel).arg(id)))
        << handled.toStdString();
    EXPECT_TRUE(handled.contains("data_id='" + token + "'")) << handled.toStdString();
    EXPECT_TRUE(handled.contains("WF-M-")) << handled.toStdString();
    EXPECT_EQ(capture.countId(5114), 1);
    EXPECT_TRUE(nothingLeftOf(token, 1));
}

// The first delivery is rejected with a requeue, the second arrives marked as redelivered and is
// rejected without one. That makes two runs and two 5070 lines, and a third delivery would show in
// nothingLeftOf().
TEST_F(BrokerMessageBlocksMqrbIT, ARejectedFirstDeliveryComesBackRedeliveredAndIsThenDropped)
{
    start(QStringLiteral(":/messagetest/reject.workflow"));
    sendScanRequest(token);
    ASSERT_TRUE(testsupport::spinUntil([&] { return runsOf(token).size() == 2; }, 30000));
    const QList<MessageRun> runs = runsOf(token);
    EXPECT_EQ(runs[0].variables.value("redelivered"), QVariant(false));
    EXPECT_EQ(runs[1].variables.value("redelivered"), QVariant(true));
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(5070) == 2; }, 30000));
    EXPECT_EQ(capture.countId(5069), 0);
    EXPECT_TRUE(nothingLeftOf(token, 2));
}

} // namespace brokermessageblocks_it
