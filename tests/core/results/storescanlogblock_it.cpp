// The scan history listing against the real scan database, with requests
// made through the scan database's intake as the scan road makes them, or as
// rows of SQL where only their number matters; the real user store and a
// fixture rule.

#include "core/results/storescanlogblock.h"

#include "../ownscandb.h"
#include "../scanlogtestsupport.h"
#include "users/scanpolicytestsupport.h"

#include "common/foundation/exception.h"
#include "common/foundation/logtestsupport.h"
#include "core/coreworkflowblockregistry.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"

#include "support/cannedcallers.h"
#include "support/qtprinters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace storescanlogblock_it {

namespace {

using scanlogtest::caller;
using scanlogtest::everybody;
using scanlogtest::newestFirst;
using tesk::Verdict;
using tesk::core::ScanRequest;

// 1700000000000 ms: a time past what an int holds.
constexpr qint64 T = 1700000000000;

// Each test fills the scan database through made() or seed(), runs the block through list(), and
// reads what the block left in the workflow context through history(), scans(), count() and row().
// list() replaces the context on each call, so these readers tell of the latest listing and must
// not be called before the first one. Users, the fixture rule and the database are set up anew for
// each test, while the module is started once for the whole suite.
class StoreScanLogIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("storescanlog_it"), QStringLiteral("scanlog-core")); }

    void SetUp() override
    {
        // The base goes first: db, registered further down, is not a member of this class and
        // comes from there.
        OwnScanDbIT::SetUp();
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        // Gives the user store a rule feature over the fixture policy, so that the rule name
        // "Seven" can be resolved to id 7 when a test filters by rule.
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
        registry.add(db.get());
        auto* users = qobject_cast<tesk::rest::UserFeature*>(callers.store.selectConfigFeature(tesk::rest::USER));
        ASSERT_NE(users, nullptr);
        // Two names share the start "al" and one has a capital, which the user name pattern test
        // relies on. A name added here can change the lists expected there.
        for (const char* name : {"alice", "alfred", "Bob"}) {
            QString error;
            const quint64 id = users->_addUser(
                tesk::rest::User::createUserBase(QString::fromLatin1(name), QString::fromLatin1(name),
                                                 {QStringLiteral("1")}, {}, {}, 0, 1,
                                                 tesk::rest::UserDirectoryType::Local,
                                                 tesk::rest::EntityState::Normal),
                error);
            // An id of 0 means that the user was not added; the assertion then ends the test's
            // setup with the store's own error text.
            ASSERT_NE(id, 0u) << error.toStdString();
            userIds.insert(QString::fromLatin1(name), quint32(id));
        }
    }

    // A request made as the scan road makes it: registered by intake, then,
    // unless it stays in progress, decided, timed and finalized.
    ScanRequest made(const QString& dataId, const std::function<void(ScanRequest&)>& change = {})
    {
        ScanRequest request = testsupport::scanRequest(dataId);
        request.userAgent = QStringLiteral("curl/8");
        request.source = QStringLiteral("127.0.0.1");
        request.rule = QStringLiteral("Seven");
        request.ruleId = 7;
        request.userId = userIds.value(QStringLiteral("alice"));
        request.displayName = dataId + QStringLiteral(".txt");
        // The times lie at different distances from T so that each shows in the queue time. The
        // figures expected in ARowTellsTheRequestsProcessing are computed from these offsets, so
        // change both together.
        request.receiveDataTimestamp = T;
        request.uploadTimestamp = T + 10;
        request.hashTime = 5;
        request.startTime = T + 40;
        request.verdict = Verdict::NoThreatDetected;
        request.blocked = false;
        // Runs after the defaults, so a test states just the fields in which its request differs,
        // and before the verdict is set aside below, so that a changed verdict is still honoured.
        if (change)
            change(request);
        // The outcome is kept back because intake must see a request that is still in progress; it
        // is applied afterwards through the calls that end a scan. The blocked flag is not reset
        // in the request itself, so a request left in progress goes in with whatever flag the test
        // gave it.
        const Verdict verdict = request.verdict;
        const bool blocked = request.blocked;
        request.verdict = Verdict::InProgress;
        QString error;
        db->insertScanRequest(error, request, true);
        EXPECT_EQ(error, QString()) << dataId.toStdString();
        if (verdict != Verdict::InProgress) {
            db->finishScanRequest(dataId, verdict, verdict);
            // The set names the verdicts that caused the blocking, so it stays empty for an
            // allowed request.
            db->setIsBlocked(dataId, blocked, blocked ? QSet<Verdict>{verdict} : QSet<Verdict>());
            db->storeScanFinishedTime(dataId, 100);
            db->finalizeProcess(dataId, request.requestId);
        }
        // The copy handed back still has the verdict InProgress, even when the database row has
        // been decided.
        return request;
    }

    // Rows of request ids first to first + count - 1 of this instance, data
    // ids "n<request id>", with these further columns and values; "{id}"
    // in values stands for the request id.
    static void seed(int first, int count, const QString& columns, QString values)
    {
        // generate_series counts from 1, so the offset is first - 1: seed(121, 100, ...) makes
        // "(120 + g)", which runs from 121 to 220. The parentheses keep the sum whole inside
        // expressions such as 'level' || {id}.
        const QString id = QStringLiteral("(%1 + g)").arg(first - 1);
        values.replace(QStringLiteral("{id}"), id);
        // Columns and values are pasted in as SQL, so texts must bring their own quotes. They must
        // not hold place markers such as %1 either, since a later arg() would fill them; callers
        // therefore put T in before they call. Id and values go in with one arg() call, so neither
        // is searched for markers of the other.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, %1) "
                           "SELECT %2, %3, 'n' || %3, %4 FROM generate_series(1, %5) g")
                .arg(columns)
                .arg(OWN)
                .arg(id, values)
                .arg(count));
    }

    // Runs the block for the caller with the query parameters, each
    // referenced as the shipped definition does; true: the default transition.
    bool list(const QVariantMap& user, const QVariantMap& query = {})
    {
        // The context is a member and not a local, because the tests read its variables after the
        // block is gone.
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        context->insert(QStringLiteral("user"), user);
        QVariantMap options{{QStringLiteral("output"), QStringLiteral("history")},
                            {QStringLiteral("user"), QStringLiteral("&user")}};
        // Each parameter goes in twice: its value as a context variable, and an option that holds
        // just the reference "&rest.query.<name>". The block thus has to resolve the reference,
        // and the value keeps the type the test gave it, number or text.
        for (auto it = query.cbegin(); it != query.cend(); ++it) {
            context->insert(QStringLiteral("rest.query.") + it.key(), it.value());
            options.insert(it.key(), QString(QStringLiteral("&rest.query.") + it.key()));
        }
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
            blocks.createWorkflowBlock(QStringLiteral("StoreScanLog"), *context));
        // An ASSERT cannot be used in a function that returns a value, so a missing block is
        // recorded as a failure here and then reported as false.
        EXPECT_NE(block, nullptr);
        return block && block->start(options);
    }

    QVariant history() const { return context->m_variables.value(QStringLiteral("history")); }
    // When the output is a text such as PERMISSION_DENIED, toMap() gives an empty map and this an
    // empty list. An empty list alone therefore does not tell a refusal from a listing without
    // rows; compare history() where that matters.
    QVariantList scans() const { return history().toMap().value(QStringLiteral("scans")).toList(); }
    QStringList listedIds() const
    {
        QStringList ids;
        for (const QVariant& row : scans())
            ids.append(row.toMap().value(QStringLiteral("data_id")).toString());
        return ids;
    }
    // A key that is absent gives an invalid QVariant, which is how the tests check that
    // "est_count" is left out.
    QVariant count(const char* key) const { return history().toMap().value(QString::fromLatin1(key)); }
    QVariantMap row(const QString& dataId) const
    {
        for (const QVariant& scan : scans()) {
            if (scan.toMap().value(QStringLiteral("data_id")) == dataId)
                return scan.toMap();
        }
        // The empty map lets the test go on: the expectations on this row then fail one by one,
        // beside this message.
        ADD_FAILURE() << dataId.toStdString() << " is not listed";
        return {};
    }

    testsupport::CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(),
                                    userstest::scanPolicy(R"({"items": [{"id": 7, "name": "Seven", "active": true}]})",
                                                          R"({"items": []})", R"({"items": []})")};
    QMap<QString, quint32> userIds;
    tesk::core::CoreWorkflowBlockRegistry blocks;
    // Declared last and so destroyed first: it points to the registry, which has to outlive it.
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

