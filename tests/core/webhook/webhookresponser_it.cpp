// The webhook delivery service against loopback receivers over HTTP and
// HTTPS: what is sent, when it is sent again, and what the callables and
// the log are told.

#include "core/webhook/webhookresponser.h"
#include "core/webhook/webhookresponser_p.h"

#include "webhooktestsupport.h"

#include "common/foundation/logtestsupport.h"
#include "support/eventloopwait.h"
#include "support/testcertificates.h"

#include <gtest/gtest.h>

namespace webhookresponser_it {

using tesk::core::WebhookResponser;
using tesk::core::WebhookResponserTestAccess;
using webhooktest::Call;
using webhooktest::Calls;
using webhooktest::Receiver;
using webhooktest::Running;
using webhooktest::settings;

const QByteArray BODY = QByteArrayLiteral(R"({"data_id":"d1"})");

// Made on the first call and then shared, so the server certificate and the authority taken from
// it in one test belong together.
const testsupport::TestPki& pki()
{
    static const testsupport::TestPki made = testsupport::makeTestPki();
    return made;
}

// Each test pairs a scripted Receiver with a running service and records the callables in a Calls:
// 's' with the final status, 'r' with a retry count. The order of these entries is the contract
// most tests compare.
class WebhookResponserIT : public ::testing::Test
{
protected:
    // Passes a copy of BODY, since response() takes its body by rvalue. The result says only
    // whether the service accepted the delivery; how it ended comes through the callables.
    bool deliver(Running<WebhookResponser>& running, const QString& url, Calls& calls, int startCount = 0,
                 QMap<QString, QVariant> headers = {})
    {
        return running->response(url, QByteArray(BODY), calls.status(), calls.retry(), startCount, std::move(headers));
    }

    // The log lines of the id that carry every fragment.
    QList<QString> lines(quint64 id, const QStringList& fragments = {})
    {
        QList<QString> found;
        for (const QString& line : log.linesWithId(id)) {
            // Starts as true, so without fragments each line of the id counts.
            bool all = true;
            for (const QString& fragment : fragments)
                all = all && line.contains(fragment);
            if (all)
                found.append(line);
        }
        return found;
    }

    // Lives as long as the test, so the counts add up over all the services a test starts.
    testsupport::LogCapture log;
};

TEST_F(WebhookResponserIT, ASuccessAtOnceReportsItsStatusOnceOnTheWorkerThreadAndNoRetry)
{
    Receiver receiver({200});
    Running<WebhookResponser> running(settings(3, 1000, 1000));
    Calls calls;
    ASSERT_TRUE(deliver(running, receiver.url(), calls));
    ASSERT_TRUE(calls.waitForStatusAnd(1));
    // Fetched while the service is still running, to be compared after the stop with the thread
    // the callable noted.
    const QThread* worker = WebhookResponserTestAccess::statusThread(*running);
    // Stopped before the checks, so that a surplus call or request would already be recorded when
    // they are counted.
    running.stop();

    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 200}}));
    ASSERT_EQ(calls.statusThreads().size(), 1);
    EXPECT_EQ(calls.statusThreads().first(), worker);
    EXPECT_NE(worker, nullptr);
    // The status callable runs neither on the responder's own thread nor on the caller's choice of
    // thread, so what it touches must allow for that.
    EXPECT_NE(worker, running.responder.get());
    ASSERT_EQ(receiver.requestCount(), 1);
    EXPECT_EQ(receiver.requests().first().method, "POST");
    EXPECT_EQ(receiver.requests().first().path, "/hook");
    EXPECT_EQ(receiver.requests().first().body, BODY);
    EXPECT_EQ(lines(3927, {"status='200'", "retry count='0'"}).size(), 1);
    EXPECT_EQ(lines(3932, {"status='200'"}).size(), 1);
}

