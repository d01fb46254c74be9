#include "core/broker/messageruns.h"
#include "core/broker/sharednodesettings.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/globalasset.h"
#include "common/foundation/logtestsupport.h"
#include "core/broker/messagequeuemanager.h"
#include "support/eventloopwait.h"
#include "support/rabbitmqtestserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

namespace messagequeuemanager_it {

using tesk::core::MessageQueueManager;
namespace event = tesk::mqrb::event;

QString json(const QVariantMap& map)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
}

// The client as the core sets it up: its set-up map to our module through
// the real extension manager, on the test process's RabbitMQ node.
class MessageQueueManagerMqrbIT : public testing::Test
{
protected:
    void SetUp() override
    {
        const QVariantMap settings = coretest::sharedNodeSettings();
        ASSERT_FALSE(settings.isEmpty());
        tesk::GlobalAsset::setDeploymentId(QStringLiteral("0f1e2d3c4b5a"));
        client = std::make_unique<MessageQueueManager>(settings);
        workflows.services.add(client.get());
        manager.init({{tesk::mqrb::moduleName(), client->getInitConfig()}});
        client->init(&manager, workflows.manager.get());
    }
    void TearDown() override
    {
        if (client)
            client->deinit();
        manager.deinit();
        tesk::GlobalAsset::setDeploymentId(QString());
    }

    // The recorded run of the message whose data id is the token and the number.
    std::optional<coretest::MessageRun> started(int number, int count) const
    {
        if (!coretest::MessageRunRecord::instance().waitFor(count))
            return std::nullopt;
        const QList<coretest::MessageRun> all = coretest::MessageRunRecord::instance().runs();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->variables.value("data_id") == QVariant(dataId(number)))
                return *it;
        }
        return std::nullopt;
    }
    QString dataId(int number) const { return token + QString::number(number); }

    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::mqrb::moduleName()},
                                              QStringLiteral(QUILLON_MODULE_DIR)};
    testsupport::LogCapture capture;
    coretest::MessageWorkflows workflows;
    std::unique_ptr<MessageQueueManager> client;
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
};

TEST_F(MessageQueueManagerMqrbIT, ASentMessageRunsItsWorkflowAndIsSettledThroughTheClient)
{
    QString error;
    ASSERT_TRUE(client->sendMessage(json({{"data_id", dataId(1)}}), error)) << error.toStdString();
    const auto first = started(1, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->variables.value("redelivered"), QVariant(false));
    const quint16 channel = quint16(first->variables.value("channel_id").toUInt());
    const quint64 id = first->variables.value("message_id").toULongLong();
    EXPECT_EQ(first->executorName, QStringLiteral("WF-M-%1-%2").arg(channel).arg(id));

    // A reject with requeue delivers it again, as a redelivery.
    ASSERT_TRUE(client->rejectMessage(channel, id, true, error)) << error.toStdString();
    const auto again = started(1, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->variables.value("redelivered"), QVariant(true));
    const quint64 againId = again->variables.value("message_id").toULongLong();
    EXPECT_TRUE(client->ackMessage(channel, againId, error)) << error.toStdString();
    EXPECT_FALSE(client->ackMessage(channel, againId, error));
    EXPECT_EQ(error, tesk::mqrb::text::unknownDelivery());
}

TEST_F(MessageQueueManagerMqrbIT, ABroadcastRunsNoWorkflowAndIsRejectedForGood)
{
    QString error;
    ASSERT_TRUE(client->broadcastMessage(json({{"data_id", dataId(2)}}), error)) << error.toStdString();
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(5070) == 1; }, 30000));
    const QList<QString> rejected = capture.linesWithId(5070);
    EXPECT_TRUE(rejected[0].contains("data_id='" + dataId(2) + "'")) << rejected[0].toStdString();
    EXPECT_EQ(capture.countId(4958), 1);
    EXPECT_TRUE(coretest::MessageRunRecord::instance().runs().isEmpty());
}

} // namespace messagequeuemanager_it
