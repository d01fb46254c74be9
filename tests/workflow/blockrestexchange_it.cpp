#include "communication/framelimit.h"
#include "communication/restchannel.h"
#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowexception.h"
#include "workflowtestsupport.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

using exchangetest::BackendMsg;
using exchangetest::FrontendPeer;
using exchangetest::SocketPair;
using tesk::communication::RestChannel;
using tesk::workflow::WorkflowContext;

namespace {

struct Failure
{
    QString message;
    bool workflowException = false;
};

Failure failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const tesk::workflow::WorkflowException& e) {
        return {e.message(), true};
    } catch (const tesk::Exception& e) {
        return {e.message(), false};
    }
    return {QStringLiteral("no exception"), false};
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers headersOf(const BackendMsg& message)
{
    Headers headers;
    for (const auto& header : message.response().headers())
        headers.emplace_back(header.key(), header.value());
    return headers;
}

// A block whose run's channel is the core's end of a socket pair; the test
// plays the front end on the other end.
class BlockRestExchangeIT : public ::testing::Test
{
protected:
    BlockRestExchangeIT()
        : channel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage)
        , peer(pair.frontend)
    {
        context.m_restChannel = &channel;
    }
    ~BlockRestExchangeIT() override { channel.closeSocket(); }

    SocketPair pair;
    RestChannel channel;
    FrontendPeer peer;
    WorkflowContext context;
    workflowtest::ScriptedBlock block{context};
};

} // namespace

TEST(BlockRestExchangeTest, WithoutChannelEveryExchangeFailsAtOnce)
{
    WorkflowContext context;
    workflowtest::ScriptedBlock block(context);
    const struct
    {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"reply", [&] { block.sendRestMessage(200, "x", true, {}); }},
        {"file chunk", [&] { block.sendChunk("x", true, QStringLiteral("f.txt"), 1, QStringLiteral("text/plain")); }},
        {"body read", [&] { delete block.readBodyChunk(); }},
    };
    for (const auto& c : cases) {
        const Failure failure = failureOf(c.call);
        EXPECT_EQ(failure.message, QStringLiteral("Cannot send message to Frontend")) << c.name;
        EXPECT_TRUE(failure.workflowException) << c.name;
    }
}

TEST_F(BlockRestExchangeIT, EveryBodyPieceIsAskedForWithTheChunkSizeBeforeItIsRead)
{
    context.insert(QStringLiteral("internal.body_transfer_chunk_size"), quint64(4096));
    std::vector<quint64> sizes;
    std::thread frontend([&] {
        for (int i = 0; i < 3; ++i) {
            const auto request = peer.read();
            if (!request || !request->has_body_request() || !request->body_request().request())
                return;
            sizes.push_back(request->body_request().size());
            peer.send(exchangetest::chunkMessage("piece" + std::to_string(i), i == 2));
        }
    });

    std::string body;
    int pieces = 0;
    const Failure failure = failureOf([&] {
        for (bool last = false; !last && pieces < 5; ++pieces) {
            const std::unique_ptr<tesk::protocol::FrontendMsg_DataChunk> chunk(block.readBodyChunk());
            body += chunk->data();
            last = chunk->last_chunk();
        }
    });
    frontend.join();

    EXPECT_EQ(failure.message, QStringLiteral("no exception"));
    EXPECT_EQ(body, "piece0piece1piece2");
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(sizes, (std::vector<quint64>{4096, 4096, 4096}));
}

TEST_F(BlockRestExchangeIT, BodyRequestSizeComesFromTheContext)
{
    const struct
    {
        const char* name;
        QVariant value;
        quint64 size;
    } cases[] = {
        {"absent", QVariant(), 1},
        {"number", QVariant(quint64(7)), 7},
        {"numeric text", QVariant(QStringLiteral("12")), 12},
        {"not a number", QVariant(QStringLiteral("many")), 0},
    };
    for (const auto& c : cases) {
        context.m_variables.remove(QStringLiteral("internal.body_transfer_chunk_size"));
        if (c.value.isValid())
            context.insert(QStringLiteral("internal.body_transfer_chunk_size"), c.value);
        block.sendBodyRequest();
        const auto request = peer.read();
        ASSERT_TRUE(request) << c.name;
        EXPECT_TRUE(request->has_body_request()) << c.name;
        EXPECT_FALSE(request->has_response()) << c.name;
        EXPECT_TRUE(request->body_request().request()) << c.name;
        EXPECT_EQ(request->body_request().size(), c.size) << c.name;
    }
}

