// The health and readiness probes' blocks: the health check's live database
// test against a cluster of the test's own, which it stops, and the
// readiness check over records the real health checker publishes and
// records the test writes.

#include "core/status/healthblocks.h"

#include "healthcheckertestsupport.h"

#include "../coreblockrun.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/serviceregistry.h"
#include "support/owncluster.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "support/thrown.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace healthblocks_it {

using statustest::engineStatus;
using statustest::HealthCheckerFixture;
using tesk::EngineHealthCheckStruct;
using tesk::HealthCheckStruct;

// Block options: "output" names the context variable that receives the reply. In VERBOSE the
// leading "&" makes the value a reference, so the block reads the context variable "verbose" at
// run time and the tests switch verbosity by changing that variable.
const QVariantMap OUTPUT{{"output", "reply"}};
const QVariantMap VERBOSE{{"output", "reply"}, {"verbose", "&verbose"}};

// The health reply words a status as text, "connected" or "disconnected", while the readiness
// report holds booleans. Tests compare the whole map, so an unexpected extra entry fails them too.
QVariantMap databaseReport(const char* status)
{
    return {{"database", QVariantMap{{"status", status}}}};
}

// The database module is one per process: this test sets it up on a
// cluster of its own, which it stops, while no other test has it set up.
TEST(HealthCheckBlockDatabaseIT, EachCallTestsTheDatabaseAfreshAndADownOneIsAReportNotAFailure)
{
    // Declared before the core so that it is destroyed after it: the core's store is set up on
    // this cluster.
    testsupport::OwnCluster cluster;
    QString error;
    ASSERT_TRUE(cluster.start(&error)) << error.toStdString();
    HealthCheckerFixture core(cluster.dbpgSetup(QStringLiteral("quillon_healthblock_gone"), QStringLiteral("healthblock-gone")));
    tesk::ServiceRegistry services;
    // The two blocks need different services: HealthCheck fails without the configuration store,
    // ReadyCheck without the GlobalAsset that holds the published record.
    services.add<tesk::rest::ConfigDb>(core.store.get());
    services.add(&core.asset);
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    core.startChecker();
    // Without a capacity the scan queue check fails even for an empty queue, and ReadyCheck below
    // would then be false for a reason unrelated to the database.
    core.configure({}, {{QStringLiteral("max_queue_per_agent"), 10}});
    core.check();

    ASSERT_TRUE(coretest::startBlock("HealthCheck", OUTPUT, context));
    EXPECT_EQ(context.m_variables.value("reply"), QVariant(databaseReport("connected")));
    // Both blocks write to the same variable, so each reply must be read before the next block
    // runs.
    context.m_variables.insert("verbose", 1);
    EXPECT_TRUE(coretest::startBlock("ReadyCheck", VERBOSE, context));

    cluster.stop();
    // No check of the checker runs between the stop and this call, so the record still says the
    // database is up. "disconnected" can only come from the block's own test. The block still
    // succeeds, because an outage is a result to report.
    ASSERT_TRUE(coretest::startBlock("HealthCheck", OUTPUT, context));
    EXPECT_EQ(context.m_variables.value("reply"), QVariant(databaseReport("disconnected")));

    // The checker's record of the same outage: not ready, every check reported.
    core.check();
    // ReadyCheck reads the published record and does not test the database itself, which is why
    // the checker had to run once more after the stop.
    EXPECT_FALSE(coretest::startBlock("ReadyCheck", VERBOSE, context));
    const QVariantMap report = context.m_variables.value("reply").toMap();
    EXPECT_EQ(report.value("database"), QVariant(QVariantMap{{"status", false}}));
    // The settings give a capacity of 10 and no threshold, which counts as 100 percent. With 0
    // queued the entry passes, so the database alone makes the core not ready.
    EXPECT_EQ(report.value("scan_queue"), QVariant(QVariantMap{{"status", true},
                                                                {"max_number_in_queue", 10u},
                                                                {"number_in_queue", 0u},
                                                                {"threshold", 100}}));
    // No minimum is configured, so the threshold is 0 and having no engine at all is enough.
    EXPECT_EQ(report.value("number_active_av_engines"), QVariant(QVariantMap{{"status", true}, {"threshold", 0}}));
    EXPECT_EQ(report.value("engines"), QVariant(QVariantList()));
}

