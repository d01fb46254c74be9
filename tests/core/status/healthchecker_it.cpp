// The health checker against the real status manager and the configuration
// store on the test cluster. Checks are run one at a time on the checker's
// thread; the period is shortened only where it is under test.

#include "healthcheckertestsupport.h"

#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "statustestsupport.h"

#include "../coreblockrun.h"

#include "common/extension/extensionmanager.h"
#include "common/foundation/logtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "support/eventloopwait.h"
#include "support/owncluster.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace healthchecker_it {

using tesk::EngineHealthCheckStruct;
using tesk::HealthCheckStruct;
using tesk::core::HEALTHCHECK_CONFIGURATION_KEY;
using tesk::core::HealthChecker;
using tesk::core::HealthCheckerTestAccess;
using statustest::HealthCheckerFixture;
using statustest::NEVER_MS;
using tesk::core::SCAN_CONFIGURATION_KEY;

// "id:status" of each engine entry, every one required.
QStringList engineTexts(const QList<EngineHealthCheckStruct>& engines)
{
    // The texts keep the list's order, so comparing them also checks the sorting. An online engine
    // "alpha" gives "alpha:online". The required flag is not part of the text and is therefore
    // expected here, for each entry.
    QStringList texts;
    for (const EngineHealthCheckStruct& engine : engines) {
        EXPECT_TRUE(engine.required) << engine.engineId.toStdString();
        texts.append(engine.engineId + (engine.status ? QStringLiteral(":online") : QStringLiteral(":offline")));
    }
    return texts;
}

// A record no check would publish.
HealthCheckStruct sentinelRecord()
{
    // The values contradict each other: 66 of 77 is about 86 percent, over the threshold of 55,
    // yet the flag says fine. A field that still has its value after a check was therefore not
    // written by that check.
    HealthCheckStruct record;
    record.database = false;
    record.maxNumberInQueue = 77;
    record.numberInQueue = 66;
    record.scanQueueThreshold = 55;
    record.scanQueueOk = true;
    record.activeEnginesThreshold = 44;
    record.activeEnginesOk = true;
    record.engines = {EngineHealthCheckStruct{QStringLiteral("sentinel"), true, true}};
    return record;
}

// Compares field by field, so a failure names the field that differs. Engines go through
// engineTexts, which covers id, status and order. A new field of the record is not compared until
// it is added here.
void expectSameRecord(const HealthCheckStruct& actual, const HealthCheckStruct& expected)
{
    EXPECT_EQ(actual.database, expected.database);
    EXPECT_EQ(actual.enabled, expected.enabled);
    EXPECT_EQ(actual.maxNumberInQueue, expected.maxNumberInQueue);
    EXPECT_EQ(actual.numberInQueue, expected.numberInQueue);
    EXPECT_EQ(actual.scanQueueThreshold, expected.scanQueueThreshold);
    EXPECT_EQ(actual.scanQueueOk, expected.scanQueueOk);
    EXPECT_EQ(actual.activeEnginesThreshold, expected.activeEnginesThreshold);
    EXPECT_EQ(actual.activeEnginesOk, expected.activeEnginesOk);
    EXPECT_EQ(engineTexts(actual.engines), engineTexts(expected.engines));
}

// The capture is declared before the core, so it outlives it and also takes what the checker logs
// while it is being destroyed.
class HealthCheckerIT : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("healthcheck_it"), QStringLiteral("healthcheck-it"));
        // Stops the test before its body when there is no cluster. TearDown runs all the same and
        // finds an empty pointer, which reset() accepts.
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        core = std::make_unique<HealthCheckerFixture>(setup);
    }
    void TearDown() override { core.reset(); }

    testsupport::LogCapture capture;
    std::unique_ptr<HealthCheckerFixture> core;
};

