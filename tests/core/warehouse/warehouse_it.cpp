// The warehouse query service over the real statistics-warehouse module,
// whose answers come from scan rows the tests insert.
#include "core/warehouse/corewarehouse.h"

#include "core/config/coreconfigloader.h"
#include "core/postgres/postgresservice.h"
#include "core/postgres/postgrestestsupport.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "core/owninstance.h"
#include "core/warehouse/warehousemodules.h"
#include "support/pgcluster.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/util/verdict.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

namespace warehouse_it {

using tesk::core::CoreWareHouse;
using tesk::core::RangeTerm;

// Asks the warehouse for totals, hourly series and top lists over rows that the tests write
// straight into the database. A database and module are started once for the suite; before each
// test the tables are emptied, so every count follows from the rows of that test. Queries take a
// term with the first hour, the view and the rule, and a successful answer replaces what the
// output held. Refused inputs leave the rows as they were. The last test reads the schema version
// through the Postgres service instead.
constexpr int OWN = 300;
// Known to the database by the row the suite setup inserts; no module runs under this number.
constexpr int OTHER = 301;

class WarehouseIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Fills setup with the connection values, which sql() and the upgrade test use later, and
        // gives back the manager.
        manager = testsupport::startWarehouseModules(
            QStringLiteral("warehouse_it"), QStringLiteral("warehouse-it"), OWN, setup,
            QStringLiteral("INSERT INTO register.instance (instance_id, instance_name) VALUES (%1, 'warehouse-it-other')")
                .arg(OTHER));
    }
    static void TearDownTestSuite() { testsupport::stopWarehouseModules(manager); }

    void SetUp() override
    {
        // The hourly tables go together with the scan rows they summarise. The refresh mark
        // returns to 0 because request ids start at 1 again in each test, and a mark left by an
        // earlier test would lie ahead of the new rows.
        sql("DELETE FROM scan.file; DELETE FROM scan.result; DELETE FROM warehouse.hourly_file; "
            "DELETE FROM warehouse.hourly_verdict; DELETE FROM warehouse.hourly_class; "
            "DELETE FROM warehouse.hourly_engine; DELETE FROM warehouse.hourly_filetype; DELETE FROM warehouse.hourly_vendor; "
            "DELETE FROM scan.batch; UPDATE warehouse.control_refresh SET last_request_id = 0");
        registry.add(manager);
        warehouse.init(&registry);
    }

    // Gives the result as text, so a count is compared with "1" and not with a number.
    static QString sql(const QString& statement) { return testsupport::runSql(setup, statement); }
    static QString sql(const char* statement) { return sql(QString::fromUtf8(statement)); }

    // Two hours ago, the start of the periods the tests ask for.
    static qint64 hour() { return QDateTime::currentMSecsSinceEpoch() / 3600000 - 2; }

    // A finished file of the hour with its rule, verdict, decision and size.
    static void file(quint64 id, const char* rule, int verdict, bool blocked, qint64 size, int instance = OWN,
                     qint64 inHour = hour())
    {
        // One minute into the hour keeps the file clearly inside it. Reception is set 10 ms before
        // the start and the duration to 40 ms, the wait and processing times the summary test
        // expects.
        const qint64 start = inHour * 3600000 + 60000;
        // The id also forms the data id, so it has to be new for each row of a test. The rule goes
        // between quotes as it is and must not contain one.
        sql(QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, start_time, "
                           "receive_data_timestamp, duration, verdict, blocked, rule, size) "
                           "VALUES (%1, %2, 'd%2', 'rest', %3, %4, 40, %5, %6, '%7', %8)")
                .arg(instance)
                .arg(id)
                .arg(start)
                .arg(start - 10)
                .arg(verdict)
                .arg(blocked ? "true" : "false")
                .arg(QLatin1String(rule))
                .arg(size));
    }

    // The number types matter: the expected map mirrors the size as 64-bit, the average as double
    // and the count as 32-bit unsigned.
    static QVariantMap fileTotals(qulonglong size, double average, quint32 total)
    {
        return {{"info", QVariantMap{{"total_files_size", size}, {"avg_files_size", average}}}, {"total", total}};
    }

    qulonglong amountOf(const QVariantList& verdicts, const QString& name)
    {
        for (const QVariant& entry : verdicts) {
            if (entry.toMap().value("verdict") == name)
                return entry.toMap().value("amount").toULongLong();
        }
        return 0;
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;
    tesk::ServiceRegistry registry;
    CoreWareHouse warehouse;
};

