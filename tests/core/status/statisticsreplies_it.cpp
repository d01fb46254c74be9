// The general and scan statistics replies: the warehouse's answers come
// from the scripted module loaded as "dwpg" (shapes and failures that scan
// rows cannot give, and the terms sent), the rest from the real services:
// the status manager, the engine kernel over the scripted engine-kernel
// build, the core's configuration store with its rule feature, and the scan
// database in the test database. A last suite runs the general statistics
// over the real warehouse module.

#include "core/status/statisticsreplyblocks.h"
#include "core/warehouse/statisticsblocks.h"

#include "statustestsupport.h"

#include "../config/coreconfigcallers.h"
#include "../update/coreupdatepoolfixture.h"
#include "../warehouse/statisticsclock.h"
#include "../warehouse/warehousemodules.h"

#include "common/extension/dwpgwire.h"
#include "common/extension/ekmwire.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/verdict.h"
#include "core/scandb/scandb.h"
#include "core/warehouse/corewarehouse.h"
#include "rest/entitytype.h"
#include "support/qtprinters.h"
#include "support/scriptedmodule.h"
#include "users/rulefeature.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace statisticsreplies_it {

using tesk::core::StatisticsBlockTestAccess;
using tesk::core::StoreGeneralStatisticsBlock;
using tesk::core::StoreScanStatisticsBlock;
namespace method = tesk::dwpg::method;

// The module is loaded, scripted and read back under this one name, so the three uses have to
// agree.
const QString DWPG = QStringLiteral("dwpg");
// 2026-03-04 10:40 UTC: hour 493090.
constexpr qint64 NOW = 1772620800000ll + 10 * 3600000ll + 40 * 60000ll;
// Integer division drops the minutes already gone in the hour. Expected inputs and keys are
// written relative to this value, so they follow NOW if it changes.
constexpr qint64 HOUR = NOW / 3600000;

// The rows, each a list of columns, as the warehouse answers them.
QVariantMap rows(std::initializer_list<QVariantList> list)
{
    QVariantList answered;
    // Wrapping the row in a QVariant keeps it as one element. Appending the bare list would add
    // its columns one by one and flatten the table.
    for (const QVariantList& row : list)
        answered.append(QVariant(row));
    return {{"rc", 0}, {"output", answered}};
}

// A negative "rc" without any "output" makes a single query fail while the module itself stays
// loaded and goes on answering the others.
QVariantMap refused()
{
    return {{"rc", -403}, {"error", "warehouse unreachable"}};
}

// Wraps a count as an unsigned 64-bit variant, the form in which the scan statistics expectations
// below are written.
QVariant n(qulonglong value)
{
    return QVariant::fromValue(value);
}

// Compact output has no whitespace and object keys come out sorted, so the text can be compared as
// a whole as well as printed when a check fails.
std::string json(const QVariant& value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact).toStdString();
}

// Tests script the warehouse's answers by message id, run a block at a fixed time, then look at
// the messages sent and at the "reply" variable. The scripted module is loaded once for the suite
// and reset for each test. Two registries are kept apart: one gives the warehouse its module, the
// other is what the blocks see through the context.
class StatisticsRepliesIT : public coreupdatetest::CoreUpdatePoolIT
{
protected:
    static void SetUpTestSuite()
    {
        // This function hides the base class's one of the same name, so the base has to be called
        // by hand. It is set up first and, in TearDownTestSuite, taken down last.
        CoreUpdatePoolIT::SetUpTestSuite();
        dwpg = new tesk::Extension::ExtensionManager(QList<QString>{DWPG}, QStringLiteral(FAKE_DWPG_DIR));
        dwpg->init({});
    }
    static void TearDownTestSuite()
    {
        dwpg->deinit();
        delete dwpg;
        dwpg = nullptr;
        CoreUpdatePoolIT::TearDownTestSuite();
    }

