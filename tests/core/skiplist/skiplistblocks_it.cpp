// The skip-list blocks run directly on the real configuration store of a
// database on the test cluster, the skip-list path guarded by its validator
// as the core registers it.

#include "core/coreblockrun.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/skiplist/skiplist.h"
#include "rest/configdb.h"
#include "rest/skiplistvalidator.h"
#include "support/dbpgmodule.h"
#include "support/owncluster.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace skiplistblocks_it {

using tesk::core::SKIP_CONFIGURATION_KEY;
using tesk::rest::ConfigDb;

namespace {

// Text that is no JSON object, a typing error included, comes out as an empty map without
// complaint.
QVariantMap parsed(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).toVariant().toMap();
}

// A path whose objects any shape may take: lists the skip-list validator
// would refuse (a hash in two lists, a list missing).
const QString LOOSE_PATH = QStringLiteral("/test/skip");

class AcceptingValidator : public ConfigDb::Validator
{
public:
    QString validate(const QVariantMap&) override { return {}; }
};

const QString MD5_A = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QString MD5_B = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
const QString MD5_C = QStringLiteral("0cc175b9c0f1b6a831c399e269772661");
const QString SHA1 = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");
const QString SHA256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// One run of a skip-list block with the configuration store as its service.
struct SkipRun
{
    // The context points at this object's own registry, so a copy of a SkipRun would still use the
    // services of the one it was copied from. The store stays the fixture's and must outlive the
    // run.
    explicit SkipRun(ConfigDb* store)
    {
        services.add<ConfigDb>(store);
        context.m_services = &services;
    }

    bool run(const char* block, const QVariant& input, const QString& path = SKIP_CONFIGURATION_KEY)
    {
        // Clears what an earlier run left, so that an "err" or "stored" found afterwards comes
        // from this run.
        context.m_variables.clear();
        context.insert(QStringLiteral("config"), path);
        // An invalid QVariant leaves the variable out altogether, which is how a test runs a block
        // without input.
        if (input.isValid())
            context.insert(QStringLiteral("input"), input);
        context.insert(QStringLiteral("user"), QStringLiteral("LOCAL/admin"));
        // The values with "&" refer to variables inserted above; "stored" and "err" are the names
        // under which result() and error() look for what the block puts out.
        return coretest::startBlock(QLatin1String(block),
                                    {{"config", "&config"}, {"input", "&input"}, {"user", "&user"},
                                     {"result", "stored"}, {"error", "err"}},
                                    context);
    }

    QString error() const { return context.m_variables.value(QStringLiteral("err")).toString(); }
    // An invalid QVariant when the block stored no result, while error() reads as an empty text
    // when there was none.
    QVariant result() const { return context.m_variables.value(QStringLiteral("stored")); }

    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

class SkipListBlocksIT : public testsupport::DbpgSuite<SkipListBlocksIT>
{
public:
    static constexpr const char* database = "skiplistblocks_it";
    static constexpr const char* instance = "skip-list-blocks";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // Both paths hold an empty object, as a path does before its first change.
        testsupport::runSql(setup, QStringLiteral("INSERT INTO setup.shared_parameter (key, value, last_time) "
                                                  "VALUES ('%1', '{}', 0), ('%2', '{}', 0) ON CONFLICT (key) DO "
                                                  "UPDATE SET value = EXCLUDED.value")
                                       .arg(SKIP_CONFIGURATION_KEY, LOOSE_PATH));
        store = std::make_unique<ConfigDb>();
        store->init(manager);
        store->addValidator(SKIP_CONFIGURATION_KEY, new tesk::rest::SkiplistValidator(store.get()));
        store->addValidator(LOOSE_PATH, new AcceptingValidator);
        // Made last and, in TearDown, dropped first, because its registry holds a bare pointer to
        // the store.
        run = std::make_unique<SkipRun>(store.get());
    }

    void TearDown() override
    {
        run.reset();
        store.reset();
    }

    // Goes through the path's validator like any change, so an object seeded under the skip-list
    // path must be valid there. The assertion leaves just this function: a test goes on after a
    // failed seed.
    void seed(const QString& json, const QString& path = SKIP_CONFIGURATION_KEY)
    {
        QString error;
        ASSERT_TRUE(store->setConfiguration(path, parsed(json), QString(), error)) << error.toStdString();
    }

