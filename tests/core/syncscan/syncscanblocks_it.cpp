// "SetSyncFileScanTimeout" and "ResponseSyncFileScanResult" on a run's
// context whose REST channel is the core's end of a real socket pair, with a
// running monitor; the front end's end is read by the test.

#include "../coreblockrun.h"

#include "core/syncscan/syncfilescanmonitor.h"

#include "BackendMsg.pb.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "communication/restchannel.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

namespace syncscanblocks_it {

using exchangetest::BackendMsg;
using tesk::core::SyncFileScanMonitor;

const QString SYNC_PATH = QStringLiteral("/admin/config/file/sync");
const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcdef");
const QVariantMap HOLD_OPTIONS{{QStringLiteral("data_id"), QStringLiteral("&data_id")}};

QVariantMap minutes(int value)
{
    return {{QStringLiteral("timeout"), value}};
}

// The reply block's options as references to "code" and "body".
const QVariantMap REPLY_OPTIONS{{QStringLiteral("response.code"), QStringLiteral("&code")},
                                {QStringLiteral("response.body"), QStringLiteral("&body")}};

// A run's context at the depth of the intake (a child of the route's run,
// which owns the channel and deletes it here) on a fresh socket pair.
struct Request
{
    explicit Request(tesk::ServiceRegistry* services)
        : peer(pair.frontend)
    {
        owner.m_services = services;
        owner.m_depth = 2;
        owner.m_restChannel =
            new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage);
        intake = std::make_unique<tesk::workflow::WorkflowContext>(owner);
        intake->insert(QStringLiteral("data_id"), DATA_ID);
    }

    exchangetest::SocketPair pair;
    exchangetest::FrontendPeer peer;
    tesk::workflow::WorkflowContext owner;
    std::unique_ptr<tesk::workflow::WorkflowContext> intake;
};

class SyncScanBlocksIT : public testing::Test
{
protected:
    void SetUp() override
    {
        monitor = std::make_unique<SyncFileScanMonitor>(&services);
        services.add(monitor.get());
        monitor->start();
    }

    void TearDown() override { monitor->waitForeverForQuit(); }

    // Hands the run's client over and reads the hold frame it gets first.
    std::optional<BackendMsg> hold(Request& run)
    {
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("SetSyncFileScanTimeout"), HOLD_OPTIONS, *run.intake));
        return run.peer.read();
    }

    // Replies through the reply block with the code and body as variables.
    bool reply(Request& run, const QVariant& code, const QVariant& body)
    {
        run.intake->insert(QStringLiteral("code"), code);
        if (body.isValid())
            run.intake->insert(QStringLiteral("body"), body);
        return coretest::startBlock(QStringLiteral("ResponseSyncFileScanResult"), REPLY_OPTIONS, *run.intake);
    }

    testsupport::LogCapture log;
    tesk::ServiceRegistry services;
    std::unique_ptr<SyncFileScanMonitor> monitor;
};

TEST_F(SyncScanBlocksIT, TheHoldCarriesTheWaitPlusHalfAMinuteAndOnlyTheMonitorAnswersAfterIt)
{
    monitor->notify(SYNC_PATH, minutes(1));
    Request run(&services);
    const std::optional<BackendMsg> held = hold(run);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->response().code(), 50);
    EXPECT_EQ(held->response().body(), "{}");
    EXPECT_TRUE(held->response().last());
    ASSERT_EQ(held->response().headers_size(), 1);
    EXPECT_EQ(held->response().headers(0).key(), "socket_timeout");
    EXPECT_EQ(held->response().headers(0).value(), "90000");

    EXPECT_EQ(run.intake->m_restChannel, nullptr);
    EXPECT_EQ(run.intake->m_variables.value(QStringLiteral("is_set_syncfilescan_timeout")), QVariant(true));
    EXPECT_EQ(monitor->pendingCount(), 1);
    // The route's own context keeps an object without the connection.
    ASSERT_NE(run.owner.m_restChannel, nullptr);
    EXPECT_EQ(run.owner.m_restChannel->socketDescriptor(), -1);

    // Neither this context nor its owner can answer the client any more.
    const QVariantMap plain{{QStringLiteral("response.body"), QVariantMap{{QStringLiteral("x"), 1}}}};
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("RestResponse"), plain, *run.intake));
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("RestResponse"), plain, run.owner));

    ASSERT_TRUE(reply(run, 200, QVariantMap{{QStringLiteral("verdict"), QStringLiteral("No Threat Detected")}}));
    const std::optional<BackendMsg> answer = run.peer.read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->response().code(), 200);
    EXPECT_EQ(answer->response().body(), R"({"verdict":"No Threat Detected"})");
    EXPECT_EQ(answer->response().headers_size(), 0);
    EXPECT_TRUE(run.peer.closedWithoutData());
}