// Away from the last page, the total is counted no further than six pages from the start, or four
// from the second page: 0 + 6 * 50 = 300 of the 310 requests, and 50 + 4 * 50 = 250. Where the
// rows end sooner, it is their real number. The last page counts exactly and gives no estimate:
// 120 rows by 50 leave 120 - 100 = 20, the oldest ones.
TEST_F(StoreScanLogIT, PagesReachAheadAndTheLastPageIsTheRemainderOldestFirst)
{
    // 120 requests from the web (n1 to n120), 100 from the command line
    // (n121 to n220), 90 more (n221 to n310), each started at T plus its
    // id; five extracted files (n311 to n315).
    const QString columns = QStringLiteral("request_type, source, start_time");
    seed(1, 120, columns, QStringLiteral("'rest', 'web', %1 + {id}").arg(T));
    seed(121, 100, columns, QStringLiteral("'rest', 'cli', %1 + {id}").arg(T));
    seed(221, 90, columns, QStringLiteral("'rest', 'api', %1 + {id}").arg(T));
    // These rows get no start time, so the filter on T + 306 below leaves them out although a
    // filter admits extracted files; it finds the five requests 306 to 310, its bound included.
    seed(311, 5, QStringLiteral("request_type, source"), QStringLiteral("'extracted', 'zip'"));

    struct Case
    {
        const char* what;
        QVariantMap query;
        QStringList ids;
        // -1: no "est_count".
        int estimate;
        int total;
    };
    const Case cases[] = {
        {"no filters: six pages ahead, no extracted files", {}, newestFirst(310, 261), 300, 300},
        {"the second page: four pages from it", {{"first_index", 50}, {"page_size", 50}}, newestFirst(260, 211), 250,
         250},
        {"the same as texts", {{"first_index", "50"}, {"page_size", "50"}}, newestFirst(260, 211), 250, 250},
        {"near the end", {{"first_index", 300}}, newestFirst(10, 1), 310, 310},
        {"a page size of 0 is 50", {{"page_size", 0}}, newestFirst(310, 261), 300, 300},
        {"any filter takes extracted files in", {{"source", "zip"}, {"page_size", 3}}, newestFirst(315, 313), 5, 5},
        {"the last page of 120 by 50 holds 20", {{"source", "web"}, {"last_page", true}}, newestFirst(20, 1), -1, 120},
        {"the last page as text", {{"source", "web"}, {"last_page", "true"}}, newestFirst(20, 1), -1, 120},
        {"the last page of 100 by 50 is whole", {{"source", "cli"}, {"last_page", true}}, newestFirst(170, 121), -1,
         100},
        {"not the last page as text", {{"source", "cli"}, {"last_page", "false"}, {"page_size", 2}},
         newestFirst(220, 219), 12, 12},
        {"a millisecond start time as text", {{"starttime_from", QString::number(T + 306)}}, newestFirst(310, 306), 5,
         5},
        {"a view other than none", {{"view", "x"}}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(list(everybody(), c.query));
        QStringList expected = c.ids;
        // The table writes every page newest first. The last page comes oldest first, and a
        // missing estimate is what marks it in the table.
        if (c.estimate < 0)
            std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(listedIds(), expected);
        EXPECT_EQ(count("est_count"), c.estimate < 0 ? QVariant() : QVariant(quint64(c.estimate)));
        EXPECT_EQ(count("total_count"), QVariant(quint64(c.total)));
    }
}

// Bob's request is made between the two of alice, so a listing of everyone's requests differs from
// her own in the middle, and the order by age shows as well. The right is compared with its case:
// "ANYONE" does not widen the listing.
TEST_F(StoreScanLogIT, TheFetchRightDecidesWhoseRequestsAreListed)
{
    const quint32 alice = userIds.value(QStringLiteral("alice"));
    const quint32 bob = userIds.value(QStringLiteral("Bob"));
    made(QStringLiteral("a1"));
    made(QStringLiteral("b1"), [&](ScanRequest& r) { r.userId = bob; });
    made(QStringLiteral("a2"));

    struct Case
    {
        const char* what;
        std::optional<QStringList> fetch;
        QStringList ids;
    };
    const Case cases[] = {
        {"only their own", QStringList{"selfonly"}, {"a2", "a1"}},
        {"self-only beside read is their own", QStringList{"selfonly", "read"}, {"a2", "a1"}},
        {"read is their own", QStringList{"read"}, {"a2", "a1"}},
        {"anyone", QStringList{"anyone"}, {"a2", "b1", "a1"}},
        {"anyone beside read", QStringList{"read", "anyone"}, {"a2", "b1", "a1"}},
        {"anyone in capitals is their own", QStringList{"ANYONE"}, {"a2", "a1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(list(caller(alice, c.fetch)));
        EXPECT_EQ(listedIds(), c.ids);
    }

    // No "fetch" right, and an empty list, see nothing.
    for (const std::optional<QStringList>& fetch : {std::optional<QStringList>(), std::optional(QStringList())}) {
        ASSERT_TRUE(list(caller(alice, fetch), {{"page_size", 10}}));
        // The refusal is an ordinary result: the block takes its default transition and puts a
        // text where the map of scans would be.
        EXPECT_EQ(history(), QVariant(QStringLiteral("PERMISSION_DENIED")));
    }
}

// The pattern is a regular expression that ignores case and may match anywhere in the name: "ice"
// finds alice, "^ice" does not. It sees the bare name, since "^al" would not match the
// "LOCAL/alice" that a row shows. A pattern that does not compile, "[", selects nobody and raises
// no error. For a caller limited to their own requests it can only narrow these: "^al" gives alice
// but not alfred.
TEST_F(StoreScanLogIT, AUserNamePatternSelectsOwnersByTheirAccountName)
{
    // The data id is the owner's name, so the listed ids read as the owners found.
    for (const char* owner : {"alice", "alfred", "Bob"})
        made(QString::fromLatin1(owner), [&](ScanRequest& r) { r.userId = userIds.value(QString::fromLatin1(owner)); });

    struct Case
    {
        const char* pattern;
        QStringList fetch;
        QString self;
        QStringList ids;
    };
    const QStringList anyone{QStringLiteral("anyone")};
    const QStringList read{QStringLiteral("read")};
    const QStringList selfOnly{QStringLiteral("selfonly")};
    const Case cases[] = {
        {"^al", anyone, "alice", {"alfred", "alice"}},
        {"^AL", anyone, "alice", {"alfred", "alice"}},
        {"ice", anyone, "alice", {"alice"}},
        {"^ice", anyone, "alice", {}},
        {"b", anyone, "alice", {"Bob"}},
        {"[", anyone, "alice", {}},
        {"^al", selfOnly, "alice", {"alice"}},
        {"^al", read, "alice", {"alice"}},
        {"bob", selfOnly, "alice", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " as " + c.self.toStdString());
        ASSERT_TRUE(list(caller(userIds.value(c.self), c.fetch), {{"username", c.pattern}}));
        EXPECT_EQ(listedIds(), c.ids);
        if (c.ids.isEmpty()) {
            // Compares the whole map, which proves an empty listing and not a refusal, and also
            // that no "est_count" is given here.
            EXPECT_EQ(history(), QVariant(QVariantMap{{"scans", QVariantList()}, {"total_count", 0}}));
        }
    }
}

TEST_F(StoreScanLogIT, ARowTellsTheRequestsProcessing)
{
    made(QStringLiteral("plain"), [](ScanRequest& r) {
        r.verdict = Verdict::Infected;
        r.blocked = true;
    });
    // Blocked is set on purpose: a request in progress must read "Processing" whatever its flag
    // says.
    made(QStringLiteral("running"), [](ScanRequest& r) {
        r.verdict = Verdict::InProgress;
        r.blocked = true;
    });
    made(QStringLiteral("unhashed"), [](ScanRequest& r) { r.isSkipHash = true; });
    made(QStringLiteral("early"), [](ScanRequest& r) { r.startTime = T + 12; });
    made(QStringLiteral("unstarted"), [](ScanRequest& r) { r.startTime = 0; });
    made(QStringLiteral("child"), [](ScanRequest& r) { r.requestType = QStringLiteral("extracted"); });
    // No user of the store has this id; the row is still listed, with an empty user name.
    made(QStringLiteral("orphan"), [](ScanRequest& r) { r.userId = 999; });
    made(QStringLiteral("fetched"), [](ScanRequest& r) {
        r.downloadUrl = QStringLiteral("https://files.test/a");
        r.downloadStatus = 3;
        r.downloadError = QStringLiteral("timed out");
    });
    // A download status without a name gives an empty text, and without an error text the
    // "error_detail" key is left out.
    made(QStringLiteral("unnamed"), [](ScanRequest& r) {
        r.downloadUrl = QStringLiteral("https://files.test/b");
        r.downloadStatus = 77;
    });
    // Extracted files are listed once a filter is given.
    ASSERT_TRUE(list(everybody(), {{"source", "127.0.0.1"}}));
    ASSERT_EQ(scans().size(), 9);

    const QVariantMap plain = row(QStringLiteral("plain"));
    EXPECT_EQ(plain.value("request_type"), QVariant("rest"));
    EXPECT_EQ(plain.value("instance_name"), QVariant("scanlog-core"));
    EXPECT_EQ(plain.value("file_info").toMap().value("display_name"), QVariant("plain.txt"));
    EXPECT_EQ(plain.value("scan_results").toMap().value("scan_all_result_a"), QVariant("Infected"));
    EXPECT_EQ(plain.value("scan_info"),
              QVariant(QVariantMap{{"source", "127.0.0.1"}, {"rule", "Seven"}, {"username", "LOCAL/alice"}}));
    EXPECT_FALSE(plain.contains("download_info"));
    EXPECT_FALSE(plain.contains("root_parent"));

    struct Case
    {
        const char* dataId;
        QString result;
        // -1: no "hash_time".
        qint64 hashTime;
        quint64 queueTime;
    };
    // Queue time is start minus upload minus hashing: 40 - 10 - 5 = 25. An extracted file has no
    // hashing taken off, so "child" gives 40 - 10 = 30. "early" would give 12 - 10 - 5 = -3 and is
    // held at 0, as is a request not started or still running. "unhashed" hides its hash time, yet
    // the 5 ms are still subtracted.
    const Case cases[] = {
        {"plain", "Blocked", 5, 25},
        {"running", "Processing", 5, 0},
        {"unhashed", "Allowed", -1, 25},
        {"early", "Allowed", 5, 0},
        {"unstarted", "Allowed", 5, 0},
        {"child", "Allowed", 5, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataId);
        const QVariantMap info = row(QString::fromLatin1(c.dataId)).value("process_info").toMap();
        EXPECT_EQ(info.value("result"), QVariant(c.result));
        EXPECT_EQ(info.value("hash_time"), c.hashTime < 0 ? QVariant() : QVariant(c.hashTime));
        EXPECT_EQ(info.value("queue_time"), QVariant(c.queueTime));
        EXPECT_EQ(info.value("post_processing"), QVariant(QVariantMap{{"actions_ran", ""}, {"actions_failed", ""}}));
    }

    EXPECT_EQ(row(QStringLiteral("orphan")).value("scan_info").toMap().value("username"), QVariant(QString()));
    EXPECT_EQ(row(QStringLiteral("fetched")).value("download_info"),
              QVariant(QVariantMap{{"url", "https://files.test/a"}, {"status", "Download Failed"},
                                   {"error_detail", "timed out"}}));
    EXPECT_EQ(row(QStringLiteral("unnamed")).value("download_info"),
              QVariant(QVariantMap{{"url", "https://files.test/b"}, {"status", ""}}));
}

TEST_F(StoreScanLogIT, AnExtractedFileNamesItsTopmostAncestor)
{
    seed(1, 1, QStringLiteral("request_type, display_name"), QStringLiteral("'rest', 'outer.zip'"));
    seed(2, 2, QStringLiteral("request_type, display_name"), QStringLiteral("'extracted', 'inner' || g"));
    // n2 comes out of n1 and n3 out of n2, so n3 shows whether the climb goes on past the direct
    // parent.
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, 2, 1), (%1, 3, 2)")
            .arg(OWN));
    // The batch is a row of its own table, without a display name; the climb has to cross from the
    // request to it through batch_link.
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, data_id) VALUES (%1, 10, 'batch')").arg(OWN));
    seed(11, 1, QStringLiteral("request_type"), QStringLiteral("'batched'"));
    sql(QStringLiteral("INSERT INTO scan.batch_link VALUES (%1, 11, %1, 10)").arg(OWN));

    // Any filter lists extracted files too; none of these has started.
    ASSERT_TRUE(list(everybody(), {{"starttime_to", 0}}));
    const QVariant outer(QVariantMap{{"display_name", "outer.zip"}, {"data_id", "n1"}});
    EXPECT_EQ(row(QStringLiteral("n3")).value("root_parent"), outer);
    EXPECT_EQ(row(QStringLiteral("n2")).value("root_parent"), outer);
    EXPECT_FALSE(row(QStringLiteral("n1")).contains("root_parent"));
    EXPECT_EQ(row(QStringLiteral("n11")).value("root_parent"),
              QVariant(QVariantMap{{"display_name", ""}, {"data_id", "batch"}}));
}