    void SetUp() override
    {
        // A fatal failure inside the base SetUp only leaves that function. The macro makes this
        // one return too, instead of going on with a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(CoreUpdatePoolIT::SetUp());
        // The module outlives the single test, so answers scripted and messages received earlier
        // are dropped before anything new is scripted.
        testsupport::resetScriptedModule(*dwpg, DWPG);
        warehouseServices.add(dwpg);
        warehouse.init(&warehouseServices);
        // An empty string means that the core started; any other text is printed as the reason of
        // the failure.
        ASSERT_EQ(core.start(manager(), dbpg, services), QString());
        scanDb = std::make_unique<tesk::core::ScanDb>(&services);
        scanDb->init();
        // The last threat in the scan reply is taken from this table, so rows left by an earlier
        // test would appear where an empty string is expected.
        testsupport::runSql(dbpg, "DELETE FROM scan.result");
        services.add(scanDb.get());
        services.add(&warehouse);
        services.add(&statusManager);
        services.add(&kernel);
        context.m_services = &services;
    }

    void TearDown() override
    {
        // The scan database was started on top of what the base fixture provides, so it is
        // destroyed before the base is torn down.
        scanDb.reset();
        CoreUpdatePoolIT::TearDown();
    }

    // The answer is tied to the message id and not to a position in the sequence, so a block that
    // sends the same id twice gets the same rows both times.
    static void script(int mid, const QVariantMap& answer) { testsupport::scriptModuleAnswerByMid(*dwpg, DWPG, mid, answer); }
    // A successful answer without rows is not the same as a refusal: the block goes on to its next
    // query.
    static void scriptEmpty(std::initializer_list<int> mids)
    {
        for (int mid : mids)
            script(mid, rows({}));
    }

    // The (mid, input) of each message the warehouse received since the last call.
    static QList<std::pair<int, QVariantMap>> sent()
    {
        QList<std::pair<int, QVariantMap>> messages;
        for (const QVariant& message : testsupport::receivedModuleMessages(*dwpg, DWPG))
            messages.append({message.toMap().value("mid").toInt(), message.toMap().value("input").toMap()});
        return messages;
    }

    // Starts the block with the given time in place of the real clock, which makes the hours it
    // asks for and the age keys it writes predictable.
    template<typename Block>
    bool run(const QVariantMap& options, qint64 now = NOW)
    {
        return StatisticsBlockTestAccess::start<Block>(context, options, now);
    }
    QVariantMap reply() const { return context.m_variables.value("reply").toMap(); }

    static inline tesk::Extension::ExtensionManager* dwpg = nullptr;
    tesk::ServiceRegistry warehouseServices;
    tesk::core::CoreWareHouse warehouse;
    coretest::CoreConfigCallers core;
    std::unique_ptr<tesk::core::ScanDb> scanDb;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

// The order is part of the expectation, since the lists are compared with the messages as they
// were sent. The verdict query comes last here, which the failure test further down relies on.
const QList<int> GENERAL_MIDS{method::RangedVulnerability, method::RangedDlp, method::RangedConverted,
                              method::RangedVerdict};
// RangedVerdict stands twice: the first query asks for all verdicts of the range, the second for
// the blocked ones.
const QList<int> SCAN_MIDS{method::RangedDlpHit,      method::RangedConverted,       method::RangedVerdict,
                           method::RangedVerdict,     method::RangedAllowedConverted, method::RangedVulnerability,
                           method::RangedDlp,         method::RangedBatch,           method::RangedSubmitted};

// How "hours_range", as a request gives it, sets the first hour asked for.
TEST_F(StatisticsRepliesIT, TheRangeStartsHoursRangeBeforeTheCurrentHourAnd24WithoutOne)
{
    scriptEmpty({1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008});
    // Zero, a negative number and no value fall back to 24 hours, while spaces around a number are
    // ignored. For example, "48" makes the first hour HOUR - 48 and " 7 " makes it HOUR - 7.
    const struct
    {
        QVariant given;
        qint64 hours;
    } cases[] = {{QVariant(), 24}, {QString("0"), 24}, {0, 24}, {QString("1"), 1}, {QString("48"), 48},
                 {QString("-1"), 24}, {QString(" 7 "), 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.toString().toStdString());
        // The variables are emptied for each case, so in the first one the option refers to a
        // variable that does not exist, and that too must give 24.
        context.m_variables.clear();
        if (c.given.isValid())
            context.m_variables.insert("rest.query.hours_range", c.given);
        const QVariantMap options{{"output", "reply"}, {"hours_range", "&rest.query.hours_range"}};

        ASSERT_TRUE(run<StoreGeneralStatisticsBlock>(options));
        QList<int> mids;
        // Reading the messages also empties the module's record, so the second block's list below
        // starts with its own first query. Without a "view" option the general block asks for
        // "all" and the scan block for an empty view.
        for (const auto& [mid, input] : sent()) {
            mids.append(mid);
            EXPECT_EQ(input, (QVariantMap{{"from", HOUR - c.hours}, {"view", "all"}})) << mid;
        }
        EXPECT_EQ(mids, GENERAL_MIDS);

        ASSERT_TRUE(run<StoreScanStatisticsBlock>(options));
        mids.clear();
        for (const auto& [mid, input] : sent()) {
            mids.append(mid);
            QVariantMap expected{{"from", HOUR - c.hours}, {"view", ""}};
            // The size counts the messages read so far, so 3 is the second RangedVerdict query,
            // the one that carries "is_blocked". The message id alone could not tell the two
            // apart.
            if (mids.size() == 3)
                expected.insert("is_blocked", 1);
            EXPECT_EQ(input, expected) << mid << " " << mids.size();
        }
        EXPECT_EQ(mids, SCAN_MIDS);
    }
}

TEST_F(StatisticsRepliesIT, AnHoursRangeThatIsNoNumberIsTheCallersFaultAndAsksNothing)
{
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan);
        // The reply variable holds a value beforehand, so the test can tell that a refused request
        // leaves the output untouched and does not clear it.
        context.m_variables = {{"rest.query.hours_range", "abc"}, {"reply", "kept"}};
        const QVariantMap options{{"output", "reply"}, {"hours_range", "&rest.query.hours_range"}};
        EXPECT_FALSE(scan ? run<StoreScanStatisticsBlock>(options) : run<StoreGeneralStatisticsBlock>(options));
        EXPECT_EQ(context.m_variables.value("_errorCode"), QVariant(400));
        EXPECT_EQ(context.m_variables.value("_errorMsgString"), QVariant("Invalid value type for option 'hours_range'"));
        EXPECT_EQ(context.m_variables.value("reply"), QVariant("kept"));
        // The option is converted before the first query, so a bad value costs the warehouse
        // nothing.
        EXPECT_TRUE(sent().isEmpty());
    }
}