TEST(HealthCheckBlockTest, WithoutTheConfigurationStoreItFailsAndWritesNothing)
{
    // An empty registry: the lookup of the store has nothing to find. The block's false result
    // must come without a half-written reply.
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
    context.m_services = &services;
    EXPECT_FALSE(coretest::startBlock("HealthCheck", OUTPUT, context));
    EXPECT_FALSE(context.m_variables.contains("reply"));
}

// A record the checker could publish: every check passes.
HealthCheckStruct healthyRecord()
{
    HealthCheckStruct record;
    record.database = true;
    record.enabled = true;
    // The numbers agree with the flag set below: 4 of 10 is 40 percent, under the threshold of 50.
    // Nothing computes the flag here, so a test that changes the numbers has to change the flag as
    // well.
    record.maxNumberInQueue = 10;
    record.numberInQueue = 4;
    record.scanQueueThreshold = 50;
    record.scanQueueOk = true;
    // The record keeps the minimum and the verdict but no count of active engines. The engines
    // list holds entries for individual engines, so it may stay empty while this check passes.
    record.activeEnginesThreshold = 1;
    record.activeEnginesOk = true;
    return record;
}

// Takes the record by value and returns the changed copy, so one base record can serve many cases
// without one case's change reaching another.
HealthCheckStruct with(HealthCheckStruct record, const std::function<void(HealthCheckStruct&)>& change)
{
    change(record);
    return record;
}

// One entry of the report's "engines" list. "required" decides whether a false "status" makes the
// core not ready.
QVariantMap engineEntry(const char* id, bool required, bool status)
{
    return {{"engine_id", id}, {"required", required}, {"status", status}};
}

// Builds the expected verbose report from the record, except for the engines: the block sorts
// them, so the caller passes them in the order the reply must have. Passing record.engines through
// would hide a sorting error.
QVariantMap fullReport(const HealthCheckStruct& record, const QVariantList& engines = {})
{
    return {
        {"database", QVariantMap{{"status", record.database}}},
        {"scan_queue", QVariantMap{{"status", record.scanQueueOk},
                                   {"max_number_in_queue", record.maxNumberInQueue},
                                   {"number_in_queue", record.numberInQueue},
                                   {"threshold", int(record.scanQueueThreshold)}}},
        {"number_active_av_engines",
         QVariantMap{{"status", record.activeEnginesOk}, {"threshold", record.activeEnginesThreshold}}},
        {"engines", engines},
    };
}

// The report with the hub instance's two parts.
QVariantMap withParts(QVariantMap report, bool cache, bool broker)
{
    // The parts stand at the top level beside "database", not in a list. They are present only
    // when the record has parts, so fullReport leaves them out.
    report.insert("shared_cache", QVariantMap{{"status", cache}});
    report.insert("broker", QVariantMap{{"status", broker}});
    return report;
}

// Runs the block on records written straight into the asset. No checker runs here, so a record
// stays as written until the test replaces it.
class ReadyCheckBlockTest : public testing::Test
{
protected:
    ReadyCheckBlockTest()
    {
        // Registry and context hold plain pointers to their neighbours. The members are declared
        // in the order asset, services, context, so the one that points is destroyed before the
        // one pointed to.
        services.add(&asset);
        context.m_services = &services;
    }

    // The block's result is the readiness itself, so false means either "not ready" or "failed".
    // Tests that care about the difference look at the reply or at the error variables.
    bool run(const QVariantMap& options) { return coretest::startBlock("ReadyCheck", options, context); }
    QVariant reply() const { return context.m_variables.value("reply"); }

