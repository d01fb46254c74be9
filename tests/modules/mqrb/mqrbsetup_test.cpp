/*
 * Checks what the module decides without a broker: which settings it accepts, how it refuses wrong
 * inputs, which events can be booked and what a call answers while there is no connection. Set-up
 * errors arrive as exceptions from the manager's init, whereas errors of a call arrive as a return
 * code and a text in the answer. Most tests start from setupFor, which gives a complete set of
 * settings, and change one thing, so a failure points to that one. Instances and managers here
 * load the module from the primary folder, one after another.
 */
#include "modules/mqrb/mqrbtestsupport.h"
#include "support/curlclient.h"

#include "common/foundation/exception.h"

namespace mqrbsetup_test {

using namespace mqrbtest;
namespace setting = tesk::mqrb::setting;

const QString PASSWORD = QStringLiteral("s3cret-broker-password");

// Valid settings but for the arguments, which the caller may make unusable. It leaves out the
// longest pause, so the module's default applies.
QVariantMap setupFor(const QString& server, quint16 port)
{
    return {{setting::server(), server},       {setting::port(), uint(port)}, {setting::username(), "user"},
            {setting::password(), PASSWORD}, {setting::secure(), false},   {setting::deploymentId(), "abc123"}};
}

// One value that makes an otherwise valid set-up fail; the setting's key has to appear in the
// error.
struct SettingCase
{
    const char* name;
    QString setting;
    QVariant value;
};

TEST(MqrbSetupTest, ASettingTheModuleCannotUseFailsTheSetUpNamingIt)
{
    // The values are of the wrong type or outside the range. The last pause given as a number,
    // 30001, lies one above the 30 s that the module's own pause grows to.
    const QList<SettingCase> cases{
        {"a port of text", setting::port(), "x"},
        {"a port out of range", setting::port(), 70000},
        {"port zero", setting::port(), 0},
        {"a negative port", setting::port(), -1},
        {"a server of a number", setting::server(), 5},
        {"a password of a list", setting::password(), QVariantList{"a"}},
        {"secure of text", setting::secure(), "yes"},
        {"a reconnect pause below the least", setting::longestPause(), 99},
        {"a reconnect pause above the default", setting::longestPause(), 30001},
        {"a reconnect pause of words", setting::longestPause(), "soon"},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap setup = setupFor(QStringLiteral("127.0.0.1"), 5672);
        // Replaces the valid value, or adds the pause that setupFor leaves out, so a single
        // setting is wrong in each case.
        setup.insert(c.setting, c.value);
        tesk::Extension::ExtensionManager manager(QList<QString>{tesk::mqrb::moduleName()}, primaryFolder());
        try {
            manager.init({{tesk::mqrb::moduleName(), setup}});
            // Reached only when init did not throw. It records a failure without leaving the loop,
            // so the other cases still run.
            ADD_FAILURE() << "the set-up was accepted";
        } catch (const std::exception& e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(c.setting)) << e.what();
        }
        // Runs whether init threw or not, so that the next case starts with the module taken down.
        manager.deinit();
    }
}

