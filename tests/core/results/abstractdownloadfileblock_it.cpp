// The download-file block base over a real local REST socket: the test
// plays the front end on the other end of the run's channel.

#include "core/results/abstractdownloadfileblock.h"

#include "communication/restchannel.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"
#include "workflow/workflowexception.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace abstractdownloadfileblock_it {

namespace {

using exchangetest::BackendMsg;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The smallest download block: its test sends the replies.
class DownloadBlock : public tesk::core::AbstractDownloadFileBlock
{
public:
    using AbstractDownloadFileBlock::AbstractDownloadFileBlock;
    // Only there to make the class complete; the tests call the sending methods directly.
    bool run() override { return false; }
};

Headers headersOf(const BackendMsg& message)
{
    Headers headers;
    // Keeps the order of the message, so a comparison with downloadHeaders() also checks the order
    // of the headers.
    for (const auto& header : message.response().headers())
        headers.emplace_back(header.key(), header.value());
    return headers;
}

// The name appears twice, quoted and in the filename* form. The size is that of the whole file,
// not of the piece in the frame.
Headers downloadHeaders(const std::string& name, const std::string& size)
{
    return {{"Content-Disposition", "attachment; filename=\"" + name + "\"; filename*= UTF-8''" + name},
            {"Content-Length", size},
            {"Content-Type", "text/plain"}};
}

// A run's context whose channel is the core's end of a socket pair, a
// download block on it, and the front end's end.
struct Exchange
{
    Exchange()
        : peer(pair.frontend)
    {
        // The channel takes over the core's end of the pair. The block was built before this line,
        // so it has to reach the channel through the context at the time it sends.
        context.m_restChannel =
            new tesk::communication::RestChannel(pair.takeCore(), &tesk::workflow::createEmptyRequestMessage);
    }
    // A final reply closes and deletes the channel; one left open goes here.
    ~Exchange() { tesk::workflow::WorkflowContext::deleteChannel(context.m_restChannel); }

    // The replies up to the one marked last.
    std::vector<BackendMsg> readReply() const
    {
        std::vector<BackendMsg> frames;
        // The limit of ten stops the loop if no frame is ever marked last. A read without a frame
        // ends it early, so callers check the number of frames before they use one.
        for (int i = 0; i < 10; ++i) {
            const std::optional<BackendMsg> frame = peer.read();
            if (!frame)
                break;
            frames.push_back(*frame);
            if (frame->response().last())
                break;
        }
        return frames;
    }

    // The order of these members matters: the peer is built from the pair and the block from the
    // context.
    exchangetest::SocketPair pair;
    exchangetest::FrontendPeer peer;
    tesk::workflow::WorkflowContext context;
    DownloadBlock block{context};
};

class AbstractDownloadFileBlockIT : public testing::Test
{
protected:
    // Has to come before the two references below, which are bound to its members.
    Exchange exchange;
    DownloadBlock& block = exchange.block;
    const exchangetest::FrontendPeer& peer = exchange.peer;
};

TEST_F(AbstractDownloadFileBlockIT, EveryPieceIsA200WithTheWholeSizeAndOnlyTheThirdOfThreeIsLast)
{
    const QString name = QStringLiteral("a b.txt");
    // The size of 13 is the sum of all three pieces, 4 + 4 + 5, and is passed with each of them.
    block.sendChunk("one ", false, name, 13, QStringLiteral("text/plain"));
    block.sendChunk("two ", false, name, 13, QStringLiteral("text/plain"));
    block.sendChunk("three", true, name, 13, QStringLiteral("text/plain"));

    const std::vector<BackendMsg> frames = exchange.readReply();
    ASSERT_EQ(frames.size(), 3u);
    std::string body;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].response().code(), 200);
        EXPECT_EQ(frames[i].response().last(), i == 2);
        // The blank stays as it is in both places.
        EXPECT_EQ(headersOf(frames[i]), downloadHeaders("a b.txt", "13"));
        body += frames[i].response().body();
    }
    EXPECT_EQ(body, "one two three");
    // The last piece ends the run's reply: nothing may follow it.
    EXPECT_TRUE(peer.closedWithoutData());
    // The pointer has to be cleared with the channel, or ~Exchange would delete the same channel
    // again.
    EXPECT_EQ(exchange.context.m_restChannel, nullptr);
}