    tesk::GlobalAsset asset;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ReadyCheckBlockTest, ReadinessIsEveryCheckOfTheRecordAndVerboseShowsThemAll)
{
    const HealthCheckStruct healthy = healthyRecord();
    // 10 of 10 queued is 100 percent, over the record's threshold of 50, hence the flag set to
    // false by hand.
    const HealthCheckStruct fullQueue = with(healthy, [](auto& r) {
        r.numberInQueue = 10;
        r.scanQueueOk = false;
    });
    // The engines are out of order on purpose of the comparison: the reply must list alpha, beta,
    // zeta, with the required ones before the optional one. Only beta is both required and down.
    const HealthCheckStruct requiredDown = with(healthy, [](auto& r) {
        r.engines = {EngineHealthCheckStruct{"zeta", false, true}, EngineHealthCheckStruct{"beta", true, false},
                     EngineHealthCheckStruct{"alpha", true, true}};
    });
    // The same kind of outage as beta's, but on an engine that is not required, so it is reported
    // and readiness stays true.
    const HealthCheckStruct optionalDown = with(healthy, [](auto& r) {
        r.engines = {EngineHealthCheckStruct{"gamma", false, false}};
    });
    const HealthCheckStruct partsUp = with(healthy, [](auto& r) {
        r.parts = {tesk::PartHealthCheckStruct{"shared_cache", true}, tesk::PartHealthCheckStruct{"broker", true}};
    });
    const HealthCheckStruct brokerDown = with(healthy, [](auto& r) {
        r.parts = {tesk::PartHealthCheckStruct{"shared_cache", true}, tesk::PartHealthCheckStruct{"broker", false}};
    });
    // Covers both sort keys at once. Required engines come first, and inside each group capitals
    // sort before small letters: Yankee, alpha, then Zulu, beta. A sort that ignored case would
    // put alpha before Yankee.
    const HealthCheckStruct letterCase = with(healthy, [](auto& r) {
        r.engines = {EngineHealthCheckStruct{"beta", false, true}, EngineHealthCheckStruct{"alpha", true, true},
                     EngineHealthCheckStruct{"Zulu", false, true}, EngineHealthCheckStruct{"Yankee", true, true}};
    });
    // Skipping the scan queue takes its entry out of the report as well as its verdict out of the
    // readiness.
    QVariantMap withoutQueue = fullReport(fullQueue);
    withoutQueue.remove("scan_queue");
    struct Case
    {
        const char* name;
        HealthCheckStruct record;
        QVariantMap options;
        bool ready;
        QVariantMap report;
    };
    const QVariantMap skip{{"output", "reply"}, {"verbose", "&verbose"}, {"skip_scan_queue", true}};
    // Each case gives the record, the options, the expected readiness and the expected reply. An
    // empty map is the reply without verbose. A default record is not ready, yet the same record
    // with the feature off is, so the disabled feature is decided before any check is looked at.
    const Case cases[] = {
        {"feature off", with(HealthCheckStruct(), [](auto& r) { r.enabled = false; }), VERBOSE, true,
         {{"msg", "Health check feature is disabled"}}},
        {"feature off, not verbose", with(HealthCheckStruct(), [](auto& r) { r.enabled = false; }), OUTPUT, true, {}},
        {"healthy", healthy, VERBOSE, true, fullReport(healthy)},
        {"healthy, not verbose", healthy, OUTPUT, true, {}},
        {"database down", with(healthy, [](auto& r) { r.database = false; }), VERBOSE, false,
         fullReport(with(healthy, [](auto& r) { r.database = false; }))},
        {"database down, not verbose", with(healthy, [](auto& r) { r.database = false; }), OUTPUT, false, {}},
        {"too few engines", with(healthy, [](auto& r) { r.activeEnginesOk = false; }), VERBOSE, false,
         fullReport(with(healthy, [](auto& r) { r.activeEnginesOk = false; }))},
        {"a full queue", fullQueue, VERBOSE, false, fullReport(fullQueue)},
        {"a full queue skipped", fullQueue, skip, true, withoutQueue},
        {"skip false", fullQueue, {{"output", "reply"}, {"skip_scan_queue", false}}, false, {}},
        {"a required engine down, listed first", requiredDown, VERBOSE, false,
         fullReport(healthy, {engineEntry("alpha", true, true), engineEntry("beta", true, false),
                              engineEntry("zeta", false, true)})},
        {"an engine not required down", optionalDown, VERBOSE, true,
         fullReport(healthy, {engineEntry("gamma", false, false)})},
        {"capitals before small letters", letterCase, VERBOSE, true,
         fullReport(healthy, {engineEntry("Yankee", true, true), engineEntry("alpha", true, true),
                              engineEntry("Zulu", false, true), engineEntry("beta", false, true)})},
        {"before the first check", HealthCheckStruct(), VERBOSE, false, fullReport(HealthCheckStruct())},
        {"the hub instance's parts connected", partsUp, VERBOSE, true, withParts(fullReport(healthy), true, true)},
        {"the broker disconnected", brokerDown, VERBOSE, false, withParts(fullReport(healthy), true, false)},
        {"the broker disconnected, not verbose", brokerDown, OUTPUT, false, {}},
        {"the broker disconnected, a full queue skipped",
         with(brokerDown, [](auto& r) { r.scanQueueOk = false; }), skip, false,
         [&] {
             // The skipped queue no longer counts, but the broker still does: skipping lifts one
             // check and leaves the others in force.
             QVariantMap report = withParts(fullReport(healthy), true, false);
             report.remove("scan_queue");
             return report;
         }()},
    };
    // A text other than "0" or "false" counts as true. Cases run with OUTPUT do not refer to this
    // variable, so its presence must not make their replies verbose.
    context.m_variables.insert("verbose", "yes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asset.updateHealthCheckStatus(c.record);
        // Removes the previous case's reply, which would otherwise be compared if the block wrote
        // nothing this time.
        context.m_variables.remove("reply");
        EXPECT_EQ(run(c.options), c.ready);
        EXPECT_EQ(reply(), QVariant(c.report));
    }
}