TEST_F(WarehouseIT, AnEmptyPeriodGivesZeroTotalsAndEveryVerdictAtZero)
{
    // The fields are first hour, view and rule; an empty view or rule sets no limit.
    const RangeTerm term{hour(), QString(), QString()};
    // The stale entry shows that an answer replaces the map instead of adding to it.
    QVariantMap totals{{"stale", 1}};
    ASSERT_TRUE(warehouse.totalBlockedPerHour(term, true, totals));
    EXPECT_EQ(totals, fileTotals(0, 0.0, 0));
    ASSERT_TRUE(warehouse.totalScannedPerHour(term, -1, totals));
    EXPECT_EQ(totals, fileTotals(0, 0.0, 0));
    QVariantList verdicts;
    ASSERT_TRUE(warehouse.totalVeltrixPerHour(term, verdicts));
    // This list names every warehouse verdict even without files, so a reader need not fill gaps.
    EXPECT_EQ(verdicts.size(), tesk::getVeltrixWarehouseVerdicts().size());
    for (const QVariant& entry : std::as_const(verdicts))
        EXPECT_EQ(entry.toMap().value("amount").toULongLong(), 0u);
    // These six share one signature, so they run through a member pointer. For an empty period
    // they give an empty map, not zeros as the totals above do.
    for (auto query : {&CoreWareHouse::totalDlpHitPerHour, &CoreWareHouse::totalCdrActionPerHour,
                       &CoreWareHouse::totalVulAssesmentPerHour, &CoreWareHouse::totalVulPerHour,
                       &CoreWareHouse::totalActivePerformancePerHour, &CoreWareHouse::engineProcessingTimePerHour}) {
        QVariantMap result{{"stale", 1}};
        EXPECT_TRUE((warehouse.*query)(term, result));
        EXPECT_TRUE(result.isEmpty()) << result.keys().join(QLatin1Char(',')).toStdString();
    }
    QStringList names;
    EXPECT_TRUE(warehouse.rules(names));
    EXPECT_TRUE(names.isEmpty());
}

// 10 bytes over 3 files is 3.33 and becomes 3; 10 over 4 is 2.5 and becomes 3; 6 over 4 is 1.5 and
// becomes 2. The middle case is the telling one, as rounding half to even would give 2 there.
TEST_F(WarehouseIT, AveragesOfFileSizesRoundHalfAwayFromZero)
{
    struct Case
    {
        const char* rule;
        QList<qint64> sizes;
        double average;
    };
    const Case cases[] = {{"three-ten", {3, 3, 4}, 3.0}, {"four-ten", {2, 2, 3, 3}, 3.0}, {"four-six", {1, 1, 2, 2}, 2.0}};
    // Runs on across the cases, since the files of all three lie in the table together.
    quint64 id = 1;
    for (const Case& c : cases) {
        for (qint64 size : c.sizes)
            file(id++, c.rule, 0, false, size);
    }
    // Asks after all rows are in, so each total also shows that the rule keeps the other cases'
    // files out.
    for (const Case& c : cases) {
        qulonglong total = 0;
        for (qint64 size : c.sizes)
            total += size;
        QVariantMap totals;
        // A verdict of -1 counts files of any verdict.
        ASSERT_TRUE(warehouse.totalScannedPerHour(RangeTerm{hour(), QString(), QLatin1String(c.rule)}, -1, totals));
        EXPECT_EQ(totals, fileTotals(total, c.average, quint32(c.sizes.size()))) << c.rule;
    }
    QStringList names;
    EXPECT_TRUE(warehouse.rules(names));
    // The names come back sorted and once each, not in the order of insertion.
    EXPECT_EQ(names, (QStringList{"four-six", "four-ten", "three-ten"}));
}

