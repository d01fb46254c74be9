// The hub intake blocks: the cached request headers against the test Redis
// through our module "cshrd", the takeover and the core-side preparation
// against a started scan database on the real database module.

#include "core/intake/hubintakeblocks.h"

#include "../coreblockrun.h"
#include "../ownscandb.h"
#include "../sharedcache/sharedcacheclient.h"

#include "common/foundation/logtestsupport.h"
#include "core/sharedcache/redismanager.h"
#include "support/qtprinters.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDateTime>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

namespace hubintakeblocks_it {

using tesk::core::ScanRequest;

// Runs three workflow blocks by their registered names through coretest::startBlock and judges
// them by the variables they leave in the context, their log lines, the rows in scan.file and the
// records in the shared cache. A fixture registers the database, the cache client or both as
// services before a run; a test then fills the variables, starts the block and often compares the
// whole variable map, so that an unexpected write shows up too. Option values beginning with "&"
// name a variable to read, while the others are plain text. The headers block writes the batch
// header variable from which the takeover block later looks up the batch.
const QVariantMap HEADER_OPTIONS{{"data_id", "&data_id"},
                                 {"output", "lookup_error"},
                                 {"not_found_error", "no such request"},
                                 {"cache_failed_error", "cache unreadable"}};

// The one line of the id: its level, its text in "core.workflow" and the
// parameter given; empty when there is not exactly one.
QString oneLine(testsupport::LogCapture& log, quint64 id, const char* level, const QString& text,
                const QString& parameter)
{
    const QList<QString> lines = log.linesWithId(id);
    // EXPECT rather than ASSERT, because the fatal macros need a function that returns void. The
    // return below therefore has to keep first() away from an empty list.
    EXPECT_EQ(lines.size(), 1) << id;
    if (lines.size() != 1)
        return {};
    const QString& line = lines.first();
    // The line has to open with the level right after the bracket, as in "[WARNING", so the
    // level's name further on in the text does not count.
    EXPECT_TRUE(line.startsWith(QLatin1Char('[') + QLatin1String(level))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("(core.workflow) ") + text)) << line.toStdString();
    EXPECT_TRUE(line.contains(parameter)) << line.toStdString();
    return line;
}

// A key of the test's own on the shared server, removed at the end.
class CachedKeys
{
public:
    // Keeps a reference, so the cache must outlive this object. The fixtures ensure it by
    // declaring keys after shared: members are destroyed in reverse order.
    explicit CachedKeys(tesk::core::RedisManager& cache)
        : m_cache(cache)
    {
    }
    ~CachedKeys()
    {
        // Covers keys that were handed out but not cached as well, such as the unknown batch, so a
        // test need not track what it really stored.
        for (const QString& made : m_keys)
            m_cache.removeCachingKey(made);
    }
    // Records the key before the caller stores anything under it, so a test that stops halfway
    // still has its entry removed.
    QString key(const QString& name)
    {
        const QString made = m_prefix + name;
        m_keys.append(made);
        return made;
    }

private:
    tesk::core::RedisManager& m_cache;
    // GoogleTest builds a new fixture object for each test, so each test gets a new random prefix.
    // Two runs on the same server do not meet in one key, although the names after the prefix are
    // fixed.
    const QString m_prefix = QStringLiteral("hubintake:%1:").arg(QUuid::createUuid().toString(QUuid::Id128));
    QStringList m_keys;
};

