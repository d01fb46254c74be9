/*
 * Runs the module against a real broker node and checks what is delivered, to whom, and what
 * happens when an instance stops, dies or is refused. Calls go through MqrbInstance into the
 * extension manager and return a map that rcOf reads; deliveries come back on the module's thread
 * and are recorded until a wait finds enough of them. Instances built with the same token record
 * each other's messages, while those of other tests on the shared node are acknowledged and left
 * out. An instance has to consume before anything reaches it, and a delivery counts as unsettled
 * until it is acknowledged or rejected.
 */
#include "modules/mqrb/mqrbtestsupport.h"

#include "support/eventloopwait.h"
#include "support/testcertificates.h"
#include "support/testservers.h"

#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <thread>

namespace mqrbmodule_it {

using namespace mqrbtest;

// Two instances of one deployment on the shared node, each from a copy of
// the module, as two core instances hold them.
class MqrbDeliveryIT : public testing::Test
{
protected:
    void SetUp() override
    {
        node = sharedNode();
        // A fatal failure here makes gtest skip the test body, so the tests use the node without a
        // check of their own.
        ASSERT_NE(node, nullptr);
    }

    // The letter picks the folder copy, so two instances alive at once need different letters.
    // Both get the fixture's token, so each records what the other one sends.
    std::unique_ptr<MqrbInstance> instance(char copy) const
    {
        return std::make_unique<MqrbInstance>(copyFolder(copy), node->setup(), token);
    }