// Eleven files of 100 bytes: verdicts 0 and 1 count as successful, 5 + 2 = 7, and verdicts 3 and
// 10 as failed, 1 + 3 = 4. An infected file is thus a successful result, as the scan did reach a
// verdict.
TEST_F(WarehouseIT, VerdictCountsGiveSuccessfulAndFailedResults)
{
    quint64 id = 1;
    const struct
    {
        int verdict;
        bool blocked;
        int files;
    } groups[] = {{0, false, 5}, {1, true, 2}, {3, true, 1}, {10, false, 3}};
    for (const auto& group : groups) {
        for (int i = 0; i < group.files; ++i)
            file(id++, "road", group.verdict, group.blocked, 100);
    }
    const RangeTerm term{hour(), QStringLiteral("own"), QString()};
    QVariantMap summary;
    ASSERT_TRUE(warehouse.totalActivePerformancePerHour(term, summary));
    EXPECT_EQ(summary.value("success_results").toULongLong(), 7u);
    EXPECT_EQ(summary.value("failed_results").toULongLong(), 4u);
    // The number of requests comes as a double, unlike the other counts, and the comparison is
    // with that type.
    EXPECT_EQ(summary.value("total_requests"), QVariant(11.0));
    EXPECT_EQ(summary.value("total_filesize").toULongLong(), 1100u);
    EXPECT_EQ(summary.value("processing_time").toMap(), (QVariantMap{{"max", 40LL}, {"min", 40LL}, {"avg", 40.0}}));
    // The wait time is the start less the time of reception, 10 ms for every row that file()
    // writes.
    EXPECT_EQ(summary.value("wait_time").toMap(), (QVariantMap{{"max", 10LL}, {"min", 10LL}, {"avg", 10.0}}));

    QVariantMap infected;
    // Here the verdict narrows the total: 2 of the 11 files have verdict 1.
    ASSERT_TRUE(warehouse.totalScannedPerHour(term, 1, infected));
    EXPECT_EQ(infected.value("total").toUInt(), 2u);
    QVariantMap blocked;
    ASSERT_TRUE(warehouse.totalBlockedPerHour(term, true, blocked));
    // The 2 files with verdict 1 and the one with verdict 3 are the blocked groups.
    EXPECT_EQ(blocked.value("total").toUInt(), 3u);
    QVariantList blockedVerdicts;
    ASSERT_TRUE(warehouse.totalFileBlockedPerHour(term, blockedVerdicts));
    // Lists just the verdicts that have blocked files, unlike the full verdict list of an empty
    // period.
    EXPECT_EQ(blockedVerdicts, (QVariantList{QVariantMap{{"verdict", "Infected"}, {"amount", qulonglong(2)}},
                                             QVariantMap{{"verdict", "Failed"}, {"amount", qulonglong(1)}}}));
}

TEST_F(WarehouseIT, AnotherInstancesRowsCountForEveryInstanceOnly)
{
    file(1, "road", 0, false, 10);
    file(2, "road", 0, false, 10, OTHER);
    file(3, "road", 0, false, 10, OTHER);
    // An empty view means the same as "all": 1 file of this instance and 2 of the other make 3.
    // With "own" the single file of the module's own instance is left.
    const struct
    {
        const char* view;
        quint32 files;
    } views[] = {{"", 3}, {"all", 3}, {"own", 1}};
    for (const auto& v : views) {
        QVariantMap totals;
        ASSERT_TRUE(warehouse.totalScannedPerHour(RangeTerm{hour(), QLatin1String(v.view), QString()}, -1, totals));
        EXPECT_EQ(totals.value("total").toUInt(), v.files) << v.view;
    }
}

