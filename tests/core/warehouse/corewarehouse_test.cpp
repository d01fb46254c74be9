// The warehouse query service against answers given in-process by the
// scripted module loaded as "dwpg": shapes the scan data cannot produce.
#include "core/warehouse/corewarehouse.h"
#include "core/warehouse/warehouseinternal.h"

#include "common/extension/dwpgwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/verdict.h"

#include "common/foundation/logtestsupport.h"
#include "support/scriptedmodule.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace corewarehouse_test {

using tesk::core::CoreWareHouse;
using tesk::core::RangeTerm;

// Has to be the name the manager loads the module under, as scripting, resetting and reading back
// messages all look it up by this name.
const QString DWPG = QStringLiteral("dwpg");

// Rows are lists inside the output list. A single row is best wrapped in QVariant by the caller,
// because a braced list around one QVariantList may be taken as a copy of that row instead of a
// list holding it.
QVariantMap rowsAnswer(const QVariantList& rows)
{
    return {{QStringLiteral("rc"), 0}, {QStringLiteral("output"), rows}};
}

// The text goes under "error", not "output". Whether it counts as a failure is decided by rc,
// which has to be negative when read as signed 16-bit.
QVariantMap failure(int rc, const QString& text)
{
    return {{QStringLiteral("rc"), rc}, {QStringLiteral("error"), text}};
}

// Each test scripts an answer by method id, calls the warehouse, and compares the result, the log
// lines or the messages the module received. A method without a script still answers successfully
// with nothing in it, which the tests that look just at the sent inputs rely on.
class CoreWareHouseTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Loaded once for the whole suite and shared by its tests, which is why SetUp has to reset
        // the module each time.
        manager = new tesk::Extension::ExtensionManager(QList<QString>{DWPG}, QStringLiteral(FAKE_DWPG_DIR));
        manager->init({});
    }
    static void TearDownTestSuite()
    {
        // The module is shut down through the manager before the manager itself is deleted.
        manager->deinit();
        delete manager;
        manager = nullptr;
    }

    void SetUp() override
    {
        // Without this, scripts and recorded messages of an earlier test would carry over and
        // upset the exact message counts.
        testsupport::resetScriptedModule(*manager, DWPG);
        registry.add(manager);
        warehouse.init(&registry);
    }

    // A later script for the same method replaces the earlier one, so a test can change the answer
    // between two calls.
    void script(int mid, const QVariantMap& answer) { testsupport::scriptModuleAnswerByMid(*manager, DWPG, mid, answer); }

    // The inputs of the messages the module received since the last call.
    QVariantList sentInputs()
    {
        QVariantList inputs;
        for (const QVariant& message : testsupport::receivedModuleMessages(*manager, DWPG))
            inputs.append(message.toMap().value(QStringLiteral("input")));
        return inputs;
    }
    // Draws on the same record as sentInputs(), and reading empties it, so after a set of calls a
    // test can use one of the two, not both.
    QList<int> sentMids()
    {
        QList<int> mids;
        for (const QVariant& message : testsupport::receivedModuleMessages(*manager, DWPG))
            mids.append(message.toMap().value(QStringLiteral("mid")).toInt());
        return mids;
    }

    static inline tesk::Extension::ExtensionManager* manager = nullptr;
    // Declared before the warehouse, which is given its address in init(), so it is destroyed
    // after the warehouse.
    tesk::ServiceRegistry registry;
    CoreWareHouse warehouse;
};

// Every query of the service, each given a result that holds something before the call.
struct Query
{
    const char* name;
    // The method id the query sends, which is also where the test hooks in its scripted failure.
    // Two queries may share one, as the two ranged verdict forms share 1003.
    int mid;
    // The id expected on the failure line; it tells apart queries that share a method or a text.
    // For "rangedDlp" the line is expected under 0.
    quint64 messageId;
    const char* message;
    // Returns what the query returned and reports through the second argument whether its result
    // was empty afterwards, which hides the differing result types from the tests.
    std::function<bool(CoreWareHouse&, bool& resultEmpty)> run;
};

// Wraps a query so that its result holds a "stale" entry before the call. An empty result
// afterwards then proves that the query cleared it, and not merely that it added nothing.
template<typename Result, typename Call>
std::function<bool(CoreWareHouse&, bool&)> filling(Call call)
{
    return [call](CoreWareHouse& warehouse, bool& resultEmpty) {
        Result result;
        // Has to be decided at compile time: a map has no append() and a list no insert() of this
        // form, so a plain if would not compile for either type.
        if constexpr (std::is_same_v<Result, QVariantMap>)
            result.insert(QStringLiteral("stale"), 1);
        else
            result.append(QStringLiteral("stale"));
        const bool answered = call(warehouse, RangeTerm{100, QString(), QString()}, result);
        resultEmpty = result.isEmpty();
        return answered;
    };
}

