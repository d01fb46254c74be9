// The user visibility block against the real scan database and quarantine
// (rows written as SQL), fixture rules in a policy store, and the real user
// store and user manager with canned callers.

#include "core/results/getuservisibilityblock.h"

#include "resultqueryfixture.h"

#include "common/foundation/util/jsonutils.h"
#include "core/results/storescanstatusblock.h"

#include "support/qtprinters.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

#include <memory>

namespace getuservisibilityblock_it {

namespace {

using namespace resultquerytest;

// Each test seeds rows or a policy, then lets run() build a request and execute the block. It
// checks the outcome through the variables the block leaves behind. The fixture keeps no state of
// its own: the request, the services and the variables belong to the base fixture, so a result
// must be read before the next run() replaces the request.
class GetUserVisibilityIT : public ResultQueryIT
{
protected:
    // GoogleTest calls this once before the first test of the suite, so the tests share what
    // startModule() sets up and must not depend on each other's order.
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("uservisibility_it"), QStringLiteral("visibility-core"));
    }

    // Runs the block as the caller of the key (a cookie session for
    // COOKIE_SESSION) in the mode about the input; the query parameters
    // "timerange" and "rule" reach the block when given.
    bool run(const QString& mode, const QString& caller, const QString& input, QVariantMap options = {},
             const QVariantMap& query = {})
    {
        // The request is set up first, while options holds just what the test passed. The fixed
        // options follow, and QVariantMap::insert replaces an existing value, so a test cannot
        // override "type" or the output names through its own map. The map is taken by value,
        // which leaves the caller's copy alone.
        newRequest(caller, input, options, query);
        options.insert(QStringLiteral("type"), mode);
        // From here on the values are names of variables, not data: the block writes its level to
        // "level", a failure code to "err", and the caller's id and fetch rights to "caller.id"
        // and "caller.fetch". The assertions read the results back under these names, so a change
        // here must be made there too.
        options.insert(QStringLiteral("output"), QStringLiteral("level"));
        options.insert(QStringLiteral("error"), QStringLiteral("err"));
        options.insert(QStringLiteral("user_id"), QStringLiteral("caller.id"));
        options.insert(QStringLiteral("fetch_right"), QStringLiteral("caller.fetch"));
        return runBlock(QStringLiteral("GetUserVisibility"), options);
    }

    // The level the block wrote; -1 when it wrote none.
    int level() const { return has(QStringLiteral("level")) ? variable(QStringLiteral("level")).toInt() : -1; }
};