TEST_F(StatisticsRepliesIT, TheGeneralStatisticsKeyEachHourByItsAgeAndSumTheFigures)
{
    // These rows hold an hour and a count, while the verdict rows below hold an hour, a verdict
    // and a count. An hour needs to appear in just one of the four answers to get its own entry.
    script(method::RangedVulnerability, rows({QVariantList{HOUR - 1, 3}}));
    script(method::RangedDlp, rows({}));
    script(method::RangedConverted, rows({QVariantList{HOUR, 2}}));
    // The current hour without verdict 1, an older hour with it.
    script(method::RangedVerdict, rows({{HOUR, 0, 4}, {HOUR, 2, 1}, {HOUR - 3, 1, 2}, {HOUR - 3, 0, 5}}));
    ASSERT_TRUE(run<StoreGeneralStatisticsBlock>({{"output", "reply"}}));
    const QVariantMap statistics = reply().value("data").toMap().value("statistics").toMap();
    const auto figures = [](int total, int malware, int vulnerabilities, int dlp, int prevented) {
        return QVariant(QVariantMap{{"total_processed", total},
                                    {"malware_detected", malware},
                                    {"vulnerabilities_detected", vulnerabilities},
                                    {"dlp_detected", dlp},
                                    {"threats_prevented", prevented}});
    };
    // A key is the age of the hour in milliseconds, so HOUR - 3 becomes 3 * 3600000 = 10800000.
    // The total adds up all verdicts, 4 + 1 = 5 and 2 + 5 = 7, while malware counts verdict 1
    // alone, giving 0 and 2. Converted files are the threats prevented.
    EXPECT_EQ(statistics.value("details"), QVariant(QVariantMap{{"0", figures(5, 0, 0, 0, 2)},
                                                                 // Vulnerabilities only.
                                                                 {"3600000", figures(0, 0, 3, 0, 0)},
                                                                 {"10800000", figures(7, 2, 0, 0, 0)}}))
        << json(statistics);
    // The summary adds the three hours: 5 + 0 + 7 = 12 files in total and 0 + 0 + 2 = 2 with
    // malware.
    EXPECT_EQ(statistics.value("summary"), figures(12, 2, 3, 0, 2));

    // Each label is flattened to "id=label", so one comparison covers both texts and their order:
    // first the five figures, then the three state flags.
    QStringList labels;
    for (const QVariant& entry : reply().value("labels").toList())
        labels.append(entry.toMap().value("id").toString() + '=' + entry.toMap().value("label").toString());
    EXPECT_EQ(labels, (QStringList{"total_processed=Total files processed", "malware_detected=Malware detected",
                                   "vulnerabilities_detected=Vulnerabilities detected", "dlp_detected=Dlp detected",
                                   "threats_prevented=Threats prevented", "ms_state=MS", "ds_state=DS",
                                   "vs_state=VS"}));
}

