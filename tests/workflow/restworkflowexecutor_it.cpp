/*
 * Three direct tests check how a request head turns into context variables; the rest drive an
 * executor thread over a socket pair, with the test as the front end. There, start() gives the
 * core's end to the executor, the test sends a head and perhaps body chunks, reads the replies,
 * and in most tests also checks that the connection closes. finish() then joins the thread and
 * turns the exception it stored into a text, so results left in the executor are looked at only
 * afterwards. Captured log lines, counted by id, show which way the request went.
 */
#include "common/foundation/logtestsupport.h"
#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "support/thrown.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

using exchangetest::BackendMsg;
using exchangetest::ExchangeWorkflows;
using exchangetest::FrontendMsg;
using exchangetest::FrontendMsg_Head;
using exchangetest::FrontendPeer;
using exchangetest::SocketPair;
using tesk::workflow::RestWorkflowExecutor;
using tesk::workflow::WorkflowContext;

namespace {

// One request served by an executor started directly on the core's end of
// a socket pair; the test is the front end.
class RestWorkflowExecutorIT : public ::testing::Test
{
protected:
    // The flag decides whether the workflows hold a definition for invalid requests. The peer is
    // built from pair.frontend, which works because pair is declared before it.
    explicit RestWorkflowExecutorIT(bool withInvalidRequest = true)
        : workflows(withInvalidRequest)
        , peer(pair.frontend)
    {
    }
    ~RestWorkflowExecutorIT() override
    {
        // A failed ASSERT leaves a test before finish(), with the thread possibly still running.
        // Waiting here lets it end before the executor, the socket pair and the workflow factory
        // are destroyed. The pointer is null when a test never called start().
        if (executor)
            executor->wait(QDeadlineTimer(20000));
    }

    // The variables in extra go into the request's context beside those taken from the head. The
    // descriptor number is kept because the executor's object name is checked against it after the
    // run.
    void start(const QVariantMap& extra = {})
    {
        descriptor = pair.takeCore();
        executor = std::make_unique<RestWorkflowExecutor>(descriptor, workflows.factory.get(), extra);
        executor->start();
    }

    // Waits for the thread; the failure it stored, or "no exception".
    QString finish()
    {
        // The wait is bounded, so a hung executor shows up as a differing text instead of blocking
        // the whole test program. reThrow() is reached only once the thread has ended.
        if (!executor->wait(QDeadlineTimer(20000)))
            return QStringLiteral("still running");
        return testsupport::thrownMessage([&] { executor->reThrow(); });
    }

    // The order of these members matters: the peer needs the pair, and the executor uses the
    // factory in workflows. Being last, the executor is destroyed first.
    ExchangeWorkflows workflows;
    SocketPair pair;
    FrontendPeer peer;
    int descriptor = -1;
    std::unique_ptr<RestWorkflowExecutor> executor;
};

// Without a definition for invalid requests, an unmatched request leaves the executor with nothing
// to run.
class NoInvalidRequestWorkflowIT : public RestWorkflowExecutorIT
{
protected:
    NoInvalidRequestWorkflowIT()
        : RestWorkflowExecutorIT(false)
    {
    }
};

} // namespace

TEST(RestRequestVariablesTest, HeadAndUrlCapturesBecomeVariables)
{
    // Groups 1, 2 and 4 are optional and group 3 is required. For "/opt/c" group 4 takes no part,
    // so the numbering stops at rest.params.3, while groups 1 and 2 still get their entries.
    const QRegularExpression pattern(QStringLiteral("^/opt/(a)?(b)?(c)(d)?$"));
    const struct
    {
        FrontendMsg_Head::Method method;
        const char* url;
        QVariantMap expected;
    } cases[] = {
        {FrontendMsg_Head::HTTP_GET,
         "/opt/abcd",
         {{"rest.method", "GET"},
          {"rest.url", "/opt/abcd"},
          {"rest.params.1", "a"},
          {"rest.params.2", "b"},
          {"rest.params.3", "c"},
          {"rest.params.4", "d"},
          {"source", "10.0.0.5"}}},
        // Groups before the last that took part give empty texts; none after it.
        {FrontendMsg_Head::HTTP_POST,
         "/opt/c",
         {{"rest.method", "POST"},
          {"rest.url", "/opt/c"},
          {"rest.params.1", ""},
          {"rest.params.2", ""},
          {"rest.params.3", "c"},
          {"source", "10.0.0.5"}}},
        {FrontendMsg_Head::HTTP_PUT,
         "/other",
         {{"rest.method", "PUT"}, {"rest.url", "/other"}, {"source", "10.0.0.5"}}},
        // No percent-decoding: the capture pattern sees the URL as sent.
        {FrontendMsg_Head::HTTP_DELETE,
         "/opt/%63",
         {{"rest.method", "DELETE"}, {"rest.url", "/opt/%63"}, {"source", "10.0.0.5"}}},
        {FrontendMsg_Head::HTTP_HEAD,
         "/opt/\xc3\xa9",
         {{"rest.method", "HEAD"}, {"rest.url", QString::fromUtf8("/opt/\xc3\xa9")}, {"source", "10.0.0.5"}}},
    };
    // Each case gets a fresh context, since captures left by an earlier URL would otherwise
    // remain. Comparing the whole map also catches a variable that should not be there.
    for (const auto& c : cases) {
        WorkflowContext context;
        const FrontendMsg message = exchangetest::headMessage(c.method, c.url);
        tesk::workflow::fillHeader(&context, message.head(), pattern);
        EXPECT_EQ(context.m_variables, c.expected) << c.url;
    }
}