    testsupport::RabbitTestServer* node = nullptr;
    // gtest builds a new fixture object for each test, so no two tests share a token.
    const QString token = newToken();
};

TEST_F(MqrbDeliveryIT, ASentMessageReachesExactlyOneInstanceAndABroadcastReachesBoth)
{
    auto first = instance('a');
    auto second = instance('b');
    // Both consume before anything is sent: a broadcast reaches only the queues that exist when it
    // goes out.
    ASSERT_EQ(rcOf(first->consume()), 0);
    ASSERT_EQ(rcOf(second->consume()), 0);

    constexpr int COUNT = 20;
    for (int i = 0; i < COUNT; ++i) {
        // The nested map and the non-ASCII letter show that the body survives the way through JSON
        // and UTF-8 and back.
        const QVariantMap answer = first->send({{"n", i}, {"nested", QVariantMap{{"text", "é"}}}});
        ASSERT_EQ(rcOf(answer), 0) << answer.value(key::error()).toString().toStdString();
    }
    // The broadcast after the messages: once both have it, each message has
    // reached whichever instance the broker chose.
    ASSERT_EQ(rcOf(first->broadcast({{"b", true}})), 0);
    const auto hasBroadcast = [](const MqrbInstance& instance) {
        for (const Delivery& delivery : instance.deliveries()) {
            if (delivery.mid == tesk::mqrb::event::BroadcastMessage)
                return true;
        }
        return false;
    };
    QSet<int> seen;
    int work = 0;
    // Counts anew from the full lists on each call, because waitAcross calls it repeatedly;
    // without the reset the numbers would add up. Work counts deliveries and seen counts distinct
    // numbers: a message that reached both instances would give 21 against 20, a lost one 19 and
    // 19.
    const auto count = [&] {
        seen.clear();
        work = 0;
        for (const MqrbInstance* one : {first.get(), second.get()}) {
            for (const Delivery& delivery : one->deliveries()) {
                if (delivery.mid == tesk::mqrb::event::WorkMessage) {
                    ++work;
                    seen.insert(delivery.data.value("n").toInt());
                }
            }
        }
        // At least, not exactly, COUNT: a surplus delivery then ends the wait at once and fails
        // the comparison below.
        return work >= COUNT && hasBroadcast(*first) && hasBroadcast(*second);
    };
    // The result is not asserted. After a timeout, work and seen hold the last count, and the
    // expectations below show which part is missing.
    waitAcross({first.get(), second.get()}, count);
    EXPECT_EQ(work, COUNT);
    EXPECT_EQ(seen.size(), COUNT);
    EXPECT_TRUE(hasBroadcast(*first));
    EXPECT_TRUE(hasBroadcast(*second));

    for (const MqrbInstance* one : {first.get(), second.get()}) {
        for (const Delivery& delivery : one->deliveries()) {
            // Both values go back into ack and reject just as they came, so their types are part
            // of what the module promises.
            EXPECT_EQ(delivery.channel.typeId(), QMetaType::UInt);
            EXPECT_EQ(delivery.tag.typeId(), QMetaType::ULongLong);
            // Nothing was rejected and no instance went away, so each message is on its first
            // delivery.
            EXPECT_FALSE(delivery.redelivered);
            if (delivery.mid == tesk::mqrb::event::WorkMessage) {
                // The number is taken from the delivery itself, since seen has already checked the
                // numbers; this compares the rest of the map and shows that no key was added or
                // lost.
                const QVariantMap expected{{"n", delivery.data.value("n")},
                                           {"nested", QVariantMap{{"text", "é"}}},
                                           {"test", token}};
                EXPECT_EQ(delivery.data, expected);
            } else {
                EXPECT_EQ(delivery.data, (QVariantMap{{"b", true}, {"test", token}}));
            }
        }
    }
}

TEST_F(MqrbDeliveryIT, ABodyThatIsNoJsonObjectIsDeliveredWithEmptyData)
{
    auto receiver = instance('a');
    ASSERT_EQ(rcOf(receiver->consume()), 0);
    // None of these bodies can carry the token, so the receiver counts them as foreign and
    // acknowledges them at once. They go through call, because send would wrap them in a JSON
    // object.
    for (const QString& body : {QStringLiteral("[1,2]"), QStringLiteral("not json"), QString()}) {
        ASSERT_EQ(rcOf(receiver->call(mid::Send, {{key::mid(), mid::Send}, {key::data(), body}})), 0);
    }
    // One consumer takes the queue in order: the odd bodies came first.
    ASSERT_EQ(rcOf(receiver->send({{"last", 1}})), 0);
    // Waits for one delivery, not four, as only the message with the token is recorded.
    ASSERT_TRUE(receiver->waitForDeliveries(1));
    EXPECT_EQ(receiver->deliveries().first().data.value("last"), QVariant(1));
    EXPECT_EQ(receiver->foreignWithoutData(), 3);
}

// One way to settle a delivery, and whether the broker is expected to deliver the message again.
struct SettleCase
{
    const char* name;
    // 0 ack, 1 reject with requeue, 2 reject without.
    int settle;
    bool comesBack;
};

TEST_F(MqrbDeliveryIT, AnAckRemovesARejectWithRequeueDeliversAgainAndOneWithoutDrops)
{
    const QList<SettleCase> cases{
        {"ack", 0, false},
        {"reject with requeue", 1, true},
        {"reject without requeue", 2, false},
    };
    for (const SettleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Holder and next share this token, so next records a message that holder left on the
        // queue; a token per case keeps one case's messages out of the next.
        const QString caseToken = newToken();
        auto holder = std::make_unique<MqrbInstance>(copyFolder('a'), node->setup(), caseToken);
        ASSERT_EQ(rcOf(holder->consume()), 0);
        ASSERT_EQ(rcOf(holder->send({{"n", 1}})), 0);
        ASSERT_TRUE(holder->waitForDeliveries(1));
        const Delivery first = holder->deliveries().first();
        // Only settle 1 passes requeue as true; 2 ends in a reject with false.
        const QVariantMap answer = c.settle == 0 ? holder->ack(first) : holder->reject(first, c.settle == 1);
        ASSERT_EQ(rcOf(answer), 0) << answer.value(key::error()).toString().toStdString();
        if (c.comesBack) {
            ASSERT_TRUE(holder->waitForDeliveries(2));
            // The list keeps the first delivery, so the same message coming again stands at index
            // 1.
            const Delivery again = holder->deliveries().at(1);
            EXPECT_TRUE(again.redelivered);
            EXPECT_EQ(again.data.value("n"), QVariant(1));
            // Settles the second delivery too, so that this case also leaves an empty queue for
            // next.
            EXPECT_EQ(rcOf(holder->ack(again)), 0);
        }
        // A new connection after the old one ended: a message still on the
        // queue would come before the one sent now.
        holder->tearDown();
        // Had the ack of the first case no effect, the end of holder's connection would put n 1
        // back on the queue, and next would record n 1 first where n 2 is expected.
        MqrbInstance next(copyFolder('b'), node->setup(), caseToken);
        ASSERT_EQ(rcOf(next.consume()), 0);
        ASSERT_EQ(rcOf(next.send({{"n", 2}})), 0);
        ASSERT_TRUE(next.waitForDeliveries(1));
        EXPECT_EQ(next.deliveries().first().data.value("n"), QVariant(2));
    }
}

TEST_F(MqrbDeliveryIT, AnInstanceThatDiesLeavesItsUnsettledMessagesToTheOther)
{
    auto dying = instance('a');
    ASSERT_EQ(rcOf(dying->consume()), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(rcOf(dying->send({{"n", i}})), 0);
    // All three are now held unacknowledged, so the survivor finds nothing on the queue when it
    // starts to consume.
    ASSERT_TRUE(dying->waitForDeliveries(3));

    auto survivor = instance('b');
    ASSERT_EQ(rcOf(survivor->consume()), 0);
    // It has to be die: tearDown acknowledges what the instance holds, which would leave nothing
    // to hand over.
    dying->die();
    ASSERT_TRUE(survivor->waitForDeliveries(3));
    QSet<int> seen;
    for (const Delivery& delivery : survivor->deliveries()) {
        // The flag tells that these are the messages the first instance held, not ones it had yet
        // to receive.
        EXPECT_TRUE(delivery.redelivered);
        seen.insert(delivery.data.value("n").toInt());
    }
    // Compared as a set, so the order in which the broker returns them does not matter.
    EXPECT_EQ(seen, (QSet<int>{0, 1, 2}));
}

TEST_F(MqrbDeliveryIT, The33rdMessageWaitsUntilOneIsSettled)
{
    auto full = instance('a');
    ASSERT_EQ(rcOf(full->consume()), 0);
    // One message more than the broker hands to a consumer that settles nothing. With a prefetch
    // count of 32, n runs from 0 to 32 and the message with n 32 has to wait.
    constexpr int COUNT = tesk::mqrb::PREFETCH_COUNT + 1;
    for (int i = 0; i < COUNT; ++i)
        ASSERT_EQ(rcOf(full->send({{"n", i}})), 0);
    ASSERT_TRUE(full->waitForDeliveries(tesk::mqrb::PREFETCH_COUNT));

    // The one left on the queue goes to another consumer, which hands it
    // back once it consumes no more.
    auto other = instance('b');
    ASSERT_EQ(rcOf(other->consume()), 0);
    ASSERT_TRUE(other->waitForDeliveries(1));
    const Delivery waiting = other->deliveries().first();
    // The queue keeps its order, so the message left over is the last one sent.
    EXPECT_EQ(waiting.data.value("n"), QVariant(COUNT - 1));
    EXPECT_EQ(full->deliveries().size(), tesk::mqrb::PREFETCH_COUNT);
    // Stops before the reject: while it still consumed, the broker could hand the requeued message
    // straight back to it, as the full instance has no room. A delivery taken before the stop can
    // still be settled after it.
    ASSERT_EQ(rcOf(other->call(mid::StopConsuming)), 0);
    ASSERT_EQ(rcOf(other->reject(waiting, true)), 0);

    // One acknowledgement frees one place, which is just enough for the waiting message.
    ASSERT_EQ(rcOf(full->ack(full->deliveries().first())), 0);
    ASSERT_TRUE(full->waitForDeliveries(COUNT));
    const Delivery last = full->deliveries().last();
    EXPECT_EQ(last.data.value("n"), QVariant(COUNT - 1));
    // It was delivered to the other instance before, so it arrives here marked as redelivered.
    EXPECT_TRUE(last.redelivered);
}

// The deliveries whose data has the value under the name, of the event.
int countOf(const QList<Delivery>& deliveries, int event, const char* name, int value)
{
    return int(std::count_if(deliveries.begin(), deliveries.end(), [&](const Delivery& delivery) {
        // A name the data lacks gives an invalid QVariant, which equals no number, so bodies
        // without it are not counted. Numbers back from JSON may have another numeric type than
        // int, but QVariant compares them by value.
        return delivery.mid == event && delivery.data.value(QLatin1String(name)) == QVariant(value);
    }));
}

TEST_F(MqrbDeliveryIT, AStopThenAStartConsumesBothQueuesAgain)
{
    namespace event = tesk::mqrb::event;
    auto restarted = instance('a');
    auto other = instance('b');
    // With each delivery acknowledged on arrival, neither instance holds unsettled messages across
    // a stop, where they would blur the counts.
    restarted->acknowledgeAsTheyCome();
    other->acknowledgeAsTheyCome();
    ASSERT_EQ(rcOf(restarted->consume()), 0);
    ASSERT_EQ(rcOf(other->consume()), 0);
    // The second round stops and starts an instance that has already been restarted once. The
    // round number goes into the bodies, so each round counts only its own messages.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // A stop ends only the consuming; the same instance still publishes the messages that
        // follow.
        const QVariantMap stop = restarted->call(mid::StopConsuming);
        ASSERT_EQ(rcOf(stop), 0) << stop.value(key::error()).toString().toStdString();
        // While it is stopped the other takes the work message, and the
        // broadcast finds only the other's queue.
        ASSERT_EQ(rcOf(restarted->send({{"stopped", round}})), 0);
        ASSERT_EQ(rcOf(restarted->broadcast({{"stopped", round}})), 0);
        ASSERT_TRUE(other->waitUntil([&](const QList<Delivery>& deliveries) {
            return countOf(deliveries, event::WorkMessage, "stopped", round) == 1
                && countOf(deliveries, event::BroadcastMessage, "stopped", round) == 1;
        }));
        // With both stopped the work message waits on its queue for the start.
        ASSERT_EQ(rcOf(other->call(mid::StopConsuming)), 0);
        ASSERT_EQ(rcOf(restarted->send({{"waiting", round}})), 0);
        const QVariantMap start = restarted->consume();
        ASSERT_EQ(rcOf(start), 0) << start.value(key::error()).toString().toStdString();
        // Sent after the start has been answered, since a broadcast sent earlier would miss the
        // new queue.
        ASSERT_EQ(rcOf(restarted->broadcast({{"started", round}})), 0);
        // Each round adds two deliveries here, the waiting work message and the started broadcast,
        // so two rounds make the four expected after the loop.
        ASSERT_TRUE(restarted->waitUntil([&](const QList<Delivery>& deliveries) {
            return countOf(deliveries, event::WorkMessage, "waiting", round) == 1
                && countOf(deliveries, event::BroadcastMessage, "started", round) == 1;
        }));
        // The other has to consume again before the next round, which needs a taker while this
        // instance is stopped.
        ASSERT_EQ(rcOf(other->consume()), 0);
    }
    // Only what came after each start; the other was stopped when the
    // "started" broadcasts went out, and its later queue never had them.
    EXPECT_EQ(restarted->deliveries().size(), 4);
    for (const Delivery& delivery : restarted->deliveries())
        EXPECT_FALSE(delivery.data.contains("stopped"));
    for (const Delivery& delivery : other->deliveries())
        EXPECT_FALSE(delivery.data.contains("started"));
}

TEST_F(MqrbDeliveryIT, SettlingAnUnknownOrSettledDeliveryFailsAndLaterAcksStillWork)
{
    auto holder = instance('a');
    ASSERT_EQ(rcOf(holder->consume()), 0);
    ASSERT_EQ(rcOf(holder->send({{"n", 1}})), 0);
    ASSERT_EQ(rcOf(holder->send({{"n", 2}})), 0);
    ASSERT_TRUE(holder->waitForDeliveries(2));
    const Delivery first = holder->deliveries().at(0);
    const Delivery second = holder->deliveries().at(1);
    // Makes the first tag the settled one of the cases below; the second stays held.
    ASSERT_EQ(rcOf(holder->ack(first)), 0);

    const uint channel = first.channel.toUInt();
    // The inputs have valid types and ranges, so they pass the input checks and fail only at the
    // look-up of the delivery. The last one pairs a tag that is held with a channel that is not
    // its own, so a look-up by tag alone would settle it wrongly.
    const QList<std::pair<const char*, QVariantMap>> unknown{
        {"an unknown tag", {{key::channelId(), channel}, {key::messageId(), qulonglong(1) << 40}}},
        {"a settled tag", {{key::channelId(), channel}, {key::messageId(), first.tag}}},
        {"another channel", {{key::channelId(), channel + 1}, {key::messageId(), second.tag}}},
    };
    for (const auto& [name, input] : unknown) {
        SCOPED_TRACE(name);
        for (const int method : {mid::Ack, mid::Reject}) {
            QVariantMap withRequeue = input;
            // A reject without this key would be refused as invalid input before the delivery is
            // looked up.
            if (method == mid::Reject)
                withRequeue.insert(key::requeue(), true);
            // Goes through call, because ack and reject of the helper would note the tag as
            // settled. The module has to answer by itself: a broker that gets an unknown tag
            // closes the channel, and later acknowledgements on it would fail.
            const QVariantMap answer = holder->call(method, withRequeue);
            EXPECT_EQ(rcOf(answer), rc::UnknownDelivery);
            EXPECT_EQ(answer.value(key::error()).toString(), tesk::mqrb::text::unknownDelivery());
        }
    }
    // The channel is still open: the held delivery settles and a new one comes.
    EXPECT_EQ(rcOf(holder->ack(second)), 0);
    ASSERT_EQ(rcOf(holder->send({{"n", 3}})), 0);
    ASSERT_TRUE(holder->waitForDeliveries(3));
    const Delivery third = holder->deliveries().at(2);
    // The same channel and a first delivery show that the failed calls did not cost the instance
    // its channel.
    EXPECT_EQ(third.channel, first.channel);
    EXPECT_FALSE(third.redelivered);
    EXPECT_EQ(rcOf(holder->ack(third)), 0);
}

TEST_F(MqrbDeliveryIT, AWrongPasswordFailsEachCallWithoutNamingIt)
{
    QVariantMap setup = node->setup();
    // The random part makes sure that finding this text in an error can only mean that the
    // password was put there.
    const QString wrong = QStringLiteral("wrong-%1").arg(newToken());
    setup.insert(tesk::mqrb::setting::password(), wrong);
    setup.insert(tesk::mqrb::setting::longestPause(), RECONNECT_PAUSE_MS);
    MqrbInstance refused(copyFolder('a'), setup, token);
    const QVariantMap answer = refused.send({{"n", 1}});
    EXPECT_EQ(rcOf(answer), rc::Failed);
    const QString error = answer.value(key::error()).toString();
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(wrong)) << error.toStdString();
    EXPECT_FALSE(error.contains(node->password())) << error.toStdString();
}