const QList<Query>& queries()
{
    using M = QVariantMap;
    using L = QVariantList;
    // Built on first use and shared by the tests that walk it. rules() and topFileType() are left
    // out because they keep their list on failure, where these queries have to empty theirs.
    static const QList<Query> list{
        {"totalBlocked", 5004, 4351, "Failed to get total blocked/allowed",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalBlockedPerHour(t, true, r); })},
        {"totalScanned", 5005, 4352, "Failed to get total scanned",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalScannedPerHour(t, -1, r); })},
        {"totalDlpHit", 5001, 4348, "Failed to get total dlp hits",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalDlpHitPerHour(t, r); })},
        {"totalVul", 5002, 4350, "Failed to get total vulnerabilities",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalVulPerHour(t, r); })},
        {"totalCdrAction", 5003, 4349, "Failed to get total cdr actions",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalCdrActionPerHour(t, r); })},
        {"totalFileBlocked", 5006, 4556, "Failed to get total file blocked",
         filling<L>([](CoreWareHouse& w, const RangeTerm& t, L& r) { return w.totalFileBlockedPerHour(t, r); })},
        {"totalVeltrix", 5007, 4558, "Failed to get veltrix details",
         filling<L>([](CoreWareHouse& w, const RangeTerm& t, L& r) { return w.totalVeltrixPerHour(t, r); })},
        {"totalVulAssesment", 5008, 4560, "Failed to get total vulnerability assesment",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalVulAssesmentPerHour(t, r); })},
        {"engineProcessingTime", 5010, 4561, "Failed to get engine processing time",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.engineProcessingTimePerHour(t, r); })},
        {"totalDlpVerdict", 5011, 4555, "Failed to get total dlp details",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalDlpVerdictPerHour(t, r); })},
        {"activePerformance", 5009, 4557, "Failed to get active performance info",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.totalActivePerformancePerHour(t, r); })},
        {"rangedDlpHit", 1001, 4353, "Failed to get ranged dlp hit",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedDlpHitPerHour(t, r); })},
        {"rangedConverted", 1002, 4354, "Failed to get ranged converted count",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedConvertedPerHour(t, r); })},
        {"rangedVerdict", 1003, 4355, "Failed to get ranged verdict count",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedVerdictPerHour(t, true, r); })},
        {"rangedVerdictInNumber", 1003, 4356, "Failed to get ranged verdict count",
         [](CoreWareHouse& w, bool& resultEmpty) {
             // The nested number map does not fit filling(), so this entry seeds and checks its
             // result by hand: hour 1 with one count has to be gone after the failure.
             QMap<qint64, QMap<int, int>> result{{1, {{1, 1}}}};
             const bool answered = w.rangedVerdictPerHourInNumber(RangeTerm{100, QString(), QString()}, result);
             resultEmpty = result.isEmpty();
             return answered;
         }},
        {"rangedAllowedConverted", 1004, 4357, "Failed to get ranged allowed converted count",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedAllowedConvertedPerHour(t, r); })},
        {"rangedVulnerability", 1005, 4358, "Failed to get ranged vulnerability count",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedVulnerabilityPerHour(t, r); })},
        {"rangedBatch", 1006, 4359, "Failed to get ranged batch",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedBatchPerHour(t, r); })},
        {"rangedSubmitted", 1007, 4559, "Failed to get ranged submitted",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedSubmittedPerHour(t, r); })},
        {"rangedDlp", 1008, 0, "Failed to get ranged Dlp count",
         filling<M>([](CoreWareHouse& w, const RangeTerm& t, M& r) { return w.rangedDlpPerHour(t, r); })},
        {"topVendor", 10003, 4833, "Failed to get top vendor per hour",
         filling<L>([](CoreWareHouse& w, const RangeTerm& t, L& r) {
             return w.topVendorPerHour(tesk::core::TopTerm{t.from, 10, 5, t.view, t.ruleName}, r);
         })},
    };
    return list;
}

TEST_F(CoreWareHouseTest, AFailedQueryEmptiesItsResultAndLogsItsOwnIdWithTheModuleText)
{
    for (const Query& query : queries()) {
        // Cleared for each query, so that a failure scripted for one method cannot answer for the
        // next.
        testsupport::resetScriptedModule(*manager, DWPG);
        // The method id is part of the text, for example "relation is gone 5004", so finding it in
        // the log shows that the line carries this query's own module text.
        script(query.mid, failure(-3, QStringLiteral("relation is gone %1").arg(query.mid)));
        testsupport::LogCapture capture;
        bool empty = false;
        EXPECT_FALSE(query.run(warehouse, empty)) << query.name;
        EXPECT_TRUE(empty) << query.name;
        const QList<QString> lines = capture.linesWithId(query.messageId);
        // Exactly one line: a query must not report its failure twice under its id.
        ASSERT_EQ(lines.size(), 1) << query.name;
        EXPECT_TRUE(lines.first().contains(QLatin1String(query.message))) << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QStringLiteral("relation is gone %1").arg(query.mid)))
            << lines.first().toStdString();
        EXPECT_TRUE(lines.first().contains(QLatin1String("core.warehouse"))) << lines.first().toStdString();
    }
}