TEST_F(StatisticsRepliesIT, AVerdictQueryFailingAfterThreeAnswersLeavesTheStatisticsEmpty)
{
    // The first three answers have figures for the current hour, so an empty result below shows
    // that figures already gathered are thrown away and not returned in part.
    script(method::RangedVulnerability, rows({QVariantList{HOUR, 3}}));
    script(method::RangedDlp, rows({QVariantList{HOUR, 1}}));
    script(method::RangedConverted, rows({QVariantList{HOUR, 2}}));
    script(method::RangedVerdict, refused());
    ASSERT_TRUE(run<StoreGeneralStatisticsBlock>({{"output", "reply"}}));
    QList<int> mids;
    for (const auto& message : sent())
        mids.append(message.first);
    EXPECT_EQ(mids, GENERAL_MIDS);
    EXPECT_EQ(reply().value("data").toMap().value("statistics"), QVariant(QVariantMap()));
    // The state flags come from the status manager and the labels are fixed, so both are complete
    // even when the warehouse fails, and the block still passes.
    EXPECT_EQ(reply().value("data").toMap().value("state").toMap().size(), 3);
    EXPECT_EQ(reply().value("labels").toList().size(), 8);
}

TEST_F(StatisticsRepliesIT, TheStateFlagsFollowActiveEnginesOfTheirTypesOnly)
{
    scriptEmpty({1002, 1003, 1005, 1008});
    // An active engine of type 1 sets "ms_state", type 4 sets "ds_state" and type 5 sets
    // "vs_state". Types 7 and 0 set none, nor does an inactive engine of type 1.
    const struct
    {
        const char* name;
        QVariantMap engines;
        QVariantMap state;
    } cases[] = {
        {"none", {}, {{"ms_state", false}, {"ds_state", false}, {"vs_state", false}}},
        {"active av, ds and quenta",
         {{"av_1_linux", ekmtest::ScriptedEkm::engineStatus(1, "Av")},
          {"ds_1_linux", ekmtest::ScriptedEkm::engineStatus(4, "Ds")},
          {"quenta_1_linux", ekmtest::ScriptedEkm::engineStatus(5, "Quenta")}},
         {{"ms_state", true}, {"ds_state", true}, {"vs_state", true}}},
        {"other types and an inactive av",
         {{"av_1_linux", statustest::engineStatus(1, "1.0", false)},
          {"dlp_1_linux", ekmtest::ScriptedEkm::engineStatus(7, "Dlp")},
          {"archive_1_linux", ekmtest::ScriptedEkm::engineStatus(0, "Archive")}},
         {{"ms_state", false}, {"ds_state", false}, {"vs_state", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The statuses are replaced for each case, so engines of the case before do not keep a
        // flag on.
        statusManager.setEngineStatus(QString(), c.engines);
        ASSERT_TRUE(run<StoreGeneralStatisticsBlock>({{"output", "reply"}}));
        EXPECT_EQ(reply().value("data").toMap().value("state"), QVariant(c.state));
    }
}

TEST_F(StatisticsRepliesIT, TheScanStatisticsGatherTheNineSeriesWithTheConfigurationAndTheLastThreat)
{
    const QString hour = QString::number(HOUR);
    // The figures run from 1 to 12 without a repeat, apart from the flags in the verdict and batch
    // rows, so a value that ends up under the wrong key of the reply is noticed.
    script(method::RangedDlpHit, rows({QVariantList{HOUR, 1, 2, 3}}));
    script(method::RangedConverted, rows({QVariantList{HOUR, 4}}));
    script(method::RangedVerdict, rows({QVariantList{HOUR, 1, 5}}));
    script(method::RangedAllowedConverted, rows({QVariantList{HOUR, 6, 7}}));
    script(method::RangedVulnerability, rows({QVariantList{HOUR, 8}}));
    script(method::RangedDlp, rows({QVariantList{HOUR, 9}}));
    script(method::RangedBatch, rows({QVariantList{HOUR, 1, 10}}));
    script(method::RangedSubmitted, rows({QVariantList{HOUR, 11, 12}}));
    // The threat name is expected from the row with the higher request id. The rows carry this
    // manager's own instance id, which is looked up and not written out.
    testsupport::runSql(dbpg, QStringLiteral("INSERT INTO scan.result (instance_id, request_id, engine_name, "
                                             "scan_description) VALUES (%1, 1, 'sigav', 'Older.Threat'), "
                                             "(%1, 2, 'sigav', 'EICAR-Test-File')")
                                  .arg(updatetest::instanceIdOf(manager())));
    context.m_variables = {{"rest.query.view", "own"}};
    ASSERT_TRUE(run<StoreScanStatisticsBlock>({{"output", "reply"}, {"view", "&rest.query.view"}}));
    // The view given in the request must reach all nine queries, not just the first.
    for (const auto& [mid, input] : sent())
        EXPECT_EQ(input.value("view"), QVariant("own")) << mid;

    // The reply names a verdict by its text instead of its number. The expected key is taken from
    // the same conversion function, so it follows a change of wording.
    const QString infected = tesk::verdictToString(tesk::Verdict::Infected, false);
    const QVariantMap verdicts{{infected, n(5)}};
    // The scripted verdict answer serves both verdict queries, which is why the same 5 stands
    // under the hour and under "blocked". The batch row's flag of 1 turns into the key "Blocked",
    // and the two columns after the hour in the submitted row become "total" and "blocked".
    EXPECT_EQ(reply(), (QVariantMap{
                           {"dlp", QVariantMap{{"hits", QVariantMap{{hour, QVariantMap{{"ssn", n(1)}, {"ccn", n(2)}, {"other", n(3)}}}}},
                                               {"detected", QVariantMap{{hour, n(9)}}},
                                               {"configured", false}}},
                           {"sanitizations", QVariantMap{{"converted", QVariantMap{{hour, n(4)}}},
                                                         {"cdr", QVariantMap{{"configured", qint64(0)}, {"total", 0}}}}},
                           {"vulnerabilities", QVariantMap{{"hashes", n(0)}, {"cves", n(0)},
                                                           {"detected", QVariantMap{{hour, n(8)}}}}},
                           {"statistics", QVariantMap{{hour, verdicts},
                                                      {"allowed", QVariantMap{{hour, QVariantMap{{"Converted", n(6)}, {"Unconverted", n(7)}}}}},
                                                      {"blocked", QVariantMap{{hour, verdicts}}}}},
                           {"batches", QVariantMap{{hour, QVariantMap{{"Blocked", n(10)}}}}},
                           {"statistics_submitted_files", QVariantMap{{hour, QVariantMap{{"total", n(11)}, {"blocked", n(12)}}}}},
                           {"last_threat", "EICAR-Test-File"},
                       }))
        << json(reply());
}

TEST_F(StatisticsRepliesIT, TheFifthQueryFailingLeavesOnlyTheConfigurationReportAndTheLastThreat)
{
    scriptEmpty({1001, 1002, 1003, 1005, 1006, 1007, 1008});
    script(method::RangedAllowedConverted, refused());
    ASSERT_TRUE(run<StoreScanStatisticsBlock>({{"output", "reply"}}));
    QList<int> mids;
    for (const auto& message : sent())
        mids.append(message.first);
    // The queries stop at the one that fails; the remaining four are not sent.
    EXPECT_EQ(mids, SCAN_MIDS.mid(0, 5));
    const QVariantMap body = reply();
    // Series answered before the failure are dropped as well, so "statistics" is null and "dlp"
    // has no "hits". Comparing the JSON text makes the difference between null and an empty object
    // visible.
    EXPECT_EQ(json(body), R"({"batches":null,"dlp":{"configured":false},)"
                          R"("last_threat":"","sanitizations":{"cdr":{"configured":0,"total":0}},)"
                          R"("statistics":null,"statistics_submitted_files":null,)"
                          R"("vulnerabilities":{"cves":0,"detected":null,"hashes":0}})");
}

TEST_F(StatisticsRepliesIT, TheConfigurationReportCountsEnabledConversionsOnceAndWhatTheEnginesOffer)
{
    scriptEmpty({1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008});
    // Two conversions count as configured: "ds.pdf.group.convert", once although both rules enable
    // it, and the compression option, whose "true" is a string. The disabled option and the two
    // keys that merely resemble a conversion do not count. One rule with "dlp.filescan" enabled is
    // enough for dlp.
    core.policy.store.loadNewConfigurationVariant(userstest::scanPolicy(R"({"items": [
        {"id": 1, "name": "first", "active": true, "option_values": {
            "ds.pdf.group.convert": true, "ds.doc.group.convert": false, "compression.zip.group.compress": "true",
            "dlp.filescan": false, "ds.group.convert": true, "xds.pdf.group.convert": true}},
        {"id": 2, "name": "second", "active": true, "option_values": {
            "ds.pdf.group.convert": true, "dlp.filescan": true}}]})",
                                                                         R"({"items": []})", R"({"items": []})"));
    // The mappings are added to the rule feature held by the core's own store, so the block sees
    // them on its next run. The pointer is checked first because the lines below use it.
    auto* rules = tesk::workflow::entityStore<tesk::rest::RuleFeature>(&core.store(), tesk::rest::RULE);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->getRules().size(), 2);
    // The total adds up the conversions of each entry without removing repeats: the same three
    // listed twice make 6.
    const QVariantMap threeConversions{{"conversions", QVariantList{"a", "b", "c"}}};
    rules->addMappingValue(QStringLiteral("AV_COMPRESSION_CONFIG"), QVariantList{threeConversions, threeConversions});

    ASSERT_TRUE(run<StoreScanStatisticsBlock>({{"output", "reply"}}));
    EXPECT_EQ(reply().value("dlp").toMap().value("configured"), QVariant(true));
    EXPECT_EQ(reply().value("sanitizations").toMap().value("cdr"),
              QVariant(QVariantMap{{"configured", qint64(2)}, {"total", 6}}));

    // A second mapping with a single conversion raises the total from 6 to 7, so both mappings are
    // added together and the figure is worked out anew on each run.
    rules->addMappingValue(QStringLiteral("DS_CONFIG"), QVariantList{QVariantMap{{"conversions", QVariantList{"x"}}}});
    ASSERT_TRUE(run<StoreScanStatisticsBlock>({{"output", "reply"}}));
    EXPECT_EQ(reply().value("sanitizations").toMap().value("cdr").toMap().value("total"), QVariant(7));
}

