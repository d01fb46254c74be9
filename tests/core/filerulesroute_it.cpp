// GET "/file/rules" as a client meets it: Debian's nginx on loopback in
// front of the shipped definitions, fixture rules in the real rule store and
// callers the user manager finds among the test's canned sessions.

#include "users/scanpolicytestsupport.h"
#include "core/shippedroutestestsupport.h"

#include "rest/backend/backendtestsupport.h"
#include "rest/backend/restbackend.h"
#include "support/cannedcallers.h"
#include "support/curlclient.h"
#include "support/dbpgmodule.h"
#include "support/pgcluster.h"
#include "users/rulefeature.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <iostream>

namespace filerulesroute_it {

namespace {

using testsupport::CannedCallers;
using testsupport::curl;
using testsupport::HttpReply;

// Checks which scan rules the route lists for a caller, and with what size limit in bytes. The
// fixture puts a policy of fixed rules, workflows and zones behind the shipped routes, serves them
// through nginx and asks with curl, so a test varies just the request's headers or the stored
// policy. The rule feature points at the fixture's own policy store, which lets a test replace the
// rules while the routes are being served. The replies are compared as JSON, and the session
// cookie is checked beside them.
const QString MEMBER = QStringLiteral("f1");
// Handed to the routes as product_name. The cookie names in this suite end in the same word, so
// the two have to change together.
const QString PRODUCT = QStringLiteral("quillon");
// SetUp() adds no caller for this session id, so the service treats it as a session that has
// ended.
const QString EXPIRED_COOKIE = QStringLiteral("Cookie: session_id_quillon=00112233445566778899aabbccddeeff");

// "scan" sets a limit of 300 and "quick" sets none, so a rule on workflow 2 without a limit of its
// own falls back to the default.
const QByteArray WORKFLOWS = R"({"items": [
    {"id": 1, "name": "scan", "active": true, "option_values": {"scan.filescan.max_file_size": 300}},
    {"id": 2, "name": "quick", "active": true}]})";
// The tests connect over loopback, so zone 1 fits each request and zone 2 fits none.
const QByteArray ZONES = R"({"items": [
    {"id": 1, "name": "Loopback", "active": true, "networks": ["127.0.0.0/8", "::1/128"]},
    {"id": 2, "name": "Lab", "active": true, "networks": ["10.0.0.0/8"]}]})";
// Kept apart because it serves twice: among usable rules it must be missing from the lists, and as
// the sole rule it must lead to an empty one.
const QByteArray LAB_RULE = R"({"id": 6, "name": "lab", "active": true, "zone_id": 2, "workflow_id": 2})";

// Open rules of 50 MiB (its own), 300 MiB (its workflow's) and the default
// size; one for callers with a role; one for agents named "robot"; one for
// another network than loopback.
QVariantMap policyValues()
{
    // Rule 1 sits on workflow 1 but has its own limit, so 50 wins over 300; rule 2 has none and
    // takes the 300. The text before LAB_RULE ends in a comma and the text after it closes the
    // array, so LAB_RULE must stay a single object.
    return userstest::scanPolicy(R"({"items": [
        {"id": 1, "name": "own", "active": true, "zone_id": 1, "workflow_id": 1,
         "option_values": {"scan.filescan.max_file_size": 50}},
        {"id": 2, "name": "workflow's", "active": true, "zone_id": 1, "workflow_id": 1},
        {"id": 3, "name": "default", "active": true, "zone_id": 1, "workflow_id": 2},
        {"id": 4, "name": "members", "active": true, "zone_id": 1, "workflow_id": 2, "scan_allowed": ["*"]},
        {"id": 5, "name": "robots", "active": true, "zone_id": 1, "workflow_id": 2, "user_agents": ["^robot"]},
        )" + LAB_RULE + "]}",
                                WORKFLOWS, ZONES);
}

// DbpgSuite takes the class itself as its argument and provides setup and manager, which SetUp()
// passes on to the callers.
class FileRulesRouteIT : public testsupport::DbpgSuite<FileRulesRouteIT>
{
public:
    static constexpr const char* database = "filerulesroute_it";
    static constexpr const char* instance = "file-rules-route";

protected:
    void SetUp() override
    {
        if (const QString why = backendtest::servingUnavailable(); !why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        // Missing programs skip the test, but a missing cluster fails it, so a run outside the
        // script does not look like a pass.
        ASSERT_FALSE(setup.isEmpty()) << "no test cluster: run the tests through scripts/test";
        ASSERT_EQ(callers.start(manager, setup, services), QString());
        callers.add(MEMBER, QStringLiteral("member"), {});
        // The feature gets a pointer to the fixture's store and not a copy of the rules, so
        // configuration loaded later reaches the served route.
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});