// Puts a cached record and a context side by side: cached() stores the record and sets data_id,
// run() starts the block with HEADER_OPTIONS, and variable() reads the result. The registry and
// the context hold pointers to members of this object.
class GetRequestHeadersFromRedisCshrdIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a cache
        // that did not start.
        ASSERT_TRUE(shared.start());
        services.add(&shared.cache);
        context.m_services = &services;
    }

    // Caches the hub's record of a request under a new data id, which the
    // run then holds.
    QString cached(const QByteArray& headersJson, const QString& source = QStringLiteral("10.0.0.7"),
                   const QString& fileId = QStringLiteral("nas-file-1"))
    {
        const QString dataId = keys.key(QStringLiteral("request"));
        // The record has three fields: the headers as JSON text, a second JSON text holding the
        // source, and the file id. The source is pasted in without escaping, so it must not
        // contain quotes or backslashes.
        EXPECT_TRUE(shared.cache.insertCachingValues(
            dataId, {{"request", QString::fromUtf8(headersJson)},
                     {"static", QStringLiteral(R"({"source":"%1"})").arg(source)},
                     {"file_id", fileId}}));
        // HEADER_OPTIONS reads the data id from this variable, so cached() has to come before
        // run().
        context.insert("data_id", dataId);
        return dataId;
    }
    bool run() { return coretest::startBlock(QStringLiteral("GetRequestHeadersFromRedis"), HEADER_OPTIONS, context); }
    // An absent variable gives an invalid QVariant and raises no error. Tests that care about
    // absence ask contains() or compare the whole map.
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    coretest::SharedCacheClient shared;
    // Must stay below shared: its destructor still removes keys through shared.cache.
    CachedKeys keys{shared.cache};
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(GetRequestHeadersFromRedisCshrdIT, EveryHeaderBecomesARestHeaderAndTheFourOfTheirOwnStayOutOfTheMap)
{
    // The file name is percent-encoded on purpose. The expected "a%20b.exe" further down shows
    // that the block hands it on without decoding it.
    cached(R"({"batch":"b-1","filename":"a%20b.exe","callbackurl":"https://hook.test/1",)"
           R"("sanitizedurl":"https://hook.test/2","apikey":"k-1","rule":"Default","user-agent":"agent/1"})");
    // Three variables exist beforehand. The run must leave the error output as it was, since
    // success does not clear it, but must replace file_id and source with the cached values.
    context.insert("lookup_error", "left by an earlier block");
    context.insert("file_id", "kernel id of an earlier step");
    context.insert("source", "127.0.0.1");

    EXPECT_TRUE(run());

    const QVariantMap expected{{"batch", "b-1"},
                               {"filename", "a%20b.exe"},
                               {"callbackurl", "https://hook.test/1"},
                               {"sanitizedurl", "https://hook.test/2"},
                               {"apikey", "k-1"},
                               {"rule", "Default"},
                               {"user-agent", "agent/1"}};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(variable("rest.header." + it.key()), it.value()) << it.key().toStdString();
    // Of the seven headers, batch, filename, callbackurl and sanitizedurl are left out, so three
    // remain. They were still set as rest.header variables, which the loop above checks.
    EXPECT_EQ(variable("headers"), (QVariantMap{{"apikey", "k-1"}, {"rule", "Default"}, {"user-agent", "agent/1"}}));
    EXPECT_EQ(variable("lookup_error"), QVariant("left by an earlier block"));
    EXPECT_EQ(variable("file_id"), QVariant("nas-file-1"));
    EXPECT_EQ(variable("source"), QVariant("10.0.0.7"));
}

TEST_F(GetRequestHeadersFromRedisCshrdIT, AnEntryWithoutHeadersGivesAnEmptyMapAndStillAddsTheValues)
{
    cached("{}", QStringLiteral("192.0.2.1"), QStringLiteral("nas-file-2"));
    EXPECT_TRUE(run());
    // The block sets the variable to an empty map even when there is nothing to put in it, so a
    // later step can read "headers" as a map.
    EXPECT_EQ(variable("headers"), QVariant(QVariantMap()));
    EXPECT_EQ(variable("file_id"), QVariant("nas-file-2"));
    EXPECT_EQ(variable("source"), QVariant("192.0.2.1"));
    EXPECT_FALSE(context.m_variables.contains("lookup_error"));
}

// Both failures take `default` and say which through the output key alone.
TEST_F(GetRequestHeadersFromRedisCshrdIT, AMissingEntryAndAnUnreadableCacheEachWriteTheirTextAndNothingElse)
{
    struct Case
    {
        const char* what;
        bool moduleLoaded;
        quint64 logId;
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"an unknown data id", true, 5079, "Request not found", "no such request"},
        {"a cache that cannot be read", false, 5080, "Failed to get cached values", "cache unreadable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built with an empty module list, so the cache manager initialised from it has no module
        // to read through. It is declared before the manager that receives its address and so is
        // destroyed after it.
        tesk::Extension::ExtensionManager withoutModule(QList<QString>{}, QStringLiteral(QUILLON_MODULE_DIR));
        tesk::core::RedisManager unreachable({});
        unreachable.init(&withoutModule);
        // Adding a cache replaces the one registered in SetUp, which is how the second case makes
        // the block see the unreadable one.
        services.add(c.moduleLoaded ? &shared.cache : &unreachable);
        const QString dataId = keys.key(QStringLiteral("never-cached"));
        // Assigning the whole map also drops the lookup_error the previous case wrote, so a text
        // found afterwards comes from this run.
        context.m_variables = {{"data_id", dataId}};
        testsupport::LogCapture log;

        // The block reports success in both cases. A workflow has to look at lookup_error to tell
        // a failed lookup from a good one, because the return value does not say.
        EXPECT_TRUE(run());

        // Comparing the whole map shows that headers, file_id and source are not set on a failure,
        // not even to empty values.
        EXPECT_EQ(context.m_variables, (QVariantMap{{"data_id", dataId}, {"lookup_error", c.written}}));
        oneLine(log, c.logId, "ERROR", QString::fromLatin1(c.text), "data_id='" + dataId + "'");
        // The registry holds a pointer to the local manager, which is destroyed at the end of this
        // round, so the fixture's own cache has to be put back first.
        services.add(&shared.cache);
    }
}

// The hub's request of instance 5 as the shared cache hands it to this
// instance (300) through the caching worker, with its row in scan.file.
class GetAndUpdateRequestFromHubCshrdIT : public testsupport::OwnScanDbIT
{
protected:
    static constexpr int HUB = 5;
    static constexpr quint64 REQUEST_ID = 900001;
    static inline const QString DATA_ID = QStringLiteral("0123456789abcdef0123456789abcdef");

    // GoogleTest calls this once before the first test of the suite, so the tests share one
    // started database. The rounds that reuse a data id therefore clear scan.file themselves.
    static void SetUpTestSuite() { startModule(QStringLiteral("hubintake_it"), QStringLiteral("hubintake-core")); }

    void SetUp() override
    {
        // Has to come first: the base class prepares db, which is registered as a service below.
        OwnScanDbIT::SetUp();
        ASSERT_TRUE(shared.start());
        registry.add(db.get());
        registry.add(&shared.cache);
        context.m_services = &registry;
    }

    // The hub's request, held by the worker; its row unless told otherwise.
    ScanRequest hubRequest(bool withRow = true)
    {
        ScanRequest request = testsupport::scanRequest(DATA_ID);
        request.requestId = REQUEST_ID;
        request.instanceId = HUB;
        // The two times differ by one millisecond, so a block that swapped them or wrote one of
        // them twice would fail the comparison.
        request.receiveDataTimestamp = 1700000000001;
        request.uploadTimestamp = 1700000000002;
        // 5 * 2^30 bytes, which is more than 32 bits can hold. Cut to 32 bits it would read
        // 1073741824, so the size checks also prove the full width.
        request.size = 5368709120ULL;
        // The row is stored under the hub's instance id, 5. A takeover is visible when the same
        // request id later carries 300.
        if (withRow)
            insertFile(REQUEST_ID, DATA_ID, {}, {}, HUB);
        return request;
    }
    // Adds data_id to whatever the test has put into the variables, which is why the expected maps
    // contain it although the tests do not set it.
    bool run(const QVariantMap& options = {{"data_id", "&data_id"}, {"is_skip_hash", "&skip"}})
    {
        context.insert("data_id", DATA_ID);
        return coretest::startBlock(QStringLiteral("GetAndUpdateRequestFromHub"), options, context);
    }
    static QString storedRow()
    {
        // PostgreSQL prints the row as one text, for example (300,7,"Hub rule",4000000004,t): a
        // text that is empty or has a space is quoted, and booleans become t or f. Selecting by
        // request id also shows that the takeover keeps that id.
        return sql(QStringLiteral("SELECT row(instance_id, rule_id, rule, user_id, is_skip_hash)::text FROM scan.file "
                                  "WHERE request_id = %1")
                       .arg(REQUEST_ID));
    }
    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    coretest::SharedCacheClient shared;
    CachedKeys keys{shared.cache};
    tesk::workflow::WorkflowContext context;
};

TEST_F(GetAndUpdateRequestFromHubCshrdIT, ARequestNobodyHoldsFailsWithOneWarningAndLeavesTheRunAlone)
{
    // Skip flag, batch header and user id are all set, so a block that used them before finding
    // the request would change the map or the log.
    const QVariantMap before{
        {"skip", true}, {"rest.header.batch", "b-1"}, {"user.id", quint32(4)}, {"data_id", DATA_ID}};
    context.m_variables = before;
    testsupport::LogCapture log;

    EXPECT_FALSE(run());

    EXPECT_EQ(context.m_variables, before);
    oneLine(log, 4905, "WARNING", "Scan request not found", "data_id='" + DATA_ID + "'");
    EXPECT_EQ(log.countId(5090), 0);
}

TEST_F(GetAndUpdateRequestFromHubCshrdIT, TheStoredRowCarriesThisInstanceTheRunsRuleAndCallerAndOnlyABooleanSkips)
{
    struct Case
    {
        const char* what;
        QVariantMap run;
        QString row;
    };
    // A rule id of 0x100000007 is stored as 7, its low 32 bits, while the user id 4000000004 is
    // kept although it exceeds a signed 32-bit number. Absent or non-numeric ids become 0, and a
    // missing rule name becomes an empty text. The text "true" stores f, since the flag must be a
    // real boolean.
    const Case cases[] = {
        {"the rule selection's values and a boolean true",
         {{"_workflow.rule_name", "Hub rule"},
          {"_workflow.rule_id", quint64(0x100000007)},
          {"user.id", quint32(4000000004u)},
          {"skip", true}},
         QStringLiteral("(300,7,\"Hub rule\",4000000004,t)")},
        {"the text true", {{"_workflow.rule_name", "R"}, {"_workflow.rule_id", quint64(3)}, {"skip", "true"}},
         QStringLiteral("(300,3,R,0,f)")},
        {"no rule, caller or flag", {}, QStringLiteral("(300,0,\"\",0,f)")},
        {"values that are no numbers", {{"_workflow.rule_id", "seven"}, {"user.id", "me"}, {"skip", false}},
         QStringLiteral("(300,0,\"\",0,f)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rounds insert the same request id and data id, so the row of the previous round has
        // to go before hubRequest() adds it again.
        sql(QStringLiteral("DELETE FROM scan.file"));
        worker->hold(hubRequest());
        context.m_variables = c.run;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();

        EXPECT_TRUE(run());

        EXPECT_EQ(storedRow(), c.row);
        const std::unique_ptr<ScanRequest> cached = cachedRequest(DATA_ID);
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(cached->instanceId, OWN);
        // The start time must lie between the moment before the run and now, so it is set by the
        // takeover itself and not carried over from the hub.
        EXPECT_GE(qint64(cached->startTime), before);
        EXPECT_LE(qint64(cached->startTime), QDateTime::currentMSecsSinceEpoch());
        // The last thing asked of the worker is to store the record again, so the shared copy is
        // written with the new owner and not merely read.
        EXPECT_EQ(worker->calls().last(), "insertCachingRecord " + DATA_ID);
        // The next round holds a request under the same data id, so what this round left behind is
        // dropped first.
        db->removeRequestFromHub(DATA_ID);
    }
}

TEST_F(GetAndUpdateRequestFromHubCshrdIT, APlainFileWritesItsTimesAndSizeAndNoBatchOrArchiveKeys)
{
    worker->hold(hubRequest());
    // "archive" is one of the keys an extracted file writes. Setting it beforehand shows that a
    // plain file neither overwrites nor clears it.
    context.m_variables = {{"skip", false}, {"archive", "kept from before"}};
    testsupport::LogCapture log;

    EXPECT_TRUE(run());

    EXPECT_EQ(context.m_variables, (QVariantMap{{"skip", false},
                                                {"archive", "kept from before"},
                                                {"data_id", DATA_ID},
                                                {"file_info.receive_data_timestamp", quint64(1700000000001)},
                                                {"file_info.upload_timestamp", quint64(1700000000002)},
                                                {"file_info.file_size", quint64(5368709120ULL)}}));
    // No batch header: the shared cache is not asked.
    EXPECT_EQ(log.countId(5090), 0);
}

TEST_F(GetAndUpdateRequestFromHubCshrdIT, ABatchHeaderBringsTheBatchsIdsAndAnUnknownBatchReadsZeroAndMinusOne)
{
    const QString known = keys.key(QStringLiteral("batch"));
    // The request id is 2^32 + 5, so an id cut to 32 bits would come back as 5 and fail the
    // comparison.
    ASSERT_TRUE(shared.cache.insertCachingValues(known, {{"static", R"({"request_id":4294967301,"instance_id":7})"}}));
    struct Case
    {
        QString batch;
        quint64 requestId;
        qint64 instanceId;
    };
    // The second key is handed out but not cached. The run still succeeds, and 0 with -1 tells
    // later steps that the batch was not found.
    for (const Case& c : {Case{known, 4294967301ULL, 7}, Case{keys.key(QStringLiteral("unknown")), 0, -1}}) {
        SCOPED_TRACE(c.batch.toStdString());
        sql(QStringLiteral("DELETE FROM scan.file"));
        worker->hold(hubRequest());
        context.m_variables = {{"skip", false}, {"rest.header.batch", c.batch}};

        EXPECT_TRUE(run());

        EXPECT_EQ(variable("batch_request_id"), QVariant(c.requestId));
        EXPECT_EQ(variable("batch_instance_id"), QVariant(c.instanceId));
        db->removeRequestFromHub(DATA_ID);
    }
}

TEST_F(GetAndUpdateRequestFromHubCshrdIT, ADistributedExtractedFileWritesItsElevenArchiveKeys)
{
    ScanRequest request = hubRequest();
    request.isDistributeExtractedRequest = true;
    request.archiveRootDataId = QStringLiteral("root-data");
    request.archiveRootFileName = QStringLiteral("root.zip");
    // Larger than 32 bits can hold, so the depth has to travel as a 64-bit number.
    request.currentArchiveDepth = 5000000000ULL;
    request.threatFound = true;
    request.threatItems = 3;
    request.parentArchiveDataId = QStringLiteral("parent-data");
    request.parentArchiveFileId = QStringLiteral("parent-file");
    request.encryptAfterSanitize = true;
    // A false flag is expected in the variables as false, not left out: the keys are written
    // whatever their value.
    request.notSupportedSanitization = false;
    request.parentArchiveFileType = QStringLiteral("7Z");
    worker->hold(request);
    context.m_variables = {{"skip", false}};

    EXPECT_TRUE(run());

    // The three file keys and the eleven of the archive, nothing else.
    const QVariantMap expected{{"skip", false},
                               {"data_id", DATA_ID},
                               {"file_info.receive_data_timestamp", quint64(1700000000001)},
                               {"file_info.upload_timestamp", quint64(1700000000002)},
                               {"file_info.file_size", quint64(5368709120ULL)},
                               {"is_distribute_extracted_request", true},
                               {"archive", "root-data"},
                               {"root_file_name", "root.zip"},
                               {"current_archive_depth", quint64(5000000000ULL)},
                               {"threat_found", true},
                               {"threat_items", qint32(3)},
                               {"parent_archive_data_id", "parent-data"},
                               {"parent_archive_file_id", "parent-file"},
                               {"encrypt_after_sanitize", true},
                               {"not_supported_sanitization", false},
                               {"direct_parent_archive_file_type", "7Z"}};
    // Comparing whole maps also catches a twelfth archive key or a stray batch key.
    EXPECT_EQ(context.m_variables, expected);
}

TEST_F(GetAndUpdateRequestFromHubCshrdIT, ARefusedStoreFailsWithTheDatabasesTextAfterWritingTheKeys)
{
    worker->hold(hubRequest());
    // This instance holds the data id already: taking the hub's row over
    // would give it a second row of the same data id.
    insertFile(REQUEST_ID + 1, DATA_ID);
    context.m_variables = {{"skip", false}};
    testsupport::LogCapture log;

    EXPECT_FALSE(run());

    // The file keys are written before the store is tried, so a failed run leaves them in the
    // context. A caller cannot take their presence as proof of a takeover.
    EXPECT_EQ(variable("file_info.file_size"), QVariant(quint64(5368709120ULL)));
    const QString line = oneLine(log, 4906, "WARNING", "Failed to update request", "data_id='" + DATA_ID + "'");
    // The database's text, whatever its wording.
    EXPECT_TRUE(line.contains("error='")) << line.toStdString();
    // Together with the check above this demands a reason that is not empty. oneLine() returns an
    // empty text when the line is missing, and then the check above fails.
    EXPECT_FALSE(line.contains("error=''")) << line.toStdString();
    // The refused update leaves the hub's row as inserted: still instance 5, with no rule, no user
    // and no skip flag.
    EXPECT_EQ(storedRow(), QStringLiteral("(5,0,\"\",0,f)"));
}

// Registers the database alone, without a shared cache: this block is checked by the request that
// db gives back and by the variables it sets.
class FakeHubPreprocessIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("fakehubpreprocess_it"), QStringLiteral("fakehubpreprocess-core"));
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        registry.add(db.get());
        context.m_services = &registry;
    }

    // Replaces the whole variable map, so nothing of an earlier run in the same test reaches the
    // next one.
    bool run(const QVariantMap& variables, const QVariantMap& options)
    {
        context.m_variables = variables;
        return coretest::startBlock(QStringLiteral("FakeHubPreprocess"), options, context);
    }
    std::unique_ptr<ScanRequest> stored(const QString& dataId) { return db->queryScanRequest(dataId); }

    tesk::workflow::WorkflowContext context;
};

