// The YARA source blocks run directly on the real store of a database on the
// test cluster: what a client's list does to the stored sources, the inputs
// refused, and the REST view of what is stored.

#include "core/coreblockrun.h"

#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/yara/yararulesfeature.h"
#include "core/yara/yararulestestaccess.h"
#include "core/yara/yarasourceblocks.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace yarasourceblocks_it {

using tesk::core::YaraRulesFeature;
using tesk::core::YaraSource;
using tesk::core::YaraUpdateSourcesBlock;

namespace {

// Text that does not parse, or whose top level is no object, becomes an empty map.
QVariantMap parsed(const char* json)
{
    return QJsonDocument::fromJson(json).toVariant().toMap();
}

// The reasons are compared as whole texts, so a change of wording or spelling in the block has to
// be made here as well.
const QString MISSING_LISTS = QStringLiteral("Missing required field: local_sources and http_sources are reuired");
const QString EXTRA_LISTS = QStringLiteral("Only local_sources and http_sources are allowed as a source list");
const QString MISSING_FIELD = QStringLiteral("Missing required field from source: source and state are required");

// The blocks get no store as an argument; they find it through the services of the context. A test
// can therefore prepare or check rows directly on the same store that the blocks write to.
class YaraSourceBlocksIT : public testsupport::DbpgSuite<YaraSourceBlocksIT>
{
public:
    static constexpr const char* database = "yarablocks_it";
    static constexpr const char* instance = "yara-blocks";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        ASSERT_TRUE(manager);
        // Emptied before init, which then inserts its general row into a table without leftovers.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE yara.source"));
        store.init(manager);
        // Only a pointer is registered, and the context below points to the registry in turn; the
        // fixture remains the owner of both.
        services.add<YaraRulesFeature>(&store);
        context.m_services = &services;
    }

    // Runs YaraUpdateSources on the input; its transition.
    bool update(const QVariant& input)
    {
        // Clearing first keeps an "err" of an earlier run from being taken for the result of this
        // one.
        context.m_variables.clear();
        context.insert(QStringLiteral("input"), input);
        // "&input" makes the block read the variable set above, while "err" is the plain name of
        // the variable it writes its reason to.
        return coretest::startBlock(QStringLiteral("YaraUpdateSources"), {{"input", "&input"}, {"error", "err"}},
                                    context);
    }
    // JSON literals choose this overload; the explicit QVariant then leads to the other one.
    bool update(const char* json) { return update(QVariant(parsed(json))); }

    // An invalid QVariant means that the block left no reason.
    QVariant error() const { return context.m_variables.value(QStringLiteral("err")); }

    // YaraGetSources' result.
    QVariant listed()
    {
        context.m_variables.clear();
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
        EXPECT_TRUE(coretest::startBlock(QStringLiteral("YaraGetSources"), {{"output", "sources"}}, context));
        return context.m_variables.value(QStringLiteral("sources"));
    }

    QStringList stored() { return yaratest::sourceRows(store.getSources()); }

    // The order of these members matters: they are destroyed in reverse, so the context goes
    // before the registry and the registry before the store it points to.
    YaraRulesFeature store;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(YaraSourceBlocksIT, TheListBecomesTheStoredSources)
{
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/a", "state": "enabled", "note": "ignored"}],
                           "http_sources": [{"source": "http://127.0.0.1/b.zip", "state": "disabled"}]})"));
    EXPECT_FALSE(error().isValid());
    EXPECT_EQ(stored(), (QStringList{"/srv/a|local|enabled", "http://127.0.0.1/b.zip|http|disabled"}));
    EXPECT_EQ(testsupport::runSql(setup, QStringLiteral("SELECT count(*) FROM yara.source WHERE source = 'note'")),
              QStringLiteral("0"));

    // Any state text is kept as given; what is not listed goes; a stored
    // local source listed under HTTP keeps its type.
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/c", "state": "Enabled "}],
                           "http_sources": [{"source": "/srv/a", "state": "paused"}]})"));
    // The listing under HTTP changed only the state of "/srv/a", as updateSource never touches the
    // type. The trailing blank in "Enabled " is kept, and the HTTP source is gone because it was
    // not listed.
    EXPECT_EQ(stored(), (QStringList{"/srv/a|local|paused", "/srv/c|local|Enabled "}));

    // An unchanged source is still written: it stays as it was.
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/c", "state": "Enabled "}], "http_sources": []})"));
    EXPECT_EQ(stored(), QStringList{"/srv/c|local|Enabled "});

    // Two empty lists are a valid input and remove every configured source.
    ASSERT_TRUE(update(R"({"local_sources": [], "http_sources": []})"));
    EXPECT_EQ(stored(), QStringList());
}