TEST_F(WarehouseIT, DetailsAndEngineResultsOfTheFilesAreTotalled)
{
    file(1, "road", 0, false, 10);
    file(2, "road", 20, true, 10);
    file(3, "road", 0, false, 10);
    // Hits are counted by the length of each list: two for ccn, one for ssn and one for iban,
    // which has no total of its own and goes to the other hits.
    sql("UPDATE scan.file SET dlp_details = '{\"verdict\": 1, \"hits\": {\"ccn\": {\"hits\": [{}, {}]}, "
        "\"ssn\": {\"hits\": [{}]}, \"iban\": {\"hits\": [{}]}}}', "
        "sanitized_details = '{\"result\": \"OK\"}', "
        "vulnerability_details = '{\"verdict\": 1, \"severity\": \"critical\"}' WHERE request_id = 2");
    // A damaged detail counts as none and stops nothing.
    sql("UPDATE scan.file SET dlp_details = '{not json', vulnerability_details = '[1]' WHERE request_id = 3");
    // The third file gets no engine result, which leaves the number of files and the number of an
    // engine's results free to differ.
    sql(QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_name, scan_duration) VALUES "
                       "(%1, 1, 'sigav', 10), (%1, 1, 'sigav', 20), (%1, 2, 'sigav', 30), (%1, 2, 'magic', 4)")
            .arg(OWN));
    const RangeTerm term{hour(), QString(), QString()};
    // Wraps a count in the 64-bit unsigned type the answers use, so that whole maps can be
    // compared.
    const auto count = [](qulonglong value) { return QVariant::fromValue(value); };

    QVariantMap dlp;
    ASSERT_TRUE(warehouse.totalDlpHitPerHour(term, dlp));
    EXPECT_EQ(dlp, (QVariantMap{{"total_ssn_hits", count(1)}, {"total_ccn_hits", count(2)},
                                {"total_regex_hits", count(0)}, {"total_ipv4_hits", count(0)},
                                {"total_other_hits", count(1)}}));
    QVariantMap dlpVerdicts;
    ASSERT_TRUE(warehouse.totalDlpVerdictPerHour(term, dlpVerdicts));
    // The key is the verdict number as text; the files without usable details add no entry.
    EXPECT_EQ(dlpVerdicts, (QVariantMap{{"1", count(1)}}));
    QVariantMap cdr;
    ASSERT_TRUE(warehouse.totalCdrActionPerHour(term, cdr));
    EXPECT_EQ(cdr.value("total_sanitized_ok"), count(1));
    QVariantMap vulnerabilities;
    ASSERT_TRUE(warehouse.totalVulPerHour(term, vulnerabilities));
    // Just the second file counts, since the array in the third file's details is not in the
    // expected form.
    EXPECT_EQ(vulnerabilities.value("total_detected"), count(1));
    QVariantMap severities;
    ASSERT_TRUE(warehouse.totalVulAssesmentPerHour(term, severities));
    // The severity is stored in lower case and counted under its upper-case name.
    EXPECT_EQ(severities.value("severity").toMap().value("CRITICAL"), count(1));

    QVariantMap engines;
    ASSERT_TRUE(warehouse.engineProcessingTimePerHour(term, engines));
    // avg over the engine's 3 results, avg_all over the period's 3 files.
    EXPECT_EQ(engines.value("sigav").toMap(),
              (QVariantMap{{"max", count(30)}, {"min", count(10)}, {"avg", count(20)}, {"avg_all", count(20)}}));
    // Tells the two averages apart: the engine has one result of 4 ms, and 4 over the period's 3
    // files is 1.33, rounded to 1. For the other engine both come to 60 / 3 = 20.
    EXPECT_EQ(engines.value("magic").toMap().value("avg_all"), count(1));
}

TEST_F(WarehouseIT, AFileOfAnEarlierHourIsOutsideALaterPeriod)
{
    file(1, "road", 0, false, 10);
    QVariantMap totals;
    // The period starts one hour after the file's hour, and the first hour is a lower limit.
    ASSERT_TRUE(warehouse.totalScannedPerHour(RangeTerm{hour() + 1, QString(), QString()}, -1, totals));
    EXPECT_EQ(totals.value("total").toUInt(), 0u);
}