// Most variables are named differently from the options that read them, such as nas_id for
// file_id. A block that read a variable by the option's name would miss its value.
const QVariantMap PREPROCESS_OPTIONS{{"data_id", "&data_id"},     {"file_id", "&nas_id"},
                                     {"batch_id", "&batch"},      {"skip_hash", "&skip"},
                                     {"metadata", "&metadata"},   {"callback_url", "&callback"},
                                     {"sanitized_url", "&sanitized"}};

TEST_F(FakeHubPreprocessIT, TheNewRequestTakesTheRunsValuesWithOneTimeForReceiveAndUpload)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // The rule id 0x100000009 is expected back as 9, its low 32 bits. The old file_id must give
    // way to the value of nas_id, and the metadata is deliberately no JSON, to show that it is
    // stored without being parsed.
    EXPECT_TRUE(run({{"data_id", "prepared-1"},
                     {"nas_id", "nas-1"},
                     {"skip", true},
                     {"metadata", "not json, kept as it is"},
                     {"callback", "https://hook.test/done"},
                     {"sanitized", "https://hook.test/clean"},
                     {"file_info.hash_time", qint64(42)},
                     {"_workflow.rule_name", "Hub rule"},
                     {"_workflow.rule_id", quint64(0x100000009)},
                     {"_workflow.user_agent", "agent/2"},
                     {"user.id", quint32(4000000004u)},
                     {"file_id", "replaced"}},
                    PREPROCESS_OPTIONS));

    EXPECT_EQ(context.m_variables.value("file_id"), QVariant("nas-1"));
    const std::unique_ptr<ScanRequest> request = stored("prepared-1");
    ASSERT_NE(request, nullptr);
    EXPECT_NE(request->requestId, 0u);
    EXPECT_EQ(request->requestType, "rest");
    // One field is signed and the other unsigned, hence the cast. Equality shows that the clock is
    // read once for both.
    EXPECT_EQ(quint64(request->receiveDataTimestamp), request->uploadTimestamp);
    EXPECT_GE(request->receiveDataTimestamp, before);
    EXPECT_LE(request->receiveDataTimestamp, QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(request->hashTime, 42);
    EXPECT_EQ(request->rule, "Hub rule");
    EXPECT_EQ(request->ruleId, 9u);
    EXPECT_EQ(request->userAgent, "agent/2");
    EXPECT_EQ(request->userId, 4000000004u);
    EXPECT_EQ(request->metadata, "not json, kept as it is");
    EXPECT_TRUE(request->isSkipHash);
    EXPECT_EQ(request->callbackUrl, "https://hook.test/done");
    EXPECT_EQ(request->sanitizedCallbackUrl, "https://hook.test/clean");
    // What the hub leaves to the instance keeps its defaults.
    EXPECT_EQ(request->displayName, QString());
    EXPECT_EQ(request->size, 0u);
    EXPECT_EQ(request->sha256, QString());
    EXPECT_EQ(sql("SELECT count(*) FROM scan.batch_link"), "0");
}