// "ApiKey" and "apikey" stay two variables because the keys are compared with their case. The
// repeated "apikey" and "page" are written in the order sent, so "second" and "2" replace the
// earlier values. A variable that was in the context before, product_name, survives the filling.
TEST(RestRequestVariablesTest, HeaderAndQueryNamesKeepTheirCaseAndTheLastPairWins)
{
    WorkflowContext context;
    context.insert(QStringLiteral("product_name"), QStringLiteral("Quillon"));
    const FrontendMsg message = exchangetest::headMessage(
        FrontendMsg_Head::HTTP_GET, "/x", {{"ApiKey", "mixed"}, {"apikey", "first"}, {"apikey", "second"}},
        {{"page", "1"}, {"page", "2"}, {"Q", "a b"}}, "::1");
    // The pattern matches but has no groups, so no rest.params entry is expected.
    tesk::workflow::fillHeader(&context, message.head(), QRegularExpression(QStringLiteral("^/x$")));
    const QVariantMap expected{
        {"product_name", "Quillon"},       {"rest.method", "GET"},         {"rest.url", "/x"},
        {"rest.header.ApiKey", "mixed"},   {"rest.header.apikey", "second"}, {"rest.query.page", "2"},
        {"rest.query.Q", "a b"},           {"source", "::1"},
    };
    EXPECT_EQ(context.m_variables, expected);
}

TEST(RestRequestVariablesTest, HeadOfAFrameWithoutOneIsAGetForTheEmptyUrl)
{
    WorkflowContext context;
    const FrontendMsg empty;
    // Reading an unset head yields the protobuf default message, so the method is the enum's
    // default and the texts are empty. The empty URL and source are still written as variables
    // rather than left out.
    tesk::workflow::fillHeader(&context, empty.head(), QRegularExpression(QStringLiteral("^$")));
    const QVariantMap expected{{"rest.method", "GET"}, {"rest.url", ""}, {"source", ""}};
    EXPECT_EQ(context.m_variables, expected);
}

TEST_F(RestWorkflowExecutorIT, MatchedRequestFillsTheContextAndRepliesInOrder)
{
    testsupport::LogCapture capture;
    // The head is applied over these extra variables: product_name has no counterpart there and
    // stays, while rest.url and source are replaced by the request's own values.
    start({{QStringLiteral("product_name"), QStringLiteral("Quillon")},
           {QStringLiteral("rest.url"), QStringLiteral("extra value loses")},
           {QStringLiteral("source"), QStringLiteral("extra value loses")}});
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/admin/config/rule/7",
                                                    {{"apikey", "first"}, {"apikey", "second"}, {"X-Trace", "t1"}},
                                                    {{"page", "2"}})));

    const auto first = peer.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->response().code(), 200);
    // The flag stays false until the third message, which tells the front end that more of the
    // same reply follows.
    EXPECT_FALSE(first->response().last());
    const QJsonObject expected{
        {"product_name", "Quillon"},     {"rest.method", "GET"},          {"rest.url", "/admin/config/rule/7"},
        {"rest.header.apikey", "second"}, {"rest.header.X-Trace", "t1"}, {"rest.query.page", "2"},
        {"rest.params.1", "rule"},       {"rest.params.2", "7"},          {"source", "10.0.0.5"},
    };
    // The first reply's body carries the context's variables as a JSON object, so this one
    // comparison covers the extra variables, the head, the captures and the last-wins rule for
    // "apikey".
    EXPECT_EQ(exchangetest::bodyObject(*first), expected);
    for (const auto& [body, last] : {std::pair<std::string, bool>{"part 2", false}, {"part 3", true}}) {
        const auto next = peer.read();
        ASSERT_TRUE(next) << body;
        EXPECT_EQ(next->response().body(), body);
        EXPECT_EQ(next->response().last(), last);
    }
    // Reading on to the close shows that nothing follows the part marked as last.
    EXPECT_TRUE(peer.closedWithoutData());

    EXPECT_EQ(finish(), QStringLiteral("no exception"));
    EXPECT_EQ(executor->objectName(), QStringLiteral("WF-:%1").arg(descriptor));
    // Once the thread has ended the executor no longer offers a context, so callers must be ready
    // for null.
    EXPECT_EQ(executor->getContext(), nullptr);
    EXPECT_EQ(capture.countId(37), 1);
    // The tests that expect no workflow run look for this same id and require a count of 0.
    EXPECT_EQ(capture.countId(34), 1);
    EXPECT_EQ(capture.countId(35), 1);
    const QList<QString> source = capture.linesWithId(69);
    ASSERT_EQ(source.size(), 1);
    EXPECT_TRUE(source.first().contains(QStringLiteral("source='10.0.0.5'")));
}