// Climbing 64 levels from n70 ends at n6, which is named as the root though it has parents itself.
// From n65 it ends at n1, the true top, so n65 is not logged. In the loop, n102 climbs to n101,
// whose parent is n102 again, and stops there with n101 as its root.
TEST_F(StoreScanLogIT, AnAncestryThatDoesNotEndStopsAfterSixtyFourLevelsOrWhereItLoops)
{
    // n1 to n70, each extracted from the one before; n101 and n102 each
    // extracted from the other.
    seed(1, 70, QStringLiteral("request_type, display_name"), QStringLiteral("'extracted', 'level' || {id}"));
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "SELECT %1, g + 1, g FROM generate_series(1, 69) g")
            .arg(OWN));
    seed(101, 2, QStringLiteral("request_type, display_name"), QStringLiteral("'extracted', 'loop' || {id}"));
    sql(QStringLiteral("INSERT INTO scan.archive_link (instance_id, request_id, archive_request_id) "
                       "VALUES (%1, 101, 102), (%1, 102, 101)")
            .arg(OWN));

    testsupport::LogCapture log;
    // A page of 100 holds all 72 rows, so the log lines counted below come from one listing of
    // every row.
    ASSERT_TRUE(list(everybody(), {{"starttime_to", 0}, {"page_size", 100}}));
    EXPECT_EQ(row(QStringLiteral("n70")).value("root_parent"),
              QVariant(QVariantMap{{"display_name", "level6"}, {"data_id", "n6"}}));
    EXPECT_EQ(row(QStringLiteral("n65")).value("root_parent"),
              QVariant(QVariantMap{{"display_name", "level1"}, {"data_id", "n1"}}));
    EXPECT_EQ(row(QStringLiteral("n102")).value("root_parent"),
              QVariant(QVariantMap{{"display_name", "loop101"}, {"data_id", "n101"}}));
    const QList<QString> deep = log.linesWithId(9151);
    // n66 to n70.
    EXPECT_EQ(deep.size(), 5) << deep.join('\n').toStdString();
    // One line for each of the two rows in the loop.
    EXPECT_EQ(log.countId(9131), 2);
}

