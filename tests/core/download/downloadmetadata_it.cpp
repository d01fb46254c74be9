#include "core/download/basedownloader.h"

#include "support/outboundtestsupport.h"
#include "support/qtprinters.h"
#include "support/testhttpserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace downloadmetadata_it {

using tesk::core::BaseDownloader;
using tesk::core::DownloadMetadata;
using testsupport::httpResponse;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

// A HEAD answer: the headers of a body that is not sent.
TestResponse head(int status, const QByteArray& headers)
{
    return TestResponse{"HTTP/1.1 " + QByteArray::number(status) + " Status\r\nConnection: close\r\n" + headers + "\r\n",
                        true};
}

// The probe uses none of the engine's state, so the engine's thread need not run.
class DownloadMetadataIT : public ::testing::Test
{
protected:
    DownloadMetadataIT() { engine.setOutboundPolicy(&outbound); }

    testsupport::LoopbackPolicy outbound;
    BaseDownloader engine;
};

TEST_F(DownloadMetadataIT, ASilentHostGivesOneTryAndNoStatus)
{
    TestHttpServer server([](const TestRequest&) { return TestResponse{QByteArray(), false}; });
    QElapsedTimer waited;
    waited.start();
    const DownloadMetadata result = engine.getDownloadMetadata(server.url(QStringLiteral("/x")), true, false);
    EXPECT_GE(waited.elapsed(), 3000);
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(result.statusCode, 0);
    EXPECT_FALSE(result.contentLength.isValid());
    EXPECT_FALSE(result.hasLocation);
}

TEST_F(DownloadMetadataIT, AnswersEndTheProbeAfterTheTriesTheyNeed)
{
    struct Case
    {
        const char* name;
        QByteArray headers;
        int status;
        bool wantDisposition;
        qsizetype tries;
        QVariant contentLength;
        QString disposition;
        bool hasLocation;
    };
    const Case cases[] = {
        {"length, no disposition wanted", "Content-Length: 42\r\n", 200, false, 1, QVariant(qint64(42)), QString(), false},
        {"length and the wanted disposition", "Content-Length: 42\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n",
         200, true, 1, QVariant(qint64(42)), "attachment; filename=\"a.txt\"", false},
        {"no length", "", 200, false, 5, QVariant(), QString(), false},
        {"length 0", "Content-Length: 0\r\n", 200, false, 1, QVariant(qint64(0)), QString(), false},
        {"error status", "Content-Length: 9\r\n", 404, false, 1, QVariant(qint64(9)), QString(), false},
        {"redirect not followed", "Location: /elsewhere\r\nContent-Length: 0\r\n", 302, false, 1, QVariant(qint64(0)),
         QString(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server([&c](const TestRequest& request) {
            return request.method == "HEAD" ? head(c.status, c.headers) : httpResponse(405, QByteArray());
        });
        const DownloadMetadata result =
            engine.getDownloadMetadata(server.url(QStringLiteral("/file")), c.wantDisposition, false);
        EXPECT_EQ(server.requestCount(), c.tries);
        EXPECT_EQ(result.statusCode, c.status);
        EXPECT_EQ(result.contentLength, c.contentLength);
        EXPECT_EQ(result.contentDisposition, c.disposition);
        EXPECT_EQ(result.hasLocation, c.hasLocation);
    }
}

TEST_F(DownloadMetadataIT, AMissingDispositionIsAskedFiveTimesKeepingTheFirstLength)
{
    std::atomic<int> tries{0};
    TestHttpServer server([&tries](const TestRequest&) {
        return head(200, ++tries == 1 ? "Content-Length: 10\r\n" : "Content-Length: 20\r\n");
    });
    const DownloadMetadata result = engine.getDownloadMetadata(server.url(QStringLiteral("/file")), true, false);
    EXPECT_EQ(server.requestCount(), 5);
    EXPECT_EQ(result.statusCode, 200);
    EXPECT_EQ(result.contentLength, QVariant(qint64(10)));
    EXPECT_TRUE(result.contentDisposition.isEmpty());
}

TEST_F(DownloadMetadataIT, OnlyHttpAndHttpsAreAsked)
{
    // A file address would otherwise give away the size of a file of this server.
    const DownloadMetadata result = engine.getDownloadMetadata(QUrl(QStringLiteral("file:///etc/hostname")), true, true);
    EXPECT_EQ(result.statusCode, 0);
    EXPECT_FALSE(result.contentLength.isValid());
    EXPECT_FALSE(result.hasLocation);
}

TEST_F(DownloadMetadataIT, ProbesOnTwoThreadsDoNotInteract)
{
    TestHttpServer silent([](const TestRequest&) { return TestResponse{QByteArray(), false}; });
    TestHttpServer answering([](const TestRequest&) { return head(200, "Content-Length: 77\r\n"); });

    DownloadMetadata slowResult;
    DownloadMetadata fastResult;
    std::atomic<bool> slowDone{false};
    std::atomic<bool> fastEndedFirst{false};
    std::unique_ptr<QThread> slow(QThread::create([&] {
        slowResult = engine.getDownloadMetadata(silent.url(QStringLiteral("/s")), false, false);
        slowDone = true;
    }));
    std::unique_ptr<QThread> fast(QThread::create([&] {
        fastResult = engine.getDownloadMetadata(answering.url(QStringLiteral("/f")), false, false);
        fastEndedFirst = !slowDone.load();
    }));
    slow->start();
    fast->start();
    ASSERT_TRUE(slow->wait(QDeadlineTimer(30000)));
    ASSERT_TRUE(fast->wait(QDeadlineTimer(30000)));

    EXPECT_EQ(slowResult.statusCode, 0);
    EXPECT_FALSE(slowResult.contentLength.isValid());
    EXPECT_EQ(fastResult.statusCode, 200);
    EXPECT_EQ(fastResult.contentLength, QVariant(qint64(77)));
    // The silent host's three seconds do not hold up the other thread's answer.
    EXPECT_TRUE(fastEndedFirst.load());
}

} // namespace downloadmetadata_it