TEST_F(CoreWareHouseTest, WithoutTheModuleEveryQueryFailsWithTheManagersText)
{
    // Given no module names, so a lookup of "dwpg" fails in the manager before any message is
    // sent.
    tesk::Extension::ExtensionManager none(QList<QString>{}, QStringLiteral(FAKE_DWPG_DIR));
    tesk::ServiceRegistry withoutModule;
    withoutModule.add(&none);
    CoreWareHouse unloaded;
    unloaded.init(&withoutModule);

    for (const Query& query : queries()) {
        bool empty = false;
        EXPECT_FALSE(query.run(unloaded, empty)) << query.name;
        EXPECT_TRUE(empty) << query.name;
    }
    QVariant input = QVariantMap{{QStringLiteral("from"), 1}};
    QVariant output;
    EXPECT_FALSE(unloaded.invoke(5005, input, output));
    // On failure invoke() puts the error text into the output, in the place where the rows would
    // have been.
    EXPECT_EQ(output.toString(), QStringLiteral("Extension 'dwpg' not found"));

    // Started after the loop and the direct invoke(), whose failures would otherwise add to the
    // lines counted below.
    testsupport::LogCapture capture;
    QStringList names{QStringLiteral("kept")};
    EXPECT_FALSE(unloaded.rules(names));
    EXPECT_EQ(names, QStringList{QStringLiteral("kept")});
    const QList<QString> lines = capture.sync();
    // One failing call leaves two lines with the same text: 4360 at debug level from invoking the
    // module, then 4346 from rules() itself. The last check holds them to that order.
    const QList<QString> debug = testsupport::linesOf(lines, 4360, QStringLiteral("Extension 'dwpg' not found"));
    const QList<QString> error = testsupport::linesOf(lines, 4346, QStringLiteral("Extension 'dwpg' not found"));
    ASSERT_EQ(debug.size(), 1);
    ASSERT_EQ(error.size(), 1);
    EXPECT_TRUE(debug.first().contains(QLatin1String("Failed to invoke extension")));
    EXPECT_TRUE(error.first().contains(QLatin1String("Failed to get rule list")));
    EXPECT_LT(lines.indexOf(debug.first()), lines.indexOf(error.first()));
}

TEST_F(CoreWareHouseTest, TheResultCodeDecidesAndReadsAsSigned16Bit)
{
    struct Case
    {
        const char* name;
        QVariantMap answer;
        bool answered;
        QVariant output;
    };
    // Zero and above is success, so rc 1 still hands over its rows, and a missing rc counts as
    // success with an empty list. 65535 reads as 65535 - 65536 = -1 and fails. A failure without a
    // text leaves an empty string, not the earlier output.
    const Case cases[] = {
        {"no rc, no output", {}, true, QVariantList()},
        {"rc 1 with rows", {{"rc", 1}, {"output", QVariantList{QVariantList{7}}}}, true, QVariantList{QVariantList{7}}},
        {"rc -3 with text", failure(-3, QStringLiteral("no such view")), false, QStringLiteral("no such view")},
        {"rc 65535", failure(65535, QStringLiteral("wrapped")), false, QStringLiteral("wrapped")},
        {"rc -1 without text", {{"rc", -1}}, false, QString()},
    };
    for (const Case& c : cases) {
        script(5007, c.answer);
        // Made anew for each case because invoke() uses the input up; the last check of the loop
        // sees it invalid afterwards. A caller that still needs its input has to keep a copy.
        QVariant input = QVariantMap{{QStringLiteral("from"), 1}};
        QVariant output = QStringLiteral("before");
        EXPECT_EQ(warehouse.invoke(5007, input, output), c.answered) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
        EXPECT_FALSE(input.isValid()) << c.name;
    }
}

TEST_F(CoreWareHouseTest, ARangeTermSendsTheRuleNameOnlyWhenItHasOne)
{
    QVariant output;
    EXPECT_TRUE(warehouse.numberPerHour(5001, RangeTerm{491000, QStringLiteral("all"), QString()}, output));
    EXPECT_TRUE(warehouse.numberPerHour(5001, RangeTerm{491000, QString(), QStringLiteral("office")}, output));
    const QVariantList inputs = sentInputs();
    ASSERT_EQ(inputs.size(), 2);
    // An empty rule name leaves the key out altogether, while an empty view is still sent as "",
    // as the second message shows.
    EXPECT_EQ(inputs.at(0).toMap(), (QVariantMap{{"from", qint64(491000)}, {"view", "all"}}));
    EXPECT_EQ(inputs.at(1).toMap(), (QVariantMap{{"from", qint64(491000)}, {"view", ""}, {"rule_name", "office"}}));
}