TEST_F(ReadyCheckBlockTest, VerboseIsTheReferencedValueAsABoolean)
{
    asset.updateHealthCheckStatus(healthyRecord());
    struct Case
    {
        const char* name;
        QVariant value;
        bool verbose;
    };
    // Texts follow a fixed rule and not their meaning: "0" and "false" in any letter case are
    // false, and other non-empty text is true, so "no" switches verbose on.
    const Case cases[] = {
        {"missing", QVariant(), false}, {"text 1", "1", true},         {"text 0", "0", false},
        {"FALSE", "FALSE", false},      {"false", "false", false},     {"any other text", "no", true},
        {"number 2", 2, true},          {"number 0", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An invalid QVariant marks the case without the variable. It has to be removed, since the
        // value of an earlier case would still be there.
        if (c.value.isValid())
            context.m_variables.insert("verbose", c.value);
        else
            context.m_variables.remove("verbose");
        EXPECT_TRUE(run(VERBOSE));
        // The record is healthy, so readiness is true in every case and only the size of the reply
        // tells the two modes apart.
        EXPECT_EQ(reply().toMap().isEmpty(), !c.verbose);
    }
}

TEST_F(ReadyCheckBlockTest, AWrongTypedOptionIsTheCallersFaultAndWritesNothing)
{
    asset.updateHealthCheckStatus(healthyRecord());
    struct Case
    {
        const char* name;
        QVariantMap options;
        QVariantMap variables;
        const char* error;
    };
    // The two options differ in strictness: verbose accepts the text "1", while skip_scan_queue
    // refuses even the text "true" and wants a real boolean.
    const Case cases[] = {
        {"skip bound to the text true", {{"output", "reply"}, {"skip_scan_queue", "&skip"}}, {{"skip", "true"}},
         "Invalid value type for option 'skip_scan_queue'"},
        {"verbose bound to an empty text", VERBOSE, {{"verbose", ""}}, "Invalid value type for option 'verbose'"},
        {"verbose bound to a list", VERBOSE, {{"verbose", QVariantList{1}}}, "Invalid value type for option 'verbose'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning the whole map also drops the error variables and any reply of the previous
        // case.
        context.m_variables = c.variables;
        EXPECT_FALSE(run(c.options));
        // The record is healthy, so the false result cannot mean "not ready". The error variables
        // confirm that the option was refused.
        EXPECT_EQ(context.m_variables.value("_errorCode"), QVariant(400));
        EXPECT_EQ(context.m_variables.value("_errorMsgString"), QVariant(c.error));
        EXPECT_FALSE(context.m_variables.contains("reply"));
    }
    // Written as a literal text, skip_scan_queue is refused too.
    context.m_variables.clear();
    // Run directly, the block lets the exception out, so the message is taken from it and not from
    // the context's error variables.
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  coretest::runBlockDirectly<tesk::core::ReadyCheckBlock>(
                      context, {{"output", "reply"}, {"skip_scan_queue", "true"}});
              }),
              QStringLiteral("Invalid value type for option 'skip_scan_queue'"));
    EXPECT_FALSE(context.m_variables.contains("reply"));

    // A disabled check has no scan queue to skip and reads no such option.
    asset.updateHealthCheckStatus(with(HealthCheckStruct(), [](auto& r) { r.enabled = false; }));
    // The same "skip" text that was refused above. The run succeeds because the disabled feature
    // answers before that option is read, while verbose is still honoured.
    context.m_variables = {{"skip", "true"}, {"verbose", 1}};
    EXPECT_TRUE(run({{"output", "reply"}, {"verbose", "&verbose"}, {"skip_scan_queue", "&skip"}}));
    EXPECT_EQ(reply(), QVariant(QVariantMap{{"msg", "Health check feature is disabled"}}));
}