TEST_F(BlockRestExchangeIT, HeadWhereABodyPieceIsExpectedEndsTheRead)
{
    ASSERT_TRUE(peer.send(exchangetest::headMessage(exchangetest::FrontendMsg_Head::HTTP_GET, "/again")));
    const Failure failure = failureOf([&] { delete block.readBodyChunk(); });
    EXPECT_EQ(failure.message, QStringLiteral("Error reading body, aborting workflow execution"));
    EXPECT_FALSE(failure.workflowException);
    const auto request = peer.read();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->has_body_request());
}

TEST_F(BlockRestExchangeIT, BodyPieceThatNeverComesFailsAfterTheFrontendTimeout)
{
    const exchangetest::ScopedFrontendTimeout timeout(1200);
    QElapsedTimer clock;
    clock.start();
    const Failure failure = failureOf([&] { delete block.readBodyChunk(); });
    EXPECT_EQ(failure.message, QStringLiteral("Cannot read message from Frontend"));
    EXPECT_TRUE(failure.workflowException);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST_F(BlockRestExchangeIT, ChannelErrorsPassUnchanged)
{
    // The front end stops sending: the core may still write but reads the end.
    ::shutdown(pair.frontend, SHUT_WR);
    const Failure failure = failureOf([&] { delete block.readBodyChunk(); });
    EXPECT_EQ(failure.message, QStringLiteral("Channel is disconnected"));
    EXPECT_FALSE(failure.workflowException);
}

TEST_F(BlockRestExchangeIT, ReplyFramesCarryCodeBodyLastAndHeadersInNameOrder)
{
    const QMap<QString, QString> headers{{QStringLiteral("X-B"), QStringLiteral("2")},
                                         {QStringLiteral("A"), QStringLiteral("1")}};
    EXPECT_TRUE(block.sendRestMessage(201, std::string("a\0b", 3), false, headers));
    EXPECT_TRUE(block.sendRestMessage(201, "end", true, {}));

    const auto first = peer.read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_body_request());
    EXPECT_EQ(first->response().code(), 201);
    EXPECT_EQ(first->response().body(), std::string("a\0b", 3));
    EXPECT_FALSE(first->response().last());
    EXPECT_EQ(headersOf(*first), (Headers{{"A", "1"}, {"X-B", "2"}}));
    const auto second = peer.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->response().body(), "end");
    EXPECT_TRUE(second->response().last());
    EXPECT_TRUE(headersOf(*second).empty());
}