// A delivery another test left on its way to a port this receiver got since
// reaches none of its URLs: answered 404 and counted nowhere.
TEST_F(WebhookResponserIT, ATestReceiverCountsOnlyTheRequestsToItsOwnUrls)
{
    Receiver receiver({200});
    Running<WebhookResponser> running(settings(0, 1000, 1000));
    QUrl stray(receiver.url());
    // Same host and port as the receiver, but only the bare path, as a delivery meant for someone
    // else would have.
    stray.setPath(QStringLiteral("/hook"));
    Calls strayCalls;
    ASSERT_TRUE(deliver(running, stray.toString(), strayCalls));
    // The stray request is over before the real one starts, so the count of 1 below would include
    // it if it were counted.
    ASSERT_TRUE(strayCalls.waitForStatusAnd(1));
    Calls calls;
    ASSERT_TRUE(deliver(running, receiver.url(), calls));
    ASSERT_TRUE(calls.waitForStatusAnd(1));
    running.stop();

    EXPECT_EQ(strayCalls.calls(), (QList<Call>{{'s', 404}}));
    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 200}}));
    ASSERT_EQ(receiver.requestCount(), 1);
    // The bare path was answered 404 above, yet the accepted request is recorded with it: the part
    // that marks the receiver's own URLs is left out of the record.
    EXPECT_EQ(receiver.requests().first().path, "/hook");
    EXPECT_EQ(receiver.arrivals().size(), 1);
}

// With three retries allowed there are four attempts. Each retry is announced by 'r' with its
// number, the final status follows once, and a closing 'r' repeats the last count.
TEST_F(WebhookResponserIT, AReceiverFailingEveryTimeGetsFourAttemptsWithGrowingWaitsAndTheLastStatus)
{
    // The last status of the list is repeated, so a single 500 answers each of the attempts.
    Receiver receiver({500});
    Running<WebhookResponser> running(settings(3, 1000, 1000));
    Calls calls;
    ASSERT_TRUE(deliver(running, receiver.url(), calls));
    // Three announced retries, the final status and the closing call make five.
    ASSERT_TRUE(calls.waitForCount(5));
    running.stop();

    EXPECT_EQ(calls.calls(), (QList<Call>{{'r', 1}, {'r', 2}, {'r', 3}, {'s', 500}, {'r', 3}}));
    const QList<qint64> arrivals = receiver.arrivals();
    ASSERT_EQ(arrivals.size(), 4);
    // A coarse timer may fire up to 5 % early.
    const qint64 waits[] = {1000, 2000, 3000};
    // Only a lower bound is checked, as a busy machine may delay an attempt at will. The bounds
    // are 950, 1900 and 2850 ms.
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(arrivals[i + 1] - arrivals[i], waits[i] * 95 / 100) << "before attempt " << i + 2;

    const QString failed = QStringLiteral("status='500', error_code='401', description='the server encountered an "
                                          "unexpected condition which prevented it from fulfilling the request'");
    // One line per attempt here, against one per retry for 3929 and 3930 and one per delivery for
    // 3923, 3928 and 3932.
    EXPECT_EQ(lines(3926, {failed}).size(), 4);
    EXPECT_EQ(lines(4716, {"status='500', error_code='401'"}).size(), 4);
    EXPECT_EQ(lines(3929, {"wait_in='1000', retry count='1'"}).size(), 1);
    EXPECT_EQ(lines(3929, {"wait_in='2000', retry count='2'"}).size(), 1);
    EXPECT_EQ(lines(3929, {"wait_in='3000', retry count='3'"}).size(), 1);
    EXPECT_EQ(lines(3930).size(), 3);
    EXPECT_EQ(lines(3928, {"retry count='3'"}).size(), 1);
    EXPECT_EQ(lines(3932, {"status='500'"}).size(), 1);
    EXPECT_EQ(lines(3923, {"thread_id='"}).size(), 1);
    EXPECT_EQ(lines(3924, {"thread_id='", "request_id='"}).size(), 4);
    EXPECT_TRUE(lines(3927).isEmpty());
}

