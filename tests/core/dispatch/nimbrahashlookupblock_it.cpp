// "NimbraHashLookup" against the cloud lookup client talking to a lookup
// service over TLS on loopback, with the request cached by a real scan
// database.

#include "core/dispatch/nimbrahashlookupblock.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "support/qtprinters.h"
#include "support/rowname.h"
#include "support/testeventloopthread.h"
#include "support/testhttpserver.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimeZone>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace nimbrahashlookupblock_it {

using testsupport::httpResponse;
using testsupport::TestRequest;
using testsupport::TestResponse;
using tesk::Verdict;

// SetUp() caches the request under this id, and cached() and storedResults() look it up by the
// same constant. The "data_id" variable must therefore carry this text too, or the block works on
// a request that is not in the cache.
const QString DATA_ID = QStringLiteral("file-1");
constexpr quint64 REQUEST_ID = 4711;
const QString SHA256 = QStringLiteral("275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
const QString API_KEY = QStringLiteral("cl0ud-Key-8815");
constexpr qint64 HOUR = 3600000;

// A value beginning with "&" names a workflow variable that supplies the option, so tests change
// the variables and leave this map alone. "cloud_threat_found" has no "&": it is the name of the
// variable the block writes its finding to.
const QVariantMap OPTIONS{{"type", "&lookup.type"},
                          {"api_key", "&lookup.api_key"},
                          {"max_age", "&lookup.max_age"},
                          {"excluded_engines", "&lookup.excluded"},
                          {"hit_count", "&lookup.hit_count"},
                          {"timeout", "&lookup.timeout"},
                          {"output", "cloud_threat_found"}};

// The function-local static is built on the first call and then shared by all tests of the
// process. The fixture takes both the trusted authority and the server's identity from this one
// set, which is what lets the client accept the server's certificate.
const testsupport::TestPki& pki()
{
    static const testsupport::TestPki made = testsupport::makeTestPki();
    return made;
}

// Formats in UTC, so the time zone of the machine does not shift the age of an answer. T and Z are
// quoted because they are literal text and not format letters; 0 gives "1970-01-01T00:00:00.000Z".
QString utcText(qint64 msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd'T'hh:mm:ss.zzz'Z'"));
}

// The service's answer with one engine per verdict, named "engine01" and on
// in the order given, scanned at the start time.
QByteArray answerOf(const QList<int>& verdicts, qint64 startTime = QDateTime::currentMSecsSinceEpoch())
{
    QJsonObject details;
    for (int i = 0; i < verdicts.size(); ++i) {
        // The number is padded to two digits: index 0 gives "engine01" and index 29 "engine30".
        // QJsonObject keeps its keys sorted, so without the padding "engine10" would come before
        // "engine2" and the engines would leave the order of the list.
        details.insert(QStringLiteral("engine%1").arg(i + 1, 2, 10, QLatin1Char('0')),
                       QJsonObject{{"scan_result_i", verdicts.at(i)},
                                   {"threat_found", verdicts.at(i) == 0 ? "" : "Test-Threat"},
                                   {"scan_time", 3},
                                   {"def_time", "2024-05-05T08:30:00.000Z"}});
    }
    const QJsonObject results{{"start_time", utcText(startTime)}, {"scan_details", details}};
    return QJsonDocument(QJsonObject{{"scan_results", results}}).toJson(QJsonDocument::Compact);
}

// A lookup service over TLS on 127.0.0.1 answering what the test set last,
// the client pointed at it living on an event-loop thread of its own, and a
// cached request for the block.
class NimbraHashLookupBlockIT : public testsupport::OwnScanDbIT
{
protected:
    // Runs once per test suite. The parameterized fixture below inherits it and is a suite of its
    // own, so the module is started for that suite as well.
    static void SetUpTestSuite() { startModule(QStringLiteral("nimbra_lookup_it"), QStringLiteral("nimbra-core")); }

    // The handler does no more than forward to answer(), so a test can change the reply with
    // setAnswer() while the server keeps running.
    NimbraHashLookupBlockIT()
        : trust(pki().authority.certificate)
        , server([this](const TestRequest&) { return answer(); }, pki().server)
    {
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        // The thread has to run before the next call, which builds the client on it and waits for
        // the result.
        owner.start();
        const QString root = server.url(QStringLiteral("/v4")).toString();
        service = tesk::callOnOwnerThread(&owner, [&] { return std::make_unique<tesk::core::NimbraService>(root); });
        // The registry gets plain pointers; the database and the client stay owned by the fixture.
        // Whoever replaces the client must register the new pointer as well.
        services.add<tesk::core::ScanDb>(db.get());
        services.add<tesk::core::NimbraService>(service.get());
        context.m_services = &services;
        tesk::core::ScanRequest request = testsupport::scanRequest(DATA_ID);
        request.requestId = REQUEST_ID;
        db->addToCache(request, false, false);
        // With these values the clean answer set below has 0 detections where 1 is needed, so it
        // is ignored although start() succeeds. Tests that want a clean answer stored change the
        // type or the hit count. The age limit counts in hours: 24 lets a fresh answer through and
        // turns down one that is 25 hours old.
        variables = {{"data_id", DATA_ID},
                     {"request_id", REQUEST_ID},
                     {"file_info.sha256", SHA256},
                     {"lookup.type", "INFECTED"},
                     {"lookup.api_key", API_KEY},
                     {"lookup.max_age", 24},
                     {"lookup.excluded", QVariantList()},
                     {"lookup.hit_count", 1},
                     {"lookup.timeout", 30}};
        setAnswer(httpResponse(200, answerOf({0})));
    }

    void TearDown() override
    {
        // The client was created on the owner thread and is destroyed there too. Left to the
        // fixture's destructor, it would be destroyed on the test's thread.
        tesk::runOnOwnerThread(&owner, [&] { service.reset(); });
    }

    // Response and delay change together under the lock, so a request cannot get the new response
    // with the old delay. Leaving out the delay sets it back to 0.
    void setAnswer(const TestResponse& response, int delayMs = 0)
    {
        std::lock_guard locker(mutex);
        next = response;
        answerDelayMs = delayMs;
    }

    TestResponse answer()
    {
        // Copies both values and unlocks before sleeping, so a call of setAnswer() does not have
        // to wait until a slow answer is out.
        std::unique_lock locker(mutex);
        const TestResponse response = next;
        const int delay = answerDelayMs;
        locker.unlock();
        // A slow service, so that the measured lookup time is known to be long.
        if (delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return response;
    }

    // Overwrites the context's variables with a copy of the fixture's. What an earlier start()
    // wrote is gone afterwards, so a test that starts twice must put any carried-over state into
    // "variables" itself.
    bool start(const QVariantMap& options = OPTIONS)
    {
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("NimbraHashLookup"), options, context);
    }

    // A variable that was not written comes back as an invalid QVariant, which the hit count test
    // compares with to show that there is no finding.
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    std::unique_ptr<tesk::core::ScanRequest> cached() { return cachedRequest(DATA_ID); }

    // Copies the list inside the callback, so the caller works on a snapshot and not on the cache
    // entry.
    QList<tesk::core::ScanResult> storedResults()
    {
        QList<tesk::core::ScanResult> results;
        tesk::core::ScanDbTestAccess::update(*db, DATA_ID,
                                             [&](tesk::core::CachedScanRequest& entry) { results = entry.results; });
        return results;
    }

    QStringList storedEngines()
    {
        QStringList names;
        for (const tesk::core::ScanResult& result : storedResults())
            names.append(result.engineName);
        return names;
    }

    // A request without a lookup holds "{}" and gives an empty object here. The request must be in
    // the cache, as the pointer is used without a check.
    QJsonObject cloudDetails() { return QJsonDocument::fromJson(cached()->cloudDetails.toUtf8()).object(); }

    testsupport::LogCapture log;
    testsupport::ScopedTrustedAuthority trust;
    // The mutex and the two values it guards are declared before the server. They exist before its
    // handler can run and outlive the server when the fixture is destroyed.
    std::mutex mutex;
    TestResponse next;
    int answerDelayMs = 0;
    testsupport::TestHttpServer server;
    testsupport::TestEventLoopThread owner;
    std::unique_ptr<tesk::core::NimbraService> service;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    QVariantMap variables;
};

TEST_F(NimbraHashLookupBlockIT, AnAcceptedCleanAnswerIsStoredWithTheRequestIdAndLeavesTheVerdict)
{
    // In this mode results are counted, and with 0 needed the single clean result is enough.
    variables.insert("lookup.type", "ALL");
    variables.insert("lookup.hit_count", 0);
    EXPECT_TRUE(start());

    ASSERT_EQ(server.requestCount(), 1);
    const TestRequest request = server.requests().constFirst();
    EXPECT_EQ(request.path, "/v4/hash/" + SHA256.toLatin1());
    EXPECT_EQ(request.headers.value("apikey"), API_KEY.toLatin1());

    const QList<tesk::core::ScanResult> results = storedResults();
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.first().requestId, REQUEST_ID);
    EXPECT_EQ(results.first().engineName, "engine01");
    EXPECT_EQ(results.first().location, "Nimbra");
    // A clean cloud result does not settle the request: both verdicts keep InProgress and the
    // output variable is not even created.
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
    EXPECT_EQ(cached()->currentAvVerdict, Verdict::InProgress);
    EXPECT_FALSE(context.m_variables.contains("cloud_threat_found"));
    EXPECT_TRUE(cloudDetails().value("cloud_lookup_time").isDouble()) << cached()->cloudDetails.toStdString();
    EXPECT_EQ(log.linesWithId(1006).size(), 1);
    EXPECT_EQ(log.linesWithId(1004).size(), 1);
}

