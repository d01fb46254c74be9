#include "core/broker/startedmessages.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/globalasset.h"
#include "core/broker/messagequeuemanager.h"
#include "core/coreworkflowmanager.h"
#include "support/rabbitmqtestserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

namespace messagequeuemanager_it {

using tesk::core::MessageQueueManager;
namespace setting = tesk::mqrb::setting;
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
        coretest::clearStartedMessages();
        testsupport::RabbitServers* servers = testsupport::rabbitServers();
        ASSERT_TRUE(servers && servers->shared);
        const QVariantMap nodeSetup = servers->shared->setup();
        QVariantMap settings;
        for (const QString& name : {setting::server(), setting::port(), setting::username(), setting::password(),
                                    setting::secure()})
            settings.insert(name, nodeSetup.value(name));
        tesk::GlobalAsset::setDeploymentId(QStringLiteral("0f1e2d3c4b5a"));
        client = std::make_unique<MessageQueueManager>(settings);
        manager.init({{tesk::mqrb::moduleName(), client->getInitConfig()}});
        client->init(&manager, &workflows);
    }
    void TearDown() override
    {
        if (client)
            client->deinit();
        manager.deinit();
        tesk::GlobalAsset::setDeploymentId(QString());
        coretest::clearStartedMessages();
    }

    // The started message whose data carries the token and the number.
    std::optional<coretest::StartedMessage> started(int number, int count) const
    {
        if (!coretest::waitForStartedMessages(count))
            return std::nullopt;
        const QList<coretest::StartedMessage> all = coretest::startedMessages();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            const QVariantMap data = it->message.value("data").toMap();
            if (data.value("test") == QVariant(token) && data.value("n") == QVariant(number))
                return *it;
        }
        return std::nullopt;
    }

    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::mqrb::moduleName()},
                                              QStringLiteral(QUILLON_MODULE_DIR)};
    tesk::core::WorkflowManager workflows{nullptr};
    std::unique_ptr<MessageQueueManager> client;
    const QString token = QUuid::createUuid().toString(QUuid::Id128);
};

TEST_F(MessageQueueManagerMqrbIT, ASentMessageStartsItsWorkflowOnTheModulesThreadAndIsSettledThroughTheClient)
{
    QString error;
    ASSERT_TRUE(client->sendMessage(json({{"test", token}, {"n", 1}, {"data_id", "d1"}}), error))
        << error.toStdString();
    const auto first = started(1, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->manager, &workflows);
    EXPECT_NE(first->thread, std::this_thread::get_id());
    const QVariantMap& message = first->message;
    EXPECT_EQ(message.value("mid"), QVariant(event::WorkMessage));
    EXPECT_EQ(message.value("data").toMap(), (QVariantMap{{"test", token}, {"n", 1}, {"data_id", "d1"}}));
    EXPECT_EQ(message.value("redelivered"), QVariant(false));
    const quint16 channel = quint16(message.value("channel_id").toUInt());
    const quint64 id = message.value("message_id").toULongLong();

    // A reject with requeue delivers it again, as a redelivery.
    ASSERT_TRUE(client->rejectMessage(channel, id, true, error)) << error.toStdString();
    const auto again = started(1, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message.value("redelivered"), QVariant(true));
    const quint64 againId = again->message.value("message_id").toULongLong();
    EXPECT_TRUE(client->ackMessage(channel, againId, error)) << error.toStdString();
    EXPECT_FALSE(client->ackMessage(channel, againId, error));
    EXPECT_EQ(error, tesk::mqrb::text::unknownDelivery());

    ASSERT_TRUE(client->broadcastMessage(json({{"test", token}, {"n", 2}}), error)) << error.toStdString();
    const auto broadcast = started(2, 3);
    ASSERT_TRUE(broadcast);
    EXPECT_EQ(broadcast->message.value("mid"), QVariant(event::BroadcastMessage));
    EXPECT_TRUE(client->ackMessage(quint16(broadcast->message.value("channel_id").toUInt()),
                                   broadcast->message.value("message_id").toULongLong(), error))
        << error.toStdString();
}

} // namespace messagequeuemanager_it