// A start count uses up part of the limit: from 3 of 3 there is one attempt and no retry, from 1
// of 3 the first retry is number 2. The closing 'r' comes only when the count is not 0, which is
// why the first row has none.
TEST_F(WebhookResponserIT, TheRetryCountGoesOnFromTheStartValueAndEndsWithTheLastReplysStatus)
{
    const struct
    {
        const char* name;
        int maxRetries;
        int startCount;
        QList<int> statuses;
        int attempts;
        QList<Call> calls;
    } rows[] = {
        {"no retry allowed", 0, 0, {500}, 1, {{'s', 500}}},
        {"a replay at the limit", 3, 3, {503}, 1, {{'s', 503}, {'r', 3}}},
        {"a replay that succeeds the second time", 3, 1, {500, 200}, 2, {{'r', 2}, {'s', 200}, {'r', 2}}},
        {"a client error after a server error", 1, 0, {503, 404}, 2, {{'r', 1}, {'s', 404}, {'r', 1}}},
    };
    for (const auto& row : rows) {
        // A new receiver and a new service per row, so neither the scripted replies nor the
        // request count carry over.
        Receiver receiver(row.statuses);
        // The wait before the n-th retry: 300 + (n - 1) * 400 ms.
        Running<WebhookResponser> running(settings(row.maxRetries, 300, 400));
        Calls calls;
        ASSERT_TRUE(deliver(running, receiver.url(), calls, row.startCount)) << row.name;
        // Waits for just the calls expected; one too many shows in the exact comparison after the
        // stop.
        ASSERT_TRUE(calls.waitForCount(int(row.calls.size()))) << row.name;
        running.stop();
        EXPECT_EQ(calls.calls(), row.calls) << row.name;
        EXPECT_EQ(receiver.requestCount(), row.attempts) << row.name;
        // This row's first retry is already number 2, so it waits 300 + 400 = 700 ms and not 300.
        // No allowance for an early timer is made, as waits this short use a precise one.
        if (row.startCount == 1 && receiver.arrivals().size() == 2) {
            EXPECT_GE(receiver.arrivals()[1] - receiver.arrivals()[0], 700) << row.name;
        }
    }
}

// 444 is the status for an attempt that got no HTTP reply. The error code in the log line is Qt's
// network error, 1 for a refused connection.
TEST_F(WebhookResponserIT, ARefusedConnectionIsReportedAs444)
{
    Running<WebhookResponser> running(settings(0, 1000, 1000));
    Calls calls;
    ASSERT_TRUE(deliver(running, webhooktest::refusingUrl(), calls));
    ASSERT_TRUE(calls.waitForCount(1));
    running.stop();
    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 444}}));
    EXPECT_EQ(lines(3926, {"status='444', error_code='1', description='the remote server refused the connection (the "
                           "server is not accepting requests)'"})
                  .size(),
              1);
    EXPECT_EQ(lines(3932, {"status='444'"}).size(), 1);
}