TEST_F(HealthCheckerIT, TheScanQueueIsFineUpToItsThresholdOfTheCapacity)
{
    // The first two maps are the settings under test; queued is the counter's value, and threshold
    // and ok are what the record must show.
    struct Row
    {
        const char* name;
        QVariantMap healthCheck;
        QVariantMap scan;
        quint32 queued;
        qint8 threshold;
        bool ok;
    };
    const QVariantMap capacity10{{QStringLiteral("max_queue_per_agent"), 10}};
    const QVariantMap full{{QStringLiteral("scan_queue"), 100}};
    // The queue is fine while its share of the capacity does not exceed the threshold: at 50
    // percent of 10, 5 passes and 6 does not. A capacity of 0 or none at all fails even with
    // nothing queued, whatever the threshold. 127 is the largest value a qint8 threshold can hold.
    const Row rows[] = {
        {"full queue at 100 percent", full, capacity10, 10, 100, true},
        {"one more than the capacity", full, capacity10, 11, 100, false},
        {"an empty queue", full, capacity10, 0, 100, true},
        {"threshold absent counts as 100", {}, capacity10, 10, 100, true},
        {"half the queue at 50 percent", {{QStringLiteral("scan_queue"), 50}}, capacity10, 5, 50, true},
        {"over 50 percent", {{QStringLiteral("scan_queue"), 50}}, capacity10, 6, 50, false},
        {"capacity 0", full, {{QStringLiteral("max_queue_per_agent"), 0}}, 0, 100, false},
        {"capacity absent", full, {}, 0, 100, false},
        {"capacity absent, any threshold", {{QStringLiteral("scan_queue"), 127}}, {}, 0, 127, false},
    };
    core->startChecker();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counter and settings are both in place before check() runs, so the returned record
        // belongs to this row alone.
        core->setQueued(row.queued);
        core->configure(row.healthCheck, row.scan);
        const HealthCheckStruct record = core->check();
        EXPECT_TRUE(record.enabled);
        EXPECT_TRUE(record.database);
        // An absent capacity gives an invalid QVariant, whose toUInt() is 0. This is also what the
        // record must show for those rows.
        EXPECT_EQ(record.maxNumberInQueue, row.scan.value(QStringLiteral("max_queue_per_agent")).toUInt());
        EXPECT_EQ(record.numberInQueue, row.queued);
        // Compared with the row's own column and not with the setting, because an absent setting
        // must appear as 100.
        EXPECT_EQ(record.scanQueueThreshold, row.threshold);
        EXPECT_EQ(record.scanQueueOk, row.ok);
    }
}

TEST_F(HealthCheckerIT, EnginesAreCountedAndRequiredEnginesLookedFor)
{
    using statustest::engineStatus;
    // The online map is the table of engines by full id. The last three columns are the expected
    // minimum, its verdict, and the required engines as engineTexts writes them.
    struct Row
    {
        const char* name;
        QVariantMap online;
        QVariantMap healthCheck;
        qint32 minimum;
        bool enoughEngines;
        QStringList engines;
    };
    // Three kinds that tell the counting rule: only an engine that is both anti-malware and active
    // counts towards the minimum. In the row with minimum 2 all three are online, but the count is
    // 1.
    const QVariantMap activeAv = engineStatus(tesk::core::AV_ENGINE);
    const QVariantMap inactiveAv = engineStatus(tesk::core::AV_ENGINE, QStringLiteral("1.0"), false);
    const QVariantMap activeFileType = engineStatus(tesk::core::FILETYPE_ENGINE);
    const auto required = [](const QStringList& engines) {
        return QVariantMap{{QStringLiteral("required_engines"), engines}};
    };
    // A required name matches a whole id or its leading part up to an underscore, ignoring case:
    // "alpha" finds alpha_1_linux but not alphabeta_1_linux. Being online is enough here, so an
    // inactive engine satisfies a requirement although it does not count towards the minimum. The
    // entry keeps the name as configured, "Alpha" and not "alpha".
    const Row rows[] = {
        {"no minimum and no engine", {}, {}, 0, true, {}},
        {"minimum 0 and no engine", {}, {{QStringLiteral("number_active_av_engines"), 0}}, 0, true, {}},
        {"minimum 2 with one active anti-malware engine",
         {{QStringLiteral("av_1_linux"), activeAv},
          {QStringLiteral("avoff_1_linux"), inactiveAv},
          {QStringLiteral("ft_1_linux"), activeFileType}},
         {{QStringLiteral("number_active_av_engines"), 2}}, 2, false, {}},
        {"minimum 1 with one active anti-malware engine",
         {{QStringLiteral("av_1_linux"), activeAv}, {QStringLiteral("avoff_1_linux"), inactiveAv}},
         {{QStringLiteral("number_active_av_engines"), 1}}, 1, true, {}},
        {"a name in capitals finds every version of the engine", {{QStringLiteral("alpha_1_linux"), activeAv}},
         required({QStringLiteral("Alpha")}), 0, true, {QStringLiteral("Alpha:online")}},
        {"another version is not online", {{QStringLiteral("alpha_1_linux"), activeAv}},
         required({QStringLiteral("alpha_2")}), 0, true, {QStringLiteral("alpha_2:offline")}},
        {"an engine whose name only begins alike does not count", {{QStringLiteral("alphabeta_1_linux"), activeAv}},
         required({QStringLiteral("alpha")}), 0, true, {QStringLiteral("alpha:offline")}},
        {"a whole id", {{QStringLiteral("alpha_1_linux"), activeAv}}, required({QStringLiteral("alpha_1_linux")}), 0,
         true, {QStringLiteral("alpha_1_linux:online")}},
        {"an inactive engine is online", {{QStringLiteral("gamma_1_linux"), inactiveAv}},
         required({QStringLiteral("gamma")}), 0, true, {QStringLiteral("gamma:online")}},
        {"empty entries are ignored", {{QStringLiteral("alpha_1_linux"), activeAv}},
         required({QString(), QStringLiteral("alpha"), QString()}), 0, true, {QStringLiteral("alpha:online")}},
        {"a repeated id gives one entry, entries in id order", {{QStringLiteral("alpha_1_linux"), activeAv}},
         required({QStringLiteral("beta"), QStringLiteral("alpha"), QStringLiteral("beta")}), 0, true,
         {QStringLiteral("alpha:online"), QStringLiteral("beta:offline")}},
    };
    core->startChecker();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the whole table. The alphabeta row depends on that: alpha_1_linux from the rows
        // before it must be gone for "alpha" to be offline.
        core->status.setEngineStatus(QString(), row.online);
        // The settings are replaced as a whole too: after the row with minimum 1, the next one
        // names no minimum and expects 0.
        core->configure(row.healthCheck);
        const HealthCheckStruct record = core->check();
        EXPECT_EQ(record.activeEnginesThreshold, row.minimum);
        EXPECT_EQ(record.activeEnginesOk, row.enoughEngines);
        EXPECT_EQ(engineTexts(record.engines), row.engines);
    }
}