// In this mode the item plays no part: the level is the highest that any rule of the policy grants
// to the caller's roles. Every run passes an input and a malformed time range on purpose. A lookup
// would read that range and fail with a code in "err", so a successful run shows that none took
// place.
TEST_F(GetUserVisibilityIT, HighestIsTheMostAnyRuleGrantsTheCallersRolesAndLooksNothingUp)
{
    struct Case
    {
        const char* what;
        // A rule without "result_allowed" grants 3 to everybody, even without a credential. With
        // entries, "#" matches every caller including nobody, while "*" needs at least one role.
        // For the entries role 2 with 2 and "#" with 1, GRADED matches both and gets the larger,
        // 2; MEMBER and NOBODY match just "#" and get 1.
        const char* rules;
        QString caller;
        int level;
    };
    // The last three cases put one "*" entry to three callers: MEMBER has a role and gets 2,
    // whereas a known user without roles and a caller without a credential both get 0. Being
    // signed in is therefore not enough for "*".
    const Case cases[] = {
        {"no rules", R"({"items": []})", GRADED, 0},
        {"no rules, nobody", R"({"items": []})", NOBODY, 0},
        {"an entry-less rule", R"({"items": [{"id": 2, "name": "Open"}]})", GRADED, 3},
        {"an entry-less rule, nobody", R"({"items": [{"id": 2, "name": "Open"}]})", NOBODY, 3},
        {"role 2 beside everyone's 1", ALL_RULES, GRADED, 3},
        {"role 2 and everyone", R"({"items": [{"id": 1, "name": "Graded",
            "result_allowed": [{"role": "2", "visibility": 2}, {"role": "#", "visibility": 1}]}]})",
         GRADED, 2},
        {"everyone's entry for role 1", R"({"items": [{"id": 1, "name": "Graded",
            "result_allowed": [{"role": "2", "visibility": 2}, {"role": "#", "visibility": 1}]}]})",
         MEMBER, 1},
        {"everyone's entry for nobody", R"({"items": [{"id": 1, "name": "Graded",
            "result_allowed": [{"role": "2", "visibility": 2}, {"role": "#", "visibility": 1}]}]})",
         NOBODY, 1},
        {"any role for role 1", R"({"items": [{"id": 4, "name": "Members",
            "result_allowed": [{"role": "*", "visibility": 2}]}]})",
         MEMBER, 2},
        {"any role for a caller without roles", R"({"items": [{"id": 4, "name": "Members",
            "result_allowed": [{"role": "*", "visibility": 2}]}]})",
         ROLELESS, 0},
        {"any role for nobody", R"({"items": [{"id": 4, "name": "Members",
            "result_allowed": [{"role": "*", "visibility": 2}]}]})",
         NOBODY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The policy is replaced before each run, so a case sees its own rules and none left from
        // the case before.
        usePolicy(c.rules);
        ASSERT_TRUE(run(QStringLiteral("Highest"), c.caller, QStringLiteral("unknown"),
                        {{"store_scanrequest", true}}, {{"timerange", "abc"}}));
        // level() gives -1 for a variable that was not written, so an expected 0 also proves that
        // the block wrote a zero and did not merely stay silent.
        EXPECT_EQ(level(), c.level);
        // "timeLimiter" is written on the way to a hash lookup and "_cached_scan_request" after an
        // item was found. Both are absent here although "store_scanrequest" is set, because
        // Highest mode finds no item whose document it could hand on.
        EXPECT_FALSE(has(QStringLiteral("timeLimiter")));
        EXPECT_FALSE(has(QStringLiteral("_cached_scan_request")));
        EXPECT_FALSE(has(QStringLiteral("err")));
    }
}

// The level is what the item's own rule grants the caller, raised to at least 1 if the item is the
// caller's or has no owner. For "closed-of-3" the rule grants 0: MEMBER, its owner, is lifted to 1
// and GRADED stays at 0. The floor does not add to a grant: GRADED gets 2 for the own file
// "graded-of-2", not 3.
TEST_F(GetUserVisibilityIT, RuleModeGrantsWhatTheItemsRuleGivesWithAFloorOfOneForItsOwner)
{
    insertRequest(1, QStringLiteral("graded-of-2"), GRADED_ID, 1, QStringLiteral("Graded"));
    insertRequest(2, QStringLiteral("closed-of-3"), MEMBER_ID, 3, QStringLiteral("Closed"));
    // Owner 0 means that the file was submitted without a user. Such a file counts as everybody's
    // own, so even a closed rule leaves 1 to GRADED and NOBODY.
    insertRequest(3, QStringLiteral("closed-of-nobody"), 0, 3, QStringLiteral("Closed"));
    insertRequest(4, QStringLiteral("open-of-3"), MEMBER_ID, 2, QStringLiteral("Open"));
    // Rule 9 was deleted after the file ran; rule 0 never existed.
    insertRequest(5, QStringLiteral("deleted-of-3"), MEMBER_ID, 9, QStringLiteral("Gone"));
    insertRequest(6, QStringLiteral("rule-0-of-3"), MEMBER_ID, 0, QString());
    // Rule id -1 marks a quarantine record without a rule and differs from the id of a deleted
    // rule: GRADED, who is not the owner, gets 1 for this record but 0 for "q-deleted-of-3" with
    // rule 9.
    insertQuarantined(QStringLiteral("q-no-rule-of-3"), MEMBER_ID, -1);
    insertQuarantined(QStringLiteral("q-closed-of-3"), MEMBER_ID, 3);
    insertQuarantined(QStringLiteral("q-deleted-of-3"), MEMBER_ID, 9);
    insertQuarantined(QStringLiteral("q-graded-of-3"), MEMBER_ID, 1);
    struct Case
    {
        const char* item;
        QString caller;
        int level;
    };
    // An item found in neither store has no rule and no owner, so it ends at the floor of 1 like
    // an ownerless file under a closed rule. A rule that no longer exists grants nothing, which
    // leaves 1 to the owner and 0 to others.
    const Case cases[] = {
        {"graded-of-2", GRADED, 2},
        {"graded-of-2", MEMBER, 1},
        {"graded-of-2", NOBODY, 1},
        {"closed-of-3", MEMBER, 1},
        {"closed-of-3", GRADED, 0},
        {"closed-of-3", NOBODY, 0},
        {"closed-of-nobody", GRADED, 1},
        {"closed-of-nobody", NOBODY, 1},
        {"open-of-3", GRADED, 3},
        {"open-of-3", NOBODY, 3},
        {"deleted-of-3", MEMBER, 1},
        {"deleted-of-3", GRADED, 0},
        {"deleted-of-3", NOBODY, 0},
        {"rule-0-of-3", MEMBER, 1},
        {"rule-0-of-3", GRADED, 0},
        {"q-no-rule-of-3", GRADED, 1},
        {"q-closed-of-3", MEMBER, 1},
        {"q-closed-of-3", GRADED, 0},
        {"q-deleted-of-3", GRADED, 0},
        {"q-graded-of-3", GRADED, 2},
        {"found nowhere", GRADED, 1},
        {"found nowhere", NOBODY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " asked by " << c.caller.toStdString());
        ASSERT_TRUE(run(QStringLiteral("Rule"), c.caller, QString::fromLatin1(c.item)));
        EXPECT_EQ(level(), c.level);
    }
}