// The front end takes no frame above the limit: a longer reply goes out as
// frames of the same reply, none above the limit, the body cut in order.
TEST_F(BlockRestExchangeIT, ReplyLongerThanAFrameGoesOutInFramesThatFit)
{
    constexpr qsizetype limit = tesk::communication::maxFramePayloadSize;
    const QMap<QString, QString> headers{{QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
    // The body's length whose reply encodes to exactly the limit; lengths of
    // 4 MiB take as many bytes to encode as those near it.
    BackendMsg probe;
    probe.mutable_response()->set_code(200);
    probe.mutable_response()->set_body(std::string(4 << 20, 'x'));
    probe.mutable_response()->set_last(true);
    auto* header = probe.mutable_response()->add_headers();
    header->set_key("Content-Type");
    header->set_value("application/json");
    const qsizetype fittingBody = limit - (qsizetype(probe.ByteSizeLong()) - (4 << 20));

    const struct
    {
        const char* name;
        qsizetype bodySize;
        bool last;
        std::vector<bool> lastFlags;
    } cases[] = {
        {"exactly at the limit", fittingBody, true, {true}},
        {"one byte over", fittingBody + 1, true, {false, true}},
        {"one byte over, more of the reply to come", fittingBody + 1, false, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(size_t(c.bodySize), '\0');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = char('a' + i % 26);

        std::vector<BackendMsg> frames;
        std::thread frontend([&] {
            for (size_t i = 0; i < c.lastFlags.size(); ++i) {
                auto frame = peer.read(60000);
                if (!frame)
                    return;
                frames.push_back(std::move(*frame));
            }
        });
        const Failure failure = failureOf([&] { block.sendRestMessage(200, body, c.last, headers); });
        frontend.join();

        EXPECT_EQ(failure.message, QStringLiteral("no exception"));
        ASSERT_EQ(frames.size(), c.lastFlags.size());
        std::string received;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_LE(qsizetype(frames[i].ByteSizeLong()), limit) << "frame " << i;
            EXPECT_EQ(frames[i].response().code(), 200) << "frame " << i;
            EXPECT_EQ(headersOf(frames[i]), (Headers{{"Content-Type", "application/json"}})) << "frame " << i;
            EXPECT_EQ(frames[i].response().last(), c.lastFlags[i]) << "frame " << i;
            received += frames[i].response().body();
        }
        EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
        EXPECT_TRUE(peer.silentFor(100));
    }
}

TEST_F(BlockRestExchangeIT, LineBreaksNeverReachAHeader)
{
    block.sendRestMessage(200, "", true,
                          {{QStringLiteral("X-Evil\r\nSet-Cookie"), QStringLiteral("v\r\nSet-Cookie: s=1\n")}});
    const auto reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(headersOf(*reply), (Headers{{"X-Evil  Set-Cookie", "v  Set-Cookie: s=1 "}}));
}

TEST_F(BlockRestExchangeIT, FileChunkGoesOutAsDownloadFrame)
{
    block.sendChunk("01234", false, QStringLiteral("f.txt"), 10, QStringLiteral("text/plain"));
    block.sendChunk("56789", true, QStringLiteral("f.txt"), 10, QStringLiteral("text/plain"));
    const Headers expected{{"Content-Disposition", "attachment; filename=f.txt"},
                           {"Content-Length", "10"},
                           {"Content-Type", "text/plain"}};
    for (const auto& [body, last] : {std::pair<std::string, bool>{"01234", false}, {"56789", true}}) {
        const auto reply = peer.read();
        ASSERT_TRUE(reply) << body;
        EXPECT_EQ(reply->response().code(), 200);
        EXPECT_EQ(reply->response().body(), body);
        EXPECT_EQ(reply->response().last(), last);
        EXPECT_EQ(headersOf(*reply), expected);
    }
}

TEST_F(BlockRestExchangeIT, DownloadNamesThatCannotStandPlainAreQuotedAndEncoded)
{
    const struct
    {
        QString name;
        std::string disposition;
    } cases[] = {
        {QStringLiteral("f.txt"), "attachment; filename=f.txt"},
        {QStringLiteral("my report.pdf"), "attachment; filename=my report.pdf"},
        {QStringLiteral("a!#$&+^`|~-._b"), "attachment; filename=a!#$&+^`|~-._b"},
        {QStringLiteral("a\"b.txt"), "attachment; filename=\"a\\\"b.txt\"; filename*=UTF-8''a%22b.txt"},
        {QStringLiteral("a\\b.txt"), "attachment; filename=\"a\\\\b.txt\"; filename*=UTF-8''a%5Cb.txt"},
        {QStringLiteral("a;b.txt"), "attachment; filename=\"a;b.txt\"; filename*=UTF-8''a%3Bb.txt"},
        {QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.pdf"),
         "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
        {QString::fromUtf8("\xc3\xbc!#$&+^`|~"),
         "attachment; filename=\"\xc3\xbc!#$&+^`|~\"; filename*=UTF-8''%C3%BC!#$&+^`|~"},
        {QStringLiteral("x\r\nSet-Cookie: a=b"),
         "attachment; filename=\"x__Set-Cookie: a=b\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db"},
        {QStringLiteral("tab\there"), "attachment; filename=\"tab_here\"; filename*=UTF-8''tab%09here"},
    };
    for (const auto& c : cases) {
        block.sendChunk("x", true, c.name, 1, QStringLiteral("application/octet-stream"));
        const auto reply = peer.read();
        ASSERT_TRUE(reply) << c.name.toStdString();
        const Headers headers = headersOf(*reply);
        ASSERT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers.front(), (std::pair<std::string, std::string>{"Content-Disposition", c.disposition}));
    }
}

TEST_F(BlockRestExchangeIT, StopDuringAReplyFailsTheSend)
{
    Failure failure;
    std::unique_ptr<QThread> run(QThread::create([&] {
        for (int waited = 0; !QThread::currentThread()->isInterruptionRequested() && waited < 10000; waited += 5)
            QThread::msleep(5);
        failure = failureOf([&] { block.sendRestMessage(200, "late", true, {}); });
    }));
    run->start();
    run->requestInterruption();
    ASSERT_TRUE(run->wait(QDeadlineTimer(15000)));
    EXPECT_EQ(failure.message, QStringLiteral("Cannot send message to Frontend"));
    EXPECT_TRUE(failure.workflowException);
    EXPECT_TRUE(peer.silentFor(200));
}