// The state the core polls: a refused login is disconnected with a reason
// that names the server, never the password; the module keeps trying with
// its pause, so once the broker takes that password it is connected and
// consumes, as it was asked to while it could not.
TEST_F(MqrbDeliveryIT, ARefusedLoginIsDisconnectedUntilTheBrokerTakesThePasswordThenItConsumes)
{
    // The account starts with the right password while the module is set up with the wrong one.
    // Later the account's password changes to the wrong one, so the login succeeds without a new
    // set-up.
    const QString right = QStringLiteral("right-%1").arg(newToken());
    const QString wrong = QStringLiteral("wrong-%1").arg(newToken());
    // An account of the test's own, as its password changes midway and other tests log in to the
    // shared node too.
    testsupport::RabbitTestAccount account(*node, QStringLiteral("mqrb-%1").arg(newToken()), right);
    ASSERT_TRUE(account.created()) << account.error().toStdString();
    QVariantMap setup = node->setup();
    setup.insert(tesk::mqrb::setting::username(), account.name());
    setup.insert(tesk::mqrb::setting::password(), wrong);
    setup.insert(tesk::mqrb::setting::longestPause(), RECONNECT_PAUSE_MS);
    MqrbInstance refused(copyFolder('a'), setup, token);
    const auto state = [&] { return refused.call(mid::ConnectionState).value(key::output()).toMap(); };

    // Before its first attempt the state has no reason yet.
    QVariantMap shown;
    // The condition stores each state in shown, so after the wait shown is the very state that
    // carried a reason.
    ASSERT_TRUE(testsupport::spinUntil(
        [&] { return !(shown = state()).value(key::error()).toString().isEmpty(); }, DELIVERY_WAIT_MS, 20));
    // Asking for the state succeeds even without a connection; the loss is told in the output, not
    // by the return code.
    EXPECT_EQ(rcOf(refused.call(mid::ConnectionState)), 0);
    EXPECT_EQ(shown.value(key::connected()), QVariant(false));
    const QString reason = shown.value(key::error()).toString();
    EXPECT_TRUE(reason.contains(QStringLiteral("could not log in to the broker at \"127.0.0.1:%1\"").arg(node->port())))
        << reason.toStdString();
    for (const QString& secret : {wrong, right, node->password()})
        EXPECT_FALSE(reason.contains(secret)) << reason.toStdString();
    // The call fails, yet the module keeps the wish to consume, which the delivery at the end
    // relies on.
    EXPECT_EQ(rcOf(refused.consume()), rc::Failed);

    ASSERT_TRUE(account.setPassword(wrong)) << account.error().toStdString();
    // Up to 120 s, as the next attempt comes only after a pause and may need repeating.
    ASSERT_TRUE(testsupport::spinUntil([&] { return state().value(key::connected()).toBool(); }, 4 * DELIVERY_WAIT_MS, 50));
    EXPECT_EQ(state().value(key::error()).toString(), QString());
    auto sender = instance('b');
    ASSERT_EQ(rcOf(sender->send({{"n", 1}})), 0);
    // No second consume was called: the delivery shows that the new connection took up the one
    // that failed.
    ASSERT_TRUE(refused.waitForDeliveries(1));
    EXPECT_EQ(refused.deliveries().first().data.value("n"), QVariant(1));
}