// One mode, one needed count and one answer, with what must follow. "threat" drives three checks
// at once: the output variable and both verdicts of the cached request.
struct HitRow
{
    std::string name;
    const char* type;
    int hitCount;
    QList<int> verdicts;
    // Results stored; 0 when the answer is ignored.
    int stored;
    // The id of the line that says why the answer was ignored; 0 when accepted.
    int ignoredLogId;
    bool threat;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the bytes of the struct.
void PrintTo(const HitRow& row, std::ostream* os)
{
    *os << row.name;
}

class NimbraHitCountIT : public NimbraHashLookupBlockIT, public testing::WithParamInterface<HitRow>
{
};

// Only the exact word INFECTED counts detections; everything else counts
// results. Ignored answers still take the default transition.
TEST_P(NimbraHitCountIT, TheModeAndHitCountDecideWhetherTheAnswerIsTaken)
{
    const HitRow& row = GetParam();
    variables.insert("lookup.type", row.type);
    variables.insert("lookup.hit_count", row.hitCount);
    setAnswer(httpResponse(200, answerOf(row.verdicts)));

    EXPECT_TRUE(start());
    EXPECT_EQ(storedResults().size(), row.stored);
    EXPECT_EQ(variable("cloud_threat_found"), row.threat ? QVariant(true) : QVariant());
    EXPECT_EQ(cached()->verdict, row.threat ? Verdict::Infected : Verdict::InProgress);
    EXPECT_EQ(cached()->currentAvVerdict, row.threat ? Verdict::Infected : Verdict::InProgress);
    EXPECT_TRUE(cloudDetails().contains("cloud_lookup_time"));
    EXPECT_EQ(log.countId(1006), row.ignoredLogId == 0 ? 1 : 0);
    if (row.ignoredLogId != 0) {
        const QList<QString> lines = log.linesWithId(row.ignoredLogId);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines.first().contains(QStringLiteral("fileSha256='%1'").arg(SHA256)))
            << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral("minHitCount='%1'").arg(row.hitCount)))
            << lines.first().toStdString();
    }
}

