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
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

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

// The client stopped and started again on the same connection books both
// events anew and consumes both queues again: a message sent while it was
// stopped runs its workflow once it is back, and a broadcast still reaches
// it (its own queue, gone with the old consumer, declared again).
TEST_F(MessageQueueManagerMqrbIT, AStopAndAStartOfTheClientConsumeTheWorkQueueAndTheBroadcastsAgain)
{
    client->deinit();
    QString error;
    ASSERT_TRUE(client->sendMessage(json({{"data_id", dataId(3)}}), error)) << error.toStdString();
    client->init(&manager, workflows.manager.get());
    ASSERT_TRUE(started(3, 1));
    ASSERT_TRUE(client->broadcastMessage(json({{"data_id", dataId(4)}}), error)) << error.toStdString();
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(5070) >= 1; }, 30000));
    EXPECT_TRUE(capture.linesWithId(5070).constLast().contains("data_id='" + dataId(4) + "'"));
    const auto run = started(3, 1);
    ASSERT_TRUE(run);
    EXPECT_TRUE(client->ackMessage(quint16(run->variables.value("channel_id").toUInt()),
                                   run->variables.value("message_id").toULongLong(), error))
        << error.toStdString();
}

// Booked on work deliveries beside the client: it sees each of the test's
// and, until released, holds the module's thread in the first one.
struct DeliveryProbe
{
    static void received(QVariantMap* message, void* context)
    {
        auto* const self = static_cast<DeliveryProbe*>(context);
        const QString dataId = message->value("data").toMap().value("data_id").toString();
        if (!dataId.startsWith(self->token))
            return;
        std::unique_lock lock(self->mutex);
        (self->restarted ? self->afterRestart : self->beforeStop).append(*message);
        if (!self->held) {
            self->held = true;
            self->changed.notify_all();
            self->changed.wait_for(lock, std::chrono::seconds(30), [self] { return self->released; });
        }
    }
    QSet<QString> dataIdsAfterRestart() const
    {
        std::lock_guard lock(mutex);
        QSet<QString> ids;
        for (const QVariantMap& message : afterRestart)
            ids.insert(message.value("data").toMap().value("data_id").toString());
        return ids;
    }

    QString token;
    mutable std::mutex mutex; // guards the five below
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    bool restarted = false;
    QList<QVariantMap> beforeStop;
    QList<QVariantMap> afterRestart;
};

// Whether the thread waits, as /proc tells it.
bool isAsleep(pid_t thread)
{
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(thread));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end > 0 && line.mid(end + 2, 1) == "S";
}

TEST_F(MessageQueueManagerMqrbIT, DeliveriesThatComeWhileTheClientStopsAreHandledOrGoBackToTheQueue)
{
    namespace key = tesk::mqrb::key;
    const QVariantMap workEvent{{key::module(), tesk::mqrb::moduleName()},
                                {key::event(), event::WorkMessage},
                                {key::input(), QVariantMap()}};
    const auto call = [&](int method, const QVariantMap& input = {}) {
        QVariantMap answer;
        manager.invoke({{key::module(), tesk::mqrb::moduleName()}, {key::mid(), method}, {key::input(), input}},
                       answer);
        return answer;
    };
    DeliveryProbe probe;
    probe.token = token;
    QVariantMap answer;
    manager.book(workEvent, &DeliveryProbe::received, &probe, answer);
    ASSERT_EQ(answer.value(key::rc()).toInt(), 0);
    struct Unbook
    {
        ~Unbook()
        {
            {
                std::lock_guard lock(probe.mutex);
                probe.released = true;
            }
            probe.changed.notify_all();
            call(tesk::mqrb::mid::StopConsuming, {});
            QVariantMap answer;
            manager.unbook(workEvent, &DeliveryProbe::received, answer);
            std::lock_guard lock(probe.mutex);
            for (const QVariantMap& message : probe.beforeStop + probe.afterRestart)
                call(tesk::mqrb::mid::Ack, {{key::channelId(), message.value(key::channelId())},
                                            {key::messageId(), message.value(key::messageId())}});
        }
        DeliveryProbe& probe;
        const std::function<QVariantMap(int, const QVariantMap&)> call;
        tesk::Extension::ExtensionManager& manager;
        const QVariantMap& workEvent;
    } unbook{probe, call, manager, workEvent};

    // As many as the broker hands out unsettled, queued while delivery is
    // off (sending needs the module's thread): once it is on again, the
    // first holds that thread and the others come in behind it.
    constexpr int COUNT = tesk::mqrb::PREFETCH_COUNT;
    ASSERT_EQ(call(tesk::mqrb::mid::StopConsuming).value(key::rc()).toInt(), 0);
    QString error;
    for (int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(client->sendMessage(json({{"data_id", dataId(i)}}), error)) << error.toStdString();
    ASSERT_EQ(call(tesk::mqrb::mid::StartConsuming).value(key::rc()).toInt(), 0);
    {
        std::unique_lock lock(probe.mutex);
        ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(30), [&] { return probe.held; }));
    }

    // The first is let go once deinit waits on the module, so the others
    // come while it runs.
    std::atomic<pid_t> stopper{0};
    std::thread stopping([&] {
        stopper = pid_t(::gettid());
        client->deinit();
    });
    const bool waiting = testsupport::spinUntil([&] { return stopper != 0 && isAsleep(stopper); }, 10000, 1);
    {
        std::lock_guard lock(probe.mutex);
        probe.released = true;
    }
    probe.changed.notify_all();
    stopping.join();
    ASSERT_TRUE(waiting);

    // Consuming again on the same connection: what went back to the queue
    // comes again, to the probe alone. Each message is either handled by a
    // workflow or back; none is held with no one to settle it.
    {
        std::lock_guard lock(probe.mutex);
        probe.restarted = true;
    }
    ASSERT_EQ(call(tesk::mqrb::mid::StartConsuming).value(key::rc()).toInt(), 0);
    QSet<QString> handled;
    QSet<QString> back;
    const bool accounted = testsupport::spinUntil(
        [&] {
            handled.clear();
            for (const coretest::MessageRun& run : coretest::MessageRunRecord::instance().runs()) {
                const QString id = run.variables.value("data_id").toString();
                if (id.startsWith(token))
                    handled.insert(id);
            }
            back = probe.dataIdsAfterRestart();
            return (handled + back).size() == COUNT;
        },
        30000);
    EXPECT_TRUE(accounted) << "handled " << handled.size() << ", back " << back.size();
    EXPECT_FALSE(handled.intersects(back));
    EXPECT_FALSE(handled.isEmpty());
}

} // namespace messagequeuemanager_it