TEST_F(SyncScanBlocksIT, TheMonitorLogsTheDecodedAndShortenedHeaderTexts)
{
    const QString longLink = QStringLiteral("http://h/") + QString(291, QLatin1Char('x'));
    struct Case
    {
        const char* what;
        QVariantMap headers;
        QString expected;
    } cases[] = {
        {"all three",
         {{"rest.header.filepath", QByteArray("/srv/a%20b/c%25.txt")},
          {"rest.header.filename", QByteArray("%5Bx%5D.txt")},
          {"rest.header.downloadfrom", longLink}},
         QStringLiteral("filepath='/srv/a b/c%.txt', filename='[x].txt', downloadfrom='%1...%2', data_id='%3'")
             .arg(longLink.left(124), longLink.right(128), DATA_ID)},
        // A decoded name must not end the line; a link's credentials stay out.
        {"line break and credentials",
         {{"rest.header.filepath", QByteArray("/srv/a.txt")},
          {"rest.header.filename", QByteArray("a.txt%0D%0AINFO forged")},
          {"rest.header.downloadfrom", QStringLiteral("https://reader:s3cret@files.test/a.txt")}},
         QStringLiteral("filepath='/srv/a.txt', filename='a.txt\\r\\nINFO forged', "
                        "downloadfrom='https://files.test/a.txt', data_id='%1'")
             .arg(DATA_ID)},
        {"none", {}, QStringLiteral("filepath='', filename='', downloadfrom='', data_id='%1'").arg(DATA_ID)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = log.linesWithId(4477).size();
        Request run(&services);
        run.intake->insert(c.headers);
        ASSERT_TRUE(hold(run).has_value());
        const QList<QString> lines = log.linesWithId(4477);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_TRUE(lines.last().contains(c.expected)) << lines.last().toStdString();
        EXPECT_EQ(monitor->pendingCount(), 1);
        // Ends the entry before the next run takes the same workflow id.
        ASSERT_TRUE(reply(run, 200, QVariantMap()));
        ASSERT_TRUE(run.peer.read().has_value());
    }
}

// An event or broker run has no client to hold: its scan goes on as an
// ordinary one.
TEST_F(SyncScanBlocksIT, ARunWithoutAChannelRegistersNothing)
{
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    context.insert(QStringLiteral("data_id"), DATA_ID);
    EXPECT_TRUE(coretest::startBlock(QStringLiteral("SetSyncFileScanTimeout"), HOLD_OPTIONS, context));
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("is_set_syncfilescan_timeout")));
    EXPECT_EQ(monitor->pendingCount(), 0);
    EXPECT_EQ(log.countId(4477), 0);
}

TEST_F(SyncScanBlocksIT, AnUnresolvedDataIdSendsNothingAndKeepsTheChannel)
{
    Request run(&services);
    run.intake->m_variables.remove(QStringLiteral("data_id"));
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("SetSyncFileScanTimeout"), HOLD_OPTIONS, *run.intake));
    EXPECT_NE(run.intake->m_restChannel, nullptr);
    EXPECT_EQ(monitor->pendingCount(), 0);
    EXPECT_TRUE(run.peer.silentFor(200));
}

TEST_F(SyncScanBlocksIT, TheReplyBodyBecomesCompactJsonWithTheGivenCode)
{
    const QVariantMap nested{
        {QStringLiteral("a"),
         QVariantMap{{QStringLiteral("b"), QVariantList{1, QVariantMap{{QStringLiteral("c"), QStringLiteral("d")}}}}}},
        {QStringLiteral("e"), QVariantList{QVariantList{}, true}}};
    struct Case
    {
        const char* what;
        QVariant code;
        QVariant body;
        int expectedCode;
        std::string expectedBody;
    } cases[] = {
        {"an empty map", 200, QVariantMap(), 200, "{}"},
        {"an empty list", 202, QVariantList(), 202, "[]"},
        {"a code held as text", QStringLiteral("201"), QVariantMap(), 201, "{}"},
        {"nested maps and lists", 200, nested, 200, R"({"a":{"b":[1,{"c":"d"}]},"e":[[],true]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request run(&services);
        ASSERT_TRUE(hold(run).has_value());
        EXPECT_TRUE(reply(run, c.code, c.body));
        const std::optional<BackendMsg> answer = run.peer.read();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->response().code(), c.expectedCode);
        EXPECT_EQ(answer->response().body(), c.expectedBody);
        EXPECT_TRUE(answer->response().last());
    }
}