// Thirty clean results with index 17, "engine18", turned into a detection. In INFECTED mode this
// counts as 1, however many clean results surround it.
const QList<int> ONE_IN_THIRTY = [] {
    QList<int> verdicts(30, 0);
    verdicts[17] = 1;
    return verdicts;
}();

// Detections are the verdicts 1 and 2. {0, 1, 2} has two of them and meets a count of 2, and then
// all three results are stored, the clean one included. {22, 3, 8} has none and misses a count of
// 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, NimbraHitCountIT,
    testing::Values(
        HitRow{"infected in lower case counts every result", "infected", 2, {0, 0}, 2, 0, false},
        HitRow{"INFECTED with one detection among thirty and two needed", "INFECTED", 2, ONE_IN_THIRTY, 0, 1015,
               false},
        HitRow{"count mode with three results and five needed", "ALL", 5, {1, 1, 1}, 0, 3163, false},
        HitRow{"INFECTED with two detections and two needed", "INFECTED", 2, {0, 1, 2}, 3, 0, true},
        HitRow{"one suspicious result makes the request infected", "INFECTED", 1, {2}, 1, 0, true},
        HitRow{"unwanted failed and blacklisted are no detections", "INFECTED", 1, {22, 3, 8}, 0, 1015, false},
        HitRow{"a negative hit count takes any answer", "INFECTED", -1, {0}, 1, 0, false}),
    testsupport::rowName<HitRow>);