TEST_F(HealthCheckerIT, EnginesAreEvaluatedOnceAfterChangesAndNotInBetween)
{
    using statustest::engineStatus;
    using statustest::table;
    core->startChecker();
    // Registering told the checker of its settings and of the engines: the
    // first check evaluated them (the record starts with the flag false).
    EXPECT_TRUE(core->asset.getHealthCheckStatus().activeEnginesOk);
    core->configure({{QStringLiteral("required_engines"), QStringList{QStringLiteral("alpha")}}});
    // No engine has been set, so the required one is listed as offline and not left out.
    EXPECT_EQ(engineTexts(core->check().engines), QStringList{QStringLiteral("alpha:offline")});

    // Nothing changed: the engine fields stay as published, the rest is checked.
    core->asset.updateHealthCheckStatus(sentinelRecord());
    // Gives the check something to change: 3 must replace the sentinel's 66, which shows that the
    // check did run although the engine fields stay.
    core->setQueued(3);
    HealthCheckStruct record = core->check();
    EXPECT_EQ(record.numberInQueue, 3u);
    EXPECT_EQ(engineTexts(record.engines), QStringList{QStringLiteral("sentinel:online")});
    // Evaluating would have written 0, as no minimum is configured. The 44 shows that the
    // published record is carried over and only partly rewritten.
    EXPECT_EQ(record.activeEnginesThreshold, 44);

    // Two changes between checks: the next check evaluates, the one after does not.
    core->status.setEngineStatus(QStringLiteral("alpha_1_linux"), table(QStringLiteral("alpha_1_linux"), engineStatus()));
    // beta is not required, so it must not appear in the list below, but its arrival counts as a
    // change all the same.
    core->status.setEngineStatus(QStringLiteral("beta_1_linux"), table(QStringLiteral("beta_1_linux"), engineStatus()));
    record = core->check();
    EXPECT_EQ(engineTexts(record.engines), QStringList{QStringLiteral("alpha:online")});
    // Back from the sentinel's 44 to the configured state, so the engine fields were evaluated
    // again by this one check.
    EXPECT_EQ(record.activeEnginesThreshold, 0);
    EXPECT_TRUE(record.activeEnginesOk);
    // Puts the sentinel back to see that the evaluation above used up both changes. If one were
    // still pending, the next check would overwrite these fields.
    core->asset.updateHealthCheckStatus(sentinelRecord());
    EXPECT_EQ(engineTexts(core->check().engines), QStringList{QStringLiteral("sentinel:online")});
}