TEST_F(StatisticsRepliesIT, TheVulnerabilityEngineGivesTheSignatureCountsOnlyInTwoParts)
{
    scriptEmpty({1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008});
    const QString quenta = QStringLiteral("quenta_1_linux");
    ekmtest::ScriptedEkm::registerEngines(statusManager, {{quenta, ekmtest::ScriptedEkm::engineStatus(5, "Quenta")}});
    // The text is split at the dots and used only if that gives exactly two parts, so "120" and
    // "1.2.3" yield 0 for both counts. A part that is empty or not a number becomes 0 by itself,
    // as ".45" gives 0 and 45.
    const struct
    {
        const char* signCount;
        qulonglong hashes;
        qulonglong cves;
    } cases[] = {{"120.45", 120, 45}, {"120", 0, 0}, {"1.2.3", 0, 0}, {".45", 0, 45}, {"x.7", 0, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signCount);
        // The answer applies to requests for this engine id. It is scripted again for each case,
        // so the block has to ask the kernel on each run to get the right counts.
        scripted->scriptCommand(tesk::ekm::mid::EngineStatus,
                                {{"rc", 0}, {"output", QVariantMap{{quenta, QVariantMap{{"sign_count", c.signCount}}}}}},
                                {{"engine_id", quenta}});
        ASSERT_TRUE(run<StoreScanStatisticsBlock>({{"output", "reply"}}));
        const QVariantMap vulnerabilities = reply().value("vulnerabilities").toMap();
        EXPECT_EQ(vulnerabilities.value("hashes"), n(c.hashes));
        EXPECT_EQ(vulnerabilities.value("cves"), n(c.cves));
    }

    // Without a "quenta" engine the kernel is not asked: our module has none.
    statusManager.setEngineStatus(QString(), {});
    ASSERT_TRUE(run<StoreScanStatisticsBlock>({{"output", "reply"}}));
    // The last case above left a count of 7 for "cves", so the zeros also show that nothing is
    // remembered from an earlier run.
    EXPECT_EQ(reply().value("vulnerabilities").toMap().value("hashes"), n(0));
    EXPECT_EQ(reply().value("vulnerabilities").toMap().value("cves"), n(0));
}