TEST_F(WarehouseIT, InputsOfTheWrongKindAreRefusedAndChangeNothing)
{
    file(1, "road", 0, false, 10);
    // Each case gives one field a value that method 5005 does not take, and names the field its
    // error text must quote.
    const struct
    {
        const char* name;
        QVariantMap input;
        const char* named;
    } cases[] = {
        {"view injection", {{"from", 1}, {"view", "x; drop table scan.file"}}, "view"},
        {"view not text", {{"from", 1}, {"view", 3}}, "view"},
        {"from text", {{"from", "1"}, {"view", "all"}}, "from"},
        {"from missing", {{"view", "all"}}, "from"},
        {"rule not text", {{"from", 1}, {"rule_name", 5}}, "rule_name"},
        {"top too large", {{"from", 1}, {"top", 101}}, "top"},
        {"verdict text", {{"from", 1}, {"verdict", "1"}}, "verdict"},
    };
    for (const auto& c : cases) {
        QVariant input = c.input;
        QVariant output;
        // A refused call puts the error text in the output where a successful one would put the
        // answer.
        EXPECT_FALSE(warehouse.invoke(5005, input, output)) << c.name;
        EXPECT_TRUE(output.toString().contains(QStringLiteral("\"%1\"").arg(QLatin1String(c.named))))
            << c.name << ": " << output.toString().toStdString();
    }
    QVariant blocked = QVariantMap{{"from", 1}, {"is_blocked", "yes"}};
    QVariant output;
    EXPECT_FALSE(warehouse.invoke(5004, blocked, output));
    QVariant unknown = QVariantMap{{"from", 1}};
    // Method number 0 belongs to no query; the call fails with a text instead of an empty output.
    EXPECT_FALSE(warehouse.invoke(0, unknown, output));
    EXPECT_FALSE(output.toString().isEmpty());
    // The file-type list reads every hour without "from", but not a "from" of the wrong kind or no flag.
    const struct
    {
        int mid;
        QVariantMap input;
        const char* named; // null: answered
    } lists[] = {
        {10001, {{"is_blocked", true}, {"top", 10}}, nullptr},
        {10001, {{"top", 10}}, "is_blocked"},
        {10001, {{"from", "1"}, {"is_blocked", true}}, "from"},
        {10002, {{"top", 0}}, "top"},
        {10003, {}, nullptr},
        {1003, {{"view", "all"}}, "from"},
        {1003, {{"from", 1}, {"is_blocked", 1}}, "is_blocked"},
    };
    for (const auto& c : lists) {
        QVariant input = c.input;
        const bool answered = warehouse.invoke(quint16(c.mid), input, output);
        EXPECT_EQ(answered, c.named == nullptr) << c.mid << ": " << output.toString().toStdString();
        if (c.named) {
            EXPECT_TRUE(output.toString().contains(QStringLiteral("\"%1\"").arg(QLatin1String(c.named))))
                << c.mid << ": " << output.toString().toStdString();
        }
    }

    // The row is still there and the next query is answered, so the refusals neither changed data
    // nor stopped the module.
    EXPECT_EQ(sql("SELECT count(*) FROM scan.file"), QStringLiteral("1"));
    QVariantMap totals;
    ASSERT_TRUE(warehouse.totalScannedPerHour(RangeTerm{hour(), QString(), QString()}, -1, totals));
    EXPECT_EQ(totals.value("total").toUInt(), 1u);
}

// Keeps the expected values at the same 64-bit type as the answers.
QVariant n(qulonglong value)
{
    return QVariant::fromValue<qulonglong>(value);
}