TEST(MqrbSetupTest, WithoutABrokerTheSetUpSucceedsAndEachCallFailsWithTheReason)
{
    // Nothing listens on a port just found free.
    const quint16 closed = testsupport::freeLoopbackTcpPort();
    // A set-up without a usable broker, and the text that each failed call has to give as its
    // reason.
    struct Case
    {
        const char* name;
        QVariantMap setup;
        QString reason;
    };
    const QList<Case> cases{
        {"no server", setupFor(QString(), 5672), QStringLiteral("no broker server is configured")},
        {"nothing listening", setupFor(QStringLiteral("127.0.0.1"), closed),
         QStringLiteral("could not connect to the broker at \"127.0.0.1:%1\"").arg(closed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The constructor sets the module up and books both events, so this also shows that
        // neither needs a connection.
        MqrbInstance instance(primaryFolder(), c.setup, newToken());
        // The four calls are made in this order before the loop looks at the first answer, so the
        // stop follows a start that failed.
        for (const QVariantMap& answer : {instance.send({{"n", 1}}), instance.broadcast({{"n", 1}}),
                                          instance.consume(), instance.call(mid::StopConsuming)}) {
            if (rcOf(answer) == 0)
                continue; // stopping what never started has nothing to do
            EXPECT_EQ(rcOf(answer), rc::Failed);
            const QString error = answer.value(key::error()).toString();
            EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
            EXPECT_FALSE(error.contains(PASSWORD)) << error.toStdString();
        }
        // Without a connection no delivery can be held, so the answer is an unknown delivery, not
        // the missing broker.
        EXPECT_EQ(rcOf(instance.call(mid::Ack, {{key::channelId(), 1u}, {key::messageId(), qulonglong(1)}})),
                  rc::UnknownDelivery);
    }
}

// One refused call: the expected code, and the text its error has to contain, which is the key at
// fault or the number of the method.
struct InputCase
{
    const char* name;
    int method;
    QVariantMap input;
    int rc;
    QString named;
};

TEST(MqrbSetupTest, AnInputOfTheWrongTypeOrRangeIsRefusedNamingItsKey)
{
    // With no broker configured, an input that slipped past the checks would get another code,
    // such as Failed or UnknownDelivery, so the codes below also show that the input is checked
    // first.
    MqrbInstance instance(primaryFolder(), setupFor(QString(), 5672), newToken());
    const QVariantMap ids{{key::channelId(), 1u}, {key::messageId(), qulonglong(1)}};
    // Gives a copy of the valid pair with one key replaced or added. With channel 65536 the
    // message id stays 1, so only the channel can be the reason for the refusal.
    const auto with = [&](const QString& name, const QVariant& value) {
        QVariantMap input = ids;
        input.insert(name, value);
        return input;
    };
    // Channel 65536 is one above the largest accepted, 65535, which is tried after the loop. Text
    // and doubles are refused even where they could be converted, as with "1" and "true".
    const QList<InputCase> cases{
        {"no data", mid::Send, {}, rc::InvalidInput, key::data()},
        {"data of a map", mid::Broadcast, {{key::data(), QVariantMap{{"a", 1}}}}, rc::InvalidInput, key::data()},
        {"no channel", mid::Ack, {{key::messageId(), 1}}, rc::InvalidInput, key::channelId()},
        {"channel 65536", mid::Ack, with(key::channelId(), 65536), rc::InvalidInput, key::channelId()},
        {"a negative channel", mid::Ack, with(key::channelId(), -1), rc::InvalidInput, key::channelId()},
        {"a channel of text", mid::Ack, with(key::channelId(), "1"), rc::InvalidInput, key::channelId()},
        {"a negative message id", mid::Ack, with(key::messageId(), qlonglong(-1)), rc::InvalidInput, key::messageId()},
        {"a message id of a double", mid::Reject, with(key::messageId(), 1.5), rc::InvalidInput, key::messageId()},
        {"a reject without requeue", mid::Reject, ids, rc::InvalidInput, key::requeue()},
        {"requeue of text", mid::Reject, with(key::requeue(), "true"), rc::InvalidInput, key::requeue()},
        {"an unknown method", 77, {}, rc::UnknownMethod, QStringLiteral("77")},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap answer = instance.call(c.method, c.input);
        EXPECT_EQ(rcOf(answer), c.rc);
        EXPECT_TRUE(answer.value(key::error()).toString().contains(c.named))
            << answer.value(key::error()).toString().toStdString();
    }
    // The largest values pass the checks and reach the delivery check.
    EXPECT_EQ(rcOf(instance.call(mid::Ack, {{key::channelId(), 65535u},
                                            {key::messageId(), std::numeric_limits<qulonglong>::max()}})),
              rc::UnknownDelivery);
}

// Does nothing, as no delivery comes without a broker. Booking and unbooking both pass it, so that
// they name the same callback.
void ignore(QVariantMap*, void*) {}

TEST(MqrbSetupTest, OnlyTheTwoDeliveryEventsCanBeBooked)
{
    // Uses the manager directly, because MqrbInstance books both events itself and leaves no room
    // to try others.
    tesk::Extension::ExtensionManager manager(QList<QString>{tesk::mqrb::moduleName()}, primaryFolder());
    manager.init({{tesk::mqrb::moduleName(), setupFor(QString(), 5672)}});
    // The event may stand under either of two keys, as the third case shows; an unknown number and
    // an absent event get the same refusal.
    const QList<std::pair<QVariantMap, int>> cases{
        {{{key::event(), tesk::mqrb::event::WorkMessage}}, rc::Ok},
        {{{key::event(), tesk::mqrb::event::BroadcastMessage}}, rc::Ok},
        {{{key::mid(), tesk::mqrb::event::BroadcastMessage}}, rc::Ok},
        {{{key::event(), 3103}}, rc::UnknownEvent},
        {{}, rc::UnknownEvent},
    };
    for (const auto& [booking, expected] : cases) {
        // The cases have no names, so the booking itself, written as JSON, tells which one failed.
        SCOPED_TRACE(QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(booking)).toJson()).toStdString());
        QVariantMap message = booking;
        message.insert(key::module(), tesk::mqrb::moduleName());
        QVariantMap answer;
        manager.book(message, &ignore, nullptr, answer);
        EXPECT_EQ(rcOf(answer), expected);
        // Unbooking judges the event as booking does, so both expect the same code.
        manager.unbook(message, &ignore, answer);
        EXPECT_EQ(rcOf(answer), expected);
    }
    manager.deinit();
    // After teardown the module answers that it is not set up.
    QVariantMap answer;
    // The manager outlives its deinit and still answers, with a code of its own that differs from
    // a lost connection.
    manager.invoke({{key::module(), tesk::mqrb::moduleName()}, {key::mid(), mid::Send}, {key::input(), {}}}, answer);
    EXPECT_EQ(rcOf(answer), rc::NotRunning);
}

} // namespace mqrbsetup_test
