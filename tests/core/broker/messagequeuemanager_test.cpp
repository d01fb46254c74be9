/*
 * Drives the broker client against a scripted module that stands in for the real one and records
 * each message it gets, so the tests can compare what the client sends, and in what order, without
 * a broker. A test usually brings the client into its listening state, scripts the module's
 * replies, calls the client and then takes the recorded messages. Taking them also empties the
 * record, so each check sees only what came after the last one. The table of operations is shared
 * by the tests for input maps, for answers and for a manager without the module. The last tests
 * need no module and look only at the configuration the client gives out.
 */
#include "core/broker/messageruns.h"
#include "core/ekm/fakeekm.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/globalasset.h"
#include "core/broker/messagequeuemanager.h"
#include "core/coreworkflowmanager.h"
#include "core/postgres/dbcredential.h"

#include <gtest/gtest.h>

#include <limits>

namespace tesk::core {

class MessageQueueManagerTestAccess
{
public:
    // Reads the client's own flag, so a test can tell its state apart from the messages it sent.
    static bool listening(const MessageQueueManager& client) { return client.m_listening; }
};

} // namespace tesk::core

namespace messagequeuemanager_test {

using tesk::core::MessageQueueManager;
using tesk::core::MessageQueueManagerTestAccess;
namespace key = tesk::mqrb::key;
namespace mid = tesk::mqrb::mid;
namespace event = tesk::mqrb::event;

// The port is an unsigned value and the whole map is compared with getInitConfig later, which adds
// only deployment_id to it.
QVariantMap brokerSettings()
{
    return {{"server", "broker.example"}, {"port", 5672u}, {"username", "u"}, {"password", "p"}, {"secure", false}};
}

// The client over the scripted module built as "mqrb", which records what
// it is sent, unbookings included.
class MessageQueueManagerScriptedTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The module stays loaded between tests; its set-up ends an earlier teardown.
        manager.init({});
    }
    void TearDown() override
    {
        // The client goes first because its deinit sends through the manager, which must still be
        // up. After a test that already stopped it, or never started it, this sends nothing.
        client.deinit();
        control.reset();
        manager.deinit();
    }

    // Starts listening and forgets what that sent.
    void listen()
    {
        // A full start leaves three messages behind, two bookings and StartConsuming; taking them
        // here lets a test count from zero.
        client.init(&manager, &workflows);
        control.messages();
    }

    // Declaration order matters: members are destroyed in reverse, so the client goes before the
    // workflows and the manager it was given pointers to.
    tesk::Extension::ExtensionManager manager{QList<QString>{tesk::mqrb::moduleName()},
                                              QStringLiteral(FAKE_MQRB_DIR)};
    ekmtest::EkmControl control{&manager, tesk::mqrb::moduleName()};
    coretest::MessageWorkflows runs;
    // Refers into runs, so it has to be declared after it.
    tesk::core::WorkflowManager& workflows = *runs.manager;
    MessageQueueManager client{brokerSettings()};
};

// The context is an address that differs from run to run. Without it a booking can be compared
// whole with a fixed map; the context is checked on its own.
QVariantMap bookingOf(const QVariant& message)
{
    QVariantMap booking = message.toMap();
    booking.remove("context");
    return booking;
}

TEST_F(MessageQueueManagerScriptedTest, InitBooksBothEventsAsTheClientThenStartsDeliveryAndDeinitUndoesIt)
{
    client.init(&manager, &workflows);
    const QVariantList started = control.messages();
    // The client books with its own address as the context, sent as a 64-bit number, which is how
    // a delivery finds its way back to this instance.
    const quint64 self = quint64(reinterpret_cast<quintptr>(&client));
    const QVariantMap booking3101{{"module", "mqrb"}, {"event", event::WorkMessage}, {"input", QVariantMap()}};
    const QVariantMap booking3102{{"module", "mqrb"}, {"event", event::BroadcastMessage}, {"input", QVariantMap()}};
    ASSERT_EQ(started.size(), 3);
    EXPECT_EQ(bookingOf(started[0]), booking3101);
    EXPECT_EQ(started[0].toMap().value("context").toULongLong(), self);
    EXPECT_EQ(bookingOf(started[1]), booking3102);
    EXPECT_EQ(started[1].toMap().value("context").toULongLong(), self);
    EXPECT_EQ(started[2].toMap(),
              (QVariantMap{{"module", "mqrb"}, {"mid", mid::StartConsuming}, {"input", QVariantMap()}}));
    // QVariant compares numbers across integer types, so the map comparison above would also
    // accept an unsigned event; the type needs its own check.
    EXPECT_EQ(started[0].toMap().value("event").typeId(), QMetaType::Int);
    EXPECT_TRUE(MessageQueueManagerTestAccess::listening(client));

    // Delivery stops before the bookings go, so nothing comes to no one.
    client.deinit();
    const QVariantList stopped = control.messages();
    ASSERT_EQ(stopped.size(), 3);
    QVariantMap unbook3101 = booking3101;
    // An unbooking is the booking's map plus this flag. It is compared whole below, so it must
    // carry no context.
    unbook3101.insert("unbook", true);
    QVariantMap unbook3102 = booking3102;
    unbook3102.insert("unbook", true);
    EXPECT_EQ(stopped[0].toMap(),
              (QVariantMap{{"module", "mqrb"}, {"mid", mid::StopConsuming}, {"input", QVariantMap()}}));
    EXPECT_EQ(stopped[1].toMap(), unbook3101);
    EXPECT_EQ(stopped[2].toMap(), unbook3102);
    EXPECT_FALSE(MessageQueueManagerTestAccess::listening(client));

    // A second deinit, like one without init, sends nothing.
    client.deinit();
    EXPECT_TRUE(control.messages().isEmpty());
}

