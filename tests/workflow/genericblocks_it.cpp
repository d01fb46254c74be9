/*
 * Drives the product's generic workflow blocks from the front end's side of a socket and checks
 * what comes back. A table of requests is run one after the other; for each, the fixture starts an
 * executor on the core end of a new socket pair, sends the head, feeds the body on demand and
 * collects the reply frames. The test then compares frames, headers, body request count and
 * connection end with the row. Two channels lie outside the socket: the probe, which holds the
 * marks left by the run and must be reset before each request, and the log capture, which spans
 * the whole table.
 */
#include "common/foundation/logtestsupport.h"
#include "exchangetestsupport.h"
#include "support/restsocketpeer.h"
#include "workflow/restworkflowexecutor.h"

#include <QtCore/QDeadlineTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace genericblocks_it {

using exchangetest::BackendMsg;
using exchangetest::FrontendMsg;
using exchangetest::FrontendMsg_Head;
using exchangetest::Probe;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the front end saw of one request.
struct Served
{
    std::vector<BackendMsg> replies;
    int bodyRequests = 0;
    bool closed = false;
};

// The product blocks in the definitions under ":/workflows/blocks", each
// request served by an executor on a real socket pair; the test is the front
// end and answers every body request with the next piece of the body.
class GenericBlocksIT : public ::testing::Test
{
protected:
    // Plays one request to its end and returns only after the run has ended or the wait has timed
    // out. The variables are taken by value because the chunk size is added to them before the
    // executor gets them.
    Served serve(FrontendMsg_Head::Method method, const std::string& url, QVariantMap values,
                 const std::string& body, quint64 chunkSize, bool aborted)
    {
        // Declared before the peer and the executor, so it is destroyed after both.
        exchangetest::SocketPair pair;
        const exchangetest::FrontendPeer peer(pair.frontend);
        values.insert(QStringLiteral("internal.body_transfer_chunk_size"), chunkSize);
        auto executor = std::make_unique<tesk::workflow::RestWorkflowExecutor>(pair.takeCore(),
                                                                               workflows.factory.get(), values);
        executor->start();
        Served served;
        if (peer.send(exchangetest::headMessage(method, url))) {
            size_t offset = 0;
            // Ends on a final reply, a failed send or a read that yields nothing. The last is the
            // normal way out for rows that expect no reply.
            while (const auto message = peer.read()) {
                if (message->has_body_request()) {
                    ++served.bodyRequests;
                    // The piece is cut to what is left: a 23-byte body asked for in fours goes out
                    // as five pieces of 4 and one of 3. An empty body, or a request after the end,
                    // gives an empty piece, because substr accepts an offset equal to the size.
                    const std::string piece = body.substr(offset, size_t(message->body_request().size()));
                    offset += piece.size();
                    FrontendMsg chunk = exchangetest::chunkMessage(piece, offset >= body.size());
                    // Only the piece that reaches the end carries the abort. With 8 bytes in
                    // fours, the first chunk is normal and the second is marked aborted.
                    chunk.mutable_body()->set_aborted(aborted && offset >= body.size());
                    if (!peer.send(chunk))
                        break;
                    continue;
                }
                served.replies.push_back(*message);
                if (message->response().last())
                    break;
            }
            // Checked after the last frame was read, so it also shows that a second reply put
            // nothing on the socket. It stays false if the head could not be sent.
            served.closed = peer.closedWithoutData();
        }
        // The run may still be working after its reply, so it is waited for before the executor is
        // destroyed on return.
        EXPECT_TRUE(executor->wait(QDeadlineTimer(20000)));
        return served;
    }

    // Executors get a bare pointer to this factory, so it has to outlive them; as a fixture member
    // it serves each request of the test.
    exchangetest::ExchangeWorkflows workflows{false, QStringLiteral("blocks")};
};

// Keeps the order, the letter case and any duplicates of the headers, so the comparison with a row
// is exact in all three.
Headers headersOf(const BackendMsg& reply)
{
    Headers headers;
    for (const auto& header : reply.response().headers())
        headers.emplace_back(header.key(), header.value());
    return headers;
}

// The brackets and quotes take 4 bytes, the rest is filler: size 1048576 gives 1048572 letters.
// The size must be at least 4, or the subtraction wraps around.
std::string jsonArrayOfSize(size_t size)
{
    return "[\"" + std::string(size - 4, 'x') + "\"]";
}

// Cycles through the values 0 to 250, starting 0, 138, 25, so the body holds NUL and bytes above
// 127. The period of 251 does not divide a 1 MiB chunk, so swapped chunks would change the body.
std::string binaryBody(size_t size)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = char((i * 7919) % 251);
    return body;
}