// Owner mode ignores the rules and knows two answers: 4 if the item is the caller's, has no owner
// or was not found, and 0 otherwise. The file "of-2" has a rule that grants 1 to MEMBER in Rule
// mode, yet MEMBER gets 0 here.
TEST_F(GetUserVisibilityIT, OwnerModeShowsEverythingToTheOwnerAndOfItemsWithoutOneAndNothingToOthers)
{
    insertRequest(1, QStringLiteral("of-2"), GRADED_ID, 1, QStringLiteral("Graded"));
    insertRequest(2, QStringLiteral("of-nobody"), 0, 3, QStringLiteral("Closed"));
    insertRequest(3, QStringLiteral("of-5"), COOKIE_ID, 2, QStringLiteral("Open"));
    insertQuarantined(QStringLiteral("q-of-3"), MEMBER_ID, -1);
    // A record stored without a data id is no item of an empty input.
    insertQuarantined(QString(), MEMBER_ID, -1);
    struct Case
    {
        const char* item;
        QString caller;
        int level;
    };
    // The cookie session gets 0 for its own file "of-5", because without its token it is not
    // accepted as user 5. The empty input gets 4 for GRADED; had it matched the record of user 3
    // stored without a data id, the answer would be 0.
    const Case cases[] = {
        {"of-2", GRADED, 4},     {"of-2", MEMBER, 0},         {"of-2", NOBODY, 0},
        {"of-nobody", MEMBER, 4}, {"of-nobody", NOBODY, 4},    {"of-5", COOKIE_SESSION, 0},
        {"q-of-3", MEMBER, 4},   {"q-of-3", GRADED, 0},       {"found nowhere", MEMBER, 4},
        {"", GRADED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.item << " asked by " << c.caller.toStdString());
        ASSERT_TRUE(run(QStringLiteral("Owner"), c.caller, QString::fromLatin1(c.item)));
        EXPECT_EQ(level(), c.level);
    }
    // The cookie session counts once its missing token is allowed.
    ASSERT_TRUE(run(QStringLiteral("Owner"), COOKIE_SESSION, QStringLiteral("of-5"), {{"skip_csrf_token", true}}));
    // The table above expects 0 for the same caller and file; the skip_csrf_token option is the
    // whole difference.
    EXPECT_EQ(level(), 4);
}

