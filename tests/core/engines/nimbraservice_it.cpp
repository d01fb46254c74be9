/*
 * Exercises the cloud hash lookup of NimbraService with real requests over TLS to a local server
 * whose answer each test sets. The tests check the returned scan results, the logged message ids
 * and the time until which lookups are blocked. Time comes from a global fake clock moved by hand,
 * so a half-hour block passes without waiting. The clock has to be set before an answer is built,
 * because the start time in the answer is taken from it and the age limit is measured against it.
 * The helper tests at the end need no server and feed JSON and dates straight to the parsing
 * functions.
 */
#include "core/engines/nimbraservice.h"

#include "common/foundation/logtestsupport.h"
#include "support/qtprinters.h"
#include "support/testhttpserver.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using tesk::core::NimbraService;
using tesk::core::ScanResult;
using testsupport::httpResponse;
using testsupport::linesOf;
using testsupport::TestHttpServer;
using testsupport::TestRequest;
using testsupport::TestResponse;

namespace tesk::core {

class NimbraServiceTestAccess
{
public:
    // The clock is a plain function pointer, so a replacement cannot capture anything; the fake
    // time therefore has to live in a global that fakeClock() reads.
    static void setClock(NimbraService& service, qint64 (*clock)()) { service.clock = clock; }
    static qint64 blockedUntil(const NimbraService& service) { return service.blockedUntil.load(); }
    static void checkForTimeouts(NimbraService& service) { service.checkForTimeoutErrors_slot(); }
    static const QTimer& timer(const NimbraService& service) { return service.timeoutCheckTimer; }
};

} // namespace tesk::core