TEST_F(CoreWareHouseTest, TheScannedTotalSendsAVerdictOnlyWhenItIsNotNegative)
{
    QVariantMap result;
    EXPECT_TRUE(warehouse.totalScannedPerHour(RangeTerm{5, QString(), QString()}, -1, result));
    EXPECT_TRUE(warehouse.totalScannedPerHour(RangeTerm{5, QString(), QString()}, 0, result));
    EXPECT_TRUE(warehouse.totalBlockedPerHour(RangeTerm{5, QString(), QString()}, false, result));
    const QVariantList inputs = sentInputs();
    ASSERT_EQ(inputs.size(), 3);
    // -1 stands for "no verdict asked". 0 is a verdict of its own and has to be sent, so a test
    // for non-zero would be wrong here.
    EXPECT_FALSE(inputs.at(0).toMap().contains(QStringLiteral("verdict")));
    EXPECT_EQ(inputs.at(1).toMap().value(QStringLiteral("verdict")), QVariant(0));
    // A false flag is sent too, and not left out as if it were unset.
    EXPECT_EQ(inputs.at(2).toMap().value(QStringLiteral("is_blocked")), QVariant(false));
}

TEST_F(CoreWareHouseTest, RulesAppendTheFirstColumnOfEveryRowAndKeepTheListOnFailure)
{
    // The second row has a further column, which must be ignored. "existing" stays in front, since
    // rules() appends and does not clear.
    script(101, rowsAnswer({QVariantList{"alpha"}, QVariantList{"beta", 7}}));
    QStringList names{QStringLiteral("existing")};
    EXPECT_TRUE(warehouse.rules(names));
    EXPECT_EQ(names, (QStringList{"existing", "alpha", "beta"}));
    // The input of this method is a plain list with the wanted column, not a map as for the hourly
    // queries.
    EXPECT_EQ(sentInputs(), (QVariantList{QVariantList{"rule_name"}}));

    script(101, failure(-2, QStringLiteral("down")));
    EXPECT_FALSE(warehouse.rules(names));
    EXPECT_EQ(names, (QStringList{"existing", "alpha", "beta"}));
}

TEST_F(CoreWareHouseTest, EveryRowOfALargeAnswerIsRead)
{
    QVariantList rows;
    // More rows than 16 bits can count: a counter of that width would wrap to 70000 - 65536 = 4464
    // and lose the rest.
    for (int i = 0; i < 70000; ++i)
        rows.append(QVariant(QVariantList{QStringLiteral("rule %1").arg(i)}));
    script(101, rowsAnswer(rows));
    QStringList names;
    EXPECT_TRUE(warehouse.rules(names));
    ASSERT_EQ(names.size(), 70000);
    EXPECT_EQ(names.last(), QStringLiteral("rule 69999"));
}

TEST_F(CoreWareHouseTest, AFailedCleanUpHandsBackAndLogsTheModuleText)
{
    script(20001, failure(-5, QStringLiteral("cannot delete hours")));
    testsupport::LogCapture capture;
    const QVariantMap input{{"start_msec", qint64(1700000000000)}, {"limit", 24}};
    QVariant output;
    QString error;
    EXPECT_FALSE(warehouse.cleanupWarehouse(input, output, error));
    EXPECT_EQ(error, QStringLiteral("cannot delete hours"));
    // The module's text is handed back twice, in the error argument and as the output.
    EXPECT_EQ(output.toString(), error);
    const QList<QString> lines = capture.linesWithId(4832);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("Could not clean up warehouse database")));
    EXPECT_TRUE(lines.first().contains(QLatin1String("cannot delete hours")));
    // The caller's map reaches the module unchanged, with no keys added or dropped.
    EXPECT_EQ(sentInputs(), QVariantList{input});
}

TEST(FillRangedNumberTest, KeysAreTextsLaterRowsWinAndNonNumbersCountZero)
{
    QVariantMap result;
    // Key 10 comes twice and ends at 5, the later count, not at the sum 8. The text "x" does not
    // convert and counts as 0, but its key is kept.
    tesk::core::warehouse::fillRangedNumber({QVariantList{10, 3}, QVariantList{11, "x"}, QVariantList{10, 5}}, result);
    EXPECT_EQ(result, (QVariantMap{{"10", QVariant::fromValue<qulonglong>(5)}, {"11", QVariant::fromValue<qulonglong>(0)}}));
    // Types are checked separately because QVariant compares numbers across types, so the map
    // comparison above would also pass with plain ints.
    EXPECT_EQ(result.value("10").typeId(), QMetaType::ULongLong);
    EXPECT_EQ(result.value("11").typeId(), QMetaType::ULongLong);
}