TEST_F(YaraSourceBlocksIT, ASourceListedTwiceIsInsertedAgainAndOnlyThatInsertFails)
{
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/a", "state": "enabled"}], "http_sources": []})"));
    testsupport::LogCapture capture;
    // The first listing matches the stored source, the second is new to the
    // comparison list and its insert meets the stored row.
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/a", "state": "one"}, {"source": "/srv/a", "state": "two"}],
                           "http_sources": [{"source": "http://127.0.0.1/x", "state": "enabled"}]})"));
    // The failed insert only logs its warning. The block still returns true and goes on to the
    // HTTP source that follows.
    EXPECT_EQ(capture.countId(4205), 1);
    EXPECT_EQ(stored(), (QStringList{"/srv/a|local|one", "http://127.0.0.1/x|http|enabled"}));

    // Not yet stored: both inserts run, the second fails.
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/n", "state": "one"}, {"source": "/srv/n", "state": "two"}],
                           "http_sources": []})"));
    // The capture runs through both updates: one failure from the first and one from this.
    EXPECT_EQ(capture.countId(4205), 2);
    EXPECT_EQ(stored(), QStringList{"/srv/n|local|one"});
}

TEST_F(YaraSourceBlocksIT, ARefusedInputLeavesItsReasonAndRemovesNothing)
{
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/kept", "state": "enabled"}], "http_sources": []})"));
    // The cases run one after another on the same store, and only the last one writes rows. It has
    // to stay last, or its new rows would appear in the expectations of the others.
    const struct
    {
        const char* input;
        QString reason;
        // The rows once refused: sources before the refused one stay written.
        QStringList after;
    } cases[] = {
        {R"({})", MISSING_LISTS, {"/srv/kept|local|enabled"}},
        {R"({"local_sources": []})", MISSING_LISTS, {"/srv/kept|local|enabled"}},
        {R"({"local_sources": [], "other": []})", MISSING_LISTS, {"/srv/kept|local|enabled"}},
        {R"({"http_sources": [], "Local_sources": []})", MISSING_LISTS, {"/srv/kept|local|enabled"}},
        {R"({"local_sources": [], "http_sources": [], "other": []})", EXTRA_LISTS, {"/srv/kept|local|enabled"}},
        {R"({"local_sources": [{"source": "/srv/new", "state": ""}], "http_sources": []})", MISSING_FIELD,
         {"/srv/kept|local|enabled"}},
        {R"({"local_sources": [], "http_sources": [{"state": "enabled"}]})", MISSING_FIELD,
         {"/srv/kept|local|enabled"}},
        {R"({"local_sources": [{"source": "", "state": "enabled"}], "http_sources": []})", MISSING_FIELD,
         {"/srv/kept|local|enabled"}},
        {R"({"local_sources": ["/srv/new"], "http_sources": []})", MISSING_FIELD, {"/srv/kept|local|enabled"}},
        {R"({"local_sources": [{"source": "/srv/first", "state": "on"}],
             "http_sources": [{"source": "http://127.0.0.1/y", "state": "on"}, {"source": "http://127.0.0.1/z"}]})",
         MISSING_FIELD, {"/srv/first|local|on", "/srv/kept|local|enabled", "http://127.0.0.1/y|http|on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_FALSE(update(c.input));
        // The variable holds a map, not a bare text: the reason sits in it under the key "err".
        EXPECT_EQ(error(), QVariant(QVariantMap{{"err", c.reason}}));
        EXPECT_EQ(stored(), c.after);
    }
}

TEST_F(YaraSourceBlocksIT, ListsThatAreNoListsCountAsEmpty)
{
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/a", "state": "enabled"}], "http_sources": []})"));
    // A text and an object both read as empty lists. The input is accepted, so the stored "/srv/a"
    // is removed as not listed.
    ASSERT_TRUE(update(R"({"local_sources": "/srv/b", "http_sources": {"source": "/srv/c", "state": "on"}})"));
    EXPECT_EQ(stored(), QStringList());
}