TEST_F(WebhookResponserIT, TheFiveDefaultHeadersComeFirstAndTheCallersFollowInAscendingOrder)
{
    Receiver receiver({200});
    Running<WebhookResponser> running(settings(0, 1000, 1000));
    // Both passes use the same receiver and service, so requests[0] is the one with the default
    // content type and requests[1] the one with the caller's own.
    for (const bool ownType : {false, true}) {
        Calls calls;
        // An empty value is an answer too (no hash, a failed signature).
        QMap<QString, QVariant> headers{
            {"b-header", "2"}, {"A-Header", 1}, {"digital_signature", "c2ln"}, {"c-empty", QString()}};
        if (ownType)
            headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
        // The headers are moved into the service, so each pass builds its map anew.
        ASSERT_TRUE(deliver(running, receiver.url(), calls, 0, std::move(headers)));
        ASSERT_TRUE(calls.waitForCount(1));
    }
    const QList<testsupport::TestRequest> requests = receiver.requests();
    // The checks after the loop index the list, so its size has to be certain first.
    ASSERT_EQ(requests.size(), 2);
    for (const testsupport::TestRequest& request : requests) {
        EXPECT_EQ(request.headers.value("user-agent"), "Vantrel Corvane Core");
        EXPECT_EQ(request.headers.value("accept-charset"), "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
        EXPECT_EQ(request.headers.value("accept-language"), "en-us,en;q=0.5");
        EXPECT_EQ(request.headers.value("connection"), "close");
        // Given as the number 1 under "A-Header": the value is sent as text, and the receiver
        // records names in lower case.
        EXPECT_EQ(request.headers.value("a-header"), "1");
        EXPECT_EQ(request.headers.value("b-header"), "2");
        EXPECT_EQ(request.headers.value("digital_signature"), "c2ln");
        // A lookup of a missing header gives an empty value too, so its presence has to be checked
        // first.
        EXPECT_TRUE(request.headers.contains("c-empty"));
        EXPECT_EQ(request.headers.value("c-empty"), QByteArray());
        const QList<QByteArray>& order = request.headerOrder;
        // The caller's headers follow the map's key order, in which the upper-case A of "A-Header"
        // sorts first, so the defaults only have to come before this one.
        const qsizetype first = order.indexOf("a-header");
        EXPECT_LT(order.indexOf("user-agent"), first);
        EXPECT_LT(order.indexOf("accept-charset"), first);
        EXPECT_LT(order.indexOf("accept-language"), first);
        EXPECT_LT(order.indexOf("connection"), first);
        EXPECT_LT(first, order.indexOf("b-header"));
        EXPECT_LT(order.indexOf("b-header"), order.indexOf("digital_signature"));
        // The caller's content type takes the place of the default one; sending both would leave
        // the receiver to choose.
        EXPECT_EQ(order.count("content-type"), 1);
    }
    EXPECT_EQ(requests[0].headers.value("content-type"), "application/json");
    EXPECT_EQ(requests[1].headers.value("content-type"), "text/plain; charset=utf-8");
}

TEST_F(WebhookResponserIT, AnHttpsReceiverIsReachedOnlyWhenItsAuthorityIsTrusted)
{
    Receiver receiver({200}, pki().server);
    {
        // This service is gone before the authority becomes trusted, so the second half starts
        // with a new one.
        Running<WebhookResponser> untrusting(settings(0, 1000, 1000));
        Calls calls;
        ASSERT_TRUE(deliver(untrusting, receiver.url(), calls));
        ASSERT_TRUE(calls.waitForCount(1));
        untrusting.stop();
        EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 444}}));
        const QList<QString> refused = lines(4174, {"issue='"});
        ASSERT_EQ(refused.size(), 1);
        // Every problem of the chain, joined.
        EXPECT_TRUE(refused.first().contains(QStringLiteral("The issuer certificate of a locally looked up "
                                                            "certificate could not be found")))
            << refused.first().toStdString();
        // Code 6 is Qt's failed TLS handshake. It happens before any HTTP is sent, which is why
        // the receiver counts no request.
        EXPECT_EQ(lines(3926, {"status='444', error_code='6'"}).size(), 1);
        EXPECT_EQ(receiver.requestCount(), 0);
    }
    // Set before the second service starts and kept until the end of the test.
    const testsupport::ScopedTrustedAuthority trusted(pki().authority.certificate);
    Running<WebhookResponser> trusting(settings(0, 1000, 1000));
    Calls calls;
    ASSERT_TRUE(deliver(trusting, receiver.url(), calls));
    ASSERT_TRUE(calls.waitForCount(1));
    trusting.stop();
    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 200}}));
    EXPECT_EQ(receiver.requestCount(), 1);
    // The log covers both services, so the one line is that of the refused handshake and the
    // trusted delivery added none.
    EXPECT_EQ(lines(4174).size(), 1);
}