TEST_F(AbstractDownloadFileBlockIT, AnEmptyLastPieceOfAnEmptyFileHasLengthZero)
{
    // Even a file without bytes needs one frame, because the status, the headers and the last mark
    // travel with it.
    block.sendChunk(QByteArray(), true, QStringLiteral("empty.txt"), 0, QStringLiteral("text/plain"));
    const std::vector<BackendMsg> frames = exchange.readReply();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].response().code(), 200);
    EXPECT_TRUE(frames[0].response().last());
    EXPECT_EQ(frames[0].response().body(), "");
    EXPECT_EQ(headersOf(frames[0]), downloadHeaders("empty.txt", "0"));
}

TEST_F(AbstractDownloadFileBlockIT, TheErrorRepliesCarryTheirExactBodiesAndNoHeaders)
{
    const struct
    {
        const char* what;
        void (DownloadBlock::*send)();
        int code;
        std::string body;
    } cases[] = {
        {"not found", &DownloadBlock::_sendNotFound, 404, R"({"err": "File could not be found"})"},
        {"read error", &DownloadBlock::_sendError, 500, R"({"err": "File could not be read"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A final reply closes its channel, so each case needs an exchange of its own and the one
        // of the fixture stays unused.
        Exchange own;
        (own.block.*c.send)();
        const std::optional<BackendMsg> reply = own.peer.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->response().code(), c.code);
        EXPECT_EQ(reply->response().body(), c.body);
        EXPECT_TRUE(reply->response().last());
        EXPECT_EQ(reply->response().headers_size(), 0);
        EXPECT_TRUE(own.peer.closedWithoutData());
    }
}

TEST_F(AbstractDownloadFileBlockIT, AFailedReadAfterAPieceCutsTheReplyInsteadOfASecondStatus)
{
    block.sendChunk("part", false, QStringLiteral("f.txt"), 100, QStringLiteral("text/plain"));
    // True says that a piece is already out. Its 200 and the length of 100 cannot be taken back
    // after 4 bytes, so the connection is closed without a frame marked last, and the front end
    // can tell that the file is incomplete.
    block._endFailedDownload(true);
    const std::optional<BackendMsg> first = peer.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->response().code(), 200);
    EXPECT_FALSE(first->response().last());
    EXPECT_TRUE(peer.closedWithoutData());
}

TEST_F(AbstractDownloadFileBlockIT, AFailedReadBeforeAnyPieceAnswers500)
{
    // Nothing has been sent yet, so the status is still free to be an error.
    block._endFailedDownload(false);
    const std::optional<BackendMsg> reply = peer.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->response().code(), 500);
    EXPECT_EQ(reply->response().body(), R"({"err": "File could not be read"})");
}

// A name that would end the quoted value or the header never reaches it.
TEST_F(AbstractDownloadFileBlockIT, ANameWithALineBreakOrAQuoteIsRefusedWithTheReadError)
{
    // A line break would begin a new header line, with or without the carriage return, and a quote
    // would close the file name and let the rest pass as another parameter.
    for (const char* name : {"a\r\nSet-Cookie: x=1", "a\nb", "a\"; filename=b"}) {
        SCOPED_TRACE(name);
        Exchange own;
        bool thrown = false;
        try {
            // Two things are expected of one call: the front end gets a complete 500, and the
            // caller gets an exception. It is caught here so that the reply can still be read.
            own.block.sendChunk("data", true, QString::fromUtf8(name), 4, QStringLiteral("text/plain"));
        } catch (const tesk::workflow::WorkflowException&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        const std::optional<BackendMsg> reply = own.peer.read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->response().code(), 500);
        // No header at all went out, so no part of the name did either.
        EXPECT_EQ(reply->response().headers_size(), 0);
        EXPECT_TRUE(own.peer.closedWithoutData());
    }
}

} // namespace

} // namespace abstractdownloadfileblock_it