    QVariantMap stored(const QString& path = SKIP_CONFIGURATION_KEY) { return store->getConfiguration(path); }

    std::unique_ptr<ConfigDb> store;
    std::unique_ptr<SkipRun> run;
};

// The three lists with A whitelisted and B blacklisted, both in lower case.
QString baseObject()
{
    return QStringLiteral(R"({"blacklist": {"%1": {"comment": "bad"}}, "skip": {},
                              "whitelist": {"%2": {"comment": "good"}}})")
        .arg(MD5_B, MD5_A);
}

TEST_F(SkipListBlocksIT, AnAddThatIsRefusedStoresNothingAndSaysWhy)
{
    const QString invalidType = QStringLiteral("Invalid skip type. Skip type must be blacklist|whitelist|skip");
    const QString invalidHash = QStringLiteral("Invalid hash or duplicated hash found");
    // Checking does not stop at the first fault: a bad hash under "blacklist" and the unknown list
    // "zzz" log 4605 and 4603 in the same run, and the error returned is the one about the list.
    // MD5_A in upper case counts as a duplicate because the base object whitelists that digest in
    // lower case.
    const struct
    {
        const char* name;
        QString request;
        QString error;
        QList<quint64> logged;
    } cases[] = {
        {"list name with a capital", QStringLiteral(R"({"Blacklist": {"%1": {"comment": "c"}}})").arg(MD5_C),
         invalidType, {4603}},
        {"empty list", QStringLiteral(R"({"skip": {}})"), QStringLiteral("Found skip type contains no hash"), {4604}},
        {"31 digits", QStringLiteral(R"({"blacklist": {"%1": {"comment": "c"}}})").arg(MD5_C.left(31)), invalidHash,
         {4605}},
        {"a g in 32 characters", QStringLiteral(R"({"blacklist": {"%1g": {"comment": "c"}}})").arg(MD5_C.left(31)),
         invalidHash, {4605}},
        {"whitelisted hash sent upper-case for the blacklist",
         QStringLiteral(R"({"blacklist": {"%1": {"comment": "c"}}})").arg(MD5_A.toUpper()), invalidHash, {4605}},
        {"bad hash, then an unknown list", QStringLiteral(R"({"blacklist": {"xyz": {"comment": "c"}}, "zzz": {}})"),
         invalidType, {4605, 4603}},
        {"good blacklist, bad whitelist",
         QStringLiteral(R"({"blacklist": {"%1": {"comment": "c"}}, "whitelist": {"nothex": {"comment": "c"}}})").arg(MD5_C),
         invalidHash, {4605}},
        {"entry the validator refuses", QStringLiteral(R"({"skip": {"%1": "text"}})").arg(MD5_C),
         QStringLiteral("Error while modifying configuration. "), {4606}},
    };
    seed(baseObject());
    const QVariantMap before = stored();
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        EXPECT_FALSE(run->run("AddToSkipList", parsed(c.request))) << c.name;
        EXPECT_TRUE(run->error().startsWith(c.error)) << c.name << ": " << run->error().toStdString();
        EXPECT_FALSE(run->result().isValid()) << c.name;
        const QList<QString> lines = capture.sync();
        for (const quint64 id : c.logged)
            EXPECT_EQ(testsupport::linesOf(lines, id).size(), 1) << c.name << " " << id;
        // The whole object is compared, so a good part stored before the bad part was found would
        // show, as with a good blacklist beside a bad whitelist.
        EXPECT_EQ(stored(), before) << c.name;
    }
    // The validator's own text follows the store's prefix.
    EXPECT_FALSE(run->run("AddToSkipList", parsed(QStringLiteral(R"({"skip": {"%1": "text"}})").arg(MD5_C))));
    EXPECT_GT(run->error().size(), QStringLiteral("Error while modifying configuration. ").size());
}