TEST_F(FakeHubPreprocessIT, TheBatchDecidesTheOriginAndAMissingMetadataOrHashTimeTakesItsDefault)
{
    struct Case
    {
        const char* what;
        QVariantMap run;
        const char* origin;
        const char* metadata;
    };
    const Case cases[] = {
        {"no batch and no metadata", {}, "rest", "{}"},
        {"a batch and empty metadata", {{"batch", "b-1"}, {"metadata", ""}}, "batched", "{}"},
        {"a batch and metadata", {{"batch", "b-2"}, {"metadata", R"({"a":1})"}}, "batched", R"({"a":1})"},
    };
    // Gives each case a data id of its own, because a second insert under the same one is refused,
    // as the next test shows.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString dataId = QStringLiteral("prepared-%1").arg(++n);
        QVariantMap variables = c.run;
        variables.insert({{"data_id", dataId}, {"nas_id", "nas"}});

        EXPECT_TRUE(run(variables, PREPROCESS_OPTIONS));

        const std::unique_ptr<ScanRequest> request = stored(dataId);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->requestType, c.origin);
        EXPECT_EQ(request->metadata, c.metadata);
        // Without file_info.hash_time the stored value is -1, which stays distinct from a hash
        // that took 0 milliseconds.
        EXPECT_EQ(request->hashTime, -1);
        EXPECT_FALSE(request->isSkipHash);
        EXPECT_EQ(request->rule, QString());
        EXPECT_EQ(request->userId, 0u);
    }
    // Two of the three requests were marked as batched, yet there is no link row: the batch
    // changes the request type and nothing is linked here.
    EXPECT_EQ(sql("SELECT count(*) FROM scan.batch_link"), "0");
}

TEST_F(FakeHubPreprocessIT, ARefusedInsertWarnsWithTheStoresTextFailsAndStillSetsTheFileId)
{
    // Fatal on failure: the refusal below depends on this first request holding the data id.
    ASSERT_TRUE(run({{"data_id", "taken"}, {"nas_id", "nas-1"}}, PREPROCESS_OPTIONS));
    // Created after the first run, so the line expected below can only come from the refused one.
    testsupport::LogCapture log;

    EXPECT_FALSE(run({{"data_id", "taken"}, {"nas_id", "nas-2"}}, PREPROCESS_OPTIONS));

    // The file id is set although the insert failed, so its presence does not mean that a request
    // was stored.
    EXPECT_EQ(context.m_variables.value("file_id"), QVariant("nas-2"));
    oneLine(log, 4967, "WARNING", "Failed to insert scan request in fake hub preprocess block",
            "error='" + tesk::core::DUPLICATE_DATA_ID_ERROR + "'");
    EXPECT_EQ(sql("SELECT count(*) FROM scan.file WHERE data_id = 'taken'"), "1");
}

} // namespace hubintakeblocks_it