// A refused StopConsuming must not cut deinit short: the bookings name this client as their
// context, so both are still cancelled and the listening flag is still cleared.
TEST_F(MessageQueueManagerScriptedTest, AFailedStopStillCancelsBothBookings)
{
    listen();
    control.scriptCommand(mid::StopConsuming, {{"rc", -1}, {"error", "broker away"}});
    client.deinit();
    const QVariantList stopped = control.messages();
    ASSERT_EQ(stopped.size(), 3);
    EXPECT_EQ(stopped[0].toMap().value("mid"), QVariant(mid::StopConsuming));
    for (int i = 1; i < 3; ++i)
        EXPECT_TRUE(stopped[i].toMap().value("unbook").toBool()) << i;
    EXPECT_FALSE(MessageQueueManagerTestAccess::listening(client));
}

TEST_F(MessageQueueManagerScriptedTest, DeinitWithoutInitSendsNothing)
{
    // A separate client that never had init called, so it has no manager to send through.
    MessageQueueManager idle(brokerSettings());
    idle.deinit();
    EXPECT_TRUE(control.messages().isEmpty());
    EXPECT_FALSE(MessageQueueManagerTestAccess::listening(idle));
}

// Replies to the two bookings and how far the start gets: 1 is the first booking alone, 2 is both
// bookings, 3 is both and StartConsuming.
struct BookingCase
{
    const char* name;
    QVariantMap reply3101;
    QVariantMap reply3102;
    int messagesSent;
};

// For a booking, a reply without rc counts as a refusal, unlike the reply to a command, where a
// missing rc is a success. Zero and positive values let the start go on, so {"rc", 2} followed by
// {"rc", 0} reaches all three messages.
TEST_F(MessageQueueManagerScriptedTest, AFailedBookingEndsTheStartSilentlyAndStillSetsListening)
{
    const QList<BookingCase> cases{
        {"a reply without rc stops after the first booking", {}, {{"rc", 0}}, 1},
        {"a refused first booking", {{"rc", -1}, {"error", "no"}}, {{"rc", 0}}, 1},
        {"a refused second booking", {{"rc", 0}}, {{"rc", -3}}, 2},
        {"a positive rc is accepted", {{"rc", 2}}, {{"rc", 0}}, 3},
    };
    for (const BookingCase& c : cases) {
        SCOPED_TRACE(c.name);
        control.reset();
        control.scriptBooking(event::WorkMessage, c.reply3101);
        control.scriptBooking(event::BroadcastMessage, c.reply3102);
        MessageQueueManager starting(brokerSettings());
        starting.init(&manager, &workflows);
        EXPECT_EQ(control.messages().size(), c.messagesSent);
        // The flag is set even after a refused booking. Since deinit sends nothing for a client
        // that is not listening, this is what lets the stop below run.
        EXPECT_TRUE(MessageQueueManagerTestAccess::listening(starting));
        // The end is attempted in full whatever the start did.
        starting.deinit();
        // StopConsuming and both unbookings, even where only the first booking was tried.
        EXPECT_EQ(control.messages().size(), 3);
    }
}

// One client call with the command and the exact input map it must produce.
struct OperationCase
{
    const char* name;
    std::function<bool(const MessageQueueManager&, QString&)> call;
    int mid;
    QVariantMap input;
    // The expected type of each input value, kept apart because comparing the maps does not tell
    // an int from an unsigned value of the same size.
    QList<std::pair<QString, int>> types;
};