TEST_F(WarehouseIT, PerHourSeriesAndTopListsCountTheScanRowsOfEachHour)
{
    // The next hour, h + 1, is also over by the time of the test, so both hours of the series are
    // complete.
    const qint64 h = hour();
    file(1, "road", 1, true, 10);
    file(2, "road", 0, false, 20);
    file(3, "road", 0, false, 30);
    file(4, "road", 0, false, 40);
    file(5, "road", 1, true, 50);
    file(6, "road", 1, true, 60, OWN, h + 1);
    // Extracted files are not submissions: without this the first hour would have 5 submitted and
    // 2 blocked files instead of 4 and 1.
    sql("UPDATE scan.file SET request_type = 'extracted' WHERE request_id = 5");
    // Gives ssn 2 and ccn 1; regex has no figure of its own in the series and becomes the single
    // other hit. The vendor is named twice but counts once for the file.
    sql("UPDATE scan.file SET dlp_details = '{\"hits\": {\"ssn\": {\"hits\": [{}, {}]}, \"ccn\": {\"hits\": [{}]}, "
        "\"regex\": {\"hits\": [{}]}}}', "
        "filetype_details = '{\"filetype_info\": {\"file_info\": {\"description\": \"PDF document\"}}}', "
        "signer_infos = '[{\"vendor_name\": \"Acme\"}, {\"vendor_name\": \"Acme\"}]' WHERE request_id = 1");
    // The file type stands at the top level here, not inside filetype_info; both places are read.
    // The empty vendor name and the number in the list are passed over.
    sql("UPDATE scan.file SET sanitized_details = '{\"result\": \"ok\"}', "
        "filetype_details = '{\"description\": \"ZIP archive\"}', "
        "signer_infos = '[{\"vendor_name\": \"Beta\"}, {\"vendor_name\": \"Acme\"}, {\"vendor_name\": \"\"}, 7]' "
        "WHERE request_id = 2");
    // A result of "Partially" counts as converted, and the damaged signer list counts as no
    // vendor.
    sql("UPDATE scan.file SET sanitized_details = '{\"result\": \"Partially\"}', "
        "vulnerability_details = '{\"verdict\": 1, \"severity\": \"critical\"}', signer_infos = '{broken' "
        "WHERE request_id = 3");
    // A third place for the description, directly under filetype_info. The failed result makes
    // this file the unconverted one.
    sql("UPDATE scan.file SET sanitized_details = '{\"result\": \"failed\"}', "
        "filetype_details = '{\"filetype_info\": {\"description\": \"PDF document\"}}' WHERE request_id = 4");
    const qint64 batchStart = h * 3600000 + 120000;
    // One blocked, one allowed and one still open batch; the open one enters neither count.
    sql(QStringLiteral("INSERT INTO scan.batch (instance_id, request_id, start_time, blocked, open, rule) VALUES "
                       "(%1, 901, %2, true, false, 'road'), (%1, 902, %2, false, false, 'road'), "
                       "(%1, 903, %2, false, true, 'road')")
            .arg(OWN)
            .arg(batchStart));

    const QString hour0 = QString::number(h);
    const QString hour1 = QString::number(h + 1);
    const RangeTerm term{h, QString(), QString()};
    QVariantMap result;
    // The later hour has a file but no hits, so it appears with zeros instead of being left out.
    ASSERT_TRUE(warehouse.rangedDlpHitPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, QVariantMap{{"ssn", n(2)}, {"ccn", n(1)}, {"other", n(1)}}},
                                   {hour1, QVariantMap{{"ssn", n(0)}, {"ccn", n(0)}, {"other", n(0)}}}}));
    ASSERT_TRUE(warehouse.rangedConvertedPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, n(2)}, {hour1, n(0)}}));
    ASSERT_TRUE(warehouse.rangedAllowedConvertedPerHour(term, result));
    // Covers allowed files only: the second and third are converted, the fourth is not. The later
    // hour has no allowed file and is therefore absent, unlike in the series before.
    EXPECT_EQ(result, (QVariantMap{{hour0, QVariantMap{{"Converted", n(2)}, {"Unconverted", n(1)}}}}));
    ASSERT_TRUE(warehouse.rangedVulnerabilityPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, n(1)}, {hour1, n(0)}}));
    ASSERT_TRUE(warehouse.rangedSubmittedPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, QVariantMap{{"total", n(4)}, {"blocked", n(1)}}},
                                   {hour1, QVariantMap{{"total", n(1)}, {"blocked", n(1)}}}}));
    ASSERT_TRUE(warehouse.rangedDlpPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, n(1)}, {hour1, n(0)}}));
    ASSERT_TRUE(warehouse.rangedBatchPerHour(term, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, QVariantMap{{"Blocked", n(1)}, {"Allowed", n(1)}}}}));

    const QString infected = tesk::verdictToString(tesk::Verdict::Infected, false);
    const QString clean = tesk::verdictToString(tesk::Verdict(0), false);
    ASSERT_TRUE(warehouse.rangedVerdictPerHour(term, false, result));
    // Without the blocked filter the first hour shows one infected file, not two, since the
    // extracted one is left out here as well.
    EXPECT_EQ(result, (QVariantMap{{hour0, QVariantMap{{infected, n(1)}, {clean, n(3)}}},
                                   {hour1, QVariantMap{{infected, n(1)}}}}));
    // With the filter on, the three allowed files drop out and their verdict has no entry at all.
    ASSERT_TRUE(warehouse.rangedVerdictPerHour(term, true, result));
    EXPECT_EQ(result, (QVariantMap{{hour0, QVariantMap{{infected, n(1)}}}, {hour1, QVariantMap{{infected, n(1)}}}}));
    QMap<qint64, QMap<int, int>> numbers;
    // No row has this rule, yet the counts come back: this query does not narrow by rule. The
    // submitted series below does, and gives an empty map.
    ASSERT_TRUE(warehouse.rangedVerdictPerHourInNumber(RangeTerm{h, QString(), QStringLiteral("elsewhere")}, numbers));
    EXPECT_EQ(numbers, (QMap<qint64, QMap<int, int>>{{h, {{0, 3}, {1, 1}}}, {h + 1, {{1, 1}}}}));
    ASSERT_TRUE(warehouse.rangedSubmittedPerHour(RangeTerm{h, QString(), QStringLiteral("elsewhere")}, result));
    EXPECT_TRUE(result.isEmpty());
    // The batches all lie in the earlier hour, and hours without batches get no entry.
    ASSERT_TRUE(warehouse.rangedBatchPerHour(RangeTerm{h + 1, QString(), QString()}, result));
    EXPECT_TRUE(result.isEmpty());

    // Turns a list into one line of description, number of files and total size, so order and
    // values are checked together. The default start of 0 takes in every hour.
    const auto types = [&](int kind, qint64 from = 0) {
        QVariantList list;
        EXPECT_TRUE(warehouse.topFileType(tesk::core::TopTerm{from, 10, kind, QString(), QString()}, list)) << kind;
        QStringList named;
        for (const QVariant& entry : std::as_const(list))
            named.append(QStringLiteral("%1 %2 %3")
                             .arg(entry.toMap().value("description").toString())
                             .arg(entry.toMap().value("total_files").toUInt())
                             .arg(entry.toMap().value("total_size").toULongLong()));
        return named.join(QStringLiteral(", ")).toStdString();
    };
    // Kind 4 adds up files 1 and 4 for PDF, 10 + 40 = 50 bytes. Kinds 1 and 3 both find file 1
    // alone, and kind 2 finds files 2 and 4, which are not blocked.
    EXPECT_EQ(types(4), "PDF document 2 50, ZIP archive 1 20");
    // The one file of the later hour has no file type details, so nothing is listed.
    EXPECT_EQ(types(4, h + 1), "");
    EXPECT_EQ(types(1), "PDF document 1 10");
    EXPECT_EQ(types(2), "PDF document 1 40, ZIP archive 1 20");
    EXPECT_EQ(types(3), "PDF document 1 10");

    QVariantList vendors;
    ASSERT_TRUE(warehouse.topVendorPerHour(tesk::core::TopTerm{h, 1, 5, QString(), QString()}, vendors));
    // Acme is counted for files 1 and 2, Beta for file 2. Both vendors come back although the
    // term's second field is 1, so that field does not shorten this list.
    EXPECT_EQ(vendors, (QVariantList{QVariantMap{{"vendor_name", "Acme"}, {"count", 2u}},
                                     QVariantMap{{"vendor_name", "Beta"}, {"count", 1u}}}));

    // Kind 0 names no method: the module refuses it and the list stays.
    QVariantList kept{QStringLiteral("kept")};
    testsupport::LogCapture capture;
    EXPECT_FALSE(warehouse.topFileType(tesk::core::TopTerm{h, 10, 0, QString(), QString()}, kept));
    EXPECT_EQ(kept, QVariantList{QStringLiteral("kept")});
    // The refusal leaves exactly one log entry with this id.
    EXPECT_EQ(capture.countId(4347), 1);
}