TEST_F(HealthCheckerIT, TheScanQueueBlocksMoveTheCounterItReports)
{
    tesk::ServiceRegistry services;
    // The blocks find the status manager through the registry. It must be the very one the checker
    // reads, or the counter would move without the record showing it.
    services.add<tesk::core::CoreStatusManager>(&core->status);
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    core->startChecker();
    // With a capacity of 1 and the default threshold of 100, the limit lies between the two counts
    // used: 2 queued fails and 1 passes.
    core->configure({}, {{QStringLiteral("max_queue_per_agent"), 1}});

    ASSERT_TRUE(coretest::startBlock(QStringLiteral("AddScanQueue"), {}, context));
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("AddScanQueue"), {}, context));
    HealthCheckStruct record = core->check();
    EXPECT_EQ(record.numberInQueue, 2u);
    EXPECT_FALSE(record.scanQueueOk);

    // Takes off one of the two, so the count falls to 1 and not to 0. Reaching the limit exactly
    // is still fine.
    ASSERT_TRUE(coretest::startBlock(QStringLiteral("SubScanQueue"), {}, context));
    record = core->check();
    EXPECT_EQ(record.numberInQueue, 1u);
    EXPECT_TRUE(record.scanQueueOk);
}

TEST_F(HealthCheckerIT, ADisabledFeatureStopsTheChecksUntilItsSettingsChange)
{
    // A short period, because here the timer has to drive the checks. The test does not call
    // check() and waits for log messages instead.
    core->startChecker(20);
    // Periodic checks.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(4714) >= 3; }, 20000));
    // At least three lines have been captured by now, so first() has an element to return.
    const QList<QString> checks = capture.linesWithId(4714);
    for (const char* part : {"DEBUG", "core.workflow", "Checking core information periodically for readyz"})
        EXPECT_TRUE(checks.first().contains(QLatin1String(part))) << part << " in " << checks.first().toStdString();

    core->configure({{QStringLiteral("enable_feature"), false}});
    // Exactly one, since the check that finds the feature disabled also stops the timer. The
    // message would repeat if periodic checks went on.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(4715) == 1; }, 20000));
    const QList<QString> disabled = capture.linesWithId(4715);
    for (const char* part : {"DEBUG", "core.workflow", "Health check feature is disabled"})
        EXPECT_TRUE(disabled.first().contains(QLatin1String(part))) << part << " in " << disabled.first().toStdString();
    EXPECT_FALSE(HealthCheckerTestAccess::timerActive(*core->checker));
    EXPECT_FALSE(core->asset.getHealthCheckStatus().enabled);

    // A change checks at once; still disabled, only "enabled" is written.
    core->asset.updateHealthCheckStatus(sentinelRecord());
    // A value that a full check would publish. The record must keep the sentinel's 66 for as long
    // as the feature is disabled.
    core->setQueued(9);
    // The second setting makes this a real change while the feature stays disabled. The new
    // threshold of 10 must not reach the record, which keeps 55.
    core->configure({{QStringLiteral("enable_feature"), false}, {QStringLiteral("scan_queue"), 10}});
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(4715) == 2; }, 20000));
    EXPECT_FALSE(HealthCheckerTestAccess::timerActive(*core->checker));
    // The sentinel with one field changed: a check that rewrote anything besides "enabled" would
    // differ from it.
    HealthCheckStruct expected = sentinelRecord();
    expected.enabled = false;
    expectSameRecord(core->asset.getHealthCheckStatus(), expected);

    // Enabled again: checked at once, and periodically after that.
    const int before = capture.countId(4714);
    core->configure({{QStringLiteral("enable_feature"), true}});
    // One message could come from the check made at once on the change. Three more show that the
    // timer runs again.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(4714) >= before + 3; }, 20000));
    const HealthCheckStruct record = core->asset.getHealthCheckStatus();
    EXPECT_TRUE(record.enabled);
    // The 9 set while the feature was disabled appears now, so the queue is checked again.
    EXPECT_EQ(record.numberInQueue, 9u);
    // Still the two messages from before: enabling the feature must not log it as disabled once
    // more.
    EXPECT_EQ(capture.countId(4715), 2);
}