// The same URL is served for GET, so the method takes part in the matching. The fallback
// definition is an ordinary run that replies 404, which is why no exception is stored.
TEST_F(RestWorkflowExecutorIT, UnmatchedRequestRunsTheInvalidRequestDefinition)
{
    testsupport::LogCapture capture;
    start();
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_DELETE, "/admin/config/rule/7",
                                                    {{"X-Trace", "t1"}}, {{"force", "1"}})));
    const auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 404);
    EXPECT_EQ(reply->response().body(), R"({"err":"Not found"})");
    EXPECT_TRUE(reply->response().last());
    EXPECT_TRUE(peer.closedWithoutData());
    EXPECT_EQ(finish(), QStringLiteral("no exception"));

    const QList<QString> unmatched = capture.linesWithId(1870);
    ASSERT_EQ(unmatched.size(), 1);
    EXPECT_TRUE(unmatched.first().contains(QStringLiteral("No workflow available for REST request.")));
    // The log gives the method as its enum number, not as the text "DELETE" that rest.method would
    // hold.
    EXPECT_TRUE(unmatched.first().contains(QStringLiteral("method='3'")));
    EXPECT_TRUE(unmatched.first().contains(QStringLiteral("url='/admin/config/rule/7'")));
    // This id belongs to the case where the fallback definition is absent too.
    EXPECT_EQ(capture.countId(1871), 0);
}

TEST_F(RestWorkflowExecutorIT, FirstFrameWithoutHeadIsAnUnmatchedGetForTheEmptyUrl)
{
    start();
    // A body chunk as the first frame is not refused: its head reads as the default one, no
    // workflow matches, and the fallback definition answers.
    ASSERT_TRUE(peer.send(exchangetest::chunkMessage("stray", true)));
    const auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 404);
    EXPECT_EQ(reply->response().body(), R"({"err":"Not found"})");
    EXPECT_EQ(finish(), QStringLiteral("no exception"));
}

// With no fallback either, the client gets no error reply, only a closed connection. The reason is
// found in the stored exception and in the two log lines, 1870 for the missing match and 1871 for
// the missing fallback.
TEST_F(NoInvalidRequestWorkflowIT, UnmatchedRequestWithoutInvalidRequestDefinitionClosesWithoutReply)
{
    testsupport::LogCapture capture;
    start();
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_GET, "/nowhere")));
    EXPECT_TRUE(peer.closedWithoutData());
    EXPECT_EQ(finish(), QStringLiteral("Workflow not ready to run."));
    EXPECT_EQ(capture.countId(1870), 1);
    const QList<QString> missing = capture.linesWithId(1871);
    ASSERT_EQ(missing.size(), 1);
    EXPECT_TRUE(missing.first().contains(QStringLiteral("No workflow found to handle invalid requests")));
    EXPECT_EQ(capture.countId(34), 0);
}

