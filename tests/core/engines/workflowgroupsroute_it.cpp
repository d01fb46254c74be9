// GET "/admin/workflowgroups" as a client meets it: Debian's nginx on
// loopback in front of the shipped definitions, the core's own configuration
// store with its rights, a scan policy whose workflow 1 the test switches,
// and callers the user manager finds among the test's canned sessions.

#include "workflowgroupsgolden.h"

#include "../config/coreconfigcallers.h"
#include "../shippedroutestestsupport.h"

#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "rest/entitytestsupport.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "users/scanpolicytestsupport.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

namespace workflowgroupsroute_it {

namespace {

using testsupport::CannedCallers;
using testsupport::HttpReply;

// SetUp registers one caller under each of these keys, and get() sends a key along to speak as
// that caller; an empty key belongs to nobody.
const QString WORKFLOW_READER = QStringLiteral("a1");
const QString RULE_READER = QStringLiteral("b2");
const QString GROUPS = QStringLiteral("/admin/workflowgroups");

// A request goes from curl through the served front end to the shipped route, which answers from
// the policy store in core. A test therefore sets the state of workflow 1 first and calls get()
// after it.
class WorkflowGroupsRouteIT : public testsupport::DbpgSuite<WorkflowGroupsRouteIT>
{
public:
    static constexpr const char* database = "workflowgroupsroute_it";
    static constexpr const char* instance = "workflow-groups-route";

protected:
    void SetUp() override
    {
        // A skip ends SetUp before anything is started and the test body is not run. GoogleTest
        // still calls TearDown, so served.finish() is also reached when serve() was not.
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_EQ(core.start(manager, setup, services), QString());
        const QStringList read{QStringLiteral("read")};
        core.callers.add(WORKFLOW_READER, QStringLiteral("workflows"), {{"workflow", read}});
        // This caller is known and holds rights, only none on "workflow". Its refusal is therefore
        // a 403 for a missing right and not the 401 of an unknown caller.
        core.callers.add(RULE_READER, QStringLiteral("rules"), {{"rule", QStringList{"read", "write"}}});
        ASSERT_EQ(routes.load(services), QString());
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override { EXPECT_TRUE(served.finish(HasFailure())); }

    void firstWorkflowActive(bool active)
    {
        // Only workflow 1 changes its flag. Workflow 2 stays active, so the 404 case also shows
        // that another active workflow does not stand in for the first.
        const QByteArray workflows = R"({"items": [{"id": 1, "name": "Default", "active": )"
            + QByteArray(active ? "true" : "false") + R"(}, {"id": 2, "name": "other", "active": true}]})";
        core.policy.store.loadNewConfigurationVariant(
            userstest::scanPolicy(R"({"items": []})", workflows, R"({"items": []})"));
    }

    HttpReply get(const QString& key) const
    {
        return testsupport::curl(CannedCallers::as(key) + QStringList{served.url(GROUPS)});
    }

    // Members are destroyed in reverse order: the served backend goes first and the registry,
    // which the core and the routes were given, goes last.
    tesk::ServiceRegistry services;
    coretest::CoreConfigCallers core;
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

TEST_F(WorkflowGroupsRouteIT, AWorkflowReaderGetsTheLayoutOthersAreRefused)
{
    firstWorkflowActive(true);
    const HttpReply reply = get(WORKFLOW_READER);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // Both sides pass through QVariant maps, which sort their keys, so neither the spacing nor the
    // key order of the golden file matters. The order inside arrays does.
    EXPECT_EQ(testsupport::compactJson(QJsonDocument::fromJson(reply.body).toVariant()).toStdString(),
              testsupport::compactJson(coretest::workflowGroupsGolden()).toStdString());

    const struct
    {
        QString key;
        int status;
    } refused[] = {{QString(), 401}, {RULE_READER, 403}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.key.toStdString());
        const HttpReply refusal = get(c.key);
        EXPECT_EQ(refusal.status, c.status) << refusal.body.toStdString();
        // The status alone would not show a layout sent along with the refusal, so the body is
        // searched as well.
        EXPECT_FALSE(refusal.body.contains("total_group"));
    }
}

TEST_F(WorkflowGroupsRouteIT, WithoutAnActiveFirstWorkflowTheWorkflowIsNotFound)
{
    firstWorkflowActive(false);
    const HttpReply reply = get(WORKFLOW_READER);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(QJsonDocument::fromJson(reply.body).toVariant(), QVariant(QVariantMap{{"err", "Workflow not found"}}));
}

} // namespace

} // namespace workflowgroupsroute_it