        ASSERT_EQ(routes.load(services), QString());
        // Set between load(), which makes the manager, and serve(), after which requests can
        // arrive.
        routes.manager->setAddToContext({{QStringLiteral("product_name"), PRODUCT}});
        ASSERT_EQ(served.serve(routes.manager.get(), QStringLiteral("/version")), QString());
    }

    void TearDown() override
    {
        EXPECT_TRUE(served.finish(HasFailure()));
    }

    HttpReply get(const QStringList& arguments, const QString& path = QStringLiteral("/file/rules")) const
    {
        return curl(arguments + QStringList{served.url(path)});
    }

    // Destroyed in reverse order: served goes first, and services, which the callers and routes
    // were given, goes last.
    tesk::ServiceRegistry services;
    CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), policyValues()};
    coretest::ShippedRoutes routes;
    backendtest::ServedBackend served;
};

// Parsing both sides makes spacing and the order of keys irrelevant, while the order of the rules
// in the array still counts.
QJsonDocument listOf(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json));
}

TEST_F(FileRulesRouteIT, ACallerLearnsTheRulesItMayScanWithAndTheirSizesInBytes)
{
    // The limits are in MiB and the reply in bytes: 50 * 1048576 = 52428800 and 300 * 1048576 =
    // 314572800. The default comes out as 209715200, which is 200 MiB.
    const char* open = R"([{"name": "own", "max_file_size": 52428800},
                           {"name": "workflow's", "max_file_size": 314572800},
                           {"name": "default", "max_file_size": 209715200}])";
    struct Case
    {
        const char* who;
        QStringList arguments;
        QJsonDocument listed;
    };
    // The three open rules appear in each list. A role adds "members" and the agent robot/2.0,
    // which fits ^robot, adds "robots"; neither gets the other's rule, and "lab" is in no list.
    const Case cases[] = {
        {"anonymous", {QStringLiteral("-A"), QString()}, listOf(open)},
        {"a caller with a role",
         CannedCallers::as(MEMBER),
         listOf(R"([{"name": "own", "max_file_size": 52428800},
                    {"name": "workflow's", "max_file_size": 314572800},
                    {"name": "default", "max_file_size": 209715200},
                    {"name": "members", "max_file_size": 209715200}])")},
        {"a robot",
         {QStringLiteral("-A"), QStringLiteral("robot/2.0")},
         listOf(R"([{"name": "own", "max_file_size": 52428800},
                    {"name": "workflow's", "max_file_size": 314572800},
                    {"name": "default", "max_file_size": 209715200},
                    {"name": "robots", "max_file_size": 209715200}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const HttpReply reply = get(c.arguments);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(reply.body), c.listed) << reply.body.toStdString();
        EXPECT_TRUE(reply.header("set-cookie").isEmpty());
    }
}

TEST_F(FileRulesRouteIT, AnExpiredSessionGetsTheOpenRulesAndItsCookieExpiredWhenTheFrontEndAsks)
{
    const HttpReply asked = get({QStringLiteral("-H"), EXPIRED_COOKIE, QStringLiteral("-H"),
                                 QStringLiteral("need_session_cookie: true")});
    EXPECT_EQ(asked.status, 200) << asked.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(asked.body).array().size(), 3) << asked.body.toStdString();
    const QByteArray cookie = asked.header("set-cookie");
    EXPECT_TRUE(cookie.startsWith("session_id_quillon=")) << cookie.toStdString();
    // An expiry date in the past is how a server tells a browser to drop a cookie.
    EXPECT_TRUE(cookie.contains("01 Jan 1970")) << cookie.toStdString();

    // The same dead session without the need_session_cookie header: the list is unchanged, but no
    // cookie comes back.
    const HttpReply notAsked = get({QStringLiteral("-H"), EXPIRED_COOKIE});
    EXPECT_EQ(notAsked.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(notAsked.body).array().size(), 3) << notAsked.body.toStdString();
    EXPECT_TRUE(notAsked.header("set-cookie").isEmpty()) << notAsked.header("set-cookie").toStdString();
}

TEST_F(FileRulesRouteIT, NoUsableRuleIsAnEmptyList)
{
    // Replaces the policy that SetUp() put in the store. The one rule left belongs to zone 2,
    // which a loopback request is not in.
    policy.store.loadNewConfigurationVariant(userstest::scanPolicy("{\"items\": [" + LAB_RULE + "]}", WORKFLOWS, ZONES));
    const HttpReply reply = get({});
    EXPECT_EQ(reply.status, 200);
    // Compared as bytes, so the reply has to be an empty array and not null or an empty body.
    EXPECT_EQ(reply.body, QByteArray("[]"));
}

} // namespace

} // namespace filerulesroute_it