TEST_F(WebhookResponserIT, AReceiverSlowerThanTheTransferTimeOutCountsAsAFailedAttempt)
{
    // The first reply never comes; the second at once.
    Receiver receiver({0, 200});
    // One retry after 50 ms, with a transfer time-out of 1000 ms for the reply that never comes.
    Running<WebhookResponser> running(settings(1, 50, 0, 1000));
    Calls calls;
    ASSERT_TRUE(deliver(running, receiver.url(), calls));
    ASSERT_TRUE(calls.waitForCount(3));
    running.stop();
    EXPECT_EQ(calls.calls(), (QList<Call>{{'r', 1}, {'s', 200}, {'r', 1}}));
    // A time-out is logged under its own id, with Qt's code 5 for a cancelled operation, and not
    // as 3926 like other failures.
    EXPECT_EQ(lines(5112, {"thread_id='", "status='444', error_code='5'"}).size(), 1);
    EXPECT_TRUE(lines(3926).isEmpty());
    const QList<qint64> arrivals = receiver.arrivals();
    ASSERT_EQ(arrivals.size(), 2);
    // The service has to wait out the whole 1000 ms before it gives up on the first attempt; the
    // 50 ms retry wait comes on top.
    EXPECT_GE(arrivals[1] - arrivals[0], 1000);
}

TEST_F(WebhookResponserIT, AResponderThatDoesNotRunRefusesAndKeepsNothing)
{
    Receiver receiver({200});
    Calls calls;
    // Not wrapped in Running, as the test needs the service before its start as well.
    auto responder = std::make_unique<WebhookResponser>();
    // The first pass meets a service never started. Each pass ends by starting and stopping it, so
    // the second pass meets a stopped one.
    for (const char* when : {"before it starts", "after it stopped"}) {
        QByteArray body = BODY;
        QMap<QString, QVariant> headers{{"x", "y"}};
        EXPECT_FALSE(responder->response(receiver.url(), std::move(body), calls.status(), calls.retry(), 2,
                                         std::move(headers)))
            << when;
        // Though passed as rvalues, the body and the headers are left unmoved on a refusal, so the
        // caller can still use them.
        EXPECT_EQ(body, BODY) << when;
        EXPECT_EQ(headers.size(), 1) << when;
        responder->start();
        responder->waitForeverForQuit();
    }
    // Destroyed before the checks, so a call made only by the destructor would be caught too.
    responder.reset();
    // With a refusal the service owes nothing: neither callable runs, although the start count was
    // 2.
    EXPECT_TRUE(calls.calls().isEmpty());
    EXPECT_EQ(receiver.requestCount(), 0);
    EXPECT_TRUE(lines(3923).isEmpty());
}

TEST_F(WebhookResponserIT, AReplyTheServiceNeverSentIsLoggedAsUnknown)
{
    Receiver receiver({200});
    Running<WebhookResponser> running(settings(0, 1000, 1000));
    // Sends a request the service holds no delivery for, so its reply cannot be matched and is
    // logged with request id 0.
    WebhookResponserTestAccess::sendUnrecorded(*running, QUrl(receiver.url()));
    EXPECT_TRUE(testsupport::spinUntil([&] { return !lines(3925).isEmpty(); }, webhooktest::waitMs, 50));
    running.stop();
    EXPECT_EQ(lines(3925, {"thread_id='", "request_id='0'"}).size(), 1);
}

