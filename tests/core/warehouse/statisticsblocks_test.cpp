// The active-performance statistics and the statistics rules against
// answers the scripted module loaded as "dwpg" gives in-process.

#include "core/warehouse/statisticsblocks.h"

#include "statisticsclock.h"

#include "common/extension/dwpgwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/serviceregistry.h"
#include "core/warehouse/corewarehouse.h"
#include "support/qtprinters.h"
#include "support/scriptedmodule.h"

#include "../coreblockrun.h"

#include <gtest/gtest.h>

namespace statisticsblocks_test {

using tesk::core::GenerateStatInfoActivePerformanceBlock;
using tesk::core::GenerateStatInfoBlock;
using tesk::core::StatisticsBlockTestAccess;

// Checks what the statistics blocks ask the warehouse and what they leave in the workflow
// variables. A test scripts the module's answers by method number, starts a block at a fixed
// instant through StatisticsBlockTestAccess, then compares the context's variables with the
// messages the module received. The module is loaded once and shared by the tests, so its answers
// and messages are reset before each one. Reading the messages also takes them out, so a check of
// what was sent covers the starts since the previous read.
const QString DWPG = QStringLiteral("dwpg");
// Replies give the start of the period in milliseconds, while queries carry it as hours since the
// epoch. Dividing by this converts one to the other without remainder, because MIDNIGHT and the
// expected starts lie on whole hours.
constexpr qint64 HOUR_MS = 3600000;
// 2026-03-04 00:00 UTC.
constexpr qint64 MIDNIGHT = 1772582400000ll;

// Two registries keep the levels apart: the warehouse finds the module manager in one, and the
// blocks find the warehouse in the other through the context.
class StatisticsBlocksTest : public testing::Test
{
protected:
    // Loading happens once per suite; what a test scripts afterwards lives in the module, not in
    // the fixture object that gtest builds anew for each test.
    static void SetUpTestSuite()
    {
        manager = new tesk::Extension::ExtensionManager(QList<QString>{DWPG}, QStringLiteral(FAKE_DWPG_DIR));
        manager->init({});
    }
    static void TearDownTestSuite()
    {
        // The modules are shut down while the manager still exists; deleting it comes after.
        manager->deinit();
        delete manager;
        manager = nullptr;
    }

    void SetUp() override
    {
        // Comes first because the module outlives the test: answers and messages of the previous
        // test would otherwise still be there.
        testsupport::resetScriptedModule(*manager, DWPG);
        modules.add(manager);
        warehouse.init(&modules);
        services.add(&warehouse);
        context.m_services = &services;
        // A default answer without rows, so a test that scripts nothing gets a successful query
        // and an empty summary.
        script(tesk::dwpg::method::ActivePerformance, {{"rc", 0}, {"output", QVariantList()}});
    }

    // A later answer for the same method number takes the place of the earlier one, which lets one
    // test go from success to failure.
    static void script(int mid, const QVariantMap& answer) { testsupport::scriptModuleAnswerByMid(*manager, DWPG, mid, answer); }
    // The inputs of the active-performance queries since the last call.
    static QList<QVariantMap> sent()
    {
        QList<QVariantMap> inputs;
        // Takes out messages of every method, not just those returned, so a following messages()
        // call would not see them either.
        for (const QVariant& message : testsupport::receivedModuleMessages(*manager, DWPG)) {
            if (message.toMap().value("mid").toInt() == tesk::dwpg::method::ActivePerformance)
                inputs.append(message.toMap().value("input").toMap());
        }
        return inputs;
    }

    bool performance(const QVariantMap& variables, qint64 now = MIDNIGHT + 10 * HOUR_MS)
    {
        // Replaces the whole map, so a result left by an earlier start cannot satisfy a later
        // check. The default instant is exactly 10:00 and needs no rounding.
        context.m_variables = variables;
        return StatisticsBlockTestAccess::start<GenerateStatInfoActivePerformanceBlock>(
            context,
            {{"output", "reply"}, {"hours_range", "&rest.query.hours_range"}, {"rule_name", "&rest.query.rule_name"},
             {"view", "&rest.query.view"}},
            now);
    }

