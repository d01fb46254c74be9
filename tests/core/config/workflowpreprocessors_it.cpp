// A rule on the built-in "Default" workflow item, stored without its
// definition, scans through the road once the workflow pre-processors are
// registered: they bring the shipped default definition and its preset.

#include "core/config/workflowpreprocessors.h"
#include "core/scanharness.h"

#include "support/samplefiles.h"

#include <gtest/gtest.h>

#include <iostream>
#include <tuple>

namespace workflowpreprocessors_it {

namespace {

QVariantMap builtInDefaultPolicy()
{
    return userstest::scanPolicy(
        R"({"items": [{"id": 1, "name": "open", "active": true, "zone_id": 1, "workflow_id": 1}]})",
        R"({"items": [{"id": 1, "name": "Default", "mutable": false, "active": true}]})",
        R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})");
}

// The same with a time of change on every item.
QVariantMap changedDefaultPolicy()
{
    // The three times differ (rule 1000, workflow 3000, zone 2000), so a time taken from the wrong
    // part of the rule shows up as a wrong number.
    return userstest::scanPolicy(
        R"({"items": [{"id": 1, "name": "open", "active": true, "zone_id": 1, "workflow_id": 1,
                       "last_modified": 1000}]})",
        R"({"items": [{"id": 1, "name": "Default", "mutable": false, "active": true, "last_modified": 3000}]})",
        R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"],
                       "last_modified": 2000}]})");
}

class WorkflowPreProcessorsRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but gtest still calls TearDown, so stop()
        // is then reached on a road that was not started.
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(road.start(QStringLiteral("workflowpreprocessors_it"), builtInDefaultPolicy()), QString());
        // Registered after the start and on the road's own store and rule feature, so the bare
        // workflow is completed before a test scans or reads a rule.
        tesk::core::registerWorkflowPreProcessors(&road.policy->store, road.ruleFeature, &road.status,
                                                   tesk::core::DbModeType::Standalone);
    }

    void TearDown() override
    {
        // The log is read before stop() and printed for a failed test alone, which keeps passing
        // runs quiet.
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        road.stop();
    }

    coretest::ScanHarness road;
};

TEST_F(WorkflowPreProcessorsRoadIT, TheEicarTestFileIsInfectedAndBlockedUnderTheBuiltInDefault)
{
    const QString dataId = road.scanned(testsupport::eicar(), QStringLiteral("eicar.com"));
    // Without an id of 32 characters there is no request to look up, so the test ends here.
    ASSERT_EQ(dataId.size(), 32);
    const auto request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, tesk::Verdict::Infected);
    EXPECT_TRUE(request->blocked);
}

} // namespace

// The core's pre-processors change what a workflow shows but never when it
// last changed, which the rule read for access takes from the stored item.
TEST_F(WorkflowPreProcessorsRoadIT, TheRuleReadForAccessKeepsWhenTheRuleAndItsPartsLastChanged)
{
    // The first policy has no times, so the values compared are 0 on both sides; the second brings
    // real ones.
    for (const QVariantMap& policy : {builtInDefaultPolicy(), changedDefaultPolicy()}) {
        road.policy->store.loadNewConfigurationVariant(policy);
        const QString workflow = QStringLiteral("workflow");
        const QVariantMap stored = road.policy->store.getStoredItem(workflow, 1);
        const QVariantMap shown = road.policy->store.getItem(workflow, 1);
        ASSERT_FALSE(stored.isEmpty());
        // Shows that the pre-processors did change the item. Without this, equal times would prove
        // nothing.
        EXPECT_NE(shown, stored);
        EXPECT_EQ(shown.value(QStringLiteral("last_modified")).toLongLong(),
                  stored.value(QStringLiteral("last_modified")).toLongLong());
        const tesk::rest::Rule full = road.ruleFeature->getRule(1);
        const tesk::rest::Rule forAccess = road.ruleFeature->getRuleForAccess(1);
        EXPECT_EQ(forAccess.id(), 1u);
        // Compared as tuples, so one check covers the times of all three parts, the workflow's id
        // and the allowed results.
        EXPECT_EQ(std::make_tuple(forAccess.lastModified, forAccess.zone.lastModified, forAccess.workflow.id(),
                                  forAccess.workflow.lastModified, forAccess.resultAllowed),
                  std::make_tuple(full.lastModified, full.zone.lastModified, full.workflow.id(),
                                  full.workflow.lastModified, full.resultAllowed));
    }
    // The loop ends with the changed policy loaded. The literal 3000 catches the case in which
    // both ways of reading a rule return the same wrong time.
    EXPECT_EQ(road.ruleFeature->getRuleForAccess(1).workflow.lastModified, 3000);
}

} // namespace workflowpreprocessors_it