TEST_F(StoreScanLogIT, FiltersReachTheDatabaseWithTheirTypes)
{
    made(QStringLiteral("clean"));
    // Sanitization Failed (1007), and its number modulo 256.
    seed(1000001, 1, QStringLiteral("request_type, verdict, blocked, rule_id"), QStringLiteral("'rest', 1007, true, 7"));
    // 1007 - 3 * 256 = 239: were the verdict cut to one byte on its way to the database, the
    // filter would find this row instead of the one above.
    seed(1000002, 1, QStringLiteral("request_type, verdict, blocked, rule_id"), QStringLiteral("'rest', 239, false, 8"));

    struct Case
    {
        const char* what;
        QVariantMap query;
        QStringList ids;
    };
    const Case cases[] = {
        {"a post-processing verdict by its whole number", {{"verdict", "sanitization FAILED"}}, {"n1000001"}},
        {"blocked as a number", {{"blocked", 1}}, {"n1000001"}},
        {"blocked as text", {{"blocked", "1"}}, {"n1000001"}},
        {"not blocked", {{"blocked", "0"}}, {"n1000002", "clean"}},
        {"the rule by its name", {{"rule", "Seven"}}, {"n1000001", "clean"}},
        {"a rule nobody has", {{"rule", "Nobody's"}}, {}},
        {"the workflow is no filter", {{"workflow", "anything"}}, {"n1000002", "n1000001", "clean"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(list(everybody(), c.query));
        EXPECT_EQ(listedIds(), c.ids);
    }
}

TEST_F(StoreScanLogIT, AValueThatDoesNotConvertIsTheCallersFault)
{
    made(QStringLiteral("a1"));
    struct Case
    {
        const char* option;
        QVariant value;
    };
    // "17e11" equals T as a number, but a time must be written in plain digits. Page sizes above
    // the limit are refused and not cut down, as text and as number alike.
    const Case cases[] = {
        {"page_size", "abc"},      {"page_size", "-5"},    {"page_size", "1001"},  {"page_size", 5000},
        {"first_index", "-1"},     {"first_index", "1.5"}, {"last_page", "maybe"},
        {"starttime_from", "17e11"}, {"starttime_to", "x"}, {"blocked", "yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // Refused even for a caller who may not list at all.
        EXPECT_FALSE(list(caller(2, std::nullopt), {{c.option, c.value}}));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorCode")), QVariant(400));
        EXPECT_EQ(context->m_variables.value(QStringLiteral("_errorMsgString")),
                  QVariant(tesk::workflow::invalidValueTypeText(QString::fromLatin1(c.option))));
        // An error leaves the output variable unset, so a later block cannot take it for an empty
        // listing.
        EXPECT_FALSE(context->m_variables.contains(QStringLiteral("history")));
    }
}

} // namespace

} // namespace storescanlogblock_it