TEST_F(ReadyCheckBlockTest, WithoutGlobalAssetItFailsAndWritesNothing)
{
    tesk::ServiceRegistry none;
    // Replaces the fixture's registry with one that lacks the asset; the context itself stays
    // usable.
    context.m_services = &none;
    EXPECT_FALSE(run(OUTPUT));
    EXPECT_FALSE(context.m_variables.contains("reply"));
}

// The records the real checker publishes, on the shared test cluster.
class ReadyCheckBlockIT : public testing::Test
{
protected:
    // A fatal failure here keeps the test body from running, but TearDown still follows, so it
    // must cope with a core that was never created. Resetting an empty unique_ptr does nothing.
    void SetUp() override
    {
        const QVariantMap setup = testsupport::dbpgSetup(QStringLiteral("readycheck_it"), QStringLiteral("readycheck-it"));
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        core = std::make_unique<HealthCheckerFixture>(setup);
        // The registry points into the core, which TearDown destroys first. No block may run on
        // this context after that.
        services.add(&core->asset);
        context.m_services = &services;
        context.m_variables.insert("verbose", true);
    }
    void TearDown() override { core.reset(); }

    bool ready() { return coretest::startBlock("ReadyCheck", VERBOSE, context); }
    // Reads whatever the last block wrote to "reply". Call ready() first, because a HealthCheck
    // run in between overwrites the same variable.
    QVariantMap report() const { return context.m_variables.value("reply").toMap(); }