TEST_F(GenericBlocksIT, ReplyAndBodyBlocksOverTheFrontEndSocket)
{
    // Rows are filled by position, so a member added or moved here shifts the values of every row.
    struct Case
    {
        const char* name;
        FrontendMsg_Head::Method method;
        std::string url;
        QVariantMap values;
        std::string body;
        quint64 chunkSize;
        bool aborted;
        // -1: no reply at all.
        int code;
        // Compared byte for byte, so JSON is expected in compact form with sorted keys, whatever
        // the spacing and order sent.
        std::string replyBody;
        Headers headers;
        // -1: not counted.
        int bodyRequests;
        QStringList marks;
    };
    const auto GET = FrontendMsg_Head::HTTP_GET;
    const auto POST = FrontendMsg_Head::HTTP_POST;
    const Headers json{{"Content-Type", "application/json"}};
    const Headers text{{"Content-Type", "text/plain; charset=utf-8"}};
    // The clear-cookie entry is missing from the expected headers of its row: it must not reach
    // the front end as a header.
    const QVariantMap cookieMap{{"Set-Cookie", "a=b"}, {"clear-cookie", true}, {"X-B", "1"}};
    const QVariantMap errorVariables{{"_errorCode", 400}, {"_errorDesc", "bad"}};
    // Both pairs are set, and the row expects 418 and "teapot": code and message win over the
    // rejection variables.
    const QVariantMap overridden{{"_errorCode", 400}, {"_errorDesc", "bad"}, {"code", 418}, {"message", "teapot"}};
    const std::string binary = binaryBody(3 * 1024 * 1024);
    const QStringList secondReplyFailed{QStringLiteral("again failed")};
    const QStringList failed{QStringLiteral("failed")};
    // The body request count follows from body and chunk size: 16 bytes in fours take 4 requests,
    // an empty body still takes 1.
    const std::vector<Case> cases = {
        // Every RestResponse run goes on to a second reply, which fails.
        {"map body", GET, "/blocks/reply", {{"body", QVariantMap{{"b", QVariantList{1, "x"}}, {"a", true}}}}, "", 1,
         false, 200, R"({"a":true,"b":[1,"x"]})", json, 0, secondReplyFailed},
        {"list body", GET, "/blocks/reply", {{"body", QVariantList{1, "x"}}, {"code", 201}}, "", 1, false, 201,
         R"([1,"x"])", json, 0, secondReplyFailed},
        {"text body", GET, "/blocks/reply", {{"body", QString::fromUtf8("h\xc3\xa9llo")}}, "", 1, false, 200,
         "h\xc3\xa9llo", text, 0, secondReplyFailed},
        {"no body", GET, "/blocks/reply", {{"code", 204}}, "", 1, false, 204, "", {}, 0, secondReplyFailed},
        {"header map", GET, "/blocks/reply", {{"body", "x"}, {"headers", cookieMap}}, "", 1, false, 200, "x",
         {{"Content-Type", "text/plain; charset=utf-8"}, {"Set-Cookie", "a=b"}, {"X-B", "1"}}, 0, secondReplyFailed},
        {"header map replaces the type", GET, "/blocks/reply",
         {{"body", QVariantMap{}}, {"headers", QVariantMap{{"content-type", "text/csv"}}}}, "", 1, false, 200, "{}",
         {{"content-type", "text/csv"}}, 0, secondReplyFailed},
        {"CR in a header value", GET, "/blocks/reply", {{"headers", QVariantMap{{"X-A", "a\rX-Evil: 1"}}}}, "", 1,
         false, -1, "", {}, 0, failed},
        {"LF in a header value", GET, "/blocks/reply", {{"headers", QVariantMap{{"X-A", "a\nX-Evil: 1"}}}}, "", 1,
         false, -1, "", {}, 0, failed},
        {"empty header name", GET, "/blocks/reply", {{"headers", QVariantMap{{"", "v"}}}}, "", 1, false, -1, "", {},
         0, failed},
        {"NUL in a header name", GET, "/blocks/reply", {{"headers", QVariantMap{{QString(QChar(0)) + "X", "v"}}}},
         "", 1, false, -1, "", {}, 0, failed},
        {"error after a REST exception", GET, "/blocks/denied", {}, "", 1, false, 403, R"({"err":"denied"})", json,
         0, {}},
        {"error from the rejection variables", GET, "/blocks/error", errorVariables, "", 1, false, 400,
         R"({"err":"bad"})", json, 0, {}},
        {"error without error variables", GET, "/blocks/error", {}, "", 1, false, 500, R"({"err":"Internal error"})",
         json, 0, {}},
        {"error options override", GET, "/blocks/error", overridden, "", 1, false, 418, R"({"err":"teapot"})", json,
         0, {}},
        {"error map before rejection, status outside 400-599", GET, "/blocks/error",
         {{"_errorCode", 302}, {"_errorMsg", QVariantMap{{"err", "from map"}}}, {"_errorDesc", "bad"}}, "", 1, false,
         500, R"({"err":"from map"})", json, 0, {}},
        {"error from the reply body", GET, "/blocks/error", {{"reply.body", QVariantMap{{"error", "set"}}}}, "", 1,
         false, 500, R"({"error":"set"})", json, 0, {}},
        {"raw redirect", GET, "/blocks/raw", {{"code", 302}, {"headers", QVariantMap{{"Location", "/x"}}}}, "", 1,
         false, 302, "", {{"Location", "/x"}}, 0, {}},
        {"raw with a type", GET, "/blocks/raw", {{"body", "a,b"}, {"type", "text/csv"}}, "", 1, false, 200, "a,b",
         {{"Content-Type", "text/csv"}}, 0, {}},
        {"JSON object", POST, "/blocks/json", {}, R"({"b": "c", "a": [1, 2]})", 4, false, 200,
         R"({"a":[1,2],"b":"c"})", json, 6, {}},
        {"JSON array", POST, "/blocks/json", {}, R"([1, {"x": null}])", 4, false, 200, R"([1,{"x":null}])", json, 4,
         {}},
        {"empty JSON body", POST, "/blocks/json", {}, "", 4, false, 200, "{}", json, 1, {}},
        {"empty JSON body where one is required", POST, "/blocks/json/required", {}, "", 4, false, 400,
         R"({"err":"Invalid JSON body"})", json, 1, {}},
        {"an empty object where a body is required", POST, "/blocks/json/required", {}, "{}", 4, false, 200, "{}",
         json, 1, {}},
        {"broken JSON", POST, "/blocks/json", {}, "{", 4, false, 400, R"({"err":"Invalid JSON body"})", json, 1, {}},
        {"JSON scalar", POST, "/blocks/json", {}, "42", 4, false, 400, R"({"err":"Invalid JSON body"})", json, 1, {}},
        {"JSON body of the limit", POST, "/blocks/json", {}, jsonArrayOfSize(1048576), 524288, false, 200,
         jsonArrayOfSize(1048576), json, 2, {}},
        {"JSON body one byte over", POST, "/blocks/json", {}, jsonArrayOfSize(1048577), 524288, false, 413,
         R"({"err":"Request body too large"})", json, 3, {}},
        // Reading stops at the chunk past the limit: the fourth is never asked for.
        {"JSON body far over", POST, "/blocks/json", {}, jsonArrayOfSize(2 * 1048576), 524288, false, 413,
         R"({"err":"Request body too large"})", json, 3, {}},
        {"aborted body", POST, "/blocks/json", {}, R"({"a": 1})", 4, true, 400, R"({"err":"Request body aborted"})",
         json, 2, {}},
        {"raw binary body", POST, "/blocks/raw", {}, binary, 1024 * 1024, false, 200, binary, {}, 3, {}},
    };

    testsupport::LogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the marks of the previous row, which would otherwise count as events of this one.
        Probe::instance().reset();
        const Served served = serve(c.method, c.url, c.values, c.body, c.chunkSize, c.aborted);
        EXPECT_EQ(served.bodyRequests, c.bodyRequests);
        EXPECT_TRUE(served.closed);
        if (c.code == -1) {
            EXPECT_TRUE(served.replies.empty());
        } else {
            // One frame, the last one.
            ASSERT_EQ(served.replies.size(), 1u);
            const BackendMsg& reply = served.replies.front();
            EXPECT_EQ(reply.response().code(), c.code);
            // Not an equality check, which would print both bodies on failure; the binary one is 3
            // MiB. Only the first 200 bytes are shown.
            EXPECT_TRUE(reply.response().body() == c.replyBody) << reply.response().body().substr(0, 200);
            EXPECT_EQ(headersOf(reply), c.headers);
            EXPECT_TRUE(reply.response().last());
        }
        // The marks come from the run's thread, after the reply.
        for (const QString& mark : c.marks)
            EXPECT_TRUE(Probe::instance().waitFor(mark)) << mark.toStdString();
        // Compares the whole list, so an extra mark fails too, as does any mark in a row that
        // expects none.
        EXPECT_EQ(Probe::instance().events(), c.marks);
    }

    bool secondReplyRefused = false;
    // The capture covers the whole table, so one matching line from any row is enough.
    for (const QString& line : capture.linesWithId(97))
        secondReplyRefused |= line.contains(QStringLiteral("Cannot send message to Frontend"));
    EXPECT_TRUE(secondReplyRefused);
    // Bodies and header maps stay out of the log.
    for (const QString& line : capture.sync()) {
        EXPECT_FALSE(line.contains(QStringLiteral("a=b"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromUtf8("h\xc3\xa9llo"))) << line.toStdString();
    }
}

} // namespace

}  // namespace genericblocks_it
