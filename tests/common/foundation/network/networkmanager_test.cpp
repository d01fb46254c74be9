/*
 * Exercises NetworkManager against a local HTTP server and checks what it posts, what it logs and
 * when it frees the request and body handed to post(). A Probe keeps implicitly shared copies of
 * the address and payload, so a test learns of the release by spinning the event loop until
 * released() turns true. The path asked for decides in route() whether the server answers with
 * success, an error or nothing. Outcomes are read from the captured log, id 3703 for a sent
 * request and 3963 for an error; the last test checks the error mapping without any network.
 */
#include "common/foundation/network/networkmanager.h"

#include "networktestsupport.h"
#include "support/testhttpserver.h"

#include "support/qtprinters.h"

#include <QtNetwork/QNetworkRequest>

#include <gtest/gtest.h>

#include <memory>

using namespace tesk;
using testsupport::httpResponse;
using testsupport::spinUntil;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace {

TestResponse route(const TestRequest& request)
{
    if (request.path == "/ok")
        return httpResponse(200, "{}");
    if (request.path == "/fail")
        return httpResponse(500, "broken");
    if (request.path == "/missing")
        return httpResponse(404, "none");
    // Never answers: the request stays in flight.
    return TestResponse{QByteArray(), false};
}

// The manager's copies share data with these; once it has freed its request
// and body (and Qt its own copies) they are the only owners again. Built from
// text so that no other copy shares them from the start.
struct Probe
{
    Probe(const QUrl& address, const char* payload)
        : url(address.toString())
        , body(payload)
    {
    }

    // The test gives up the returned pointer: post() takes it over, and the probe only watches the
    // shared data through its own url.
    QNetworkRequest* request() const
    {
        auto* made = new QNetworkRequest(url);
        made->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        return made;
    }
    QByteArray* content() const { return new QByteArray(body); }
    // True again once the last foreign copy is gone. It is also true before request() and
    // content() have been called, so waiting on it means something only after post().
    bool released() const { return url.isDetached() && body.isDetached(); }

    QUrl url;
    QByteArray body;
};

class NetworkManagerIT : public ::testing::Test
{
protected:
    testsupport::LogCapture capture;
    TestHttpServer server{&route};
};

TEST_F(NetworkManagerIT, PostReturnsBeforeTheRequestStarts)
{
    NetworkManager manager;
    const Probe probe(server.url(QStringLiteral("/ok")), "{\"report\":1}");
    EXPECT_TRUE(manager.post(probe.request(), probe.content()));
    // No reply exists below the manager yet; the request goes out only while spinUntil() runs the
    // event loop.
    EXPECT_TRUE(manager.findChildren<QNetworkReply*>().isEmpty());

    ASSERT_TRUE(spinUntil([&] { return probe.released(); }, 10000));
    ASSERT_EQ(server.requestCount(), 1);
    const TestRequest received = server.requests().constFirst();
    EXPECT_EQ(received.method, QByteArray("POST"));
    EXPECT_EQ(received.body, QByteArray("{\"report\":1}"));
    EXPECT_EQ(received.headers.value("content-type"), QByteArray("application/json"));
}

TEST_F(NetworkManagerIT, LogsTheOutcomeAndFreesEveryRequest)
{
    struct Case
    {
        QUrl url;
        QList<QString> sent;
        QList<QString> failed;
    };
    // The 401 of the /fail row is Qt's number for InternalServerError, not an HTTP status; the
    // server answered 500. The 404 and the unresolvable host leave neither line, in step with
    // getErrorCode(), which maps them to 404 and 503 without logging.
    const Case cases[] = {
        {server.url(QStringLiteral("/ok")), {QStringLiteral("The request has been sent, httpCode='200'")}, {}},
        {server.url(QStringLiteral("/fail")), {}, {QStringLiteral("Request sent error, error='401'")}},
        {server.url(QStringLiteral("/missing")), {}, {}},
        {QUrl(QStringLiteral("http://quillon-test.invalid/report")), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        // One capture serves all rows, so these counts let newLines() skip what earlier rows
        // logged.
        const qsizetype sentBefore = capture.linesWithId(3703).size();
        const qsizetype failedBefore = capture.linesWithId(3963).size();
        {
            NetworkManager manager;
            const Probe probe(c.url, "{\"report\":2}");
            EXPECT_TRUE(manager.post(probe.request(), probe.content()));
            // Freed when the finish is handled, which also logs.
            EXPECT_TRUE(spinUntil([&] { return probe.released(); }, 20000));
        }
        // Reduces a raw line to its message: what follows the first ") " and precedes " [msgid".
        const auto newLines = [&](quint64 id, qsizetype before) {
            QList<QString> messages;
            for (const QString& line : capture.linesWithId(id).mid(before))
                messages.append(line.section(QLatin1String(") "), 1).section(QLatin1String(" [msgid"), 0, 0));
            return messages;
        };
        EXPECT_EQ(newLines(3703, sentBefore), c.sent);
        EXPECT_EQ(newLines(3963, failedBefore), c.failed);
    }
}

TEST_F(NetworkManagerIT, DestructionFreesRequestsInFlightWithoutLogging)
{
    const Probe inFlight(server.url(QStringLiteral("/hang")), "{\"report\":3}");
    const Probe queued(server.url(QStringLiteral("/hang")), "{\"report\":4}");
    auto manager = std::make_unique<NetworkManager>();
    // Both posts share one probe, so inFlight.released() needs the copies of both to be gone.
    manager->post(inFlight.request(), inFlight.content());
    manager->post(inFlight.request(), inFlight.content());
    ASSERT_TRUE(spinUntil([&] { return server.requestCount() == 2; }, 10000));
    // Handed over but never started.
    manager->post(queued.request(), queued.content());

    manager.reset();
    EXPECT_TRUE(spinUntil([&] { return inFlight.released() && queued.released(); }, 10000));
    // A cancelled request passed to getErrorCode() would leave a 3963 line, as the table of the
    // next test shows, so the zero counts also rule that path out.
    EXPECT_EQ(capture.linesWithId(3703).size(), 0);
    EXPECT_EQ(capture.linesWithId(3963).size(), 0);
}

TEST(NetworkManagerTest, MapsNetworkErrorsToHttpCodes)
{
    testsupport::LogCapture capture;
    struct Case
    {
        QNetworkReply::NetworkError error;
        int code;
        bool logged;
    };
    const Case cases[] = {
        {QNetworkReply::RemoteHostClosedError, 520, false}, {QNetworkReply::HostNotFoundError, 503, false},
        {QNetworkReply::TimeoutError, 408, false},          {QNetworkReply::ContentAccessDenied, 403, false},
        {QNetworkReply::ContentNotFoundError, 404, false},  {QNetworkReply::InternalServerError, -1, true},
        {QNetworkReply::OperationCanceledError, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.error));
        const qsizetype before = capture.linesWithId(3963).size();
        EXPECT_EQ(NetworkManager::getErrorCode(c.error), c.code);
        const QList<QString> lines = capture.linesWithId(3963).mid(before);
        // Must be an ASSERT: lines.at(0) below needs the line to exist.
        ASSERT_EQ(lines.size(), c.logged ? 1 : 0);
        if (c.logged) {
            EXPECT_TRUE(lines.at(0).contains(QStringLiteral("error='%1'").arg(int(c.error))));
        }
    }
}

} // namespace