    // Every dashboard query answers with no rows.
    static void scriptNoRows()
    {
        // These thirteen methods serve the seventeen messages a dashboard sends, as some are asked
        // more than once.
        for (int mid : {5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 5010, 5011, 10001, 10002, 10003})
            script(mid, {{"rc", 0}, {"output", QVariantList()}});
    }
    // The (mid, input) of every message since the last call.
    static QList<std::pair<int, QVariantMap>> messages()
    {
        // Keeps the order of arrival and repeated methods, which a map keyed by the method number
        // would lose.
        QList<std::pair<int, QVariantMap>> all;
        for (const QVariant& message : testsupport::receivedModuleMessages(*manager, DWPG))
            all.append({message.toMap().value("mid").toInt(), message.toMap().value("input").toMap()});
        return all;
    }

    // Errors about the hours range go to the variable named by output_error; other refusals use
    // the context's own error variables. Tests that need other options copy this map and change
    // the copy.
    const QVariantMap DASHBOARD{{"output", "stat"},
                                {"output_error", "statError"},
                                {"rule_name", "&rest.query.rule_name"},
                                {"view", "&rest.query.view"},
                                {"hours_range", "&rest.query.hours_range"}};
    bool dashboard(const QVariantMap& variables, qint64 now = MIDNIGHT + 10 * HOUR_MS,
                   const QVariantMap& options = {})
    {
        context.m_variables = variables;
        // An empty option map stands for DASHBOARD, so this helper cannot start the block without
        // options.
        return StatisticsBlockTestAccess::start<GenerateStatInfoBlock>(context, options.isEmpty() ? DASHBOARD : options,
                                                                       now);
    }
    QVariantMap statistics() const
    {
        // A missing level turns into an empty map, so a lookup in the result gives a null value
        // both for a missing key and for a null one.
        return context.m_variables.value("stat").toMap().value("statistics").toMap();
    }