// The broker and the shared cache of a hub instance: checked in every
// period, in the order given, also while the feature is disabled, since their
// checks log the outages.
TEST_F(HealthCheckerIT, ThePartsAreCheckedEveryPeriodAlsoWhileTheFeatureIsDisabled)
{
    // Shared with the checks, which may run until the fixture goes.
    const auto brokerUp = std::make_shared<std::atomic<bool>>(false);
    // Counted on the checker's thread and read by the test, so it has to be atomic. Shared
    // ownership keeps it valid for a check still running when the test body ends.
    const auto checks = std::make_shared<std::atomic<int>>(0);
    core->parts = {{QStringLiteral("shared_cache"),
                    [checks] {
                        ++*checks;
                        return true;
                    }},
                   {QStringLiteral("broker"), [brokerUp] { return brokerUp->load(); }}};
    // Reads the published record afresh on each call, so it can be polled. The list keeps the
    // record's order, which must be the order in which the parts were given.
    const auto shown = [&] {
        QStringList parts;
        for (const tesk::PartHealthCheckStruct& part : core->asset.getHealthCheckStatus().parts)
            parts << part.key + (part.connected ? QStringLiteral(":connected") : QStringLiteral(":disconnected"));
        return parts;
    };
    core->startChecker(20);
    // The counter goes up inside the check, before that round's result can be published. Waiting
    // for the second call means the first round is complete and its record can be read.
    ASSERT_TRUE(testsupport::spinUntil([&] { return *checks >= 2; }, 20000));
    EXPECT_EQ(shown(), (QStringList{"shared_cache:connected", "broker:disconnected"}));

    core->configure({{QStringLiteral("enable_feature"), false}});
    // At least one, not exactly one as in a core without parts: checking goes on here while
    // disabled, so the message may come again.
    ASSERT_TRUE(testsupport::spinUntil([&] { return capture.countId(4715) >= 1; }, 20000));
    // Taken only after the disabled state was logged, so the three further calls waited for below
    // happen with the feature off.
    const int before = *checks;
    ASSERT_TRUE(testsupport::spinUntil([&] { return *checks >= before + 3; }, 20000));
    // Between a period's end and the next one's start the timer is not running.
    EXPECT_TRUE(testsupport::spinUntil([&] { return HealthCheckerTestAccess::timerActive(*core->checker); }, 20000));
    *brokerUp = true;
    // Has to be polled, because the change shows only after a later period has run the check and
    // published its result.
    EXPECT_TRUE(testsupport::spinUntil([&] { return shown().contains("broker:connected"); }, 20000));
    // The parts were brought up to date in a record that still says disabled, so their update does
    // not depend on the feature.
    EXPECT_FALSE(core->asset.getHealthCheckStatus().enabled);
}

TEST_F(HealthCheckerIT, AChangeDuringACheckThatStopsKeepsPeriodicCheckingOn)
{
    core->startChecker();
    core->configure({{QStringLiteral("enable_feature"), false}});
    // Establishes the starting state: the last check found the feature disabled, which by itself
    // ends periodic checking.
    EXPECT_FALSE(core->check().enabled);
    // A check that decides to stop must not override a settings change that arrives while it runs.
    // With the feature enabled by that change, periodic checking has to be on afterwards; with a
    // change that leaves it disabled, it has to be off.
    EXPECT_TRUE(HealthCheckerTestAccess::periodicAfterChangeDuringCheck(*core->checker,
                                                                        {{QStringLiteral("enable_feature"), true}}));
    EXPECT_FALSE(HealthCheckerTestAccess::periodicAfterChangeDuringCheck(*core->checker,
                                                                         {{QStringLiteral("enable_feature"), false}}));
}

// The database module is one per process: this test sets it up on a cluster
// of its own, which it stops, while no other test has it set up.
TEST(HealthCheckerDatabaseIT, AStoppedDatabaseShowsAsDownAndTheChecksGoOn)
{
    // Declared first and so destroyed last, after the capture and the core that uses the cluster.
    testsupport::OwnCluster cluster;
    QString error;
    ASSERT_TRUE(cluster.start(&error)) << error.toStdString();
    testsupport::LogCapture capture;
    HealthCheckerFixture core(cluster.dbpgSetup(QStringLiteral("quillon_healthcheck_gone"), QStringLiteral("healthcheck-gone")));
    core.startChecker();
    // The capacity lets the queue check pass, so the later expectations can tell the database's
    // failure from the queue's.
    core.configure({}, {{QStringLiteral("max_queue_per_agent"), 10}});
    EXPECT_TRUE(core.check().database);

    cluster.stop();
    // Changed after the stop, so the 4 in the record proves that the check went on past the failed
    // database test. 4 of 10 is within the default threshold of 100 percent.
    core.setQueued(4);
    const HealthCheckStruct record = core.check();
    EXPECT_FALSE(record.database);
    EXPECT_TRUE(record.enabled);
    EXPECT_EQ(record.numberInQueue, 4u);
    EXPECT_EQ(record.maxNumberInQueue, 10u);
    EXPECT_TRUE(record.scanQueueOk);
    // A disabled feature ends periodic checking, an outage does not. The timer must keep running
    // so that a later check can find the database again.
    EXPECT_TRUE(HealthCheckerTestAccess::timerActive(*core.checker));
    // The outage must be logged. The count is a lower bound, since the message may come more than
    // once.
    EXPECT_GE(capture.countId(4369), 1);
}

} // namespace healthchecker_it