TEST_F(CoreWareHouseTest, TheVerdictTotalsDropCodesWithoutANameAndKeepTheLaterRow)
{
    // Code 1 comes twice, so 6 replaces 4, and 4242 has no name, so its 9 is dropped.
    script(5007, rowsAnswer({QVariantList{1, 4}, QVariantList{4242, 9}, QVariantList{1, 6}}));
    QVariantList totals;
    EXPECT_TRUE(warehouse.totalVeltrixPerHour(RangeTerm{}, totals));
    const QList<QString> names = tesk::getVeltrixWarehouseVerdicts();
    // There is one entry per known verdict name, whether or not the answer had a row for it.
    ASSERT_EQ(totals.size(), names.size());
    qulonglong sum = 0;
    for (const QVariant& entry : std::as_const(totals)) {
        const QVariantMap item = entry.toMap();
        if (item.value("verdict") == QStringLiteral("Infected")) {
            EXPECT_EQ(item.value("amount").toULongLong(), 6u);
        }
        sum += item.value("amount").toULongLong();
    }
    // 6 in all: summing the repeated code would give 10, and keeping the unnamed one would add 9.
    // It also shows that the other verdicts stand at zero.
    EXPECT_EQ(sum, 6u);
}

TEST_F(CoreWareHouseTest, TheSummaryWithoutRowsAsksForNoVerdictTotals)
{
    // An answer without rows is a success with an empty summary. The query then stops after its
    // first message, so 5007 is not sent.
    script(5009, rowsAnswer({}));
    QVariantMap summary{{"stale", 1}};
    EXPECT_TRUE(warehouse.totalActivePerformancePerHour(RangeTerm{}, summary));
    EXPECT_TRUE(summary.isEmpty());
    EXPECT_EQ(sentMids(), QList<int>{5009});
}

// One summary row as the module sends it: five groups of maximum, minimum and total, then the file
// size, then four counts that the totals are divided by. The parameter names give the column,
// counted from 0, so total14 is the total of the last group.
QVariantList summaryRow(double total14, double count16, double count17, double count18, double count19)
{
    return {9, 1, 10.0, 8, 2, 10.0, 7, 3, 9.0, 6, 4, 10.0, 5, 5, total14, 4096, count16, count17, count18, count19};
}

TEST_F(CoreWareHouseTest, TheSummaryAveragesRoundHalfAwayFromZeroAndSkipsUncountedTimes)
{
    // Scripted because a summary that has a row goes on to ask for the verdict totals with this
    // method.
    script(5007, rowsAnswer({}));
    script(5009, rowsAnswer({QVariant(summaryRow(10.0, 4, 0, 4, 4))}));
    QVariantMap summary;
    ASSERT_TRUE(warehouse.totalActivePerformancePerHour(RangeTerm{}, summary));
    // 10 over 4 is 2.5 and becomes 3; rounding half to even would give 2.
    EXPECT_EQ(summary.value("processing_time").toMap(), (QVariantMap{{"max", 9LL}, {"min", 1LL}, {"avg", 3.0}}));
    EXPECT_EQ(summary.value("wait_time").toMap().value("avg"), QVariant(3.0));
    EXPECT_EQ(summary.value("queue_time").toMap().value("avg"), QVariant(2.0)); // 9 over 4
    // count17 is 0, so this group stays empty although its columns hold a maximum, a minimum and a
    // total.
    EXPECT_TRUE(summary.value("hash_time").toMap().isEmpty());
    // The last group has two averages of the same total, each over its own count. Both counts are
    // 4 here, so both come to 3; the second answer below tells them apart.
    EXPECT_EQ(summary.value("wait_child_files_time").toMap(),
              (QVariantMap{{"max", 5LL}, {"min", 5LL}, {"avg", 3.0}, {"avg_all", 3.0}}));
    EXPECT_EQ(summary.value("total_filesize"), QVariant::fromValue<qulonglong>(4096));
    EXPECT_EQ(summary.value("total_requests"), QVariant(4.0));
    EXPECT_EQ(summary.size(), 9);

    script(5009, rowsAnswer({QVariant(summaryRow(10.0, 0, 0, 2, 0))}));
    ASSERT_TRUE(warehouse.totalActivePerformancePerHour(RangeTerm{}, summary));
    // A count of 0 gives an average of 0 here and no division. The group is not left empty as
    // hash_time is.
    EXPECT_EQ(summary.value("processing_time").toMap().value("avg"), QVariant(0.0));
    // 10 over count18 = 2 is 5, while avg_all has a count of 0 and stays at 0.
    EXPECT_EQ(summary.value("wait_child_files_time").toMap().value("avg"), QVariant(5.0));
    EXPECT_EQ(summary.value("wait_child_files_time").toMap().value("avg_all"), QVariant(0.0));
}