TEST_F(GetUserVisibilityIT, AHashLookupReachesBackTheTimeRangeAndABadRangeFailsWithItsCode)
{
    // Owner mode shows whether the hash found the file of user 3: 0 for
    // caller 2 when it did, 4 when nothing was found.
    insertRequest(1, QStringLiteral("recent"), MEMBER_ID, 1, QStringLiteral("Graded"), 'a', 8759);
    // The two files are 8759 and 8761 hours old, one hour on either side of the longest range of
    // 8760. That margin keeps the result steady however long the test itself takes.
    insertRequest(2, QStringLiteral("old"), MEMBER_ID, 1, QStringLiteral("Graded"), 'b', 8761);
    struct Case
    {
        const char* what;
        QString input;
        // An invalid variant leaves the parameter out of the query, while a variant holding a null
        // QString is still valid and sends an empty value. The cases "no range" and "an empty
        // range" rest on this difference.
        QVariant timeRange; // invalid: not given
        int level;
        // The limit's distance from now in hours; -1: no limit (0).
        qint64 hoursBack;
    };
    const Case cases[] = {
        {"a year reaches 8759 hours back by MD5", md5Of('a'), QStringLiteral("8760"), 0, 8760},
        {"by SHA-1", sha1Of('a'), QStringLiteral("8760"), 0, 8760},
        {"by SHA-256", sha256Of('a'), QStringLiteral("8760"), 0, 8760},
        {"a year does not reach 8761 hours back", md5Of('b'), QStringLiteral("8760"), 4, 8760},
        {"no range is no limit", md5Of('b'), {}, 0, -1},
        {"an empty range is no limit", md5Of('b'), QString(), 0, -1},
        {"range 0 is no limit", md5Of('b'), QStringLiteral("0"), 0, -1},
        {"a range given as a number", md5Of('a'), 8760, 0, 8760},
        {"an hour", md5Of('a'), QStringLiteral("1"), 4, 1},
        {"an unknown hash", md5Of('c'), QStringLiteral("0"), 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap query;
        if (c.timeRange.isValid())
            query.insert(QStringLiteral("timerange"), c.timeRange);
        // The block reads the clock at some moment between these two stamps, so the exact limit
        // cannot be known. It must lie between "before" and "after", each moved back by the range,
        // which still catches an error of a single hour.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(run(QStringLiteral("Owner"), GRADED, c.input, {}, query));
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        EXPECT_EQ(level(), c.level);
        // The limit is written even when there is none, as 0. A later step can therefore tell "no
        // limit" from "no hash lookup", for which the variable is absent.
        ASSERT_TRUE(has(QStringLiteral("timeLimiter")));
        const qint64 limit = variable(QStringLiteral("timeLimiter")).toLongLong();
        if (c.hoursBack < 0) {
            EXPECT_EQ(limit, 0);
        } else {
            EXPECT_GE(limit, before - c.hoursBack * HOUR);
            EXPECT_LE(limit, after - c.hoursBack * HOUR);
        }
    }

    // The range must be a whole number of hours from 0 to 8760. One hour too many, a negative
    // number, a fraction and a word all make the block fail, even though the hash itself is known,
    // and none is cut to the nearest allowed value.
    for (const char* bad : {"8761", "-1", "1.5", "abc"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(run(QStringLiteral("Owner"), GRADED, md5Of('a'), {}, {{"timerange", bad}}));
        EXPECT_EQ(variable(QStringLiteral("err")), QVariant(QStringLiteral("TIME_RANGE_INVALID")));
        EXPECT_FALSE(has(QStringLiteral("level")));
        EXPECT_FALSE(has(QStringLiteral("timeLimiter")));
        // What was written of the caller before stays.
        EXPECT_EQ(variable(QStringLiteral("caller.id")), QVariant(quint64(GRADED_ID)));
    }

    // A known data id never reads the range.
    ASSERT_TRUE(run(QStringLiteral("Owner"), GRADED, QStringLiteral("old"), {}, {{"timerange", "abc"}}));
    // "old" is a data id, and it is matched before any hash is tried. GRADED gets 0 because the
    // file of user 3 was found, and the malformed range does no harm.
    EXPECT_EQ(level(), 0);
    EXPECT_FALSE(has(QStringLiteral("timeLimiter")));
    EXPECT_FALSE(has(QStringLiteral("err")));
}

// An input that matches no data id takes the hash path whatever its length, so the range is
// checked and the limit written. "short" cannot be a hash, so the quarantine is asked next. Its
// record belongs to user 3, which gives GRADED 0 and not the 4 of an unknown item.
TEST_F(GetUserVisibilityIT, AnInputOfNoHashLengthStillWritesTheLimitAndFallsToTheQuarantine)
{
    insertQuarantined(QStringLiteral("short"), MEMBER_ID, -1);
    ASSERT_TRUE(run(QStringLiteral("Owner"), GRADED, QStringLiteral("short"), {}, {{"timerange", "24"}}));
    EXPECT_EQ(level(), 0);
    EXPECT_TRUE(has(QStringLiteral("timeLimiter")));
    EXPECT_GT(variable(QStringLiteral("timeLimiter")).toLongLong(), 0);
}

TEST_F(GetUserVisibilityIT, ARuleNameBoundsTheHashLookupAndAnUnknownOneFindsNothing)
{
    // The same MD5 leads to two records of different owners: the file of user 3 in the scan
    // database, found by its hash, and a quarantine record of user 2 that has the MD5 as its data
    // id. The level in Owner mode thus shows which store answered.
    insertRequest(1, QStringLiteral("graded"), MEMBER_ID, 1, QStringLiteral("Graded"), 'a');
    // Found by hash under no rule: the quarantine record answers instead.
    insertQuarantined(md5Of('a'), GRADED_ID, -1);
    struct Case
    {
        QVariant rule; // invalid: not given
        int level;     // 0: the file of user 3; 4: the caller's own record
    };
    // A missing and an empty rule name leave the lookup unbounded. A name must match exactly:
    // "graded" does not find the file of rule "Graded", and "Open" exists but is not that file's
    // rule. In both cases the quarantine answers with the caller's own record, hence 4.
    const Case cases[] = {
        {{}, 0},
        {QString(), 0},
        {QStringLiteral("Graded"), 0},
        {QStringLiteral("Open"), 4},
        {QStringLiteral("graded"), 4},
        {QStringLiteral("No such rule"), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule.toString().toStdString());
        QVariantMap query;
        if (c.rule.isValid())
            query.insert(QStringLiteral("rule"), c.rule);
        ASSERT_TRUE(run(QStringLiteral("Owner"), GRADED, md5Of('a'), {}, query));
        EXPECT_EQ(level(), c.level);
    }
}

TEST_F(GetUserVisibilityIT, AQuarantinedDocumentIsHandedOnWithItsOwnerOnlyWhenAsked)
{
    insertQuarantined(QStringLiteral("quarantined"), MEMBER_ID, 1,
                      QStringLiteral(R"({"data_id": "quarantined", "scan_results": {"scan_all_result_i": 1}})"));
    insertQuarantined(QStringLiteral("unreadable"), MEMBER_ID, 1, QStringLiteral("not json"));

    ASSERT_TRUE(run(QStringLiteral("Rule"), GRADED, QStringLiteral("quarantined"), {{"store_scanrequest", true}}));
    EXPECT_EQ(level(), 2);
    // The stored document holds no owner; the block adds "userId" from the quarantine record. Both
    // sides are compared as JSON text because JSON has a single number type, so different integer
    // types in the variants do not matter.
    const QVariantMap expected{{"data_id", "quarantined"},
                               {"scan_results", QVariantMap{{"scan_all_result_i", 1}}},
                               {"userId", MEMBER_ID}};
    EXPECT_EQ(tesk::mapToJson(variable(QStringLiteral("_cached_scan_request")).toMap()),
              tesk::mapToJson(expected));

    ASSERT_TRUE(run(QStringLiteral("Rule"), GRADED, QStringLiteral("unreadable"), {{"store_scanrequest", true}}));
    // A document that cannot be parsed does not fail the block. The variable is still written,
    // with the owner as its sole member.
    EXPECT_EQ(variable(QStringLiteral("_cached_scan_request")).toMap(), (QVariantMap{{"userId", MEMBER_ID}}));

    // An explicit false and a missing option must behave alike. The invalid variant stands for the
    // missing one and is not inserted.
    for (const QVariant& store : {QVariant(false), QVariant()}) {
        QVariantMap options;
        if (store.isValid())
            options.insert(QStringLiteral("store_scanrequest"), store);
        ASSERT_TRUE(run(QStringLiteral("Rule"), GRADED, QStringLiteral("quarantined"), options));
        EXPECT_EQ(level(), 2);
        EXPECT_FALSE(has(QStringLiteral("_cached_scan_request")));
    }
}

TEST_F(GetUserVisibilityIT, AFoundRequestsDocumentIsHandedOnWithItsOwnerAndPageOnlyWhenAsked)
{
    using tesk::core::ScanLookUpType;
    insertRequest(1, QStringLiteral("arch"), MEMBER_ID, 1, QStringLiteral("Graded"), 'a');
    insertRequest(2, QStringLiteral("child"), GRADED_ID, 1, QStringLiteral("Graded"), 'b');
    sql(QStringLiteral(R"(UPDATE scan.file SET metadata = '{"ticket": 1}' WHERE request_id = 1)"));
    sql(QStringLiteral("UPDATE scan.file SET request_type = 'extracted' WHERE request_id = 2"));
    // The first argument is the child and the second its archive. This link gives the document of
    // "child" its parent members, which the self-only check below needs in order to have something
    // to leave out.
    linkToArchive(2, 1);
    struct Case
    {
        const char* what;
        QString type;
        QString input;
        QVariantMap query;
        // "DataId" and "Hash" are not visibility modes, so they run as Rule mode, but the same
        // option also chooses the kind of document. "Rule" names no kind, hence Invalid. The field
        // tells documentOf() which kind to build for comparison.
        ScanLookUpType lookUp;
        quint64 first;
        quint64 size;
    };
    const Case cases[] = {
        {"by data id", "DataId", "arch", {}, ScanLookUpType::DataId, 0, 50},
        {"by hash, without metadata", "Hash", md5Of('a'), {}, ScanLookUpType::Hash, 0, 50},
        {"in rule mode under another name", "Rule", "arch", {}, ScanLookUpType::Invalid, 0, 50},
        {"with a page", "DataId", "arch", {{"first_index", "1"}, {"page_size", "5"}}, ScanLookUpType::DataId, 1, 5},
        {"page size 0", "DataId", "arch", {{"page_size", 0}}, ScanLookUpType::DataId, 0, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run(c.type, GRADED, c.input, {{"store_scanrequest", true}}, c.query));
        EXPECT_EQ(level(), 2);
        QVariantMap expected = documentOf(c.input, c.lookUp, c.first, c.size);
        // Without this check, two documents that are both empty would compare equal and the case
        // would prove nothing.
        ASSERT_TRUE(expected.contains(QStringLiteral("data_id")));
        expected.insert(QStringLiteral("userId"), MEMBER_ID);
        EXPECT_EQ(tesk::mapToJson(variable(QStringLiteral("_cached_scan_request")).toMap()),
                  tesk::mapToJson(expected));
    }
    // Self-only leaves out the page and the parent members.
    ASSERT_TRUE(run(QStringLiteral("DataId"), GRADED, QStringLiteral("child"), {{"store_scanrequest", true}},
                    {{"selfonly", "TRUE"}}));
    const QVariantMap child = variable(QStringLiteral("_cached_scan_request")).toMap();
    EXPECT_EQ(child.value(QStringLiteral("data_id")), QVariant(QStringLiteral("child")));
    EXPECT_FALSE(child.contains(QStringLiteral("parent_data_id")));
    ASSERT_TRUE(run(QStringLiteral("DataId"), GRADED, QStringLiteral("child"), {{"store_scanrequest", true}}));
    // The same request without "selfonly" contains the parent, so its absence above comes from the
    // parameter and not from a broken link.
    EXPECT_TRUE(variable(QStringLiteral("_cached_scan_request")).toMap().contains(QStringLiteral("parent_data_id")));

    for (const QVariant& store : {QVariant(false), QVariant()}) {
        QVariantMap options;
        if (store.isValid())
            options.insert(QStringLiteral("store_scanrequest"), store);
        ASSERT_TRUE(run(QStringLiteral("DataId"), GRADED, QStringLiteral("arch"), options));
        EXPECT_EQ(level(), 2);
        EXPECT_FALSE(has(QStringLiteral("_cached_scan_request")));
    }
}

TEST_F(GetUserVisibilityIT, TheCallersIdAndFetchRightsAreWrittenOnlyWhenACredentialWasPresented)
{
    const QStringList read{QStringLiteral("read")};
    struct Case
    {
        const char* what;
        QString caller;
        QVariantMap options;
        QVariantMap query;
        QVariant id;    // invalid: not written
        QVariant fetch; // invalid: not written
    };
    // A credential that is presented but not accepted, such as an unknown key or a cookie without
    // its token, still writes id 0 and an empty list. With no credential, neither variable is
    // written. A known user without the right gets the id and an empty list.
    const Case cases[] = {
        {"an API key", GRADED, {}, {}, quint64(GRADED_ID), QStringList{"read", "anyone"}},
        {"without the fetch right", ROLELESS, {}, {}, quint64(4), QStringList()},
        {"the session_id option", NOBODY, {}, {{"session_id", MEMBER}}, quint64(MEMBER_ID), read},
        {"a cookie without its token", COOKIE_SESSION, {}, {}, quint64(0), QStringList()},
        {"a cookie, token not needed", COOKIE_SESSION, {{"skip_csrf_token", true}}, {}, quint64(COOKIE_ID), read},
        {"an unknown key", QStringLiteral("ff"), {}, {}, quint64(0), QStringList()},
        {"nothing presented", NOBODY, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(run(QStringLiteral("Highest"), c.caller, QString(), c.options, c.query));
        EXPECT_EQ(variable(QStringLiteral("caller.id")), c.id);
        EXPECT_EQ(variable(QStringLiteral("caller.fetch")), c.fetch);
    }
}

// The page parameters are checked before anything else, so a bad one stops the block even if the
// data id is known. The failure goes to "_errorCode" and "_errorMsgString", not to "err", and
// unlike a bad time range it leaves no caller id behind.
TEST_F(GetUserVisibilityIT, APageValueThatIsNoWholeNumberIs400AndNothingIsWritten)
{
    insertRequest(1, QStringLiteral("known"), GRADED_ID, 1, QStringLiteral("Graded"));
    for (const char* option : {"page_size", "first_index"}) {
        for (const char* bad : {"abc", "-1"}) {
            SCOPED_TRACE(testing::Message() << option << " " << bad);
            EXPECT_FALSE(run(QStringLiteral("Rule"), GRADED, QStringLiteral("known"), {{"store_scanrequest", true}},
                             {{option, bad}, {"timerange", "24"}}));
            EXPECT_EQ(variable(QStringLiteral("_errorCode")), QVariant(400));
            EXPECT_EQ(variable(QStringLiteral("_errorMsgString")),
                      QVariant(QStringLiteral("Invalid value type for option '%1'").arg(QLatin1String(option))));
            for (const char* written :
                 {"level", "caller.id", "caller.fetch", "timeLimiter", "_cached_scan_request", "err"})
                EXPECT_FALSE(has(QString::fromLatin1(written))) << written;
        }
    }
    // Valid page parameters are accepted without "store_scanrequest" and leave the level alone,
    // even with a first index beyond the single file.
    ASSERT_TRUE(run(QStringLiteral("Rule"), GRADED, QStringLiteral("known"), {},
                    {{"page_size", "10"}, {"first_index", "10"}, {"selfonly", "TRUE"}}));
    EXPECT_EQ(level(), 2);
}

TEST_F(GetUserVisibilityIT, AServiceTheDecisionNeedsThatIsMissingFailsTheBlockInsteadOfGranting)
{
    // The registry starts with the user manager alone and gains one service per step, so each
    // failing run lacks something the next step supplies. It holds plain pointers and is itself
    // used through a pointer, so it must outlive the runs.
    tesk::ServiceRegistry partial;
    partial.add<tesk::rest::UserManager>(&callers.userManager);
    services = &partial;
    // No rule store: not even "Highest" can be decided.
    EXPECT_FALSE(run(QStringLiteral("Highest"), GRADED, QString()));
    EXPECT_FALSE(has(QStringLiteral("level")));

    partial.add<tesk::rest::ConfigDb>(&callers.store);
    EXPECT_TRUE(run(QStringLiteral("Highest"), GRADED, QString()));
    // No scan database, then no quarantine: the owner of the item is unknown.
    EXPECT_FALSE(run(QStringLiteral("Owner"), GRADED, QStringLiteral("anything")));
    EXPECT_FALSE(has(QStringLiteral("level")));
    partial.add(db.get());
    EXPECT_FALSE(run(QStringLiteral("Owner"), GRADED, QStringLiteral("anything")));
    EXPECT_FALSE(has(QStringLiteral("level")));
    partial.add(quarantine.get());
    EXPECT_TRUE(run(QStringLiteral("Owner"), GRADED, QStringLiteral("anything")));
    // With all services present the unknown item yields 4, the most open answer. This is why a
    // missing store has to fail the block: treating it as "not found" would grant 4 to everybody.
    EXPECT_EQ(level(), 4);
}

} // namespace

} // namespace getuservisibilityblock_it