    std::unique_ptr<HealthCheckerFixture> core;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ReadyCheckBlockIT, TheCheckersRecordsTellReadinessFromTheFirstCheckOn)
{
    // Before the checker's first check.
    EXPECT_FALSE(ready());
    // The checker has not been started, so the asset still holds a default record, and the block
    // reports it as not ready instead of failing.
    EXPECT_EQ(report(), fullReport(HealthCheckStruct()));

    core->status.setEngineStatus(QString(), {{"alpha_1_linux", engineStatus()}});
    core->startChecker();
    // alpha_1_linux satisfies "alpha" and the minimum of 1, so the missing "Beta" is the one
    // reason for not being ready.
    core->configure({{QStringLiteral("required_engines"), QStringList{"alpha", "Beta"}},
                     {QStringLiteral("number_active_av_engines"), 1}},
                    {{QStringLiteral("max_queue_per_agent"), 10}});
    core->check();
    EXPECT_FALSE(ready());
    // Both engines are required, so letter order decides, and "Beta" comes before "alpha". The id
    // is shown as configured.
    EXPECT_EQ(report().value("engines"),
              QVariant(QVariantList{engineEntry("Beta", true, false), engineEntry("alpha", true, true)}));
    EXPECT_EQ(report().value("number_active_av_engines"), QVariant(QVariantMap{{"status", true}, {"threshold", 1}}));

    // The required "Beta" is met by beta_2_linux: letter case is ignored and the version may be
    // left out.
    core->status.setEngineStatus(QStringLiteral("beta_2_linux"), statustest::table("beta_2_linux", engineStatus()));
    core->check();
    EXPECT_TRUE(ready());
    EXPECT_EQ(report().value("database"), QVariant(QVariantMap{{"status", true}}));

    core->configure({{QStringLiteral("enable_feature"), false}});
    core->check();
    EXPECT_TRUE(ready());
    EXPECT_EQ(report(), (QVariantMap{{"msg", "Health check feature is disabled"}}));
}

// The health reply shows the parts the checker checks (a hub instance's
// broker and shared cache) as it last found them, in the words of the
// database's entry; a core without such parts shows the database only.
TEST_F(ReadyCheckBlockIT, TheHealthReplyShowsThePartsAsTheCheckerLastFoundThem)
{
    // The fixture registers only the asset, which is all ReadyCheck needs. HealthCheck also needs
    // the store.
    services.add<tesk::rest::ConfigDb>(core->store.get());
    // No check has recorded parts yet.
    ASSERT_TRUE(coretest::startBlock("HealthCheck", OUTPUT, context));
    EXPECT_EQ(context.m_variables.value("reply"), QVariant(databaseReport("connected")));

    // The check runs on the checker's thread while the test changes the value, hence the atomic.
    // The closure shares ownership, so the flag lives as long as the check may be called.
    const auto brokerUp = std::make_shared<std::atomic<bool>>(false);
    core->parts = {{QStringLiteral("shared_cache"), [] { return true; }},
                   {QStringLiteral("broker"), [brokerUp] { return brokerUp->load(); }}};
    core->startChecker();
    core->configure({}, {{QStringLiteral("max_queue_per_agent"), 10}});
    core->check();
    ASSERT_TRUE(coretest::startBlock("HealthCheck", OUTPUT, context));
    QVariantMap expected = databaseReport("connected");
    expected.insert("shared_cache", QVariantMap{{"status", "connected"}});
    expected.insert("broker", QVariantMap{{"status", "disconnected"}});
    EXPECT_EQ(context.m_variables.value("reply"), QVariant(expected));
    // Queue, engines and database all pass here, so the disconnected broker alone decides the
    // result.
    EXPECT_FALSE(ready());
    EXPECT_EQ(report().value("broker"), QVariant(QVariantMap{{"status", false}}));

    *brokerUp = true;
    core->check();
    // The reply changes only because a check ran after the broker came back: unlike the database,
    // the parts are taken from the record and not tested by the block.
    ASSERT_TRUE(coretest::startBlock("HealthCheck", OUTPUT, context));
    // Inserting under an existing key replaces the entry, so the rest of the expected reply is
    // carried over.
    expected.insert("broker", QVariantMap{{"status", "connected"}});
    EXPECT_EQ(context.m_variables.value("reply"), QVariant(expected));
    EXPECT_TRUE(ready());
    EXPECT_EQ(report().value("broker"), QVariant(QVariantMap{{"status", true}}));
}

} // namespace healthblocks_it