// Send and Broadcast repeat their mid inside the input and pass the JSON text on as a string,
// while Ack and Reject carry only the ids and, for Reject, the requeue flag.
QList<OperationCase> operations()
{
    // With channel 65535, the top of a 16-bit number, this shows that no id is narrowed or turned
    // negative on the way. The lambda copies it, since it is called after this function has
    // returned.
    const quint64 largest = std::numeric_limits<quint64>::max();
    return {
        {"send", [](const MessageQueueManager& c, QString& e) { return c.sendMessage(QStringLiteral("{\"data_id\":\"d1\"}"), e); },
         mid::Send, {{"mid", mid::Send}, {"data", "{\"data_id\":\"d1\"}"}},
         {{"mid", QMetaType::Int}, {"data", QMetaType::QString}}},
        {"broadcast", [](const MessageQueueManager& c, QString& e) { return c.broadcastMessage(QStringLiteral("{}"), e); },
         mid::Broadcast, {{"mid", mid::Broadcast}, {"data", "{}"}},
         {{"mid", QMetaType::Int}, {"data", QMetaType::QString}}},
        {"ack of the largest ids", [=](const MessageQueueManager& c, QString& e) { return c.ackMessage(65535, largest, e); },
         mid::Ack, {{"channel_id", 65535u}, {"message_id", qulonglong(largest)}},
         {{"channel_id", QMetaType::UInt}, {"message_id", QMetaType::ULongLong}}},
        {"ack of zero ids", [](const MessageQueueManager& c, QString& e) { return c.ackMessage(0, 0, e); },
         mid::Ack, {{"channel_id", 0u}, {"message_id", qulonglong(0)}},
         {{"channel_id", QMetaType::UInt}, {"message_id", QMetaType::ULongLong}}},
        {"reject with requeue", [](const MessageQueueManager& c, QString& e) { return c.rejectMessage(7, 9, true, e); },
         mid::Reject, {{"channel_id", 7u}, {"message_id", qulonglong(9)}, {"requeue", true}},
         {{"channel_id", QMetaType::UInt}, {"message_id", QMetaType::ULongLong}, {"requeue", QMetaType::Bool}}},
        {"reject without requeue", [](const MessageQueueManager& c, QString& e) { return c.rejectMessage(7, 9, false, e); },
         mid::Reject, {{"channel_id", 7u}, {"message_id", qulonglong(9)}, {"requeue", false}},
         {{"channel_id", QMetaType::UInt}, {"message_id", QMetaType::ULongLong}, {"requeue", QMetaType::Bool}}},
    };
}

TEST_F(MessageQueueManagerScriptedTest, EachOperationSendsExactlyItsInputMap)
{
    listen();
    for (const OperationCase& operation : operations()) {
        SCOPED_TRACE(operation.name);
        QString error = "stale";
        EXPECT_TRUE(operation.call(client, error));
        const QVariantList sent = control.messages();
        // One message for each call; taking it leaves the record empty for the next operation.
        ASSERT_EQ(sent.size(), 1);
        const QVariantMap message = sent[0].toMap();
        EXPECT_EQ(message.value("module"), QVariant("mqrb"));
        EXPECT_EQ(message.value("mid"), QVariant(operation.mid));
        const QVariantMap input = message.value("input").toMap();
        EXPECT_EQ(input, operation.input);
        for (const auto& [name, type] : operation.types)
            EXPECT_EQ(input.value(name).typeId(), type) << name.toStdString();
    }
}

// A scripted answer with the return value and the error text the caller must end up with.
struct AnswerCase
{
    const char* name;
    QVariantMap answer;
    bool succeeds;
    QString error;
};

// Runs 7 answers against 6 operations, 42 pairs. On success the text comes from the error inside
// output, on failure from the answer's top-level error, and either way a missing one empties it.
// So rc -1 with "refused" outside and "o" inside gives "refused".
TEST_F(MessageQueueManagerScriptedTest, TheAnswerDecidesTheResultAndTheErrorText)
{
    listen();
    const QList<AnswerCase> cases{
        {"no rc is a success", {{"output", QVariantMap()}}, true, QString()},
        {"a success whose output holds error", {{"rc", 0}, {"output", QVariantMap{{"error", "note"}}}}, true, "note"},
        {"a success without error empties the text", {{"rc", 0}}, true, QString()},
        {"a failure gives the answer's error", {{"rc", -1}, {"error", "refused"}, {"output", QVariantMap{{"error", "o"}}}},
         false, "refused"},
        {"a failure without error", {{"rc", -2}}, false, QString()},
        {"a standard exception gives its text", {{"throw", "std"}, {"error", "boom"}}, false, "boom"},
        {"another exception keeps the text", {{"throw", 5}}, false, "stale"},
    };
    for (const AnswerCase& c : cases) {
        for (const OperationCase& operation : operations()) {
            SCOPED_TRACE(std::string(c.name) + " / " + operation.name);
            control.scriptCommand(operation.mid, c.answer);
            // The starting text shows whether the call wrote to it: it survives only where
            // something other than a standard exception is thrown.
            QString error = "stale";
            EXPECT_EQ(operation.call(client, error), c.succeeds);
            EXPECT_EQ(error, c.error);
        }
    }
}