// Covers four states a delivery can be in at the stop: its status callable running, its final
// status queued, waiting for a retry, and on its way. stop() may return only when each has had its
// last call.
TEST_F(WebhookResponserIT, StoppingReleasesEveryDeliveryStillOwedBeforeItReturns)
{
    Receiver answering({200});
    Receiver failing({500});
    Receiver silent({0});
    // The first status keeps the worker busy until the responder stops, so
    // the next two final statuses wait in its queue. Made before the
    // responder, which may still use it as it stops.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    // Set by the worker once it is within the callable; open is what lets it leave again. Both are
    // guarded by gateMutex.
    bool inside = false;
    bool open = false;
    // A retry wait of 60000 ms keeps the failing delivery waiting for its retry when the service
    // is stopped.
    Running<WebhookResponser> running(settings(3, 60000, 0));

    Calls busy;
    // This callable blocks the worker thread on purpose. The wait gives up the mutex meanwhile and
    // is bounded, so a failing test ends instead of hanging.
    ASSERT_TRUE(running->response(answering.url(), QByteArray(BODY), busy.status([&](int) {
        std::unique_lock locker(gateMutex);
        inside = true;
        gateChanged.notify_all();
        gateChanged.wait_for(locker, std::chrono::milliseconds(webhooktest::waitMs), [&] { return open; });
    }),
                                  busy.retry(), 0, {}));
    {
        // Goes on only when the worker is held, as the next statuses would otherwise be run at
        // once instead of queued.
        std::unique_lock locker(gateMutex);
        ASSERT_TRUE(
            gateChanged.wait_for(locker, std::chrono::milliseconds(webhooktest::waitMs), [&] { return inside; }));
    }
    // Started with a count of 1, so their release shows as a closing 'r' 1. The busy one starts at
    // 0 and gets no such call.
    Calls queued[2];
    for (Calls& calls : queued)
        ASSERT_TRUE(running->response(answering.url(), QByteArray(BODY), calls.status(), calls.retry(), 1, {}));
    // All three replies are in, but only the first status callable has begun: the other two are
    // now waiting in the queue.
    ASSERT_TRUE(testsupport::spinUntil([&] { return lines(3927).size() == 3; }, webhooktest::waitMs, 50));

    Calls waiting;
    ASSERT_TRUE(deliver(running, failing.url(), waiting));
    // The 'r' 1 comes when the retry is scheduled, so the delivery is now within its long wait.
    ASSERT_TRUE(waiting.waitForCount(1));

    // The delivery in flight opens the worker when it is released.
    Calls inFlight;
    // Released by the stop, this delivery reports its start count of 2, and that call opens the
    // gate. If the stop waited for the worker before releasing it, the worker would sit out its
    // full wait.
    ASSERT_TRUE(running->response(silent.url(), QByteArray(BODY), inFlight.status(), inFlight.retry([&](int) {
        std::lock_guard locker(gateMutex);
        open = true;
        gateChanged.notify_all();
    }),
                                  2, {}));
    // The request has to have arrived, or the delivery would not yet be in flight at the stop.
    ASSERT_TRUE(testsupport::spinUntil([&] { return silent.requestCount() == 1; }, webhooktest::waitMs, 20));

    running.stop();
    EXPECT_EQ(busy.calls(), (QList<Call>{{'s', 200}}));
    for (const Calls& calls : queued)
        EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 200}, {'r', 1}}));
    // No final status: the stored one stays 0 and the next start delivers again.
    EXPECT_EQ(waiting.calls(), (QList<Call>{{'r', 1}, {'r', 1}}));
    // Only the release with its start count: the attempt that was cut off reports no status.
    EXPECT_EQ(inFlight.calls(), (QList<Call>{{'r', 2}}));

    // Destroying the stopped service must not release a delivery a second time. The sum of 5 is
    // one call for the busy delivery and two for each queued one.
    running.destroy();
    EXPECT_EQ(waiting.calls().size(), 2);
    EXPECT_EQ(inFlight.calls().size(), 1);
    EXPECT_EQ(busy.calls().size() + queued[0].calls().size() + queued[1].calls().size(), 5);
}

// The limit is tested on both sides, 1999 and 2000 ms. From there on a timer may fire up to 5 %
// early, which the retry tests have to allow for.
TEST(WebhookResponserTest, WaitsBelowTwoSecondsArePreciseAndLongerOnesCoarse)
{
    for (const auto& [wait, kind] : {std::pair{50, Qt::PreciseTimer}, std::pair{1999, Qt::PreciseTimer},
                                     std::pair{2000, Qt::CoarseTimer}, std::pair{60000, Qt::CoarseTimer}})
        EXPECT_EQ(tesk::core::retryTimerType(wait), kind) << wait;
}

