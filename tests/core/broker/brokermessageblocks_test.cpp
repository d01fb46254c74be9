/*
 * Checks what the message blocks send to the broker client, what they log and what they do to the
 * cached scan request. A block runs on the fixture's context, finds its services in the registry
 * and reaches a scripted module through the client. The control then hands back the calls that the
 * module received since it was last asked. One context and one log capture serve a whole test, so
 * loops restore the variables they change and count log lines from the last look. Rejecting drops
 * the cached request, while acknowledging and sending leave it alone.
 */
#include "core/coreblockrun.h"
#include "core/ekm/fakeekm.h"
#include "core/scandbtestaccess.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/broker/messagequeuemanager.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace brokermessageblocks_test {

using tesk::core::MessageQueueManager;
namespace mid = tesk::mqrb::mid;

const QVariantMap ACK_OPTIONS{{"channel_id", "&channel_id"}, {"message_id", "&message_id"}, {"data_id", "&data_id"}};
// The only option set with "redelivered", which decides whether the broker gets the message back
// for another try.
const QVariantMap REJECT_OPTIONS{{"channel_id", "&channel_id"},
                                 {"message_id", "&message_id"},
                                 {"data_id", "&data_id"},
                                 {"redelivered", "&redelivered"}};
const QVariantMap SEND_OPTIONS{{"data_id", "&data_id"}};

// The blocks on a run of a message workflow ("channel_id" 3, "message_id"
// 17, "data_id" "d1"), beside an unstarted scan database that caches "d1".
// The client speaks to the scripted module built as "mqrb", or, with
// unloaded(), to an extension manager without it.
class BrokerMessageBlocksTest : public testsupport::OneCachedScanRequest
{
protected:
    void SetUp() override
    {
        OneCachedScanRequest::SetUp();
        // The extensions come before the client that calls into them, and TearDown undoes this in
        // the reverse order.
        extensions.init({});
        client.init(&extensions, nullptr);
        // Takes away whatever the start of the client sent, so that a test counts only the calls
        // of its own blocks.
        control.messages();
        services.add(&db);
        services.add(&client);
        context.m_services = &services;
        context.insert({{"channel_id", 3}, {"message_id", qulonglong(17)}, {"data_id", "d1"}});
    }
    void TearDown() override
    {
        client.deinit();
        control.reset();
        extensions.deinit();
    }

    // The client from now on fails every call: no "mqrb" is loaded.
    void unloaded()
    {
        // The client added last is the one that the blocks use from here on. The first stays
        // initialised, so TearDown can stop it as usual.
        services.add(&clientWithoutModule);
        clientWithoutModule.init(&noModule, nullptr);
    }

    bool run(const QString& block, const QVariantMap& options)
    {
        return coretest::startBlock(block, options, context);
    }

    bool d1Cached() { return tesk::core::ScanDbTestAccess::cachedIds(db).contains("d1"); }

    // The one log line with the id since the last call, or an empty text.
    QString lineOf(quint64 id)
    {
        // The capture keeps the lines of the whole test, so the number already seen is remembered
        // for each id. On the third case of a loop 2 lines are seen and 3 are there, and the last
        // is returned. With no new line or with two, the text is empty and the caller's pattern
        // fails to match.
        const QList<QString> lines = capture.linesWithId(id);
        const int seen = seenLines.value(id);
        seenLines.insert(id, int(lines.size()));
        return lines.size() == seen + 1 ? lines.last() : QString();
    }