TEST_F(CoreWareHouseTest, TheSummaryFailsEmptyWhenTheVerdictTotalsFail)
{
    // The row itself is good, so the failure can come just from the second query, the verdict
    // totals.
    script(5009, rowsAnswer({QVariant(summaryRow(1, 1, 1, 1, 1))}));
    script(5007, failure(-3, QStringLiteral("gone")));
    testsupport::LogCapture capture;
    QVariantMap summary{{"stale", 1}};
    EXPECT_FALSE(warehouse.totalActivePerformancePerHour(RangeTerm{}, summary));
    EXPECT_TRUE(summary.isEmpty());
    // The inner query logs the failure under its own id. The summary passes it on without a line
    // of its own, so one failure is not reported twice.
    EXPECT_EQ(capture.countId(4558), 1);
    EXPECT_EQ(capture.countId(4557), 0);
}

TEST_F(CoreWareHouseTest, PerRowTotalsKeepTheLaterRowOfAKey)
{
    // A repeated key takes the later row whole: 5 for the verdict and not 7, and for "sigav" the
    // second set of times, with maximum 9.
    script(5011, rowsAnswer({QVariantList{"1", 2}, QVariantList{"1", 5}}));
    script(5010, rowsAnswer({QVariantList{"sigav", 1, 1, 1, 1}, QVariantList{"sigav", 9, 2, 4, 3}}));
    script(5002, rowsAnswer({QVariantList{"0", 8}, QVariantList{"1", 3}}));
    QVariantMap dlp;
    QVariantMap engines;
    QVariantMap vul;
    EXPECT_TRUE(warehouse.totalDlpVerdictPerHour(RangeTerm{}, dlp));
    EXPECT_TRUE(warehouse.engineProcessingTimePerHour(RangeTerm{}, engines));
    EXPECT_TRUE(warehouse.totalVulPerHour(RangeTerm{}, vul));
    EXPECT_EQ(dlp, (QVariantMap{{"1", QVariant::fromValue<qulonglong>(5)}}));
    EXPECT_EQ(engines.value("sigav").toMap().value("max"), QVariant::fromValue<qulonglong>(9));
    // The row of verdict "0" is left out of the total, which is 3 and not 11, but it is still
    // listed under "verdicts", so that map has two entries.
    EXPECT_EQ(vul.value("total_detected"), QVariant::fromValue<qulonglong>(3));
    EXPECT_EQ(vul.value("verdicts").toMap().size(), 2);
}

// Wraps an expected count in the type the results are filled with, which keeps the nested maps
// below readable.
QVariant n(qulonglong value)
{
    return QVariant::fromValue<qulonglong>(value);
}

TEST_F(CoreWareHouseTest, PerHourRowsOfOneCountOrFixedNamesReplaceTheEntryOfTheirHour)
{
    // The three counts are read by position as ssn, ccn and other. "many" is no number and counts
    // as 0 without spoiling the rest of its row.
    script(1001, rowsAnswer({QVariantList{491000, 1, "many", 3}, QVariantList{491001, 4, 5, 6}}));
    script(1002, rowsAnswer({QVariantList{491000, 3}, QVariantList{491000, 7}}));
    script(1004, rowsAnswer({QVariant(QVariantList{491000, 2, 9})}));
    // The hour comes twice and the later row replaces the whole entry, so blocked ends at 0 and
    // does not keep the earlier 4.
    script(1007, rowsAnswer({QVariantList{491000, 10, 4}, QVariantList{491000, 12, 0}}));
    script(1008, rowsAnswer({}));
    const RangeTerm term{491000, QString(), QString()};
    // Used again for each query on purpose: the comparisons are of whole maps, so anything left
    // from the query before would show.
    QVariantMap result;
    ASSERT_TRUE(warehouse.rangedDlpHitPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{"491000", QVariantMap{{"ssn", n(1)}, {"ccn", n(0)}, {"other", n(3)}}},
                                   {"491001", QVariantMap{{"ssn", n(4)}, {"ccn", n(5)}, {"other", n(6)}}}}));
    ASSERT_TRUE(warehouse.rangedConvertedPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{"491000", n(7)}}));
    ASSERT_TRUE(warehouse.rangedAllowedConvertedPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{"491000", QVariantMap{{"Converted", n(2)}, {"Unconverted", n(9)}}}}));
    ASSERT_TRUE(warehouse.rangedSubmittedPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{"491000", QVariantMap{{"total", n(12)}, {"blocked", n(0)}}}}));
    // The answer for 1008 has no rows, so a left-over entry is the one way to see that the result
    // was cleared.
    result.insert(QStringLiteral("stale"), 1);
    EXPECT_TRUE(warehouse.rangedDlpPerHour(term, result));
    EXPECT_TRUE(result.isEmpty());
}