// The module stores version 3 for its instance. An equal version leaves the flag unset, and an
// older one sets it.
TEST_F(WarehouseIT, TheUpgradeCheckReadsTheWarehouseVersionTheModuleStored)
{
    EXPECT_EQ(sql(QStringLiteral("SELECT version FROM warehouse.control_schema_version WHERE instance_id = %1").arg(OWN)),
              QStringLiteral("3"));
    testsupport::IniFiles files;
    auto loader = tesk::config::ConfigLoader::create<tesk::core::CoreConfigLoader>(
        files.writeNew("[global]\nrestaddress=127.0.0.1\nrestport=8008\ndbmode=1\ninstance_name=warehouse-it\n"));
    tesk::core::PostgresService service(loader.get(), true, false);
    // The connection values of the test database are put into the service directly, through
    // references its test access gives out.
    tesk::core::DB_CREDENTIAL& credential = tesk::core::PostgresServiceTestAccess::credential(service);
    credential.host = setup.value("host").toString();
    credential.port = setup.value("port").toInt();
    credential.user = setup.value("user").toString();
    credential.password = setup.value("password").toString();
    tesk::core::PostgresServiceTestAccess::dbName(service) = setup.value("dbname").toString();
    // The check only ever sets the flag for an instance it finds.
    service.isNeedDbUpgrade = false;
    service.checkForUpgrade();
    EXPECT_FALSE(service.isNeedDbUpgrade);

    // Lowers the stored version for the rest of this scope and puts 3 back when leaving it, even
    // after a failed check, because the suite shares the database.
    const testsupport::ScopedSql older(
        setup, QStringLiteral("UPDATE warehouse.control_schema_version SET version = 2 WHERE instance_id = %1").arg(OWN),
        QStringLiteral("UPDATE warehouse.control_schema_version SET version = 3 WHERE instance_id = %1").arg(OWN));
    service.checkForUpgrade();
    EXPECT_TRUE(service.isNeedDbUpgrade);
}

} // namespace warehouse_it