TEST_F(NimbraHashLookupBlockIT, TheWorstFileIsTakenOnlyWithStrictlyMoreDetections)
{
    // Three detections: 1, 1 and 2 count, 0 does not. That ties with the worst count of 3 in the
    // first block, so "earlier" and 17 stay.
    setAnswer(httpResponse(200, answerOf({1, 1, 2, 0})));
    {
        SCOPED_TRACE("as many detections as the worst file so far");
        variables.insert("worst_total_suspicious_or_infected_count", 3u);
        variables.insert("worst_data_id", "earlier");
        variables.insert("worst_request_id", quint64(17));
        EXPECT_TRUE(start());
        EXPECT_EQ(variable("cloud_threat_found"), true);
        EXPECT_EQ(variable("worst_total_suspicious_or_infected_count").toUInt(), 3u);
        EXPECT_EQ(variable("worst_data_id"), "earlier");
        EXPECT_EQ(variable("worst_request_id").toULongLong(), 17u);
    }
    {
        SCOPED_TRACE("no worst file yet");
        // Removed from "variables" and not from the context, because start() copies the former
        // over the latter.
        variables.remove("worst_total_suspicious_or_infected_count");
        variables.remove("worst_data_id");
        variables.remove("worst_request_id");
        EXPECT_TRUE(start());
        EXPECT_EQ(variable("worst_total_suspicious_or_infected_count").toUInt(), 3u);
        EXPECT_EQ(variable("worst_data_id"), DATA_ID);
        EXPECT_EQ(variable("worst_request_id").toULongLong(), REQUEST_ID);
        // A file without extracted files is no archive pointing at itself.
        EXPECT_EQ(cached()->worstRequestId, 0u);
    }
}

TEST_F(NimbraHashLookupBlockIT, AnArchiveWithDetectionsPointsAtItselfAsItsWorstChild)
{
    tesk::core::ScanRequest archive = testsupport::scanRequest(DATA_ID);
    archive.requestId = REQUEST_ID;
    archive.extractedNum = 2;
    // SetUp() already cached a plain request under this data id. This one has to take its place,
    // or the block would see no extracted files.
    db->addToCache(archive, false, true);
    setAnswer(httpResponse(200, answerOf({1})));
    EXPECT_TRUE(start());
    EXPECT_EQ(cached()->worstRequestId, REQUEST_ID);
    EXPECT_EQ(variable("worst_data_id"), DATA_ID);
}

TEST_F(NimbraHashLookupBlockIT, AnUncachedRequestGetsNoWorstFileVariables)
{
    // The detection is still reported, but the worst file variables depend on a cached request,
    // and none has this id.
    variables.insert("data_id", "not-cached");
    setAnswer(httpResponse(200, answerOf({1})));
    EXPECT_TRUE(start());
    EXPECT_EQ(variable("cloud_threat_found"), true);
    for (const char* name : {"worst_data_id", "worst_request_id", "worst_total_suspicious_or_infected_count"})
        EXPECT_FALSE(context.m_variables.contains(name)) << name;
}