// The executor's name is built from the channel and message ids, here 3 and 11, and the entries of
// data become variables of the run.
TEST_F(MessageQueueManagerScriptedTest, ADeliveryStartsItsMessageWorkflowThroughTheWorkflowManager)
{
    listen();
    control.fire(event::WorkMessage, {{"mid", event::WorkMessage}, {"channel_id", 3u}, {"message_id", qulonglong(11)},
                                      {"redelivered", false}, {"data", QVariantMap{{"data_id", "d1"}}}});
    // The run is not finished when fire returns, so the test waits for it; the assertion also
    // keeps first() below from being called on an empty list.
    ASSERT_TRUE(coretest::MessageRunRecord::instance().waitFor(1));
    const coretest::MessageRun run = coretest::MessageRunRecord::instance().runs().first();
    EXPECT_EQ(run.executorName, "WF-M-3-11");
    EXPECT_EQ(run.variables.value("data_id"), QVariant("d1"));
}

// The manager is given no module name, so each call fails with the manager's text. Before init the
// client has no manager yet and answers with a text of its own.
TEST(MessageQueueManagerWithoutModuleTest, CallsFailWithTheManagersTextAndListeningIsStillSet)
{
    tesk::Extension::ExtensionManager manager(QList<QString>{}, QStringLiteral(FAKE_MQRB_DIR));
    // A null factory is enough, because without the module no delivery comes to start a workflow.
    tesk::core::WorkflowManager workflows(nullptr);
    MessageQueueManager client(brokerSettings());

    QString error;
    EXPECT_FALSE(client.sendMessage(QStringLiteral("{}"), error));
    EXPECT_EQ(error, "The broker client is not initialised");

    client.init(&manager, &workflows);
    EXPECT_TRUE(MessageQueueManagerTestAccess::listening(client));
    for (const OperationCase& operation : operations()) {
        SCOPED_TRACE(operation.name);
        error = "stale";
        EXPECT_FALSE(operation.call(client, error));
        EXPECT_EQ(error, "Extension 'mqrb' not found");
    }
    client.deinit();
    EXPECT_FALSE(MessageQueueManagerTestAccess::listening(client));
}

// The deployment's identifier is process-wide; each case leaves it empty.
class MessageQueueManagerConfigTest : public testing::Test
{
protected:
    void TearDown() override { tesk::GlobalAsset::setDeploymentId(QString()); }
};

// Only the first six characters are given out: "9f3e0a1b2c4d" becomes "9f3e0a".
TEST_F(MessageQueueManagerConfigTest, TheInitConfigIsTheSettingsWithTheStartOfTheInstallationIdentifier)
{
    tesk::core::DB_CREDENTIAL credential;
    credential.deployment_id = QStringLiteral("9f3e0a1b2c4d");
    tesk::GlobalAsset::setDeploymentId(credential.deployment_id);
    const MessageQueueManager client(brokerSettings());
    QVariantMap expected = brokerSettings();
    expected.insert("deployment_id", "9f3e0a");
    EXPECT_EQ(client.getInitConfig(), expected);
    EXPECT_TRUE(credential.deployment_id.startsWith(client.getInitConfig().value("deployment_id").toString()));
}

// A client built before the identifier is known looks it up when the configuration is asked for.
// The result is lower-cased as well as cut, so "ABCDEF012345" gives "abcdef".
TEST_F(MessageQueueManagerConfigTest, AnIdentifierSetAfterConstructionIsTakenWhenTheConfigIsAsked)
{
    const MessageQueueManager client(brokerSettings());
    EXPECT_EQ(client.getInitConfig().value("deployment_id"), QVariant(QString()));
    tesk::GlobalAsset::setDeploymentId(QStringLiteral("ABCDEF012345"));
    EXPECT_EQ(client.getInitConfig().value("deployment_id"), QVariant("abcdef"));
    // One taken at construction stays.
    const MessageQueueManager early(brokerSettings());
    tesk::GlobalAsset::setDeploymentId(QStringLiteral("0123456789ab"));
    // A later lookup would have given "012345"; this client was built while the earlier identifier
    // was set and keeps that one.
    EXPECT_EQ(early.getInitConfig().value("deployment_id"), QVariant("abcdef"));
}

} // namespace messagequeuemanager_test