    static inline tesk::Extension::ExtensionManager* manager = nullptr;
    // Members are destroyed in reverse order: the context goes before the services it points to,
    // and the warehouse before the registry it was initialised with.
    tesk::ServiceRegistry modules;
    tesk::core::CoreWareHouse warehouse;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// At 10:40 the period ends at 11:00, at 10:20 it ends at 10:00. Zero and negative ranges fall back
// to 24 hours, and 100000 is taken as it is, since this block does not have the dashboard's limit
// of 10000.
TEST_F(StatisticsBlocksTest, ThePeriodEndsAtTheNearestHourAndReachesHoursRangeBack)
{
    const qint64 tenForty = MIDNIGHT + 10 * HOUR_MS + 40 * 60000;
    const qint64 tenTwenty = MIDNIGHT + 10 * HOUR_MS + 20 * 60000;
    const struct
    {
        // An invalid value means that the request carries no hours_range at all.
        QVariant given;
        qint64 now;
        qint64 from;
    } cases[] = {
        {QVariant(), tenForty, MIDNIGHT + 11 * HOUR_MS - 24 * HOUR_MS},
        {QVariant(), tenTwenty, MIDNIGHT + 10 * HOUR_MS - 24 * HOUR_MS},
        {QString("0"), tenTwenty, MIDNIGHT + 10 * HOUR_MS - 24 * HOUR_MS},
        {QString("-1"), tenTwenty, MIDNIGHT + 10 * HOUR_MS - 24 * HOUR_MS},
        {QString("1"), tenTwenty, MIDNIGHT + 9 * HOUR_MS},
        {QString("100000"), tenTwenty, MIDNIGHT + 10 * HOUR_MS - 100000 * HOUR_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.toString().toStdString());
        QVariantMap variables;
        if (c.given.isValid())
            variables.insert("rest.query.hours_range", c.given);
        ASSERT_TRUE(performance(variables, c.now));
        EXPECT_EQ(context.m_variables.value("reply"),
                  QVariant(QVariantMap{{"from_time", c.from}, {"active_performance", QVariantMap()}}));
        // At 10:20 with a range of 1 the period starts at 09:00, sent as 492384 + 9 = 492393
        // hours. A missing view is sent as empty text, whereas a missing rule name is left out of
        // the input.
        EXPECT_EQ(sent(), QList<QVariantMap>{(QVariantMap{{"from", c.from / HOUR_MS}, {"view", ""}})});
    }
}

TEST_F(StatisticsBlocksTest, TheRuleAndViewGoWithTheQueryAndWrongTypedValuesAreTheCallersFault)
{
    ASSERT_TRUE(performance({{"rest.query.rule_name", "lab"}, {"rest.query.view", "own"}}));
    // Ten o'clock less the default 24 hours is 14 hours before midnight.
    EXPECT_EQ(sent(), QList<QVariantMap>{(QVariantMap{{"from", MIDNIGHT / HOUR_MS - 14}, {"view", "own"},
                                                       {"rule_name", "lab"}})});

    const struct
    {
        const char* option;
        QVariantMap variables;
    } refused[] = {{"hours_range", {{"rest.query.hours_range", "abc"}}}, {"rule_name", {{"rest.query.rule_name", ""}}}};
    // Text that is no number is refused, unlike "0" or "-1", which are numbers and take the
    // default.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.option);
        QVariantMap variables = c.variables;
        // Filled beforehand to show that a refusal leaves the output variable alone instead of
        // clearing it.
        variables.insert("reply", "kept");
        EXPECT_FALSE(performance(variables));
        EXPECT_EQ(context.m_variables.value("_errorCode"), QVariant(400));
        EXPECT_EQ(context.m_variables.value("_errorMsg"),
                  QVariant(QVariantMap{{"err", QStringLiteral("Invalid value type for option '%1'").arg(c.option)}}));
        EXPECT_EQ(context.m_variables.value("reply"), QVariant("kept"));
        // The options are checked before anything is asked, so a refused start costs no query.
        EXPECT_TRUE(sent().isEmpty());
    }
}

// The block still succeeds, and its reply equals the one for an answer without rows; a reader of
// the reply cannot tell the two apart.
TEST_F(StatisticsBlocksTest, AFailingQueryStillGivesTheStartOfThePeriod)
{
    script(tesk::dwpg::method::ActivePerformance, {{"rc", -403}, {"error", "warehouse unreachable"}});
    ASSERT_TRUE(performance({}));
    EXPECT_EQ(context.m_variables.value("reply"),
              QVariant(QVariantMap{{"from_time", MIDNIGHT + 10 * HOUR_MS - 24 * HOUR_MS},
                                   {"active_performance", QVariantMap()}}));
}

TEST_F(StatisticsBlocksTest, TheRulesAreListedOrLeftAsTheyWereWhenTheWarehouseFails)
{
    // No rows give an empty list in the variable, not a missing variable.
    script(tesk::dwpg::method::RuleNames, {{"rc", 0}, {"output", QVariantList()}});
    EXPECT_TRUE(coretest::startBlock("GetStatRules", {{"output", "rules"}}, context));
    EXPECT_EQ(context.m_variables.value("rules"), QVariant(QStringList()));

    // Each row is itself a list with the name in its first column; the block flattens the rows
    // into a plain string list.
    script(tesk::dwpg::method::RuleNames,
           {{"rc", 0}, {"output", QVariantList{QVariant(QVariantList{"lab"}), QVariant(QVariantList{"office"})}}});
    EXPECT_TRUE(coretest::startBlock("GetStatRules", {{"output", "rules"}}, context));
    EXPECT_EQ(context.m_variables.value("rules"), QVariant(QStringList{"lab", "office"}));

    script(tesk::dwpg::method::RuleNames, {{"rc", -403}, {"error", "warehouse unreachable"}});
    context.m_variables = {{"rules", "kept"}};
    EXPECT_FALSE(coretest::startBlock("GetStatRules", {{"output", "rules"}}, context));
    // Compares the whole map, so the failure must not add error variables either.
    EXPECT_EQ(context.m_variables, (QVariantMap{{"rules", "kept"}}));
}

TEST_F(StatisticsBlocksTest, WithoutTheRequestsHoursRangeTheDashboardTakes24HoursEndingAtTheNearestHour)
{
    scriptNoRows();
    struct Case
    {
        qint64 now;
        qint64 from;
    };
    for (const Case& c : {Case{MIDNIGHT + 10 * HOUR_MS + 40 * 60000, MIDNIGHT + 11 * HOUR_MS - 24 * HOUR_MS},
                          Case{MIDNIGHT + 10 * HOUR_MS + 20 * 60000, MIDNIGHT + 10 * HOUR_MS - 24 * HOUR_MS}}) {
        // The option names another variable: without the query parameter it is not read.
        QVariantMap options = DASHBOARD;
        // Were the other variable read, its 5 would move the start at 10:20 to 05:00 instead of
        // 10:00 the day before.
        options.insert("hours_range", "&other");
        ASSERT_TRUE(dashboard({{"other", 5}}, c.now, options));
        // The block writes its default back into the request's variable, as an unsigned number,
        // where later readers of the context find it.
        EXPECT_EQ(context.m_variables.value("rest.query.hours_range"), QVariant(24u));
        EXPECT_EQ(context.m_variables.value("stat").toMap().value("from_time"), QVariant(c.from));
        const auto sent = messages();
        ASSERT_EQ(sent.size(), 17);
        // One start hour in all seventeen inputs keeps the figures of a reply on the same period.
        for (const auto& [mid, input] : sent) {
            EXPECT_EQ(input.value("from"), QVariant(c.from / HOUR_MS)) << mid;
            EXPECT_FALSE(input.contains("rule_name")) << mid;
        }
    }
}

TEST_F(StatisticsBlocksTest, AnHoursRangeOutsideOneTo10000IsRefusedWithTheDashboardsTextAndAsksNothing)
{
    scriptNoRows();
    // Unlike the active-performance block, zero and negative numbers are refused here too, instead
    // of becoming 24.
    for (const char* refused : {"0", "10001", "-1", "abc", "", "2.5"}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(dashboard({{"rest.query.hours_range", refused}}));
        EXPECT_EQ(context.m_variables.value("statError"), QVariant("Invalid / Missing hours range"));
        EXPECT_FALSE(context.m_variables.contains("stat"));
        // This refusal is told through statError alone; no error code is set for the request.
        EXPECT_FALSE(context.m_variables.contains("_errorCode"));
        EXPECT_TRUE(messages().isEmpty());
    }
    // Both limits belong to the range, and a number is taken as well as text. With 48 the start is
    // 10:00 two days earlier.
    for (const QVariant& accepted : {QVariant("1"), QVariant("48"), QVariant(10000), QVariant("10000")}) {
        SCOPED_TRACE(accepted.toString().toStdString());
        ASSERT_TRUE(dashboard({{"rest.query.hours_range", accepted}}));
        EXPECT_EQ(context.m_variables.value("stat").toMap().value("from_time"),
                  QVariant(MIDNIGHT + 10 * HOUR_MS - accepted.toLongLong() * HOUR_MS));
        EXPECT_EQ(messages().size(), 17);
    }
}

TEST_F(StatisticsBlocksTest, APeriodFactorStretchesBothRepliesOverThatManyPeriodsEndingAtTheSameHour)
{
    scriptNoRows();
    const qint64 now = MIDNIGHT + 10 * HOUR_MS;
    // The check applies to the hours asked for: twice 10000 hours is fine.
    const struct
    {
        // The limit is checked before multiplying: 10000 passes and becomes 20000 hours, and the
        // default 24 becomes 48.
        QVariantMap variables;
        qint64 hours;
    } cases[] = {{{{"rest.query.hours_range", "10000"}}, 20000}, {{}, 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours);
        QVariantMap options = DASHBOARD;
        options.insert("period_factor", 2);
        ASSERT_TRUE(dashboard(c.variables, now, options));
        EXPECT_EQ(context.m_variables.value("stat").toMap().value("from_time"), QVariant(now - c.hours * HOUR_MS));
        messages();

        // Set anew because the dashboard wrote its results, and possibly its default hours range,
        // into the same context.
        context.m_variables = c.variables;
        ASSERT_TRUE(StatisticsBlockTestAccess::start<GenerateStatInfoActivePerformanceBlock>(
            context, {{"output", "reply"}, {"hours_range", "&rest.query.hours_range"}, {"period_factor", 2}}, now));
        EXPECT_EQ(context.m_variables.value("reply").toMap().value("from_time"), QVariant(now - c.hours * HOUR_MS));
    }
    // A factor outside 1 to 10 is a fault of the definition.
    for (const QVariant& refused : {QVariant(0), QVariant(11), QVariant("x")}) {
        QVariantMap options = DASHBOARD;
        options.insert("period_factor", refused);
        EXPECT_FALSE(dashboard({}, now, options));
        EXPECT_FALSE(context.m_variables.contains("stat"));
    }
}

TEST_F(StatisticsBlocksTest, TheRuleNameGoesWithEveryQueryAndAnEmptyOneIsTheCallersFault)
{
    scriptNoRows();
    ASSERT_TRUE(dashboard({{"rest.query.rule_name", "lab"}}));
    for (const auto& [mid, input] : messages())
        EXPECT_EQ(input.value("rule_name"), QVariant("lab")) << mid;

    // An empty rule name is refused, not read as "no rule"; to ask for every rule the request has
    // to leave the variable out.
    EXPECT_FALSE(dashboard({{"rest.query.rule_name", ""}}));
    EXPECT_EQ(context.m_variables.value("_errorCode"), QVariant(400));
    EXPECT_EQ(context.m_variables.value("_errorMsgString"), QVariant("Invalid value type for option 'rule_name'"));
    // A bad rule name is told through the error code and text, so the variable for hours-range
    // errors stays unset.
    EXPECT_FALSE(context.m_variables.contains("statError"));
    EXPECT_FALSE(context.m_variables.contains("stat"));
    EXPECT_TRUE(messages().isEmpty());
}

TEST_F(StatisticsBlocksTest, TheEngineEntriesGiveTheFlagsAndTheAntiMalwareCounts)
{
    scriptNoRows();
    const auto engine = [](const char* type, const QVariant& active) {
        return QVariant(QVariantMap{{"engine_type", type}, {"active", active}});
    };
    // Only "av" entries enter the two counts: the last case lists three engines but totals 1. An
    // active "ds" sets the cdr flag, "dlp" its own and "quenta" the one for vulnerabilities. The
    // text "true" is not a boolean, so that engine counts as present but not as enabled.
    const struct
    {
        const char* name;
        QVariant engines;
        bool cdr;
        bool dlp;
        bool vulnerabilities;
        int total;
        int enabled;
    } cases[] = {
        {"no variable", QVariant(), false, false, false, 0, 0},
        {"two av and an active ds",
         QVariantList{engine("av", true), engine("av", false), engine("ds", true)}, true, false, false, 2, 1},
        {"active dlp and quenta, an av active only as text",
         QVariantList{engine("dlp", true), engine("quenta", true), engine("av", "true")}, false, true, true, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap variables;
        if (c.engines.isValid())
            variables.insert("engine_status", c.engines);
        ASSERT_TRUE(dashboard(variables));
        const QVariantMap found = statistics();
        EXPECT_EQ(found.value("quarl_cdr").toMap().value("enable"), QVariant(c.cdr));
        EXPECT_EQ(found.value("dlp").toMap().value("enable"), QVariant(c.dlp));
        EXPECT_EQ(found.value("vulnerabilities").toMap().value("enable"), QVariant(c.vulnerabilities));
        EXPECT_EQ(found.value("veltrix").toMap().value("total_engines"), QVariant(c.total));
        EXPECT_EQ(found.value("veltrix").toMap().value("total_enable_engines"), QVariant(c.enabled));
    }
}

TEST_F(StatisticsBlocksTest, AFailingTotalLeavesItsFiguresNullAndTheRestFilled)
{
    scriptNoRows();
    // A row holds the number of files and their size in bytes: 3 files with 300 bytes average
    // 100.0.
    script(tesk::dwpg::method::TotalScanned, {{"rc", 0}, {"output", QVariantList{QVariant(QVariantList{3, 300})}}});
    // Blocked and allowed files share the warehouse method.
    script(tesk::dwpg::method::TotalBlocked, {{"rc", -403}, {"error", "warehouse unreachable"}});
    // One failing method does not fail the block; its figures become null.
    ASSERT_TRUE(dashboard({}));
    const QVariantMap found = statistics();
    const QVariantMap files = found.value("veltrix").toMap();
    EXPECT_EQ(files.size(), 13);
    // Presence is tested as well, because value() gives a null for a missing key too.
    for (const char* key : {"total_blocked_files", "blocked_files_info", "total_allowed_files"})
        EXPECT_TRUE(files.contains(key) && files.value(key).isNull()) << key;
    EXPECT_TRUE(found.value("file_blocked").toMap().value("total_amount").isNull());
    EXPECT_EQ(files.value("total_scanned_files"), QVariant(3u));
    EXPECT_EQ(files.value("scanned_files_info"),
              QVariant(QVariantMap{{"total_files_size", 300ull}, {"avg_files_size", 100.0}}));
    // This query succeeded without rows, so it yields an empty map, which differs from the null of
    // a failed one.
    EXPECT_EQ(found.value("dlp").toMap().value("verdicts"), QVariant(QVariantMap()));
    // QVariantMap keeps its keys sorted, so the expected list has to be alphabetical.
    EXPECT_EQ(found.keys(), (QStringList{"dlp", "file_blocked", "processing_time", "quarl_cdr", "veltrix", "vendors",
                                         "vul_assesment", "vulnerabilities"}));
}

} // namespace statisticsblocks_test