// Every failure of the client looks like an empty answer: the block fails,
// yet the time the lookup took is stored.
TEST_F(NimbraHashLookupBlockIT, AnEmptyAnswerFailsAndStillStoresTheLookupTime)
{
    const struct
    {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"a server error", [&] { setAnswer(httpResponse(500, "oops")); }},
        {"an error answer", [&] { setAnswer(httpResponse(200, R"({"error":{"code":401001}})")); }},
        {"lookups blocked after earlier errors", [&] { service->disableRequests(); }},
        {"results older than the limit",
         [&] { setAnswer(httpResponse(200, answerOf({1}, QDateTime::currentMSecsSinceEpoch() - 25 * HOUR))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each: an error answer blocks lookups for a while.
        tesk::runOnOwnerThread(&owner, [&] {
            // The assignment destroys the former client on its own thread. The registration that
            // follows replaces the pointer to it, which is no longer valid.
            service = std::make_unique<tesk::core::NimbraService>(server.url(QStringLiteral("/v4")).toString());
            services.add<tesk::core::NimbraService>(service.get());
        });
        // A new request without cloud details, so the lookup time stored by the previous case
        // cannot satisfy the check at the end of this one.
        db->addToCache(testsupport::scanRequest(DATA_ID), false, true);
        const int before = log.countId(1005);
        // Must come after the new client is in place: one case disables requests on the client
        // that "service" holds at this moment.
        c.prepare();
        EXPECT_FALSE(start());
        EXPECT_EQ(log.countId(1005) - before, 1);
        EXPECT_TRUE(storedResults().isEmpty());
        EXPECT_EQ(cached()->verdict, Verdict::InProgress);
        EXPECT_FALSE(context.m_variables.contains("cloud_threat_found"));
        EXPECT_TRUE(cloudDetails().value("cloud_lookup_time").isDouble()) << cached()->cloudDetails.toStdString();
    }
}

TEST_F(NimbraHashLookupBlockIT, TheLookupTimeIsStoredInMilliseconds)
{
    // The delay gives a known lower bound. Had the time been stored in seconds, the value would
    // stay far below 300. The error status shows that a failed lookup is timed as well.
    setAnswer(httpResponse(500, "slow and failing"), 300);
    EXPECT_FALSE(start());
    EXPECT_GE(cloudDetails().value("cloud_lookup_time").toInteger(), 300) << cached()->cloudDetails.toStdString();
}

TEST_F(NimbraHashLookupBlockIT, AnEngineExcludedTwiceIsExcludedOnce)
{
    variables.insert("lookup.type", "ALL");
    // Three results less one excluded engine leave 2, just enough. Subtracting "engine01" twice
    // would leave 1 and the answer would be ignored. The one detection goes with the excluded
    // engine, so no threat is reported.
    variables.insert("lookup.hit_count", 2);
    setAnswer(httpResponse(200, answerOf({1, 0, 0})));
    variables.insert("lookup.excluded", QStringList{"engine01", "engine01"});
    EXPECT_TRUE(start());
    EXPECT_EQ(storedEngines(), (QStringList{"engine02", "engine03"}));
    EXPECT_FALSE(context.m_variables.contains("cloud_threat_found"));
    EXPECT_EQ(cached()->verdict, Verdict::InProgress);
}

TEST_F(NimbraHashLookupBlockIT, TheApiKeyIsNeverLogged)
{
    EXPECT_TRUE(start());
    const QList<QString> lines = log.sync();
    EXPECT_TRUE(testsupport::linesGivingAway(lines, {API_KEY}).isEmpty());
    // The option must still be logged, with its value masked. Otherwise the check above would also
    // pass if the options were not logged at all.
    const QList<QString> optionLines = testsupport::linesOf(lines, 2648, QStringLiteral("name='api_key'"));
    ASSERT_EQ(optionLines.size(), 1);
    EXPECT_TRUE(optionLines.first().contains(QStringLiteral("value='***'"))) << optionLines.first().toStdString();
}

TEST_F(NimbraHashLookupBlockIT, AMissingOptionStopsTheBlockBeforeTheLookup)
{
    // The option refers to a variable that no longer exists. Not even a lookup time is stored
    // then, unlike after a lookup that failed.
    variables.remove("lookup.timeout");
    EXPECT_FALSE(start());
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(cached()->cloudDetails, "{}");
    EXPECT_TRUE(storedResults().isEmpty());
}

TEST_F(NimbraHashLookupBlockIT, WithoutTheLookupServiceTheBlockFailsWithoutALookup)
{
    // Registering a null pointer takes the place of the client that SetUp() registered.
    services.add<tesk::core::NimbraService>(nullptr);
    EXPECT_FALSE(start());
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_EQ(cached()->cloudDetails, "{}");
}

} // namespace nimbrahashlookupblock_it