// NoError and values without an enumerator share the fallback text, so the function has an answer
// for whatever code it is given.
TEST(WebhookResponserTest, EachNetworkErrorHasItsDescriptionAndAnyOtherIsUnknown)
{
    const struct
    {
        QNetworkReply::NetworkError error;
        const char* text;
    } rows[] = {
        {QNetworkReply::ConnectionRefusedError,
         "the remote server refused the connection (the server is not accepting requests)"},
        {QNetworkReply::OperationCanceledError, "operation canceled before it was finished"},
        {QNetworkReply::InsecureRedirectError, "while following redirects, a redirect from a encrypted protocol "
                                               "(https) to an unencrypted one (http) is detected"},
        {QNetworkReply::ContentReSendError, "the request needed to be sent again, but this failed for example "
                                            "because the upload data could not be read a second time"},
        {QNetworkReply::ProtocolFailure, "a breakdown in protocol was detected (parsing error, invalid or unexpected "
                                         "responses, etc.)"},
        {QNetworkReply::UnknownServerError, "an unknown error related to the server response was detected"},
        {QNetworkReply::NoError, "unknown error"},
        {QNetworkReply::NetworkError(12), "unknown error"},
        // Still within the type's range of values.
        {QNetworkReply::NetworkError(500), "unknown error"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tesk::core::webhookErrorDescription(row.error), QString::fromUtf8(row.text)) << int(row.error);
}

// A receiver's redirect, to another receiver the allow list opens, is never
// followed: the redirect's status is the delivery's, with no retry.
TEST_F(WebhookResponserIT, AReceiversRedirectIsNotFollowed)
{
    // Stays up over both passes, so its count of 0 at the end covers both redirects.
    Receiver inside({200});
    // One redirect after which a client may change the method and one that requires the same
    // method; neither is followed.
    for (const int status : {302, 307}) {
        SCOPED_TRACE(status);
        // The last argument builds the reply by hand, adding a Location header that leads to the
        // other receiver.
        Receiver turning({status}, std::nullopt, [&inside](int answer) {
            return testsupport::httpResponse(answer, QByteArray(), "Location: " + inside.url().toUtf8() + "\r\n");
        });
        // Three retries would be allowed, so the single request shows that a redirect is not
        // counted as a failure to be retried.
        Running<WebhookResponser> running(settings(3, 50, 0));
        Calls calls;
        ASSERT_TRUE(deliver(running, turning.url(), calls));
        ASSERT_TRUE(calls.waitForStatusAnd(1));
        running.stop();
        EXPECT_EQ(calls.calls(), (QList<Call>{{'s', status}}));
        EXPECT_EQ(turning.requestCount(), 1);
    }
    EXPECT_EQ(inside.requestCount(), 0);
}

// The address is checked once, when queued: a refused one ends at once with
// 444, sends nothing and is not retried.
TEST_F(WebhookResponserIT, ARefusedAddressEndsWithoutSendingOrRetrying)
{
    Receiver receiver({200});
    Running<WebhookResponser> running(settings(3, 50, 0));
    // Takes away the permission that lets the other tests reach their loopback receivers. It has
    // to happen before the delivery is queued, since the address is checked then.
    running.outbound.setAllowList(tesk::OutboundUse::Webhook, {});
    Calls calls;
    // The service still accepts the delivery: a refused address is reported through the status
    // callable, not through the return value.
    ASSERT_TRUE(deliver(running, receiver.url(), calls));
    ASSERT_TRUE(calls.waitForStatusAnd(1));
    running.stop();
    // No 'r' at all, though three retries would be allowed.
    EXPECT_EQ(calls.calls(), (QList<Call>{{'s', 444}}));
    EXPECT_EQ(receiver.requestCount(), 0);
    EXPECT_EQ(lines(9462, {"is a loopback address"}).size(), 1);
}

} // namespace webhookresponser_it