// The general statistics over the real warehouse module, from scan rows.
class GeneralStatisticsWarehouseIT : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The number 310 is the instance id that file() writes into its rows, so the two have to
        // be changed together.
        manager = testsupport::startWarehouseModules(QStringLiteral("generalstatistics_it"),
                                                     QStringLiteral("generalstatistics-it"), 310, setup);
    }
    static void TearDownTestSuite() { testsupport::stopWarehouseModules(manager); }

    void SetUp() override
    {
        // Both the scan rows and the hourly tables built from them are emptied. The refresh
        // position goes back to 0 along with them, since the tests number their rows from 1 again.
        testsupport::runSql(setup, "DELETE FROM scan.file; DELETE FROM scan.result; DELETE FROM warehouse.hourly_file; "
                                   "DELETE FROM warehouse.hourly_verdict; DELETE FROM warehouse.hourly_class; "
                                   "DELETE FROM warehouse.hourly_engine; DELETE FROM warehouse.hourly_filetype; "
                                   "DELETE FROM warehouse.hourly_vendor; UPDATE warehouse.control_refresh SET "
                                   "last_request_id = 0");
        warehouseServices.add(manager);
        warehouse.init(&warehouseServices);
        services.add(&warehouse);
        context.m_services = &services;
    }

    static void file(quint64 id, int verdict, qint64 hour)
    {
        // The start lies one minute into the hour, so the receive time 10 ms earlier still falls
        // in the same hour and the row cannot slip into the one before.
        const qint64 start = hour * 3600000 + 60000;
        testsupport::runSql(setup, QStringLiteral("INSERT INTO scan.file (instance_id, request_id, data_id, request_type, "
                                                  "start_time, receive_data_timestamp, duration, verdict, blocked, rule, "
                                                  "size) VALUES (310, %1, 'd%1', 'rest', %2, %3, 40, %4, false, 'road', 10)")
                                       .arg(id)
                                       .arg(start)
                                       .arg(start - 10)
                                       .arg(verdict));
    }

    QVariantMap statistics(qint64 now)
    {
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns one. If the block fails, the check is recorded and the helper
        // still goes on to read the reply.
        EXPECT_TRUE(StatisticsBlockTestAccess::start<StoreGeneralStatisticsBlock>(context, {{"output", "reply"}}, now));
        return context.m_variables.value("reply").toMap().value("data").toMap().value("statistics").toMap();
    }

    static inline QVariantMap setup;
    static inline tesk::Extension::ExtensionManager* manager = nullptr;
    tesk::ServiceRegistry warehouseServices;
    tesk::core::CoreWareHouse warehouse;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(GeneralStatisticsWarehouseIT, AnEmptyWarehouseGivesNoDetailsAndAZeroSummary)
{
    const QVariantMap found = statistics(QDateTime::currentMSecsSinceEpoch());
    // With no rows at all the details are an empty map, while the summary still lists each figure
    // at 0.
    EXPECT_EQ(found.value("details"), QVariant(QVariantMap()));
    EXPECT_EQ(found.value("summary"), QVariant(QVariantMap{{"total_processed", 0},
                                                           {"malware_detected", 0},
                                                           {"vulnerabilities_detected", 0},
                                                           {"dlp_detected", 0},
                                                           {"threats_prevented", 0}}));
}

