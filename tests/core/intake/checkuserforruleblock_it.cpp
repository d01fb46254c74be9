// "CheckUserForRule" against the real rule store (rules of a policy store)
// and the real user manager with canned callers.

#include "core/intake/checkuserforruleblock.h"
#include "core/ownscandb.h"
#include "users/scanpolicytestsupport.h"

#include "core/coreworkflowblockregistry.h"

#include "support/cannedcallers.h"
#include "support/qtprinters.h"
#include "users/rulefeature.h"

#include <gtest/gtest.h>

#include <memory>

namespace checkuserforruleblock_it {

namespace {

// Callers by key: user ids 2, 3, 4 … in the order they are added.
const QString MEMBER = QStringLiteral("c1");     // roles "1"
const QString ROLELESS = QStringLiteral("c2");   // no role
const QString SHARED = QStringLiteral("c3");     // roles "3", "1"
const QString CASED = QStringLiteral("c4");      // role "Admin"

// Rules 1 … 6 by their "scan_allowed" lists.
const char* const RULES = R"({"items": [
    {"id": 1, "name": "open", "active": true, "zone_id": 1, "workflow_id": 1, "scan_allowed": []},
    {"id": 2, "name": "everyone", "active": true, "zone_id": 1, "workflow_id": 1, "scan_allowed": ["#"]},
    {"id": 3, "name": "any role", "active": true, "zone_id": 1, "workflow_id": 1, "scan_allowed": ["*"]},
    {"id": 4, "name": "role 1", "active": true, "zone_id": 1, "workflow_id": 1, "scan_allowed": ["1", "5"]},
    {"id": 5, "name": "admin", "active": true, "zone_id": 1, "workflow_id": 1, "scan_allowed": ["admin"]},
    {"id": 12, "name": "twelve", "active": true, "zone_id": 1, "workflow_id": 1, "scan_allowed": ["#"]}]})";

// Every test goes through the same two steps: check() runs the block over a new context, and
// outcome() then reads what that run left in it. The context is a member for that reason; it has
// to live on after check() has returned and its block is gone.
class CheckUserForRuleIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite()
    {
        startModule(QStringLiteral("checkuserrule_it"), QStringLiteral("checkuserrule-core"));
    }

    void SetUp() override
    {
        OwnScanDbIT::SetUp();
        // start() reports trouble as text, so an empty string means success. A failed ASSERT here
        // keeps the test body from running against callers that are not there.
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        // The order of these calls is part of the expected values: "2/member" and "4/shared" in
        // the tests hold the ids given here, so a caller put in front would shift both.
        callers.add(MEMBER, QStringLiteral("member"), {});
        // The empty role list is passed explicitly; leaving the argument out, as for MEMBER, gives
        // the caller role "1".
        callers.add(ROLELESS, QStringLiteral("roleless"), {}, {});
        callers.add(SHARED, QStringLiteral("shared"), {}, {QStringLiteral("3"), QStringLiteral("1")});
        callers.add(CASED, QStringLiteral("cased"), {}, {QStringLiteral("Admin")});
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
    }

    // Runs the block with "rule" and "session_id" referring to these
    // variables (absent when invalid); whether it took its default transition.
    bool check(const QVariant& rule, const QVariant& session, const QString& source = QStringLiteral("10.1.2.3"))
    {
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        context->insert(QStringLiteral("source"), source);
        // The output option is a prefix as well as a name: outcome() looks for "permission" itself
        // and for "permission.id" and "permission.name".
        QVariantMap options{{"rule", "&test.rule"}, {"output", "permission"}};
        if (rule.isValid())
            context->insert(QStringLiteral("test.rule"), rule);
        // A QVariant holding an empty QString is still valid, so that row does set the option; a
        // default-made QVariant leaves out both the variable and the option.
        if (session.isValid()) {
            context->insert(QStringLiteral("test.session"), session);
            options.insert(QStringLiteral("session_id"), QStringLiteral("&test.session"));
        }
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
            blocks.createWorkflowBlock(QStringLiteral("CheckUserForRule"), *context));
        // A null block counts as false, so an unregistered block name fails the expectation
        // instead of crashing the test.
        return block && block->start(options);
    }

    // The outcome the block left: "DENIED", "<id>/<name>", or "" for none.
    QString outcome() const
    {
        const QVariantMap& variables = context->m_variables;
        // A denial is a single word in the bare variable, an admitted caller a pair of variables;
        // the text "#/#" therefore comes from an id "#" and a name "#".
        if (variables.contains(QStringLiteral("permission")))
            return variables.value(QStringLiteral("permission")).toString();
        if (!variables.contains(QStringLiteral("permission.id")))
            return {};
        return variables.value(QStringLiteral("permission.id")).toString() + QLatin1Char('/')
            + variables.value(QStringLiteral("permission.name")).toString();
    }

    testsupport::CannedCallers callers;
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), userstest::scanPolicy(RULES,
        R"({"items": [{"id": 1, "name": "scan", "active": true, "workflow": {"blocks": {}}}]})",
        R"({"items": [{"id": 1, "name": "Anywhere", "active": true, "networks": ["*"]}]})")};
    tesk::core::CoreWorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