TEST_F(CoreWareHouseTest, VerdictRowsGatherPerHourAndAnEqualKeyTakesTheLaterCount)
{
    // Hour 8 repeats code 1, so 3 replaces 5. In hour 9 the codes 4242 and 4243 have no name and
    // meet under "Unknown", where the later 6 wins over 2, and the text "x" counts as 0.
    script(1003, rowsAnswer({QVariantList{7, 1, 5}, QVariantList{7, 2, 3}, QVariantList{8, 1, 5}, QVariantList{8, 1, 3},
                             QVariantList{9, 4242, 2}, QVariantList{9, 4243, 6}, QVariantList{9, 0, "x"}}));
    const RangeTerm term{7, QStringLiteral("own"), QStringLiteral("office")};
    QVariantMap names;
    ASSERT_TRUE(warehouse.rangedVerdictPerHour(term, false, names));
    // The expected names come from the same conversion the service's codes are named by, so the
    // test does not depend on their spelling.
    const QString infected = tesk::verdictToString(tesk::Verdict::Infected, false);
    const QString suspicious = tesk::verdictToString(tesk::Verdict(2), false);
    const QString clean = tesk::verdictToString(tesk::Verdict(0), false);
    EXPECT_EQ(names, (QVariantMap{{"7", QVariantMap{{infected, n(5)}, {suspicious, n(3)}}},
                                  {"8", QVariantMap{{infected, n(3)}}},
                                  {"9", QVariantMap{{"Unknown", n(6)}, {clean, n(0)}}}}));
    QMap<qint64, QMap<int, int>> numbers;
    ASSERT_TRUE(warehouse.rangedVerdictPerHourInNumber(term, numbers));
    // Keyed by number, the two unnamed codes stay apart with 2 and 6, where the map of names had
    // to merge them.
    EXPECT_EQ(numbers.value(9), (QMap<int, int>{{4242, 2}, {4243, 6}, {0, 0}}));
    EXPECT_EQ(numbers.value(8), (QMap<int, int>{{1, 3}}));
    ASSERT_TRUE(warehouse.rangedVerdictPerHour(term, true, names));

    const QVariantList inputs = sentInputs();
    ASSERT_EQ(inputs.size(), 3);
    // Without the blocked flag set, is_blocked is left out here, unlike in the blocked total,
    // where false is sent.
    EXPECT_EQ(inputs.at(0).toMap(), (QVariantMap{{"from", qint64(7)}, {"view", "own"}, {"rule_name", "office"}}));
    // The number form leaves out the rule name although the term has one, so its counts are not
    // narrowed to "office".
    EXPECT_EQ(inputs.at(1).toMap(), (QVariantMap{{"from", qint64(7)}, {"view", "own"}}));
    EXPECT_EQ(inputs.at(2).toMap(),
              (QVariantMap{{"from", qint64(7)}, {"view", "own"}, {"rule_name", "office"}, {"is_blocked", true}}));
}

TEST_F(CoreWareHouseTest, BatchRowsCountBlockedOnlyForTheFlagOne)
{
    // The second column is the flag, the third the count. In hour 5 the flag 2 is Allowed and 1 is
    // Blocked. In hour 6 both "" and "true" are Allowed, so 3 replaces 2. In hour 7 the text "1"
    // does count as the flag, and "many" becomes 0.
    script(1006, rowsAnswer({QVariantList{5, 2, 1}, QVariantList{5, 1, 4}, QVariantList{6, "", 2}, QVariantList{6, "true", 3},
                             QVariantList{7, "1", "many"}}));
    QVariantMap batches;
    ASSERT_TRUE(warehouse.rangedBatchPerHour(RangeTerm{5, QString(), QString()}, batches));
    EXPECT_EQ(batches, (QVariantMap{{"5", QVariantMap{{"Allowed", n(1)}, {"Blocked", n(4)}}},
                                    {"6", QVariantMap{{"Allowed", n(3)}}},
                                    {"7", QVariantMap{{"Blocked", n(0)}}}}));
}