TEST_F(YaraSourceBlocksIT, ASourceNeedsANonEmptySourceAndState)
{
    // Values are judged by their text: 5 and true become non-empty texts and pass, while null
    // becomes empty and fails like a missing key. Further keys do not matter.
    const struct
    {
        const char* map;
        bool valid;
    } cases[] = {
        {R"({"source": "/srv/a", "state": "enabled"})", true},
        {R"({"source": "/srv/a", "state": "x", "other": 1})", true},
        {R"({"source": 5, "state": true})", true},
        {R"({})", false},
        {R"({"source": "/srv/a"})", false},
        {R"({"state": "enabled"})", false},
        {R"({"source": "", "state": "enabled"})", false},
        {R"({"source": "/srv/a", "state": ""})", false},
        {R"({"source": null, "state": "enabled"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        EXPECT_EQ(YaraUpdateSourcesBlock::validateSource(parsed(c.map)), c.valid);
    }
}

TEST_F(YaraSourceBlocksIT, TheViewSplitsTheSourcesByTypeWithTheLastUpdateInMilliseconds)
{
    // Both keys are present even when nothing is stored, so a client can rely on finding two
    // lists.
    EXPECT_EQ(listed(), QVariant(QVariantMap{{"local_sources", QVariantList()}, {"http_sources", QVariantList()}}));

    // The rows are inserted through the store, because the update block would give them only the
    // types "local" and "http".
    ASSERT_TRUE(store.insertSource({"/srv/a", "local", "enabled"}));
    ASSERT_TRUE(store.insertSource({"http://127.0.0.1/b.zip", "http", "disabled"}));
    // Of neither type: left out of both lists.
    ASSERT_TRUE(store.insertSource({"ftp://127.0.0.1/c", "ftp", "enabled"}));
    // The type is compared with its letter case, so "Local" belongs to neither list.
    ASSERT_TRUE(store.insertSource({"/srv/d", "Local", "enabled"}));
    // 4294967296 is 2^32 seconds and must be shown as 4294967296000 ms. Cut to 32 bits it would be
    // 0, the same as a source that was never updated.
    testsupport::runSql(setup, QStringLiteral("UPDATE yara.source SET last_update = 4294967296 WHERE source = '/srv/a'"));
    const QVariantMap expected{
        {"local_sources",
         QVariantList{QVariantMap{{"source", "/srv/a"}, {"state", "enabled"}, {"last_update", qint64(4294967296000)}}}},
        {"http_sources", QVariantList{QVariantMap{
                             {"source", "http://127.0.0.1/b.zip"}, {"state", "disabled"}, {"last_update", qint64(0)}}}},
    };
    EXPECT_EQ(listed(), QVariant(expected));
}

// A failed read looks like an empty store to the update block. It finds nothing to update or
// remove, so a source that is not listed survives.
TEST_F(YaraSourceBlocksIT, AFailedReadListsNothingAndTheUpdateOnlyInserts)
{
    ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/a", "state": "enabled"}], "http_sources": []})"));
    testsupport::LogCapture capture;
    {
        // The listing's statement fails while the table itself stays.
        const testsupport::ScopedSql broken(
            setup, QStringLiteral("ALTER TABLE yara.source RENAME COLUMN last_update TO last_update_gone"),
            QStringLiteral("ALTER TABLE yara.source RENAME COLUMN last_update_gone TO last_update"));
        EXPECT_EQ(listed(), QVariant(QVariantMap{{"local_sources", QVariantList()}, {"http_sources", QVariantList()}}));
        ASSERT_TRUE(update(R"({"local_sources": [{"source": "/srv/b", "state": "on"}], "http_sources": []})"));
    }
    // One warning comes from the listing and one from the update, which reads the stored sources
    // before it compares.
    EXPECT_EQ(capture.countId(3276), 2);
    // Read after the inner block, because the listing needs the column back under its own name.
    EXPECT_EQ(stored(), (QStringList{"/srv/a|local|enabled", "/srv/b|local|on"}));
}

TEST_F(YaraSourceBlocksIT, WithoutTheStoreBothBlocksFail)
{
    // A null pointer takes the place of the store registered in SetUp, so the lookup yields no
    // store.
    services.add<YaraRulesFeature>(nullptr);
    context.m_variables.clear();
    EXPECT_FALSE(coretest::startBlock(QStringLiteral("YaraGetSources"), {{"output", "sources"}}, context));
    // On failure the output variable is not set at all, which sets this apart from a failed read,
    // where two empty lists are returned.
    EXPECT_FALSE(context.m_variables.contains(QStringLiteral("sources")));
    EXPECT_FALSE(update(R"({"local_sources": [], "http_sources": []})"));
}

} // namespace

} // namespace yarasourceblocks_it
