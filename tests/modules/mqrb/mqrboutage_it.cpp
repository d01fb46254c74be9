#include "modules/mqrb/mqrbtestsupport.h"
#include "support/testservers.h"

namespace mqrboutage_it {

using namespace mqrbtest;

// A broker restart can outlast several reconnect pauses, here of at most
// RECONNECT_PAUSE_MS each.
constexpr int RECOVERY_WAIT_MS = 180000;

// On a node of the suite's own, which the tests stop and start again; it
// runs again after each test.
class MqrbOutageIT : public testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::RabbitServers* servers = testsupport::rabbitServers();
        node = servers ? servers->restartable.get() : nullptr;
        ASSERT_NE(node, nullptr);
    }
    void TearDown() override
    {
        if (node && !testsupport::acceptsOnLoopback(node->port())) {
            QString log;
            EXPECT_TRUE(node->restart(log)) << log.toStdString();
        }
    }

    testsupport::RabbitTestServer* node = nullptr;
    const QString token = newToken();
};

TEST_F(MqrbOutageIT, CallsFailWhileTheBrokerIsGoneAndDeliveryResumesAfterItsRestart)
{
    QVariantMap setup = node->setup();
    setup.insert(tesk::mqrb::setting::longestPause(), RECONNECT_PAUSE_MS);
    MqrbInstance instance(copyFolder('a'), setup, token);
    ASSERT_EQ(rcOf(instance.consume()), 0);
    ASSERT_EQ(rcOf(instance.send({{"n", 1}})), 0);
    ASSERT_TRUE(instance.waitForDeliveries(1));
    ASSERT_EQ(rcOf(instance.ack(instance.deliveries().first())), 0);

    node->stop();
    // The loss is seen when the connection ends; a call after that fails
    // with the reason, which never names the password.
    QVariantMap failed;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < DELIVERY_WAIT_MS) {
        failed = instance.send({{"n", 0}});
        if (rcOf(failed) < 0)
            break;
        testsupport::pauseBeforeNextLook();
    }
    ASSERT_EQ(rcOf(failed), rc::Failed);
    EXPECT_FALSE(failed.value(key::error()).toString().isEmpty());
    EXPECT_FALSE(failed.value(key::error()).toString().contains(node->password()));
    EXPECT_EQ(rcOf(instance.call(mid::Ack, {{key::channelId(), 1u}, {key::messageId(), qulonglong(1)}})),
              rc::UnknownDelivery);

    QString log;
    ASSERT_TRUE(node->restart(log)) << log.toStdString();
    QVariantMap sent;
    waited.restart();
    while (waited.elapsed() < RECOVERY_WAIT_MS) {
        sent = instance.send({{"n", 2}});
        if (rcOf(sent) == 0)
            break;
        // Each failed call is answered at once, so this looks again only
        // after a wait of its own.
        instance.waitForDeliveries(2, 200);
    }
    ASSERT_EQ(rcOf(sent), 0) << sent.value(key::error()).toString().toStdString();
    // Consuming was asked for before the loss, so the new connection
    // consumes, the broadcast queue (gone with the old one) declared anew.
    ASSERT_EQ(rcOf(instance.broadcast({{"n", 3}})), 0);
    for (const int n : {2, 3}) {
        EXPECT_TRUE(instance.waitUntil([n](const QList<Delivery>& deliveries) {
            for (const Delivery& delivery : deliveries) {
                if (delivery.data.value("n") == QVariant(n))
                    return true;
            }
            return false;
        })) << n;
    }
}

} // namespace mqrboutage_it