TEST_F(GeneralStatisticsWarehouseIT, ScanRowsOfThePeriodAreCountedPerHourAndTheOlderOnesLeftOut)
{
    // The clock is read once, and both the rows and the block use that reading. With a second
    // reading, a change of hour in between would shift the age keys.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 hour = now / 3600000;
    // The hour 24 back is still inside the period and the one 25 back is outside. Two rows share
    // the hour 2 back, one with verdict 1 and one with verdict 0, to tell the total from the
    // malware count.
    file(1, 1, hour - 2);
    file(2, 0, hour - 2);
    file(3, 0, hour - 24);
    // Before the 24 hours.
    file(4, 1, hour - 25);
    // Row 2 has verdict 0 itself, so its vulnerability must be counted from the details and not
    // from the file's verdict.
    testsupport::runSql(setup, "UPDATE scan.file SET vulnerability_details = '{\"verdict\": 1, \"severity\": "
                               "\"critical\"}' WHERE request_id = 2");
    const QVariantMap found = statistics(now);
    const QVariantMap details = found.value("details").toMap();
    // The keys are ages again: 2 * 3600000 = 7200000, 24 hours are 86400000, and the excluded row
    // would have stood under 90000000.
    EXPECT_EQ(details.value("7200000").toMap().value("total_processed"), QVariant(2)) << json(found);
    EXPECT_EQ(details.value("7200000").toMap().value("malware_detected"), QVariant(1));
    EXPECT_EQ(details.value("7200000").toMap().value("vulnerabilities_detected"), QVariant(1));
    // An hour without verdict 1.
    EXPECT_EQ(details.value("86400000").toMap().value("total_processed"), QVariant(1));
    EXPECT_EQ(details.value("86400000").toMap().value("malware_detected"), QVariant(0));
    EXPECT_FALSE(details.contains("90000000"));
    // The total is 2 + 1 = 3, so the row that is too old is missing from the summary as well as
    // from the details.
    EXPECT_EQ(found.value("summary").toMap().value("total_processed"), QVariant(3));
    EXPECT_EQ(found.value("summary").toMap().value("malware_detected"), QVariant(1));
}