TEST_F(SkipListBlocksIT, AnAddMergesTheHashesAndReplacesTheSameHashInAnyCase)
{
    seed(baseObject());
    // MD5_B is blacklisted in lower case and sent in upper case: the old key must go and the sent
    // spelling stay, or the digest would be listed twice. MD5_A is not mentioned and keeps its
    // place.
    const QString request = QStringLiteral(R"({"blacklist": {"%1": {"comment": "worse"}},
                                               "skip": {"%2": {"comment": "big", "engines": ["sigav"]}}})")
                                .arg(MD5_B.toUpper(), SHA256.toUpper());
    ASSERT_TRUE(run->run("AddToSkipList", parsed(request))) << run->error().toStdString();
    const QVariantMap expected = parsed(QStringLiteral(R"({"blacklist": {"%1": {"comment": "worse"}},
                                                          "skip": {"%2": {"comment": "big", "engines": ["sigav"]}},
                                                          "whitelist": {"%3": {"comment": "good"}}})")
                                            .arg(MD5_B.toUpper(), SHA256.toUpper(), MD5_A));
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(run->result(), QVariant(expected));
    EXPECT_FALSE(run->context.m_variables.contains(QStringLiteral("err")));
}

TEST_F(SkipListBlocksIT, AnAddToAnEmptyPathCreatesTheNamedListsForTheValidatorToJudge)
{
    // From an empty object an add has to name all three lists at once, since the object it leaves
    // is what the validator judges.
    const QString all = QStringLiteral(R"({"blacklist": {"%1": {"comment": "c"}}, "skip": {"%2": {"comment": "s",
                                          "engines": []}}, "whitelist": {"%3": {"comment": "w"}}})")
                            .arg(MD5_A, SHA1, MD5_B);
    ASSERT_TRUE(run->run("AddToSkipList", parsed(all))) << run->error().toStdString();
    EXPECT_EQ(stored(), parsed(all));

    // Starts over within the test: SetUp writes the empty object back over the lists just stored
    // and builds a new store and run on it.
    TearDown();
    SetUp();
    // With the blacklist alone the object would lack "skip" and "whitelist", which the validator
    // refuses.
    EXPECT_FALSE(run->run("AddToSkipList", parsed(QStringLiteral(R"({"blacklist": {"%1": {"comment": "c"}}})").arg(MD5_A))));
    EXPECT_TRUE(run->error().startsWith(QStringLiteral("Error while modifying configuration. "))) << run->error().toStdString();
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(SkipListBlocksIT, ARemovalThatIsRefusedRemovesNothing)
{
    const struct
    {
        const char* name;
        QVariant input;
        QString error;
        quint64 logged;
        // Text the log line must contain, or empty for no check. The comparison minds case: an
        // unlisted hash sent in lower case is logged in upper case, while a malformed one appears
        // as sent.
        QString hash;
    } cases[] = {
        {"a text", QStringLiteral("abc"), QStringLiteral("Input data must be list"), 4607, {}},
        {"a map", QVariantMap{{"a", 1}}, QStringLiteral("Input data must be list"), 4607, {}},
        {"no variable", QVariant(), QStringLiteral("Input data must be list"), 4607, {}},
        {"empty", QVariantList{}, QStringLiteral("Remove hash list is empty"), 4608, {}},
        {"one malformed", QVariantList{MD5_B, QStringLiteral("xyz")}, QStringLiteral("Invalid hash"), 4609,
         QStringLiteral("xyz")},
        {"one unlisted", QVariantList{MD5_B, MD5_C}, QStringLiteral("Hash not found"), 4610, MD5_C.toUpper()},
    };
    // MD5_B, which stands first in the malformed and the unlisted case, is in this blacklist. It
    // must survive, since one bad hash refuses the whole removal.
    seed(baseObject());
    const QVariantMap before = stored();
    for (const auto& c : cases) {
        testsupport::LogCapture capture;
        EXPECT_FALSE(run->run("RemoveFromSkipList", c.input)) << c.name;
        EXPECT_EQ(run->error(), c.error) << c.name;
        const QList<QString> lines = testsupport::linesOf(capture.sync(), c.logged);
        ASSERT_EQ(lines.size(), 1) << c.name;
        if (!c.hash.isEmpty()) {
            EXPECT_TRUE(lines.first().contains(c.hash)) << lines.first().toStdString();
        }
        EXPECT_EQ(stored(), before) << c.name;
    }
    // A path without lists answers like one that lacks the hash, and the refusal writes no empty
    // lists to it.
    EXPECT_FALSE(run->run("RemoveFromSkipList", QVariantList{MD5_A}, LOOSE_PATH));
    EXPECT_EQ(run->error(), QStringLiteral("Hash not found"));
    EXPECT_TRUE(stored(LOOSE_PATH).isEmpty());
}