    testsupport::LogCapture capture;
    QMap<quint64, int> seenLines;
    tesk::Extension::ExtensionManager extensions{QList<QString>{tesk::mqrb::moduleName()},
                                                 QStringLiteral(FAKE_MQRB_DIR)};
    ekmtest::EkmControl control{&extensions, tesk::mqrb::moduleName()};
    MessageQueueManager client{QVariantMap{{"server", "broker.example"}}};
    tesk::Extension::ExtensionManager noModule{QList<QString>{}, QStringLiteral(FAKE_MQRB_DIR)};
    MessageQueueManager clientWithoutModule{QVariantMap{{"server", "broker.example"}}};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// "optionGiven" tells a block without the option from one whose option refers to a variable that
// is missing. Both have to count as a first delivery.
struct RequeueCase
{
    const char* name;
    QVariant redelivered;  // invalid: not in the context
    bool optionGiven;
    bool requeue;
};

// Only a "redelivered" that is true stops the requeue. The message thus gets at most one more try,
// and a missing mark leads to a retry and not to a loss.
TEST_F(BrokerMessageBlocksTest, ARejectRequeuesAFirstDeliveryOnlyAndDropsTheCachedRequest)
{
    const QList<RequeueCase> cases{
        {"a first delivery", false, true, true},
        {"a redelivery", true, true, false},
        {"no redelivered option", QVariant(), false, true},
        {"a reference to nothing", QVariant(), true, true},
    };
    for (const RequeueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reject of the case before dropped "d1", so it is cached anew. Otherwise the check
        // for its removal would pass without the block doing anything.
        cacheD1([](tesk::core::ScanRequest&) {});
        // Clears the value of the previous case, which the cases without a mark would otherwise
        // find.
        context.m_variables.remove("redelivered");
        if (c.redelivered.isValid())
            context.insert("redelivered", c.redelivered);
        const QVariantMap options = coretest::withOption(REJECT_OPTIONS, "redelivered",
                                                         c.optionGiven ? QVariant("&redelivered") : QVariant());
        EXPECT_TRUE(run("RejectMessage", options));
        const QVariantList sent = control.messages();
        // Exactly one, since asking for the messages also clears them: the previous case's reject
        // is not counted again.
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(sent[0].toMap().value("mid"), QVariant(mid::Reject));
        EXPECT_EQ(sent[0].toMap().value("input").toMap(),
                  (QVariantMap{{"channel_id", 3u}, {"message_id", qulonglong(17)}, {"requeue", c.requeue}}));
        EXPECT_FALSE(d1Cached());
        // The request goes from the cache without a call to the database worker.
        EXPECT_TRUE(worker->calls().isEmpty());
        EXPECT_TRUE(QRegularExpression("^\\[INFO.*\\(core\\.workflow\\) Message rejected, channel_id='3', "
                                       "message_id='17', workflow_id='[^']+', data_id='d1' \\[msgid: 5070\\]$")
                        .match(lineOf(5070))
                        .hasMatch());
    }
}

// "variable" names the context variable that gets the bad value. The options themselves stay
// valid, so the failure comes from what the reference leads to.
struct OptionCase
{
    const char* name;
    QString block;
    QVariantMap options;
    QString variable;
    QVariant value;
};

// The blocks check their options before they act. A reject with a bad "redelivered" must not have
// dropped the cached request by the time it fails.
TEST_F(BrokerMessageBlocksTest, AnIllTypedOptionFailsBeforeTheScanDatabaseOrTheBroker)
{
    // The text "true" is not taken for a boolean, nor is an empty text taken for an id.
    const QList<OptionCase> cases{
        {"a redelivered text", "RejectMessage", REJECT_OPTIONS, "redelivered", "true"},
        {"an empty data id to reject", "RejectMessage", REJECT_OPTIONS, "data_id", ""},
        {"an empty data id to acknowledge", "AckMessage", ACK_OPTIONS, "data_id", ""},
        {"an empty data id to send", "SendScanRequestToBroker", SEND_OPTIONS, "data_id", ""},
        {"a channel id text", "AckMessage", ACK_OPTIONS, "channel_id", "three"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one context, so the good value is put back afterwards. "redelivered" is
        // not set by SetUp, so it has nothing to restore and is removed again.
        const QVariant kept = context.m_variables.value(c.variable);
        context.insert(c.variable, c.value);
        EXPECT_FALSE(run(c.block, c.options));
        EXPECT_EQ(context.m_variables.value("_errorMsgString"),
                  QVariant("Invalid value type for option '" + c.variable + "'"));
        EXPECT_TRUE(control.messages().isEmpty());
        EXPECT_TRUE(d1Cached());
        if (kept.isValid())
            context.insert(c.variable, kept);
        else
            context.m_variables.remove(c.variable);
    }
}

TEST_F(BrokerMessageBlocksTest, AcknowledgeAndSendReachTheBrokerAndLeaveTheScanDatabaseAlone)
{
    EXPECT_TRUE(run("AckMessage", ACK_OPTIONS));
    EXPECT_TRUE(run("SendScanRequestToBroker", SEND_OPTIONS));
    // Both calls are read at once, in the order in which the blocks ran.
    const QVariantList sent = control.messages();
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].toMap().value("mid"), QVariant(mid::Ack));
    EXPECT_EQ(sent[0].toMap().value("input").toMap(), (QVariantMap{{"channel_id", 3u}, {"message_id", qulonglong(17)}}));
    EXPECT_EQ(sent[1].toMap().value("mid"), QVariant(mid::Send));
    // The body is compared as text: compact JSON with the data id as its only member.
    EXPECT_EQ(sent[1].toMap().value("input").toMap().value("data"), QVariant("{\"data_id\":\"d1\"}"));
    // Unlike a reject, neither block touches the cached request.
    EXPECT_TRUE(d1Cached());
    EXPECT_TRUE(worker->calls().isEmpty());
    EXPECT_TRUE(QRegularExpression("^\\[INFO.*\\(core\\.workflow\\) Message handled, channel_id='3', message_id='17', "
                                   "workflow_id='[^']+', data_id='d1' \\[msgid: 4977\\]$")
                    .match(lineOf(4977))
                    .hasMatch());
    EXPECT_TRUE(QRegularExpression("^\\[INFO.*\\(core\\.workflow\\) Scan request sent to broker, data_id='d1' "
                                   "\\[msgid: 5114\\]$")
                    .match(lineOf(5114))
                    .hasMatch());
}