namespace nimbraservice_it {

namespace {

using tesk::core::NimbraServiceTestAccess;
namespace helper = tesk::core::NimbraServiceHelper;

constexpr qint64 HOUR = 3600000;
constexpr qint64 BLOCK = 1800000;
const QString SHA256 = QStringLiteral("275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
const QString API_KEY = QStringLiteral("k3y-Secret-4711");

// The service's clock in the tests; each test starts it at 2024-05-06 10:00 UTC.
std::atomic<qint64> fakeNow{0};
qint64 fakeClock()
{
    return fakeNow.load();
}

QString utcText(qint64 msecs)
{
    // The quoted T and Z are literal characters. The Z is true only because the time is built in
    // UTC; the start of each test gives "2024-05-06T10:00:00.000Z".
    return QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd'T'hh:mm:ss.zzz'Z'"));
}

QByteArray resultAnswer(const QString& startTime)
{
    // "zeta" is written first, but QJsonObject keeps its keys sorted, so "alpha" comes first in
    // the results. The two def_time values differ in layout, with and without milliseconds, so
    // both are read in one lookup.
    const QJsonObject details{
        {"zeta", QJsonObject{{"scan_result_i", 1}, {"threat_found", "EICAR-Test-File"}, {"scan_time", 31},
                             {"def_time", "2024-05-05T08:30:00.000Z"}}},
        {"alpha", QJsonObject{{"scan_result_i", 0}, {"threat_found", ""}, {"scan_time", 4},
                              {"def_time", "2024-05-04T12:00:00Z"}}},
    };
    const QJsonObject results{{"start_time", startTime}, {"scan_details", details}};
    return QJsonDocument(QJsonObject{{"scan_results", results}, {"file_info", QJsonObject{{"file_size", 68}}}})
        .toJson(QJsonDocument::Compact);
}

QByteArray errorAnswer(int code)
{
    return QJsonDocument(QJsonObject{{"error", QJsonObject{{"code", code}, {"messages", QJsonArray{"x"}}}}})
        .toJson(QJsonDocument::Compact);
}

// Made on first use and then shared, so the authority that a test trusts is the same one that
// signed the server's certificate.
const testsupport::TestPki& pki()
{
    static const testsupport::TestPki made = testsupport::makeTestPki();
    return made;
}

// A lookup service over TLS on 127.0.0.1 that answers whatever the test set
// last, and the client under test pointed at its "/v4" root, on the fake
// clock.
class NimbraServiceIT : public ::testing::Test
{
protected:
    // The service is built from the server's address, so the server has to exist first; the member
    // order below ensures that. The body then sets the time before the default answer, which is a
    // result that started at that very moment and so has age 0.
    NimbraServiceIT()
        : trust(pki().authority.certificate)
        , server([this](const TestRequest&) { return answer(); }, pki().server)
        , service(server.url(QStringLiteral("/v4")).toString())
    {
        fakeNow = QDateTime(QDate(2024, 5, 6), QTime(10, 0), QTimeZone::utc()).toMSecsSinceEpoch();
        NimbraServiceTestAccess::setClock(service, &fakeClock);
        setAnswer(httpResponse(200, resultAnswer(utcText(fakeNow))));
    }

    void setAnswer(const TestResponse& response)
    {
        // answer() takes the same lock, so a handler on another thread cannot copy a response that
        // is only half replaced.
        std::lock_guard locker(mutex);
        next = response;
    }

    TestResponse answer()
    {
        std::lock_guard locker(mutex);
        return next;
    }

    QList<ScanResult> lookup(const NimbraService::LookupOptions& options = {}, const QString& hash = SHA256)
    {
        return service.lookup(hash, API_KEY, options);
    }

    // The end of the block is exclusive: at the moment when the clock equals blockedUntil, lookups
    // are allowed again.
    bool blocked() const { return fakeNow.load() < NimbraServiceTestAccess::blockedUntil(service); }

    testsupport::LogCapture capture;
    testsupport::ScopedTrustedAuthority trust;
    std::mutex mutex;
    // Declared before the server, as the mutex is, because the server's handler reads both: they
    // must exist before it starts and outlive it.
    TestResponse next;
    TestHttpServer server;
    NimbraService service;
};

TEST_F(NimbraServiceIT, AsksForTheHashWithTheApiKeyAndReadsEveryEngine)
{
    const QList<ScanResult> results = lookup();

    ASSERT_EQ(server.requestCount(), 1);
    const TestRequest request = server.requests().constFirst();
    EXPECT_EQ(request.method, QByteArray("GET"));
    EXPECT_EQ(request.path, "/v4/hash/" + SHA256.toLatin1());
    EXPECT_EQ(request.headers.value("apikey"), API_KEY.toLatin1());

    // Engines in key order, each its own id, marked as the cloud's.
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.at(0).engineName, QStringLiteral("alpha"));
    EXPECT_EQ(results.at(0).engineId, QStringLiteral("alpha"));
    EXPECT_EQ(results.at(0).verdict, tesk::Verdict(0));
    EXPECT_EQ(results.at(0).scanDuration, 4);
    EXPECT_EQ(results.at(0).engineDbTimeStamp,
              quint64(QDateTime(QDate(2024, 5, 4), QTime(12, 0), QTimeZone::utc()).toMSecsSinceEpoch()));
    const ScanResult& zeta = results.at(1);
    EXPECT_EQ(zeta.engineName, QStringLiteral("zeta"));
    EXPECT_EQ(zeta.location, QStringLiteral("Nimbra"));
    EXPECT_EQ(zeta.verdict, tesk::Verdict(1));
    EXPECT_EQ(zeta.scanDescription, QStringLiteral("EICAR-Test-File"));
    EXPECT_EQ(zeta.scanDuration, 31);
    EXPECT_EQ(zeta.engineDbTimeStamp,
              quint64(QDateTime(QDate(2024, 5, 5), QTime(8, 30), QTimeZone::utc()).toMSecsSinceEpoch()));
    EXPECT_EQ(zeta.engineVersion, QString());
    EXPECT_EQ(zeta.requestId, 0u);

    const QList<QString> lines = capture.sync();
    EXPECT_EQ(linesOf(lines, 1008, QStringLiteral("hash='%1'").arg(SHA256)).size(), 1);
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(API_KEY)) << line.toStdString();
}

TEST_F(NimbraServiceIT, ResultsOlderThanTheLimitInWholeHoursAreRefused)
{
    // The age is cut to whole hours and accepted up to and including the limit. Two hours pass
    // limit 2 and fail limit 1. Three hours less 60000 ms are 2 h 59 min, which counts as 2 and
    // still passes limit 2.
    const struct
    {
        const char* name;
        QString startTime;
        qint64 limit;
        bool accepted;
    } cases[] = {
        {"two hours, limit 2", utcText(fakeNow - 2 * HOUR), 2, true},
        {"two hours, limit 1", utcText(fakeNow - 2 * HOUR), 1, false},
        // Truncated toward zero: a minute short of three hours is two.
        {"two hours 59 minutes, limit 2", utcText(fakeNow - 3 * HOUR + 60000), 2, true},
        {"no fraction of a second", QStringLiteral("2024-05-06T08:00:00Z"), 2, true},
        // Without a readable start the age is unknown: too old for any limit.
        {"unreadable start", QStringLiteral("yesterday"), 1000000, false},
        {"no start", QString(), 1000000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setAnswer(httpResponse(200, resultAnswer(c.startTime)));
        const int refusedBefore = capture.countId(1013);
        NimbraService::LookupOptions options;
        options.maxResultAgeInHour = c.limit;
        EXPECT_EQ(lookup(options).size(), c.accepted ? 2 : 0);
        EXPECT_EQ(capture.countId(1013) - refusedBefore, c.accepted ? 0 : 1);
        // An outdated result is refused for this hash alone; it is no failure of the service and
        // starts no block.
        EXPECT_FALSE(blocked());
    }
    const QList<QString> refused = capture.linesWithId(1013);
    ASSERT_FALSE(refused.isEmpty());
    EXPECT_TRUE(refused.first().contains(QStringLiteral("hash='%1'").arg(SHA256))) << refused.first().toStdString();
    EXPECT_TRUE(refused.first().contains(QStringLiteral("maxResultAgeInHour='1'"))) << refused.first().toStdString();
}

TEST_F(NimbraServiceIT, ExcludedEnginesAreComparedWithoutCase)
{
    NimbraService::LookupOptions options;
    // "ZETA" removes the engine "zeta", while a name that matches no engine in the answer has no
    // effect.
    options.excludedEngines = {QStringLiteral("ZETA"), QStringLiteral("Missing")};
    const QList<ScanResult> results = lookup(options);
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().engineName, QStringLiteral("alpha"));
}

TEST_F(NimbraServiceIT, NoResultCodeKeepsLookupsAllowed)
{
    // The code in the body decides, not the HTTP status: 404003 means that the hash has no result,
    // which is a normal answer, so the next lookup is sent as usual.
    setAnswer(httpResponse(404, errorAnswer(404003)));
    EXPECT_TRUE(lookup().isEmpty());
    EXPECT_EQ(linesOf(capture.sync(), 3755, QStringLiteral("hash='%1'").arg(SHA256)).size(), 1);
    EXPECT_FALSE(blocked());
    EXPECT_EQ(capture.countId(1017), 0);

    setAnswer(httpResponse(200, resultAnswer(utcText(fakeNow))));
    EXPECT_EQ(lookup().size(), 2);
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(NimbraServiceIT, FailuresBlockEveryLookupForHalfAnHour)
{
    const struct
    {
        const char* name;
        TestResponse response;
        QList<quint64> logged;
    } cases[] = {
        {"error code 400", httpResponse(400, errorAnswer(400)), {3756, 1017}},
        {"error answer without a code", httpResponse(500, "{\"error\":\"busy\"}"), {3756, 1017}},
        // The connection closes without a byte: a failure that is no time-out.
        {"empty failed download", TestResponse{QByteArray(), true}, {1010, 1011, 1017}},
        {"answer that is no JSON", httpResponse(200, "<html>maintenance</html>"), {1010, 1011, 1017}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setAnswer(c.response);
        const QList<QString> linesBefore = capture.sync();
        EXPECT_TRUE(lookup().isEmpty());
        const QList<QString> lines = capture.sync().mid(linesBefore.size());
        for (const quint64 id : c.logged)
            EXPECT_EQ(linesOf(lines, id).size(), 1) << id;
        EXPECT_EQ(NimbraServiceTestAccess::blockedUntil(service), fakeNow + BLOCK);

        // While blocked no request leaves, whatever the service would say.
        const qsizetype requestsBefore = server.requestCount();
        setAnswer(httpResponse(200, resultAnswer(utcText(fakeNow))));
        // The clock now stands at 1799999 ms after the failure, the last millisecond of the block.
        // The good answer set above would give two results if the request went out.
        fakeNow += BLOCK - 1;
        EXPECT_TRUE(lookup().isEmpty());
        EXPECT_EQ(server.requestCount(), requestsBefore);
        EXPECT_EQ(capture.countId(1007), linesOf(linesBefore, 1007).size() + 1);

        // The block ends by itself.
        fakeNow += 1;
        // At exactly 1800000 ms the lookup is sent again. Its success also leaves the service
        // unblocked for the next row, which needs a request of its own to fail.
        EXPECT_EQ(lookup().size(), 2);
        EXPECT_EQ(server.requestCount(), requestsBefore + 1);
    }
    const QList<QString> codes = capture.linesWithId(3756);
    ASSERT_EQ(codes.size(), 2);
    EXPECT_TRUE(codes.at(0).contains(QStringLiteral("error code='400'"))) << codes.at(0).toStdString();
    // In the second row "error" holds a text instead of an object with a number, so the code is
    // reported as -1.
    EXPECT_TRUE(codes.at(1).contains(QStringLiteral("error code='-1'"))) << codes.at(1).toStdString();
    const QList<QString> response = capture.linesWithId(1011);
    ASSERT_EQ(response.size(), 2);
    EXPECT_TRUE(response.at(1).contains(QStringLiteral("response='<html>maintenance</html>'")))
        << response.at(1).toStdString();
}

TEST_F(NimbraServiceIT, OnlyADigestBecomesPartOfTheRequest)
{
    // The last two entries have the full 64 characters (12 + 52 and 32 + 1 + 31), so a check of
    // the length alone would let them through. Their dots and slashes would change the path of the
    // request.
    const QString refused[] = {
        QString(),
        QStringLiteral("abc"),
        SHA256.left(63),
        SHA256.left(63) + QLatin1Char('g'),
        QStringLiteral("../../admin/") + SHA256.left(52),
        SHA256.left(32) + QLatin1Char('/') + SHA256.left(31),
    };
    for (const QString& hash : refused) {
        EXPECT_TRUE(lookup({}, hash).isEmpty()) << hash.toStdString();
        EXPECT_FALSE(blocked()) << hash.toStdString();
    }
    EXPECT_EQ(server.requestCount(), 0);

    // MD5 and SHA-1 digests, in either case, are asked for.
    for (const QString& hash : {SHA256.left(32).toUpper(), SHA256.left(40)})
        EXPECT_EQ(lookup({}, hash).size(), 2) << hash.toStdString();
    EXPECT_EQ(server.requestCount(), 2);
}

TEST_F(NimbraServiceIT, AnAddressOtherThanHttpsIsNeverAsked)
{
    // This server has no certificate and would give a valid result if asked, so an empty list
    // shows that the client held back.
    TestHttpServer plain([](const TestRequest&) { return httpResponse(200, resultAnswer(utcText(fakeClock()))); });
    // The roots fail in different ways: plain http, no address at all, text without a scheme, and
    // https without a host.
    for (const QString& root : {plain.url(QStringLiteral("/v4")).toString(), QString(), QStringLiteral("hash lookup"),
                                QStringLiteral("https:///v4")}) {
        SCOPED_TRACE(root.toStdString());
        NimbraService misconfigured(root);
        const int before = capture.countId(3757);
        EXPECT_TRUE(misconfigured.lookup(SHA256, API_KEY, {}).isEmpty());
        const QList<QString> warnings = capture.linesWithId(3757);
        ASSERT_EQ(warnings.size(), before + 1);
        EXPECT_TRUE(warnings.last().contains(QLatin1String("\"internal/hash_lookup_url\"")))
            << warnings.last().toStdString();
    }
    EXPECT_EQ(plain.requestCount(), 0);
}

TEST_F(NimbraServiceIT, MoreThanTwentyTimeOutsInOneCheckBlockLookups)
{
    const QTimer& timer = NimbraServiceTestAccess::timer(service);
    EXPECT_TRUE(timer.isActive());
    EXPECT_EQ(timer.interval(), 180000);

    // Headers, then silence on an open connection.
    setAnswer(TestResponse{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", false});
    // The lookups run side by side, so that 20 time-outs take about as long as one. Each thread
    // adds to an atomic count, which is read after all of them have been joined.
    const auto timeOutConcurrently = [this](int count) {
        NimbraService::LookupOptions options;
        options.timeout = 1;
        std::atomic<int> empty{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&] { empty += lookup(options).isEmpty() ? 1 : 0; });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(empty.load(), count);
    };

    timeOutConcurrently(20);
    EXPECT_EQ(capture.countId(1009), 20);
    // Time-outs are just counted as they happen; whether they lead to a block is decided by the
    // periodic check, and 20 are not yet more than 20.
    EXPECT_FALSE(blocked());
    NimbraServiceTestAccess::checkForTimeouts(service);
    EXPECT_EQ(linesOf(capture.sync(), 1018, QStringLiteral("count='20'")).size(), 1);
    EXPECT_EQ(capture.countId(1019), 0);
    EXPECT_FALSE(blocked());

    // The check cleared the count: 21 more are needed.
    timeOutConcurrently(21);
    EXPECT_FALSE(blocked());
    NimbraServiceTestAccess::checkForTimeouts(service);
    // The count in the message is 21 and not 41, so the first check did start a new count.
    EXPECT_EQ(linesOf(capture.sync(), 1019, QStringLiteral("count='21'")).size(), 1);
    EXPECT_TRUE(blocked());
    EXPECT_EQ(NimbraServiceTestAccess::blockedUntil(service), fakeNow + BLOCK);

    NimbraServiceTestAccess::checkForTimeouts(service);
    // The check that started the block cleared the count as well, and a check with nothing to
    // count still logs its line.
    EXPECT_EQ(linesOf(capture.sync(), 1018, QStringLiteral("count='0'")).size(), 1);
}

TEST(NimbraServiceHelperTest, DatesAreReadAsUtcInTwoLayouts)
{
    const QDateTime noon(QDate(2024, 5, 6), QTime(12, 0, 1), QTimeZone::utc());
    // A fraction may have fewer than three digits: ".5" is 500 ms, not 5. A space in place of the
    // T, an offset in place of the Z, month 13 and an empty text all give an invalid date.
    const struct
    {
        const char* text;
        QDateTime expected;
    } cases[] = {
        {"2024-05-06T12:00:01.250Z", noon.addMSecs(250)},
        {"2024-05-06T12:00:01.5Z", noon.addMSecs(500)},
        {"2024-05-06T12:00:01Z", noon},
        {"2024-05-06 12:00:01Z", QDateTime()},
        {"2024-05-06T12:00:01+02:00", QDateTime()},
        {"2024-13-06T12:00:01Z", QDateTime()},
        {"", QDateTime()},
    };
    // The local zone must not shift the clock time.
    testsupport::ScopedTimeZone zone(testsupport::centralEuropeanTime);
    for (const auto& c : cases) {
        const QDateTime parsed = helper::parseDateTime(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed.isValid(), c.expected.isValid()) << c.text;
        if (c.expected.isValid()) {
            EXPECT_EQ(parsed.toMSecsSinceEpoch(), c.expected.toMSecsSinceEpoch()) << c.text;
            // The right moment could also be held in local time, so the offset is checked
            // separately.
            EXPECT_EQ(parsed.offsetFromUtc(), 0) << c.text;
        }
    }
}

TEST(NimbraServiceHelperTest, UnreadableFieldsTakeTheirDefaults)
{
    // The verdict is a text where a number is expected, the date has an unknown layout and the
    // other fields are absent. Each takes its default without spoiling the rest, and the result is
    // still returned.
    const ScanResult result = helper::getScanResult(
        QStringLiteral("eng"), QJsonObject{{"scan_result_i", "1"}, {"def_time", "05/04/2024"}});
    EXPECT_EQ(result.engineDbTimeStamp, 0u);
    EXPECT_EQ(result.verdict, tesk::Verdict(0));
    EXPECT_EQ(result.scanDuration, 0);
    EXPECT_EQ(result.scanDescription, QString());

    EXPECT_TRUE(helper::getScanResults(QJsonObject{{"scan_results", QJsonObject{}}}).isEmpty());
    EXPECT_TRUE(helper::getScanResults(QJsonObject{}).isEmpty());
}

TEST(NimbraServiceHelperTest, ErrorCodeIsTheNumberUnderError)
{
    // Only a JSON number inside an "error" object counts. The same digits as text, a bare number
    // in place of the object and a missing object all give -1.
    const struct
    {
        const char* answer;
        int expected;
    } cases[] = {
        {R"({"error": {"code": 404003}})", 404003},
        {R"({"error": {"code": "404003"}})", -1},
        {R"({"error": {}})", -1},
        {R"({"error": 400})", -1},
        {R"({"scan_results": {}})", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(helper::getErrorCode(QJsonDocument::fromJson(c.answer).object()), c.expected) << c.answer;
}

} // namespace

}  // namespace nimbraservice_it