// Silence and an unreadable frame end alike: a closed connection, the same exception and one line
// with id 4753. They differ in time, as the bad frame need not wait for the timeout.
TEST_F(RestWorkflowExecutorIT, NoUsableRequestInTimeEndsWithoutRun)
{
    const exchangetest::ScopedFrontendTimeout timeout(1000);
    FrontendMsg withoutSource;
    // The head has a URL but no source, which is enough to make the frame fail to parse on the
    // other end.
    withoutSource.mutable_head()->set_url("/admin/config/rule/7");
    const struct
    {
        const char* name;
        QByteArray sent;
        // This is a lower bound only. With the timeout set to 1000, the silent client is expected
        // to be kept for at least 2000 ms.
        qint64 atLeastMs;
    } cases[] = {
        {"silent client", QByteArray(), 2000},
        {"frame that does not parse", FrontendPeer::frame(withoutSource), 0},
    };
    for (const auto& c : cases) {
        // The fixture holds just one executor, so each case builds its own connection, peer and
        // executor. The clock starts before the thread does, so the time measured includes the
        // whole wait.
        SocketPair connection;
        FrontendPeer client(connection.frontend);
        testsupport::LogCapture capture;
        QElapsedTimer clock;
        clock.start();
        const int fd = connection.takeCore();
        RestWorkflowExecutor run(fd, workflows.factory.get(), {});
        run.start();
        if (!c.sent.isEmpty()) {
            ASSERT_TRUE(client.sendRaw(c.sent)) << c.name;
        }
        EXPECT_TRUE(client.closedWithoutData()) << c.name;
        // The thread must have ended before its exception and its log lines are read.
        ASSERT_TRUE(run.wait(QDeadlineTimer(10000))) << c.name;
        EXPECT_GE(clock.elapsed(), c.atLeastMs) << c.name;
        EXPECT_EQ(testsupport::thrownMessage([&] { run.reThrow(); }), QStringLiteral("Workflow not ready to run."))
            << c.name;
        const QList<QString> lines = capture.linesWithId(4753);
        ASSERT_EQ(lines.size(), 1) << c.name;
        EXPECT_TRUE(lines.first().contains(QStringLiteral("RestBackend: No request arrived within the given timeout")));
        EXPECT_TRUE(lines.first().contains(QStringLiteral("channel=':%1'").arg(fd))) << c.name;
        EXPECT_EQ(capture.countId(34), 0) << c.name;
    }
}

TEST_F(RestWorkflowExecutorIT, StopBeforeTheHeadEndsTheWaitWithoutRun)
{
    testsupport::LogCapture capture;
    QElapsedTimer clock;
    clock.start();
    start();
    // The call may come before the thread has begun to wait for a head, and must take effect even
    // then. The ending is the same as for a timeout, id 4753 included.
    executor->stop();
    EXPECT_TRUE(peer.closedWithoutData());
    EXPECT_EQ(finish(), QStringLiteral("Workflow not ready to run."));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(capture.countId(4753), 1);
    EXPECT_EQ(capture.countId(34), 0);
}

// The front end's socket is closed before the executor starts, and the stored number becomes -1 so
// that the pair no longer refers to a closed descriptor. A lost connection gives a message of its
// own, unlike a timeout or a stop.
TEST_F(RestWorkflowExecutorIT, ConnectionLostBeforeTheHeadFailsThePreparation)
{
    ::close(std::exchange(pair.frontend, -1));
    start();
    EXPECT_EQ(finish(), QStringLiteral("Channel is disconnected"));
}

TEST_F(RestWorkflowExecutorIT, BodyIsReadPieceByPieceWithTheConfiguredSize)
{
    start({{QStringLiteral("internal.body_transfer_chunk_size"), quint64(2)}});
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_POST, "/upload")));
    // The core pulls the body: each chunk is sent only after a request for it, and each request
    // names the configured size of 2. The empty chunk marked last ends the body, adding nothing to
    // "abcd" but counting as the third in X-Chunks.
    for (const auto& [data, last] : {std::pair<std::string, bool>{"ab", false}, {"cd", false}, {"", true}}) {
        const auto request = peer.read();
        ASSERT_TRUE(request) << data;
        ASSERT_TRUE(request->has_body_request()) << data;
        EXPECT_EQ(request->body_request().size(), 2u);
        ASSERT_TRUE(peer.send(exchangetest::chunkMessage(data, last)));
    }
    const auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 200);
    EXPECT_EQ(reply->response().body(), "abcd");
    ASSERT_EQ(reply->response().headers_size(), 1);
    EXPECT_EQ(reply->response().headers(0).key(), "X-Chunks");
    EXPECT_EQ(reply->response().headers(0).value(), "3");
    EXPECT_EQ(finish(), QStringLiteral("no exception"));
}

TEST_F(RestWorkflowExecutorIT, HeadWhereTheBodyIsExpectedFailsTheBlock)
{
    start();
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_POST, "/upload")));
    const auto request = peer.read();
    ASSERT_TRUE(request);
    ASSERT_TRUE(request->has_body_request());
    // With no size among the extra variables the request asks for 1.
    EXPECT_EQ(request->body_request().size(), 1u);
    // A second head arrives where a chunk is due. The reading block fails, but the workflow deals
    // with that itself by replying 500, so the thread ends without an exception.
    ASSERT_TRUE(peer.send(exchangetest::headMessage(FrontendMsg_Head::HTTP_POST, "/upload")));
    const auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 500);
    EXPECT_EQ(reply->response().body(), "Error reading body, aborting workflow execution");
    EXPECT_EQ(finish(), QStringLiteral("no exception"));
}
