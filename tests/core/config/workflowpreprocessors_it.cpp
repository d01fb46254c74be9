// A rule on the built-in "Default" workflow item, stored without its
// definition, scans through the road once the workflow pre-processors are
// registered: they bring the shipped default definition and its preset.

#include "core/config/workflowpreprocessors.h"
#include "core/scanharness.h"

#include "support/samplefiles.h"

#include <gtest/gtest.h>

#include <iostream>

namespace workflowpreprocessors_it {

namespace {

QVariantMap builtInDefaultPolicy()
{
    return userstest::scanPolicy(
        R"({"items": [{"id": 1, "name": "open", "active": true, "zone_id": 1, "workflow_id": 1}]})",
        R"({"items": [{"id": 1, "name": "Default", "mutable": false, "active": true}]})",
        R"({"items": [{"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8"]}]})");
}

class WorkflowPreProcessorsRoadIT : public testing::Test
{
protected:
    void SetUp() override
    {
        if (const QString why = coretest::ScanHarness::unavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_EQ(road.start(QStringLiteral("workflowpreprocessors_it"), builtInDefaultPolicy()), QString());
        tesk::core::registerWorkflowPreProcessors(&road.policy->store, road.ruleFeature, &road.status,
                                                   tesk::core::DbModeType::Standalone);
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "nginx log:\n" << road.log().toStdString() << std::endl;
        road.stop();
    }

    coretest::ScanHarness road;
};

TEST_F(WorkflowPreProcessorsRoadIT, TheEicarTestFileIsInfectedAndBlockedUnderTheBuiltInDefault)
{
    const QString dataId = road.scanned(testsupport::eicar(), QStringLiteral("eicar.com"));
    ASSERT_EQ(dataId.size(), 32);
    const auto request = road.finishedRequest(dataId);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->verdict, tesk::Verdict::Infected);
    EXPECT_TRUE(request->blocked);
}

} // namespace

} // namespace workflowpreprocessors_it