TEST_F(GeneralStatisticsWarehouseIT, TheDashboardOfAnEmptyWarehouseHasZeroTotalsAndEveryVerdictAtZero)
{
    ASSERT_TRUE(StatisticsBlockTestAccess::start<tesk::core::GenerateStatInfoBlock>(
        context, {{"output", "stat"}, {"output_error", "statError"}}, QDateTime::currentMSecsSinceEpoch()));
    const QVariantMap found = context.m_variables.value("stat").toMap().value("statistics").toMap();
    const QVariantMap files = found.value("veltrix").toMap();
    // The average size without files is a plain 0.0, so the division by a count of zero does not
    // reach the reply.
    const QVariantMap noFiles{{"total_files_size", 0ull}, {"avg_files_size", 0.0}};
    for (const char* key : {"total_allowed_files", "total_blocked_files", "total_infected_files", "total_scanned_files"})
        EXPECT_EQ(files.value(key), QVariant(0u)) << key;
    EXPECT_EQ(files.value("blocked_files_info"), QVariant(noFiles));
    EXPECT_EQ(files.value("scanned_files_info"), QVariant(noFiles));
    for (const char* key : {"filetypes_allowed", "filetypes_blocked", "filetypes_infected", "filetypes_scanned"})
        EXPECT_EQ(files.value(key), QVariant(QVariantList())) << key;
    EXPECT_EQ(found.value("vendors"), QVariant(QVariantList()));
    EXPECT_EQ(found.value("file_blocked").toMap().value("details"), QVariant(QVariantList()));
    // Features that are not enabled are still present in the reply with "enable" set to false; dlp
    // adds an empty verdict map.
    EXPECT_EQ(found.value("quarl_cdr"), QVariant(QVariantMap{{"enable", false}}));
    EXPECT_EQ(found.value("vulnerabilities"), QVariant(QVariantMap{{"enable", false}}));
    EXPECT_EQ(found.value("dlp"), QVariant(QVariantMap{{"enable", false}, {"verdicts", QVariantMap()}}));
    const QVariantList verdicts = files.value("details").toList();
    // The details hold one entry for each verdict of the warehouse's list, even when no file has
    // it, so the expected size is taken from that list and not written as a number.
    EXPECT_EQ(verdicts.size(), tesk::getVeltrixWarehouseVerdicts().size());
    for (const QVariant& entry : verdicts)
        EXPECT_EQ(entry.toMap().value("amount").toULongLong(), 0u);
}

} // namespace statisticsreplies_it
