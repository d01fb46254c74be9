/*
 * Tests CoreStatusManager as the store of engine records: how status maps become records, which
 * lookups find them, whom a change notifies, and how issues and the scan queue are kept. Much of
 * it rests on engineIdToStoreId, which gives the versions of an engine one key, so that a later
 * record replaces an earlier one and a lookup with another number still succeeds. Setting with an
 * id changes that one record, while setting with an empty id replaces the whole table. The last
 * two tests use the same calls from many threads to check the locks and the counter.
 */
#include "core/status/corestatusmanager.h"

#include "common/foundation/exception.h"
#include "statustestsupport.h"
#include "support/qtprinters.h"
#include "users/rulefeature.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using tesk::core::CoreEngineStatus;
using tesk::core::CoreStatusManager;
using tesk::core::EngineIssues;
using statustest::engineStatus;
using statustest::RecordingListener;
using statustest::table;

namespace {

const QString SET_ENGINE_STATUS = QStringLiteral("set_engine_status");

// A number or a star between two underscores becomes "#". An id without such a part, like
// "sample_linux", is its own key, and an empty id stays empty.
TEST(CoreStatusManagerTest, StoreKeysShareOneKeyForEveryVersionOfAnEngine)
{
    const std::pair<const char*, const char*> rows[] = {
        {"sample_3_linux", "sample_#_linux"},
        {"sample_*_linux", "sample_#_linux"},
        {"sample_linux", "sample_linux"},
        // The second number shares its leading underscore with the first match.
        {"a_1_2_b", "a_#_2_b"},
        {"a_1_b_22_c", "a_#_b_#_c"},
        {"", ""},
    };
    for (const auto& [id, key] : rows) {
        EXPECT_EQ(CoreStatusManager::engineIdToStoreId(QString::fromLatin1(id)), key) << id;
        // Remembered answers are the same.
        EXPECT_EQ(CoreStatusManager::engineIdToStoreId(QString::fromLatin1(id)), key) << id;
    }
}

TEST(CoreStatusManagerTest, ARecordTakesEveryKeyOfTheStatusMapAndDefaultsForMissingOnes)
{
    using namespace tesk::ekm;
    // The values differ from what an empty map would give, so a key that is not read shows up as a
    // failed comparison.
    const QVariantMap full{
        {status::engineVersion(), QStringLiteral("2.1")},
        {status::engineName(), QStringLiteral("Archive compressor")},
        {status::definitionTime(), quint64(1700000000000)},
        {status::databaseVersion(), QStringLiteral("42")},
        {status::databaseNativeVersion(), QStringLiteral("42-native")},
        {status::engineType(), 11},
        {status::prefSchema(), QStringLiteral("[]")},
        {status::prefDefault(), QStringLiteral("{}")},
        // The module sends a string list.
        {status::encryptedSupportedTypes(), QStringList{QStringLiteral("zip")}},
        {status::engineFeatures(), QStringLiteral("{\"a\":1}")},
        {status::signCount(), QStringLiteral("12.3")},
        {status::engineInterfaceVersion(), 4},
        {status::active(), true},
    };
    const CoreEngineStatus record(full, QStringLiteral("compress_1_linux"));
    EXPECT_EQ(record.id, "compress_1_linux");
    EXPECT_EQ(record.engineVersion, "2.1");
    EXPECT_EQ(record.engineName, "Archive compressor");
    // This value does not fit into 32 bits, whose highest number is 4294967295, so a narrower
    // field or conversion on the way would be noticed.
    EXPECT_EQ(record.definitionTime, 1700000000000ULL);
    EXPECT_EQ(record.databaseVersion, "42");
    EXPECT_EQ(record.databaseNativeVersion, "42-native");
    EXPECT_EQ(record.engineType, 11U);
    EXPECT_EQ(record.prefSchema, "[]");
    EXPECT_EQ(record.prefDefault, "{}");
    // The map holds a QStringList and the record a QVariantList, so this also checks that the
    // conversion keeps the entries.
    EXPECT_EQ(record.encryptedSupportedTypes, QVariantList{QStringLiteral("zip")});
    EXPECT_EQ(record.engineFeatures, "{\"a\":1}");
    EXPECT_EQ(record.signCount, "12.3");
    EXPECT_EQ(record.engineInterfaceVersion, 4);
    EXPECT_TRUE(record.active);

    // A record can be built without any keys at all: texts and lists are empty, numbers zero, and
    // the engine counts as inactive.
    const CoreEngineStatus empty{QVariantMap(), QString()};
    EXPECT_TRUE(empty.id.isEmpty() && empty.engineVersion.isEmpty() && empty.engineFeatures.isEmpty());
    EXPECT_EQ(empty.definitionTime, 0U);
    EXPECT_EQ(empty.engineType, 0U);
    EXPECT_TRUE(empty.encryptedSupportedTypes.isEmpty());
    EXPECT_FALSE(empty.active);

    // A copy is moved from, so that the first record stays whole for the comparison.
    CoreEngineStatus source = record;
    const CoreEngineStatus moved(std::move(source));
    EXPECT_EQ(moved.engineFeatures, record.engineFeatures);
    EXPECT_EQ(moved.encryptedSupportedTypes, record.encryptedSupportedTypes);
}

TEST(CoreStatusManagerTest, ALaterVersionOfAnEngineReplacesTheRecordOfTheEarlierOne)
{
    CoreStatusManager manager;
    manager.setEngineStatus("sample_3_linux", table("sample_3_linux", engineStatus(1, "3.0")));
    // Both ids lead to the key "sample_#_linux", so this call overwrites the record stored by the
    // one before.
    manager.setEngineStatus("sample_4_linux", table("sample_4_linux", engineStatus(1, "4.0")));

    EXPECT_EQ(manager.getOnlineEngineIds(), QList<QString>{"sample_4_linux"});
    bool found = false;
    // The lookup uses the old id and still finds the record, because it goes by store key. The
    // record carries the id it was last set with, so callers can get back another id than they
    // asked for.
    const CoreEngineStatus stored = manager.getEngineStatus("sample_3_linux", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(stored.id, "sample_4_linux");
    EXPECT_EQ(stored.engineVersion, "4.0");
    EXPECT_EQ(manager.getOnlineEngines(),
              (QVariantMap{{"sample_4_linux", QVariantMap{{"engine_version", "4.0"}, {"database_version", "100"}}}}));
}

// Shows how the two ways of feeding differ. A call with an id touches the record of that engine
// and leaves beta_1_linux alone; a call without an id takes the map as the new table, so
// beta_1_linux is gone afterwards.
TEST(CoreStatusManagerTest, FeedingEdgeCases)
{
    struct Case
    {
        const char* name;
        QString engineId;
        QVariantMap statusMap;
        QList<QString> expectedIds;
    };
    // In the last row both ids share the key "alpha_#_linux". QVariantMap runs through its keys in
    // sorted order, so alpha_1_linux is stored first and then replaced by alpha_2_linux, although
    // the literal lists them the other way round.
    const QList<Case> cases = {
        // Stored from an empty map: an inactive record.
        {"an id without an entry", "alpha_1_linux", {}, {"beta_1_linux", "alpha_1_linux"}},
        {"no id and an empty table", QString(), {}, {}},
        // alpha_2_linux comes after alpha_1_linux in key order.
        {"no id and two interface numbers of one engine", QString(),
         {{"alpha_2_linux", engineStatus(1, "2.0")}, {"alpha_1_linux", engineStatus(1, "1.0")}},
         {"alpha_2_linux"}},
    };
    for (const Case& c : cases) {
        CoreStatusManager manager;
        manager.setEngineStatus("beta_1_linux", table("beta_1_linux", engineStatus()));
        manager.setEngineStatus(c.engineId, c.statusMap);
        QList<QString> ids = manager.getOnlineEngineIds();
        // Compared as sets, because these rows are about which records exist and not about their
        // order.
        EXPECT_EQ(QSet<QString>(ids.cbegin(), ids.cend()), QSet<QString>(c.expectedIds.cbegin(), c.expectedIds.cend()))
            << c.name;
    }

    CoreStatusManager manager;
    // The id is not in the empty map, yet a record is made for it. It counts as found, but it is
    // inactive and so missing from the lookup by type.
    manager.setEngineStatus("alpha_1_linux", {});
    bool found = false;
    const CoreEngineStatus empty = manager.getEngineStatus("alpha_1_linux", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(empty.id, "alpha_1_linux");
    EXPECT_FALSE(empty.active);
    EXPECT_TRUE(empty.engineVersion.isEmpty());
    EXPECT_TRUE(manager.getEngineStatus(1).isEmpty());

    // Replaces the inactive record as well. The number 7 in the lookup below was never stored; it
    // leads to the same key and so to version 2.0.
    manager.setEngineStatus(QString(),
                            {{"alpha_2_linux", engineStatus(1, "2.0")}, {"alpha_1_linux", engineStatus(1, "1.0")}});
    EXPECT_EQ(manager.getEngineStatus("alpha_7_linux").engineVersion, "2.0");
}

TEST(CoreStatusManagerTest, AnEngineThatIsNotRegisteredGivesTheEmptyRecord)
{
    CoreStatusManager manager;
    // Starts as true, so the expectation of false shows that the lookup writes the result also
    // when it finds nothing.
    bool found = true;
    const CoreEngineStatus none = manager.getEngineStatus("missing_1_linux", &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(none.id.isEmpty());
    EXPECT_FALSE(manager.isEngineOnline("missing_1_linux"));
    // The found pointer is optional.
    EXPECT_TRUE(manager.getEngineStatus("missing_1_linux").id.isEmpty());
}

TEST(CoreStatusManagerTest, EveryChangeNotifiesTheListenersOfItsTopicOnce)
{
    QStringList log;
    std::mutex logLock;
    RecordingListener follower("follower", {SET_ENGINE_STATUS}, &log, &logLock);
    RecordingListener other("other", {"other_topic"}, &log, &logLock);
    CoreStatusManager manager;
    manager.addListener(&follower);
    manager.addListener(&other);
    // Registering calls a listener at once for its topics, before any change has happened. The
    // steps below therefore clear the log before they count.
    EXPECT_EQ(log, (QStringList{"follower:set_engine_status", "other:other_topic"}));

    struct Step
    {
        const char* name;
        std::function<void()> change;
    };
    // Two of the steps change nothing that could be seen from outside: an empty table put over
    // another table's place and the removal of an engine that was never there are still reported.
    const QList<Step> steps = {
        {"an update", [&] { manager.setEngineStatus("av_1_linux", table("av_1_linux", engineStatus())); }},
        {"a whole table", [&] { manager.setEngineStatus(QString(), {}); }},
        {"removing an unknown engine", [&] { manager.removeEngineStatus("unknown_1_linux"); }},
    };
    for (const Step& step : steps) {
        log.clear();
        step.change();
        // Comparing the whole list proves three things together: the follower is called, it is
        // called once, and the listener of the other topic stays out.
        EXPECT_EQ(log, QStringList{"follower:set_engine_status"}) << step.name;
    }
}

TEST(CoreStatusManagerTest, RemovingAnUnknownEngineStillRebuildsTheDerivedData)
{
    tesk::rest::RuleFeature rules(nullptr, nullptr);
    CoreStatusManager manager;
    manager.setRuleFeature(&rules);
    // Handing over the rules publishes nothing by itself; the values appear with the next change
    // of the engine table.
    EXPECT_FALSE(rules.getMappingValue("FG_CONFIG").isValid());
    manager.removeEngineStatus("unknown_1_linux");
    // The value must be an empty list, not an invalid variant, which is what the rules gave before
    // the removal.
    EXPECT_EQ(rules.getMappingValue("FG_CONFIG"), QVariant(QVariantList()));
    EXPECT_EQ(rules.getMappingValue("AV_COMPRESSION_CONFIG"), QVariant(QVariantList()));
}

TEST(CoreStatusManagerTest, AListenerIsFiledOncePerTopicAndTheLatestOfATopicHearsFirst)
{
    QStringList log;
    std::mutex logLock;
    RecordingListener first("first", {SET_ENGINE_STATUS, "second_topic"}, &log, &logLock);
    RecordingListener later("later", {SET_ENGINE_STATUS}, &log, &logLock);
    CoreStatusManager manager;

    manager.addListener(&first);
    // Two topics but one call of this kind: the listener is asked once and then filed under both.
    // The same count at the end shows that later registrations and changes do not ask again.
    EXPECT_EQ(first.registerCalls, 1);
    // Told of each topic at once, in its order.
    EXPECT_EQ(log, (QStringList{"first:set_engine_status", "first:second_topic"}));

    manager.addListener(&later);
    log.clear();
    manager.removeEngineStatus("x_1_linux");
    // The reverse of the order of registration: a listener added to a topic goes in front of those
    // already there. Code that relies on one listener running before another has to add it last.
    EXPECT_EQ(log, (QStringList{"later:set_engine_status", "first:set_engine_status"}));
    EXPECT_EQ(first.registerCalls, 1);
}

TEST(CoreStatusManagerTest, ActivePackagesNeedAnActiveRecordWithExactlyThatVersion)
{
    CoreStatusManager manager;
    // The same versions in an active and an inactive record, so the two differ in nothing but that
    // state. The last argument is the database version.
    manager.setEngineStatus(QString(), {{"on_1_linux", engineStatus(1, "1.0", true, QString(), "db7")},
                                        {"off_1_linux", engineStatus(1, "1.0", false, QString(), "db7")}});
    struct Case
    {
        const char* name;
        QString engineId;
        QString version;
        bool engineActive;
        bool databaseActive;
    };
    // An empty version asks for nothing in particular and is answered with true, even for an
    // engine that does not exist. Otherwise the record is found by store key, must be active, and
    // must carry the whole version in the same case: "1" does not match "1.0", nor "DB7" match
    // "db7". Engine and database versions are not mixed up, as the two rows with one true answer
    // show.
    const QList<Case> cases = {
        {"empty version of an unknown engine", "unknown_1_linux", "", true, true},
        {"empty version of an inactive engine", "off_1_linux", "", true, true},
        {"unknown engine", "unknown_1_linux", "1.0", false, false},
        {"inactive engine", "off_1_linux", "1.0", false, false},
        {"engine version", "on_1_linux", "1.0", true, false},
        {"database version", "on_1_linux", "db7", false, true},
        {"another interface number", "on_9_linux", "1.0", true, false},
        {"case differs", "on_1_linux", "DB7", false, false},
        {"a prefix of the version", "on_1_linux", "1", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager.isEngineActive(c.engineId, c.version), c.engineActive) << c.name;
        EXPECT_EQ(manager.isDatabaseActive(c.engineId, c.version), c.databaseActive) << c.name;
    }
}

TEST(CoreStatusManagerTest, RecordsOfATypeAreTheActiveOnesInStoreKeyOrder)
{
    CoreStatusManager manager;
    // Fed in an order other than that of the keys, so the sorted answers below cannot come from
    // the order of the calls.
    manager.setEngineStatus("zeta_1_linux", table("zeta_1_linux", engineStatus(1)));
    manager.setEngineStatus("alpha_1_linux", table("alpha_1_linux", engineStatus(1)));
    manager.setEngineStatus("idle_1_linux", table("idle_1_linux", engineStatus(1, "1.0", false)));
    manager.setEngineStatus("files_1_linux", table("files_1_linux", engineStatus(2)));

    QList<QString> ids;
    for (const CoreEngineStatus& status : manager.getEngineStatus(1))
        ids.append(status.id);
    EXPECT_EQ(ids, (QList<QString>{"alpha_1_linux", "zeta_1_linux"}));
    // Being online means having a record, whether active or not. Code that needs a working engine
    // has to look at the active flag or use the lookup by type, which leaves idle_1_linux out.
    EXPECT_TRUE(manager.isEngineOnline("idle_1_linux"));
    EXPECT_EQ(manager.getOnlineEngineIds(),
              (QList<QString>{"alpha_1_linux", "files_1_linux", "idle_1_linux", "zeta_1_linux"}));
    EXPECT_FALSE(manager.isRunOnWindowsOs());
}

TEST(CoreStatusManagerTest, CompatibilityCountsActiveAntiMalwareEnginesOutsideTheExclusions)
{
    CoreStatusManager manager;
    // Four records, of which two count: av1 and av2 are of type 1 and active. The idle one has the
    // type but is inactive, and files_1_linux is active but of type 2.
    manager.setEngineStatus(QString(), {{"av1_1_linux", engineStatus(1)},
                                        {"av2_1_linux", engineStatus(1)},
                                        {"idle_1_linux", engineStatus(1, "1.0", false)},
                                        {"files_1_linux", engineStatus(2)}});
    CoreStatusManager empty;
    const QString refused = QStringLiteral(
        "503 Failed to request scan. Insufficient number of anti-malware engines active. Try again later.");
    struct Case
    {
        const char* name;
        const CoreStatusManager* manager;
        bool enforce;
        int minimum;
        QList<QString> excluded;
        QString expected;
    };
    // With two engines counted and one excluded, 1 is less than the minimum of 2 and the request
    // is refused. The exclusion of "av1_2_linux" has no effect on av1_1_linux, although both share
    // a store key; this is one place where the number in the id matters. A minimum of 0 is met
    // even by an empty manager, and without enforcement the count does not matter.
    const QList<Case> cases = {
        {"one of two excluded", &manager, true, 2, {"av1_1_linux"}, refused},
        {"not enforced", &manager, false, 2, {"av1_1_linux"}, "no exception"},
        {"enough", &manager, true, 2, {}, "no exception"},
        // Exclusions name engine ids exactly.
        {"another version excluded", &manager, true, 2, {"av1_2_linux"}, "no exception"},
        {"inactive and other types do not count", &manager, true, 3, {}, refused},
        {"no engine, no minimum", &empty, true, 0, {}, "no exception"},
        {"no engine", &empty, true, 1, {}, refused},
    };
    for (const Case& c : cases) {
        // Stands unless the call throws. An exception of another type is not caught here and fails
        // the test instead of passing as a refusal.
        QString outcome = QStringLiteral("no exception");
        try {
            c.manager->checkCompatible(c.enforce, c.minimum, c.excluded);
        } catch (const tesk::RestException& e) {
            outcome = QStringLiteral("%1 %2").arg(e.statusCode).arg(e.restMessage);
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

TEST(CoreStatusManagerTest, EngineIssuesAreKeptByStoreKeyAndEmptyIdsIgnored)
{
    CoreStatusManager manager;
    manager.addEngineIssue("sample_3_linux");
    manager.addEngineIssue("sample_4_linux");
    manager.addEngineIssue("other_linux");
    manager.addEngineIssue(QString());
    // The first two ids fall together under one key, and the id without a number is kept as it is.
    // The empty id added nothing.
    EXPECT_EQ(manager.getEngineIssues(), (QSet<QString>{"sample_#_linux", "other_linux"}));

    manager.removeEngineIssue(QString());
    // The star form gives the same key as the numbered ids, so one call clears the issue whichever
    // version raised it.
    manager.removeEngineIssue("sample_*_linux");
    EXPECT_EQ(manager.getEngineIssues(), QSet<QString>{"other_linux"});
}

TEST(CoreStatusManagerTest, DependencyIssuesKeepTheLatestRecordOfAnEngine)
{
    const QVariantList messages{QVariantMap{{"message", "Missing library"}, {"level", "warning"}}};
    CoreStatusManager manager;
    manager.addEngineDependencyIssue("sample_3_linux", EngineIssues("sample_3_linux", "3.0", messages));
    EngineIssues later("sample_4_linux", "4.0", messages);
    // Read before the record is moved into the manager, since its text can no longer be relied on
    // afterwards.
    const QString laterId = later.id;
    manager.addEngineDependencyIssue("sample_4_linux", std::move(later));
    manager.addEngineDependencyIssue(QString(), EngineIssues("nameless", "1.0", messages));

    const QMap<QString, EngineIssues> issues = manager.getEngineDependencyIssues();
    // The record with the empty id is not stored, and the two others share a key. The assertion
    // must hold before first() is called, which needs a map that is not empty.
    ASSERT_EQ(issues.keys(), QList<QString>{"sample_#_linux"});
    const EngineIssues& stored = issues.first();
    EXPECT_EQ(stored.engineId, "sample_4_linux");
    EXPECT_EQ(stored.engineVersion, "4.0");
    // The id made when the record was built is kept through storing, so a caller can note it
    // beforehand and recognise the record later.
    EXPECT_EQ(stored.id, laterId);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(stored.id).hasMatch()) << stored.id.toStdString();
    EXPECT_EQ(stored.messages, messages);
}

TEST(CoreStatusManagerTest, RemovingADependencyIssueWithAVersionNeedsThatVersion)
{
    struct Case
    {
        const char* name;
        QString engineId;
        QString version;
        bool removed;
    };
    // The engine is matched by store key, so sample_9_linux removes what sample_4_linux stored. A
    // version that is given must then equal the stored one: 3.0 leaves the record of 4.0 in place.
    // This keeps a late clean-up for an old version from removing the issue of a newer one.
    const QList<Case> cases = {
        {"no version", "sample_9_linux", "", true},
        {"the stored version", "sample_4_linux", "4.0", true},
        {"another version", "sample_4_linux", "3.0", false},
        {"empty id", "", "", false},
        {"another engine", "other_4_linux", "", false},
    };
    for (const Case& c : cases) {
        CoreStatusManager manager;
        manager.addEngineDependencyIssue("sample_4_linux", EngineIssues("sample_4_linux", "4.0", {QVariantMap()}));
        manager.removeEngineDependencyIssue(c.engineId, c.version);
        EXPECT_EQ(manager.getEngineDependencyIssues().isEmpty(), c.removed) << c.name;
    }
}

TEST(CoreStatusManagerTest, SeveritiesHaveTexts)
{
    EXPECT_EQ(CoreStatusManager::severityAsString(CoreStatusManager::Fatal), "fatal");
    EXPECT_EQ(CoreStatusManager::severityAsString(CoreStatusManager::Warning), "warning");
    // A number without a text of its own gives an empty string, so callers need not expect an
    // exception.
    EXPECT_EQ(CoreStatusManager::severityAsString(CoreStatusManager::IssueSeverity(2)), "");
}

TEST(CoreStatusManagerTest, TheScanQueueNeverGoesBelowZero)
{
    CoreStatusManager manager;
    // Decreasing at zero must leave zero. The counter is unsigned, and a plain subtraction would
    // wrap to 4294967295 and make the queue look full.
    manager.decreaseScanQueue();
    EXPECT_EQ(manager.getScanQueueInformation(), 0U);
    manager.increaseScanQueue();
    manager.increaseScanQueue();
    manager.decreaseScanQueue();
    EXPECT_EQ(manager.getScanQueueInformation(), 1U);
    manager.decreaseScanQueue();
    // One more decrease than there are requests: the first takes the counter from 1 to 0, the
    // second must change nothing.
    manager.decreaseScanQueue();
    EXPECT_EQ(manager.getScanQueueInformation(), 0U);
}

// Run under scripts/test-tsan, this shows that the locks and the counter
// hold while the engine picture changes.
TEST(CoreStatusManagerTest, CountersRecordsAndReadersOnManyThreadsAtOnce)
{
    tesk::rest::RuleFeature rules(nullptr, nullptr);
    CoreStatusManager manager;
    manager.setRuleFeature(&rules);
    constexpr int rounds = 200;
    constexpr int counterThreads = 8;
    // Holds the threads back until all have been created, so that they overlap instead of running
    // one after another.
    std::atomic<bool> go{false};
    std::atomic<quint32> highestSeen{0};
    std::vector<std::thread> threads;
    const auto waitForGo = [&go] {
        while (!go.load())
            std::this_thread::yield();
    };
    // Each counter thread holds at most one request at a time, so a wrapped
    // or lost update shows as a value above their number or a rest at the end.
    for (int t = 0; t < counterThreads; ++t) {
        // The lambdas hold references to locals of this test, which is why all threads are joined
        // before those go out of scope.
        threads.emplace_back([&] {
            waitForGo();
            for (int i = 0; i < rounds; ++i) {
                manager.increaseScanQueue();
                const quint32 seen = manager.getScanQueueInformation();
                quint32 highest = highestSeen.load();
                // Raises the shared maximum without a lock. When the exchange fails, it loads the
                // current value into highest, so the condition is judged anew, and the loop ends
                // once the value is stored or another thread has stored one at least as high.
                while (seen > highest && !highestSeen.compare_exchange_weak(highest, seen)) {
                }
                manager.decreaseScanQueue();
            }
        });
    }
    threads.emplace_back([&] {
        waitForGo();
        for (int i = 0; i < rounds; ++i) {
            // The ids run through av_0, av_1 and av_2, which share one store key. The writer thus
            // keeps replacing a single record, and also its id, while the other thread looks it
            // up.
            const QString id = QStringLiteral("av_%1_linux").arg(i % 3);
            manager.setEngineStatus(id, table(id, engineStatus(1, QString::number(i))));
            manager.setEngineStatus("arc_1_linux",
                                    table("arc_1_linux", engineStatus(0, "1", true, R"({"extraction_support": ["zip"]})")));
            // Added and removed within the round, so the data derived from archive engines keeps
            // changing and no such record is left at the end.
            manager.removeEngineStatus("arc_1_linux");
            manager.addEngineIssue(id);
            manager.addEngineDependencyIssue(id, EngineIssues(id, QString::number(i), {QVariantMap()}));
        }
    });
    threads.emplace_back([&] {
        waitForGo();
        for (int i = 0; i < rounds; ++i) {
            // The results are not looked at, since they depend on timing. These calls are here to
            // read the records, derived data, issues and rules while the writer changes them.
            manager.getEngineStatus("av_1_linux");
            manager.getEngineStatus(1);
            manager.getOnlineEngines();
            manager.isEngineActive("av_2_linux", "3");
            manager.getExtractionSupportedTypes();
            manager.getRetainPasswordSchema();
            manager.isArchiveSanitizationAvailable();
            manager.getEngineIssues();
            manager.getEngineDependencyIssues();
            manager.removeEngineIssue("av_1_linux");
            manager.removeEngineDependencyIssue("av_1_linux", QString());
            rules.getMappingValue("FG_CONFIG");
        }
    });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    // Every increase was paired with a decrease, so anything but zero means a lost update.
    EXPECT_EQ(manager.getScanQueueInformation(), 0U);
    EXPECT_LE(highestSeen.load(), quint32(counterThreads));
    // What remains is the shared record of the av ids; the arc record was removed in the last
    // round too.
    EXPECT_EQ(manager.getOnlineEngineIds().size(), 1);
}

TEST(CoreStatusManagerTest, DecrementsFromManyThreadsStopAtZero)
{
    CoreStatusManager manager;
    // The queue is filled before any thread starts, so nothing but decreases runs at the same
    // time. Eight threads with 50 calls make 400 decreases for 100 requests, and the 300 left over
    // must each stop at zero. If the test for zero and the subtraction were two separate steps,
    // two threads could both see 1 and push the counter below zero.
    constexpr int queued = 100;
    for (int i = 0; i < queued; ++i)
        manager.increaseScanQueue();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < queued / 2; ++i)
                manager.decreaseScanQueue();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(manager.getScanQueueInformation(), 0U);
}

} // namespace