// "pattern" is a regular expression for the middle of the line; the test adds the level, the
// category and the message id around it. "d1Stays" says whether the request is still cached after
// the failure.
struct FailureCase
{
    const char* name;
    QString block;
    QVariantMap options;
    quint64 id;
    QString pattern;
    bool d1Stays;
};

TEST_F(BrokerMessageBlocksTest, AFailedBrokerCallFollowsErrorWithItsWarning)
{
    unloaded();
    // Escaped because it is literal text inside a pattern. The workflow id is left open, as it is
    // not known beforehand, but it must not be empty.
    const QString error = QRegularExpression::escape("error='Extension 'mqrb' not found'");
    const QString workflow = "workflow_id='[^']+'";
    // The reject comes last because it drops "d1" even though the broker could not be told, and
    // the two cases before it expect the request to be there.
    const QList<FailureCase> cases{
        {"acknowledge", "AckMessage", ACK_OPTIONS, 4976,
         "Failed to ack message, channel_id='3', message_id='17', " + workflow + ", data_id='d1', " + error, true},
        {"send", "SendScanRequestToBroker", SEND_OPTIONS, 5113,
         "Failed to send scan request to broker, " + error + ", data_id='d1'", true},
        {"reject", "RejectMessage", REJECT_OPTIONS, 5069,
         "Failed to reject message, channel_id='3', message_id='17', " + workflow + ", " + error + ", data_id='d1'",
         false},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(run(c.block, c.options));
        const QString line = lineOf(c.id);
        EXPECT_TRUE(QRegularExpression("^\\[WARNING.*\\(core\\.workflow\\) " + c.pattern + " \\[msgid: "
                                       + QString::number(c.id) + "\\]$")
                        .match(line)
                        .hasMatch())
            << line.toStdString();
        EXPECT_EQ(d1Cached(), c.d1Stays);
        // A failed broker call is only logged. The error variable is for bad options, as in the
        // test on ill-typed ones.
        EXPECT_FALSE(context.m_variables.contains("_errorMsgString"));
    }
    // The scripted module is still loaded behind the first client, so this shows that no block
    // fell back to that client.
    EXPECT_TRUE(control.messages().isEmpty());
}

TEST_F(BrokerMessageBlocksTest, WithoutTheirServicesTheBlocksFail)
{
    // Assigning an empty registry keeps the object in its place, so the pointer in the context
    // stays valid and now leads to no services.
    services = tesk::ServiceRegistry();
    for (const auto& [block, options] : QList<std::pair<QString, QVariantMap>>{
             {"AckMessage", ACK_OPTIONS}, {"RejectMessage", REJECT_OPTIONS}, {"SendScanRequestToBroker", SEND_OPTIONS}}) {
        SCOPED_TRACE(block.toStdString());
        EXPECT_FALSE(run(block, options));
    }
    // Four lines for three blocks: RejectMessage works on both the scan database and the broker,
    // the other two on the broker alone.
    EXPECT_EQ(capture.countId(4756), 4);
    EXPECT_TRUE(control.messages().isEmpty());
    // The reject had no scan database to reach, so here the request stays cached.
    EXPECT_TRUE(d1Cached());
}

} // namespace brokermessageblocks_test