TEST_F(SkipListBlocksIT, ARemovalTakesEachHashOnceInAnyCaseFromTheFirstListHoldingIt)
{
    seed(QStringLiteral(R"({"blacklist": {"%1": {"comment": "b"}, "%2": {"comment": "kept"}},
                           "skip": {"%3": {"comment": "s", "engines": ["sigav"]}, "%4": {"comment": "also"}},
                           "whitelist": {"%1": {"comment": "w"}}})")
             .arg(MD5_A, MD5_B.toUpper(), SHA1.toUpper(), SHA256),
         LOOSE_PATH);
    // The three mentions of MD5_A count as one removal, which takes the blacklist's entry. Were
    // the repeats counted, the whitelist would lose its entry too or the run would fail with "Hash
    // not found".
    ASSERT_TRUE(run->run("RemoveFromSkipList", QVariantList{MD5_A, MD5_A.toUpper(), SHA1, MD5_A}, LOOSE_PATH))
        << run->error().toStdString();
    const QVariantMap first = parsed(QStringLiteral(R"({"blacklist": {"%1": {"comment": "kept"}},
                                                       "skip": {"%2": {"comment": "also"}},
                                                       "whitelist": {"%3": {"comment": "w"}}})")
                                         .arg(MD5_B.toUpper(), SHA256, MD5_A));
    EXPECT_EQ(stored(LOOSE_PATH), first);
    EXPECT_EQ(run->result(), QVariant(first));
    // The second removal finds it in the other list; the last entries leave empty lists.
    ASSERT_TRUE(run->run("RemoveFromSkipList", QVariantList{MD5_A.toUpper(), MD5_B, SHA256.toUpper()}, LOOSE_PATH));
    EXPECT_EQ(stored(LOOSE_PATH), (QVariantMap{{"blacklist", QVariantMap()}, {"skip", QVariantMap()},
                                               {"whitelist", QVariantMap()}}));
}

TEST_F(SkipListBlocksIT, ARemovalStoresAMissingListAsAnEmptyOneAndKeepsOtherMembers)
{
    // The seed has neither "skip" nor "whitelist"; the removal adds both as empty objects and
    // leaves "note", which is no list, at 7.
    seed(QStringLiteral(R"({"blacklist": {"%1": {"comment": "b"}}, "note": 7})").arg(MD5_A), LOOSE_PATH);
    ASSERT_TRUE(run->run("RemoveFromSkipList", QVariantList{MD5_A}, LOOSE_PATH));
    EXPECT_EQ(stored(LOOSE_PATH), (QVariantMap{{"blacklist", QVariantMap()}, {"skip", QVariantMap()},
                                               {"whitelist", QVariantMap()}, {"note", 7}}));
}

TEST_F(SkipListBlocksIT, ConcurrentAddsAndARemovalAllTakeEffect)
{
    seed(baseObject());
    constexpr int Adders = 50;
    std::vector<std::thread> threads;
    // One slot for each thread, the last for the removal. Different elements of a vector<int> may
    // be written from different threads without a lock, which the packed bits of a vector<bool>
    // would not allow.
    std::vector<int> failures(Adders + 1, 0);
    for (int i = 0; i < Adders; ++i) {
        // The index is copied, since the loop goes on changing it; what is taken by reference
        // lives until the joins below.
        threads.emplace_back([&, i] {
            // A run of its own, as the variables of the fixture's run would be cleared and
            // overwritten by the other threads.
            SkipRun own(store.get());
            // Pads the index to 32 hex digits and turns the first into an f: 10 gives an f, thirty
            // zeros and an a. Each thread so adds a hash of its own that the base object does not
            // hold.
            const QString hash = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')).replace(0, 1, QLatin1Char('f'));
            if (!own.run("AddToSkipList", parsed(QStringLiteral(R"({"blacklist": {"%1": {"comment": "t"}}})").arg(hash))))
                failures[i] = 1;
        });
    }
    threads.emplace_back([&] {
        SkipRun own(store.get());
        if (!own.run("RemoveFromSkipList", QVariantList{MD5_A}))
            failures[Adders] = 1;
    });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 0);
    const QVariantMap object = stored();
    // MD5_B from the base object and the fifty added make 51. An add that wrote back an object
    // read before another's change would lose entries and leave fewer.
    EXPECT_EQ(object.value("blacklist").toMap().size(), Adders + 1);
    EXPECT_TRUE(object.value("whitelist").toMap().isEmpty());
}

} // namespace

} // namespace skiplistblocks_it