TEST_F(CoreWareHouseTest, FileTypeEntriesAverageTheirSizesAndAppendToTheList)
{
    script(10001, rowsAnswer({QVariantList{"PDF", 0, 0}, QVariantList{"ZIP", 2, 5}, QVariantList{"EXE", 4, 9},
                              QVariantList{"DOC", 3, 10}, QVariantList{"TXT", "few", "big"}}));
    tesk::core::TopTerm term{0, 10, 1, QString(), QString()};
    QVariantList list;
    ASSERT_TRUE(warehouse.topFileType(term, list));
    ASSERT_EQ(list.size(), 5);
    // In row order: no files gives 0 and no division, 5 over 2 is 2.5 and becomes 3, 9 over 4 is
    // 2.25 and becomes 2, 10 over 3 becomes 3, and texts that are no numbers count as 0.
    const double averages[] = {0.0, 3.0, 2.0, 3.0, 0.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(list.at(i).toMap().value("avg_size"), QVariant(averages[i])) << i;
    EXPECT_EQ(list.at(2).toMap(),
              (QVariantMap{{"description", "EXE"}, {"total_files", 4u}, {"total_size", n(9)}, {"avg_size", 2.0}}));
    EXPECT_EQ(list.at(4).toMap().value("total_files"), QVariant(0u));
    ASSERT_TRUE(warehouse.topFileType(term, list));
    // Twice the five entries: the list is appended to, so a caller who wants one answer has to
    // pass an empty list.
    EXPECT_EQ(list.size(), 10);

    script(10001, failure(-3, QStringLiteral("gone")));
    testsupport::LogCapture capture;
    EXPECT_FALSE(warehouse.topFileType(term, list));
    // A failure leaves the collected entries in place, unlike the hourly queries, which empty
    // their result.
    EXPECT_EQ(list.size(), 10);
    EXPECT_EQ(testsupport::linesOf(capture.sync(), 4347, QStringLiteral("Failed to fetch top file type")).size(), 1);
}

TEST_F(CoreWareHouseTest, TheKindOfAFileTypeTermChoosesMethodAndKey)
{
    struct Case
    {
        int kind;
        int mid;
        QVariantMap extra;
    };
    // Kinds 1 and 2 share a method and differ by is_blocked; 3 and 4 share another and differ by
    // the verdict being there or not. The kinds outside 1 to 5, here 0 and 6, are still sent, with
    // method 0 and no further key.
    const Case cases[] = {{1, 10001, {{"is_blocked", true}}}, {2, 10001, {{"is_blocked", false}}},
                          {3, 10002, {{"verdict", 1}}},       {4, 10002, {}},
                          {5, 10003, {}},                      {0, 0, {}},
                          {6, 0, {}}};
    for (const Case& c : cases) {
        QVariantList list;
        // The return value is left aside, since this test is about the message that goes out.
        warehouse.topFileType(tesk::core::TopTerm{491000, 10, c.kind, QStringLiteral("all"), QString()}, list);
        const QVariantList messages = testsupport::receivedModuleMessages(*manager, DWPG);
        ASSERT_EQ(messages.size(), 1) << c.kind;
        EXPECT_EQ(messages.first().toMap().value("mid").toInt(), c.mid) << c.kind;
        QVariantMap expected{{"from", qint64(491000)}, {"top", 10}, {"view", "all"}};
        // Merges the keys of this kind into those common to all, so the comparison also fails on a
        // key too many.
        expected.insert(c.extra);
        EXPECT_EQ(messages.first().toMap().value("input").toMap(), expected) << c.kind;
    }
}

TEST_F(CoreWareHouseTest, TheFileTypeListSendsAStartHourOnlyAboveZeroTheVendorListAlways)
{
    for (const qint64 from : {qint64(0), qint64(-5)}) {
        QVariantList list;
        EXPECT_TRUE(warehouse.topFileType(tesk::core::TopTerm{from, 10, 4, QString(), QStringLiteral("office")}, list));
        EXPECT_TRUE(warehouse.topVendorPerHour(tesk::core::TopTerm{from, 10, 4, QString(), QString()}, list));
        const QVariantList inputs = sentInputs();
        ASSERT_EQ(inputs.size(), 2);
        // A start hour of 0 or below means no lower bound for file types, so "from" is missing.
        EXPECT_EQ(inputs.at(0).toMap(), (QVariantMap{{"top", 10}, {"view", ""}, {"rule_name", "office"}}));
        // The vendor query sends the same value as it is, even -5, and leaves out "top" although
        // the term has 10.
        EXPECT_EQ(inputs.at(1).toMap(), (QVariantMap{{"from", from}, {"view", ""}}));
    }
}

TEST_F(CoreWareHouseTest, TheVendorListKeepsEveryRowOfTheLatestAnswerOnly)
{
    QVariantList rows;
    // Two rows more than the term's limit of 10. All 12 are expected back, so the service itself
    // does not cut the list.
    for (int i = 0; i < 12; ++i)
        rows.append(QVariant(QVariantList{QStringLiteral("vendor %1").arg(i), 12 - i}));
    script(10003, rowsAnswer(rows));
    QVariantList list{QStringLiteral("stale")};
    ASSERT_TRUE(warehouse.topVendorPerHour(tesk::core::TopTerm{1, 10, 5, QString(), QString()}, list));
    ASSERT_EQ(list.size(), 12);
    EXPECT_EQ(list.first().toMap(), (QVariantMap{{"vendor_name", "vendor 0"}, {"count", 12u}}));
    EXPECT_EQ(list.last().toMap(), (QVariantMap{{"vendor_name", "vendor 11"}, {"count", 1u}}));
    script(10003, rowsAnswer({QVariant(QVariantList{"only", "x"})}));
    ASSERT_TRUE(warehouse.topVendorPerHour(tesk::core::TopTerm{1, 10, 5, QString(), QString()}, list));
    // The 12 entries before are gone: this list is replaced on each call, where topFileType()
    // would have appended. The count "x" reads as 0.
    EXPECT_EQ(list, (QVariantList{QVariantMap{{"vendor_name", "only"}, {"count", 0u}}}));
}

} // namespace corewarehouse_test