// The reply's bytes are Qt's compact JSON of the body for every kind a body
// or its members can hold, written straight or through Qt's conversion.
TEST_F(SyncScanBlocksIT, TheReplyBodyIsQtsCompactJsonOfEveryKindOfValue)
{
    const QVariantMap values{
        {QStringLiteral("text"), QStringLiteral("\"quoted\" \\ back\nline\ttab \u0001 </ \u00e9 \U0001F600")},
        {QStringLiteral("numbers"), QVariantList{0, -1, 1.5, 1e300, 0.1, std::numeric_limits<qint64>::max(),
                                                 std::numeric_limits<quint64>::max(), -0.0, qint64(1) << 53}},
        {QStringLiteral("truth"), QVariantList{true, false}},
        {QStringLiteral("unset"), QVariant()},
        {QStringLiteral("bytes"), QByteArray("raw bytes")},
        {QStringLiteral("texts"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("hashed"), QVariantHash{{QStringLiteral("k"), 1}}},
        {QStringLiteral("json"), QVariant::fromValue(QJsonObject{{QStringLiteral("j"), 2}})},
        {QStringLiteral("\u00fcber key \"q\""), QVariantMap{{QStringLiteral("deep"), QVariantList{QVariantMap()}}}},
    };
    const QVariant bodies[] = {
        values,
        QVariantList{values, 1, QStringLiteral("x"), QVariantList{}},
        QStringList{QStringLiteral("one"), QStringLiteral("two")},
        QVariantHash{{QStringLiteral("verdict"), QStringLiteral("Infected")}},
        QVariant::fromValue(QJsonObject{{QStringLiteral("scan_result_i"), 1}}),
        QVariant::fromValue(QJsonArray{1, QStringLiteral("two")}),
    };
    for (const QVariant& body : bodies) {
        SCOPED_TRACE(body.typeName());
        const QJsonValue json = QJsonValue::fromVariant(body);
        const QByteArray expected = json.isObject() ? QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact)
                                                    : QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
        Request run(&services);
        ASSERT_TRUE(hold(run).has_value());
        EXPECT_TRUE(reply(run, 200, body));
        const std::optional<BackendMsg> answer = run.peer.read();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->response().body(), expected.toStdString());
    }
}

// A refused reply leaves the client waiting: the first thing it gets is the
// reply that follows.
TEST_F(SyncScanBlocksIT, ABodyNeitherMapNorListIsRefusedAndLeavesTheClientWaiting)
{
    struct Case
    {
        const char* what;
        QVariant body;
        int warnings;
    } cases[] = {
        {"a text", QStringLiteral("not a document"), 1},
        {"an unset variable", QVariant(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qsizetype before = log.linesWithId(4480).size();
        Request run(&services);
        ASSERT_TRUE(hold(run).has_value());
        EXPECT_FALSE(reply(run, 200, c.body));
        QList<QString> warnings = log.linesWithId(4480).mid(before);
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings == 1) {
            EXPECT_TRUE(warnings.first().startsWith(QStringLiteral("[WARNING] "))) << warnings.first().toStdString();
            EXPECT_TRUE(warnings.first().contains(QStringLiteral("common.workflow")));
            EXPECT_TRUE(warnings.first().contains(
                QStringLiteral("Option response.body is not object or array, workflow='")));
            EXPECT_TRUE(warnings.first().contains(QStringLiteral("block='SyncFileScanHandleReplyBlock'")));
        }
        EXPECT_EQ(monitor->pendingCount(), 1);
        ASSERT_TRUE(reply(run, 500, QVariantMap{{QStringLiteral("err"), QStringLiteral("Scan failed")}}));
        const std::optional<BackendMsg> answer = run.peer.read();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->response().code(), 500);
        EXPECT_EQ(answer->response().body(), R"({"err":"Scan failed"})");
    }
}

TEST_F(SyncScanBlocksIT, AReplyAfterTheTimeoutAnsweredIsDroppedAndTheBlockSucceeds)
{
    monitor->notify(SYNC_PATH, minutes(0));
    Request run(&services);
    const std::optional<BackendMsg> held = hold(run);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->response().headers(0).value(), "30000");
    const std::optional<BackendMsg> expired = run.peer.read();
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(expired->response().code(), 408);
    EXPECT_EQ(expired->response().body(), R"({"data_id":")" + DATA_ID.toStdString() + R"("})");
    EXPECT_TRUE(reply(run, 200, QVariantMap()));
    EXPECT_TRUE(run.peer.closedWithoutData());
}

} // namespace syncscanblocks_it