TEST_F(MqrbDeliveryIT, TeardownWithDeliveriesInFlightEndsTheCallbacksFirst)
{
    auto busy = instance('a');
    // Atomic, because the observer reads and counts on the module's thread while the test's thread
    // sets the flag.
    std::atomic<bool> tornDown{false};
    std::atomic<int> late{0};
    busy->onDelivery([&](const Delivery&) {
        if (tornDown)
            ++late;
    });
    ASSERT_EQ(rcOf(busy->consume()), 0);
    auto sender = instance('b');
    constexpr int COUNT = 200;
    // Sends from a thread of its own, so that messages keep coming while the busy instance goes
    // down.
    std::thread sending([&] {
        for (int i = 0; i < COUNT; ++i)
            sender->send({{"n", i}});
    });
    // Waits for a few deliveries only, so that the teardown falls into the running flow.
    ASSERT_TRUE(busy->waitForDeliveries(5));
    busy->die();
    // Set only after die has returned, so a callback that still ran inside die is not late, but
    // one after it is.
    tornDown = true;
    sending.join();
    EXPECT_EQ(late.load(), 0);

    // What is left goes to another instance, which settles it all.
    QSet<int> seen;
    // The recorded deliveries belong to the instance, not to its manager, and can still be read
    // after die.
    for (const Delivery& delivery : busy->deliveries())
        seen.insert(delivery.data.value("n").toInt());
    // Without this the prefetch limit would hold back the rest of the messages once enough were
    // unsettled.
    sender->acknowledgeAsTheyCome();
    ASSERT_EQ(rcOf(sender->consume()), 0);
    // What the busy instance held unsettled comes again here, so the numbers of both go into one
    // set: 0 to 4 seen by both count once, and only all 200 distinct numbers end the wait.
    EXPECT_TRUE(sender->waitUntil([&](const QList<Delivery>& deliveries) {
        QSet<int> all = seen;
        for (const Delivery& delivery : deliveries)
            all.insert(delivery.data.value("n").toInt());
        return all.size() == COUNT;
    }));
}