struct Row
{
    const char* name;
    QVariant rule;
    QVariant session;
    QString outcome;
};

TEST_F(CheckUserForRuleIT, CallersAreAdmittedOrDeniedByTheRulesRoleList)
{
    const QVariant none;
    // Rule 4 lists "1" and "5": SHARED holds "3" and "1", so one common role is enough and the
    // result is "4/shared", while CASED shares none. A caller let in without a matching role, such
    // as ROLELESS under rule 2, is reported as "#/#" although its session is known.
    const Row rows[] = {
        {"no session, an empty list", 1, none, "#/#"},
        {"no session, everyone", 2, none, "#/#"},
        {"no session, any role", 3, none, "DENIED"},
        {"no session, a named role", 4, none, "DENIED"},
        {"an unknown session counts as none", 3, QStringLiteral("deadbeef"), "DENIED"},
        {"any role and a user without roles", 3, ROLELESS, "DENIED"},
        {"any role and a user with one", 3, MEMBER, "2/member"},
        {"a user without roles admitted by everyone", 2, ROLELESS, "#/#"},
        {"a user without roles admitted by an empty list", 1, ROLELESS, "#/#"},
        {"a shared role gives the decimal id and the name", 4, SHARED, "4/shared"},
        {"a named role the caller lacks", 4, CASED, "DENIED"},
        {"role names differing in case", 5, CASED, "DENIED"},
        {"a rule id in decimal text", QStringLiteral("12"), none, "#/#"},
        // An unknown rule would read as an open one.
        {"a rule id that names no rule", 99, MEMBER, "DENIED"},
        {"rule id 0", 0, none, "DENIED"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A denial is an outcome the block writes, not a failed run, so the default transition is
        // expected for the "DENIED" rows too.
        EXPECT_TRUE(check(row.rule, row.session));
        EXPECT_EQ(outcome(), row.outcome);
    }
}

TEST_F(CheckUserForRuleIT, AnApiKeyIsTheCallerWhateverTheAddressAndTheAddressIsPassedOn)
{
    for (const QString& source : {QStringLiteral("10.1.2.3"), QStringLiteral("203.0.113.9"), QString()}) {
        SCOPED_TRACE(source.toStdString());
        EXPECT_TRUE(check(4, MEMBER, source));
        EXPECT_EQ(outcome(), QStringLiteral("2/member"));
    }
}

TEST_F(CheckUserForRuleIT, RuleAndSessionTextsTheOptionsRefuseWriteNothing)
{
    struct Refused
    {
        const char* name;
        QVariant rule;
        QVariant session;
    };
    const Refused rows[] = {
        {"a rule text that is no number", QStringLiteral("abc"), QVariant()},
        {"a negative rule id", -3, QVariant()},
        {"a fractional rule id", 2.5, QVariant()},
        {"an empty session id text", 1, QString()},
    };
    for (const Refused& row : rows) {
        SCOPED_TRACE(row.name);
        // Here the run itself fails. The empty outcome sets such a run apart from a denial, which
        // would have left "DENIED".
        EXPECT_FALSE(check(row.rule, row.session));
        EXPECT_EQ(outcome(), QString());
    }
}

} // namespace

} // namespace checkuserforruleblock_it