// TLS to the node's listener, trusted through OpenSSL's default paths; the
// module reads them at each connect.
class MqrbTlsIT : public testing::Test
{
protected:
    void SetUp() override
    {
        node = sharedNode();
        ASSERT_NE(node, nullptr);
        // A null result means that the variable was not set, which differs from set but empty;
        // TearDown needs to know which one to restore.
        const QByteArray previous = qgetenv("SSL_CERT_FILE");
        hadPrevious = !previous.isNull();
        m_previous = previous;
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a value left behind would change which
        // authorities later tests trust.
        if (hadPrevious)
            qputenv("SSL_CERT_FILE", m_previous);
        else
            qunsetenv("SSL_CERT_FILE");
    }

    testsupport::RabbitTestServer* node = nullptr;
    bool hadPrevious = false;
    QTemporaryDir folder;

private:
    QByteArray m_previous;
};

TEST_F(MqrbTlsIT, TheTrustedTestAuthorityCarriesMessagesAndAnUntrustedOneFails)
{
    // The certificate of an authority made for this test, not the one the node's listener is
    // trusted through.
    const QString untrusted = folder.filePath("untrusted.pem");
    ASSERT_TRUE(testsupport::writePrivateFile(untrusted, testsupport::makeTestPki().authority.certificate.toPem()));
    struct TrustCase
    {
        const char* name;
        QString authority;
        bool works;
    };
    for (const TrustCase& c : {TrustCase{"trusted", node->authorityFile(), true},
                               TrustCase{"untrusted", untrusted, false}}) {
        SCOPED_TRACE(c.name);
        // Set before the instance exists, so that its first connect already reads this file.
        qputenv("SSL_CERT_FILE", QFile::encodeName(c.authority));
        const QString token = newToken();
        // Both cases can use the same folder copy, since the instance of one pass is gone before
        // the next begins.
        MqrbInstance secure(copyFolder('a'), node->tlsSetup(), token);
        if (!c.works) {
            const QVariantMap answer = secure.send({{"n", 1}});
            EXPECT_EQ(rcOf(answer), rc::Failed);
            EXPECT_FALSE(answer.value(key::error()).toString().contains(node->password()));
            continue;
        }
        const QVariantMap consuming = secure.consume();
        // The trusted case goes the whole way of consuming, sending and receiving, so both
        // directions are carried over TLS.
        ASSERT_EQ(rcOf(consuming), 0) << consuming.value(key::error()).toString().toStdString();
        ASSERT_EQ(rcOf(secure.send({{"n", 1}})), 0);
        ASSERT_TRUE(secure.waitForDeliveries(1));
        EXPECT_EQ(secure.deliveries().first().data.value("n"), QVariant(1));
    }
}

} // namespace mqrbmodule_it
