// Rule selection and the list of usable rules against the real rule store
// (fixture rules in a policy store), the real user store and user manager
// with canned callers, and a started scan database that holds the batches.

#include "core/intake/getavailableworkflowsforscanblock.h"
#include "core/intake/selectworkflowbyruleblock.h"
#include "core/ownscandb.h"
#include "users/scanpolicytestsupport.h"

#include "core/coreworkflowblockregistry.h"
#include "core/scandb/scanrequest.h"

#include "common/foundation/logtestsupport.h"
#include "support/cannedcallers.h"
#include "support/qtprinters.h"
#include "users/rulefeature.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace selectworkflowbyruleblock_it {

namespace {

using testsupport::CannedCallers;

// A caller holding role "1", known by its API key.
const QString MEMBER = QStringLiteral("b1");
// A session cookie the canned sessions do not know: the session is gone.
const QString EXPIRED_COOKIE = QStringLiteral("session_id_quillon=0123456789abcdef0123456789abcdef");
// SetUp() stores a batch under this id with rule "A". Tests hand it to the block in the variable
// "batch", which the option batch_id points to.
const QString BATCH_ID = QStringLiteral("ba7c0000000000000000000000000001");
// No test sends this agent with a request, so finding it in the written variables shows that it
// was taken from the batch.
const QString BATCH_AGENT = QStringLiteral("batch-agent/1");
// run() puts it into the context as "product_name". The name of the session cookie above ends in
// the same word.
const QString PRODUCT = QStringLiteral("quillon");

// The rules given with three zones, 1 anywhere, 2 the network 10.0.0.0/8,
// 3 without networks, and the workflows 1 "scan" (300 MiB files) and 2
// "quick" (no size).
QVariantMap policyWith(const char* rules,
                       const char* scanOptions = R"({"shared": "workflow", "only_workflow": 1,
                                                    "scan.filescan.max_file_size": 300})")
{
    // The options are spliced in as text, so scanOptions must be a complete JSON object. Workflow
    // 2 gets no option values at all, which is what makes it the case for the default file size.
    const QByteArray workflows = QByteArray(R"({"items": [
            {"id": 1, "name": "scan", "active": true, "workflow": {"blocks": {"start": {"type": "Scan"}}},
             "option_values": )") + scanOptions + R"(},
            {"id": 2, "name": "quick", "active": true, "workflow": {"blocks": {}}}]})";
    return userstest::scanPolicy(rules, workflows.constData(),
                                R"({"items": [
            {"id": 1, "name": "Anywhere", "active": true, "networks": ["*"]},
            {"id": 2, "name": "Ten", "active": true, "networks": ["10.0.0.0/8"]},
            {"id": 3, "name": "Nowhere", "active": true, "networks": []}]})");
}

// A test loads its rules with usePolicy(), runs a block with select() or run(), and then reads the
// outcome with variable() or written(). That order matters: the context is null until the first
// run, and each run replaces it, so the readers see the last run and no other.
class SelectWorkflowByRuleIT : public testsupport::OwnScanDbIT
{
protected:
    static void SetUpTestSuite() { startModule(QStringLiteral("selectrule_it"), QStringLiteral("selectrule-core")); }

    void SetUp() override
    {
        // This comes first because the steps below use the database it provides.
        OwnScanDbIT::SetUp();
        // start() reports failure as a text, so an empty string means that the callers are ready.
        ASSERT_EQ(callers.start(manager, setup, registry), QString());
        callers.add(MEMBER, QStringLiteral("member"), {});
        // The feature reads its rules from the policy store of the fixture. That is why a policy
        // loaded later by usePolicy() reaches the blocks without registering anything anew.
        callers.store.setFeatures(
            {{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &policy.store)}});
        registry.add(db.get());

        // The batch lies in the database before any block runs, so a block can look up its rule
        // and agent by the id. The other tests do not name it and are not affected by it.
        tesk::core::ScanRequest batch;
        batch.requestType = QStringLiteral("batch");
        batch.dataId = BATCH_ID;
        batch.rule = QStringLiteral("A");
        batch.userAgent = BATCH_AGENT;
        QString error;
        db->insertBatchRequest(error, batch);
        // The insert reports through its error text. Stopping here keeps a failed insert from
        // showing up later as a wrongly chosen rule.
        ASSERT_EQ(error, QString());
    }

    // The load replaces the whole policy, so the rules of an earlier table row are gone. Workflow
    // 1 gets the default options of policyWith().
    void usePolicy(const char* rules) { policy.store.loadNewConfigurationVariant(policyWith(rules)); }
    // This form also sets the option values of workflow 1, for tests where the merge of rule and
    // workflow options matters.
    void usePolicy(const char* rules, const char* scanOptions)
    {
        policy.store.loadNewConfigurationVariant(policyWith(rules, scanOptions));
    }

    // Runs the registered block on a request with these variables.
    bool run(const QString& type, const QVariantMap& options, const QVariantMap& variables)
    {
        // A new context for each run means that written() cannot pick up keys of an earlier run.
        // It is a member because the tests read it after the block has gone.
        context = std::make_unique<tesk::workflow::WorkflowContext>();
        context->m_services = &registry;
        context->insert(variables);
        // It is inserted after the caller's variables, so it would replace one of the same name.
        context->insert(QStringLiteral("product_name"), PRODUCT);
        // The registry returns a plain pointer that the test owns. The block was created with a
        // reference to the context and dies at the end of this function, before a later run
        // replaces that context.
        const std::unique_ptr<tesk::workflow::BaseWorkflowBlock> block(
            blocks.createWorkflowBlock(type, *context));
        EXPECT_NE(block, nullptr) << type.toStdString();
        // EXPECT_NE lets the test go on, so the pointer is tested again: an unregistered type
        // gives false, not a crash.
        return block && block->start(options);
    }

    // The options are taken by value so that the output name can be added. With "_workflow" as
    // output the workflow itself lands in that variable and the settings in "_workflow.rule_name"
    // and the like.
    bool select(QVariantMap options, const QVariantMap& variables)
    {
        options.insert(QStringLiteral("output"), QStringLiteral("_workflow"));
        return run(QStringLiteral("SelectWorkflowByRule"), options, variables);
    }

    // A variable that was not written gives an invalid QVariant, which differs from one holding
    // false, 0 or an empty list.
    QVariant variable(const QString& name) const { return context->m_variables.value(name); }

    // The variables the tests pass in, such as "source", "batch" or "rest.header.rule", start with
    // neither prefix. An empty list therefore means that the block left no result behind, not even
    // the caller's id or name.
    QStringList written() const
    {
        QStringList keys;
        for (const QString& key : context->m_variables.keys()) {
            if (key.startsWith(QLatin1String("_workflow")) || key.startsWith(QLatin1String("user.")))
                keys.append(key);
        }
        return keys;
    }

    CannedCallers callers;
    // The store starts without rules, so a test that forgets usePolicy() finds nothing to choose.
    testsupport::PolicyStore policy{userstest::scanPolicySchema(), policyWith(R"({"items": []})")};
    tesk::core::CoreWorkflowBlockRegistry blocks;
    std::unique_ptr<tesk::workflow::WorkflowContext> context;
};

// Rule items on zone 1 and workflow 1 unless they say otherwise.
#define RULE(ID, NAME, MORE)                                                                                   \
    R"({"id": )" #ID R"(, "name": ")" NAME R"(", "active": true, "zone_id": 1, "workflow_id": 1)" MORE "}"

// The rows mostly vary one condition of the choice at a time. A rule must pass its zone, agent,
// name and role tests, and the first to pass in rule order is taken. Agent patterns are searched
// anywhere in the text without regard to case, so "curl" accepts "CURL/7.88", while rule names are
// percent-decoded and compared with case.
TEST_F(SelectWorkflowByRuleIT, TheFirstRuleOfZoneAgentNameAndRolesIsChosen)
{
    // An option value that begins with an ampersand names the variable to read: here the agent
    // comes from the variable "rest.header.user-agent".
    const QVariantMap agent{{"userAgent", "&rest.header.user-agent"}};
    const QVariantMap named{{"ruleSelector", "&rest.header.rule"}};
    // The API key needs no option. The block finds the caller, and so the roles, from this
    // variable by itself.
    const QVariantMap member{{"rest.header.apikey", MEMBER}};
    struct Case
    {
        const char* what;
        const char* rules;
        QVariantMap options;
        // Leaving a variable out is not the same as giving it empty. With "rest.header.rule" empty
        // the name test is off and "First" is chosen; with it absent, workflowSelector takes over
        // and "Second" is chosen.
        QVariantMap variables;
        // The rule chosen; empty when none is.
        QString chosen;
    };
    const Case cases[] = {
        {"no rule configured", R"({"items": []})", {}, {}, {}},
        {"a star zone without a source", "{\"items\": [" RULE(1, "A", "") "]}", {}, {}, "A"},
        {"a star zone with a source that is no address", "{\"items\": [" RULE(1, "A", "") "]}", {},
         {{"source", "not an address"}}, "A"},
        {"10.0.0.0/8 admits 10.1.2.3", "{\"items\": [" RULE(1, "A", R"(, "zone_id": 2)") "]}", {},
         {{"source", "10.1.2.3"}}, "A"},
        {"10.0.0.0/8 refuses 11.0.0.1", "{\"items\": [" RULE(1, "A", R"(, "zone_id": 2)") "]}", {},
         {{"source", "11.0.0.1"}}, {}},
        {"a zone without networks admits nobody", "{\"items\": [" RULE(1, "A", R"(, "zone_id": 3)") "]}", {},
         {{"source", "10.1.2.3"}}, {}},
        {"a rule without a zone admits nobody", "{\"items\": [" RULE(1, "A", R"(, "zone_id": 9)") "]}", {},
         {{"source", "10.1.2.3"}}, {}},
        {"no agent patterns accept a missing agent", "{\"items\": [" RULE(1, "A", "") "]}", agent, {}, "A"},
        {"curl accepts CURL/7.88", "{\"items\": [" RULE(1, "A", R"(, "user_agents": ["curl"])") "]}", agent,
         {{"rest.header.user-agent", "CURL/7.88"}}, "A"},
        {"^curl$ refuses curl/7.88", "{\"items\": [" RULE(1, "A", R"(, "user_agents": ["^curl$"])") "]}", agent,
         {{"rest.header.user-agent", "curl/7.88"}}, {}},
        {"the second pattern may match", "{\"items\": [" RULE(1, "A", R"(, "user_agents": ["wget", "curl"])") "]}",
         agent, {{"rest.header.user-agent", "curl/7.88"}}, "A"},
        {"a pattern that does not compile refuses everything",
         "{\"items\": [" RULE(1, "A", R"(, "user_agents": ["(curl"])") "]}", agent,
         {{"rest.header.user-agent", "(curl"}}, {}},
        {"Daily%20Scan selects Daily Scan", "{\"items\": [" RULE(1, "Other", "") ", " RULE(2, "Daily Scan", "") "]}",
         named, {{"rest.header.rule", "Daily%20Scan"}}, "Daily Scan"},
        {"daily scan does not select Daily Scan", "{\"items\": [" RULE(2, "Daily Scan", "") "]}", named,
         {{"rest.header.rule", "daily scan"}}, {}},
        {"an empty ruleSelector switches the name test off even beside workflowSelector",
         "{\"items\": [" RULE(1, "First", "") ", " RULE(2, "Second", "") "]}",
         {{"ruleSelector", "&rest.header.rule"}, {"workflowSelector", "&rest.header.workflow"}},
         {{"rest.header.rule", ""}, {"rest.header.workflow", "Second"}}, "First"},
        {"workflowSelector names the rule without ruleSelector",
         "{\"items\": [" RULE(1, "First", "") ", " RULE(2, "Second", "") "]}",
         {{"ruleSelector", "&rest.header.rule"}, {"workflowSelector", "&rest.header.workflow"}},
         {{"rest.header.workflow", "Second"}}, "Second"},
        {"the first of two passing rules in rule order wins",
         "{\"order\": [2, 1], \"items\": [" RULE(1, "One", "") ", " RULE(2, "Two", "") "]}", {}, {}, "Two"},
        {"a star scan list refuses an anonymous caller",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["*"])") "]}", {}, {}, {}},
        {"a star scan list admits a caller with a role",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["*"])") "]}", {}, member, "A"},
        {"a hash scan list admits an anonymous caller",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["#"])") "]}", {}, {}, "A"},
        {"an empty scan list admits an anonymous caller",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": [])") "]}", {}, {}, "A"},
        {"a scan list of another role refuses the caller",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["7"])") "]}", {}, member, {}},
        {"a scan list naming the caller's role admits it",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["7", "1"])") "]}", {}, member, "A"},
        {"a user id that is no number gives no roles, whatever the request's key",
         "{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["*"])") "]}", {{"user_id", "&on_behalf"}},
         {{"on_behalf", "abc"}, {"rest.header.apikey", MEMBER}}, {}},
        {"a batch's file without rule name and agent takes the batch's rule and agent",
         "{\"items\": [" RULE(2, "B", "") ", " RULE(1, "A", R"(, "user_agents": ["^batch-agent/"])") "]}",
         {{"batch_id", "&batch"}, {"userAgent", "&rest.header.user-agent"}, {"ruleSelector", "&rest.header.rule"}},
         {{"batch", BATCH_ID}}, "A"},
        {"a batch id that names no batch is a file without batch", "{\"items\": [" RULE(2, "B", "") "]}",
         {{"batch_id", "&batch"}}, {{"batch", "ba7c00000000000000000000000000ff"}}, "B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usePolicy(c.rules);
        // The capture is made anew for each row, after the policy is loaded, so the count of lines
        // below belongs to this one run.
        testsupport::LogCapture capture;
        const bool chosen = select(c.options, c.variables);
        // The block's result must agree with the table in both directions: true when a rule is
        // named, false when none is.
        EXPECT_EQ(chosen, !c.chosen.isEmpty());
        if (chosen) {
            EXPECT_EQ(variable(QStringLiteral("_workflow.rule_name")), QVariant(c.chosen));
        } else {
            // A refused request must leave no partial result, even when the caller was recognised,
            // as with the member whose role the scan list lacks.
            EXPECT_EQ(written(), QStringList());
            const QList<QString> lines = capture.linesWithId(4079);
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first().contains(QLatin1String("Rules is empty"))) << lines.first().toStdString();
            // The line also carries the role ids, which tells a refusal by role from one by zone
            // or name.
            EXPECT_TRUE(lines.first().contains(QLatin1String("roleIds"))) << lines.first().toStdString();
        }
    }
}

// The rule sets a value for nearly every output, and the caller is a known member, so that
// defaults cannot hide a setting that was not carried over.
TEST_F(SelectWorkflowByRuleIT, TheChosenRulesSettingsAndTheCallerAreWrittenWithTheirTypes)
{
    // The dotted keys lose their first part on the way: "allow_local_files.local_paths" is written
    // as "_workflow.local_paths". The option values share the key "shared" with the default
    // options of workflow 1, which shows whose value wins.
    usePolicy("{\"items\": [" RULE(5, "A", R"(, "allow_local_files": true, "allow_local_files.local_files_white_list": true,
        "allow_local_files.local_paths": ["/srv/in"], "pref_hashes": {"md5": true},
        "option_values": {"shared": "rule", "only_rule": 2}, "user_agents": ["curl"], "allow_anonymous_download": true)") "]}");
    ASSERT_TRUE(select({{"userAgent", "&rest.header.user-agent"}},
                       {{"rest.header.user-agent", "curl/8"}, {"rest.header.apikey", MEMBER}}));

    struct Expected
    {
        const char* key;
        QVariant value;
        // The type is checked apart from the value because QVariant's comparison converts between
        // numbers: an int 5 would equal the quint64 5 expected for the rule id.
        QMetaType::Type type;
    };
    // The expected option values are the union of both maps. "shared" is in both and keeps the
    // rule's text, "only_rule" comes from the rule, and "only_workflow" and the size of 300 come
    // from the workflow.
    const Expected expected[] = {
        {"_workflow.allow_local_files", true, QMetaType::Bool},
        {"_workflow.local_files_white_list", true, QMetaType::Bool},
        {"_workflow.local_paths", QStringList{"/srv/in"}, QMetaType::QStringList},
        {"_workflow.anonymous_caller", false, QMetaType::Bool},
        {"_workflow.allow_anonymous_download", true, QMetaType::Bool},
        {"_workflow.name", "scan", QMetaType::QString},
        {"_workflow.option_values",
         QVariantMap{{"shared", "rule"}, {"only_rule", 2}, {"only_workflow", 1}, {"scan.filescan.max_file_size", 300}},
         QMetaType::QVariantMap},
        {"_workflow.pref_hashes", QVariantMap{{"md5", true}}, QMetaType::QVariantMap},
        {"_workflow.user_agent", "curl/8", QMetaType::QString},
        {"_workflow.rule_name", "A", QMetaType::QString},
        {"_workflow.rule_id", quint64(5), QMetaType::ULongLong},
        {"user.id", quint32(2), QMetaType::UInt},
        {"user.name", "member", QMetaType::QString},
        {"_workflow", QVariantMap{{"blocks", QVariantMap{{"start", QVariantMap{{"type", "Scan"}}}}}},
         QMetaType::QVariantMap},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.key);
        const QVariant value = variable(QString::fromLatin1(e.key));
        EXPECT_EQ(value.typeId(), int(e.type));
        EXPECT_EQ(value, e.value);
    }
    // The keys expected above all carry the prefixes that written() looks for. Equal counts
    // therefore mean that the block wrote no further variable under them.
    EXPECT_EQ(written().size(), std::size(expected));
}

// The merged map has to be reused while nothing changes and rebuilt as soon as something does. The
// rows keep rule id 9 and change the options step by step, so their order matters: a map kept too
// long would show the values of the row before.
TEST_F(SelectWorkflowByRuleIT, ARulesOptionValuesAreOneMapUntilTheRuleOrItsWorkflowChanges)
{
    // Each call runs the block in a new context, so a shared map cannot have come from the
    // variables of the run before.
    const auto optionValues = [&] {
        EXPECT_TRUE(select({}, {{"rest.header.apikey", MEMBER}}));
        return variable("_workflow.option_values").toMap();
    };
    // The rows that turn 1 into true, directly or inside a list, are the hard ones. The two
    // convert into each other, so a plain comparison of old and new options could take them for
    // equal and keep the old map.
    const struct
    {
        const char* name;
        const char* ruleOptions;
        const char* workflowOptions;
        QVariantMap expected;
    } rows[] = {
        {"the first", R"({"r": "rule", "both": "rule"})", R"({"w": 1, "both": "workflow"})",
         {{"r", "rule"}, {"both", "rule"}, {"w", qlonglong(1)}}},
        {"the rule's value changed", R"({"r": "changed", "both": "rule"})", R"({"w": 1, "both": "workflow"})",
         {{"r", "changed"}, {"both", "rule"}, {"w", qlonglong(1)}}},
        {"the workflow's value changed", R"({"r": "changed", "both": "rule"})", R"({"w": 1, "x": 2})",
         {{"r", "changed"}, {"both", "rule"}, {"w", qlonglong(1)}, {"x", qlonglong(2)}}},
        {"a value of another type that converts", R"({"r": "changed", "both": "rule"})", R"({"w": true, "x": 2})",
         {{"r", "changed"}, {"both", "rule"}, {"w", true}, {"x", qlonglong(2)}}},
        {"a nested value of another type", R"({"r": "changed", "both": "rule"})", R"({"w": [true], "x": 2})",
         {{"r", "changed"}, {"both", "rule"}, {"w", QVariantList{true}}, {"x", qlonglong(2)}}},
        {"a nested value changed back", R"({"r": "changed", "both": "rule"})", R"({"w": [1], "x": 2})",
         {{"r", "changed"}, {"both", "rule"}, {"w", QVariantList{qlonglong(1)}}, {"x", qlonglong(2)}}},
        {"the rule's own value gone", R"({"r": "changed"})", R"({"w": [1], "both": "workflow"})",
         {{"r", "changed"}, {"both", "workflow"}, {"w", QVariantList{qlonglong(1)}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // RULE ends its text with a closing brace, but here the value of "option_values" is still
        // to come. chopped(1) takes that brace off, the row's options follow, and "}]}" closes the
        // rule, the list and the whole object.
        const QByteArray rule =
            QByteArray("{\"items\": [" RULE(9, "A", R"(, "option_values": )")).chopped(1) + row.ruleOptions + "}]}";
        usePolicy(rule.constData(), row.workflowOptions);
        // This run comes right after a policy change, so it must bring the new values. The map is
        // kept so that the second run can be compared with it.
        const QVariantMap first = optionValues();
        EXPECT_EQ(first, row.expected);
        // Compared as text, which tells 1 from true, also within a list.
        EXPECT_EQ(QJsonDocument(QJsonObject::fromVariantMap(first)).toJson(),
                  QJsonDocument(QJsonObject::fromVariantMap(row.expected)).toJson());
        // Unchanged values come as the same map, whose runs need not read it
        // again.
        const QVariantMap second = optionValues();
        // isSharedWith() is true when both maps use the same data. A second map with equal
        // contents but built anew would fail here, though it would pass a comparison by value.
        EXPECT_TRUE(second.isSharedWith(first));
    }
}

// Without a key or a live session the request still passes a rule that has no scan list. The
// caller is then written as id 0 and name "#", so later steps find both variables set.
TEST_F(SelectWorkflowByRuleIT, AnAnonymousCallerIsUserZeroNamedHash)
{
    usePolicy("{\"items\": [" RULE(1, "A", "") "]}");
    // A cookie of a session that is gone must end in the same result as no cookie: the caller
    // counts as anonymous, and the request is not refused for it.
    for (const QVariantMap& variables :
         {QVariantMap{}, QVariantMap{{"rest.header.cookie", EXPIRED_COOKIE}}}) {
        ASSERT_TRUE(select({}, variables));
        EXPECT_EQ(variable(QStringLiteral("user.id")), QVariant(quint32(0)));
        EXPECT_EQ(variable(QStringLiteral("user.name")), QVariant(QStringLiteral("#")));
        EXPECT_EQ(variable(QStringLiteral("_workflow.anonymous_caller")), QVariant(true));
        // Absent from the rule: off.
        EXPECT_EQ(variable(QStringLiteral("_workflow.allow_anonymous_download")), QVariant(false));
    }
}

// The request carries no key and no cookie, so the role that opens the rule can come from nowhere
// but the stored user named by user_id.
TEST_F(SelectWorkflowByRuleIT, AFileSubmittedOnBehalfOfAStoredUserTakesThatUsersRoles)
{
    auto* users = qobject_cast<tesk::rest::UserFeature*>(callers.store.selectConfigFeature(tesk::rest::USER));
    // The cast gives null when the feature is absent or of another type, so it is checked before
    // the first use.
    ASSERT_NE(users, nullptr);
    QString error;
    const quint64 id = users->_addUser(
        tesk::rest::User::createUserBase(QStringLiteral("scanner"), QStringLiteral("Scanner"), {QStringLiteral("1")},
                                         {}, {}, 0, 1, tesk::rest::UserDirectoryType::Local,
                                         tesk::rest::EntityState::Normal),
        error);
    // An id of 0 stands for failure, with the reason in the error text. Going on with 0 would test
    // the anonymous caller instead.
    ASSERT_NE(id, 0u) << error.toStdString();
    usePolicy("{\"items\": [" RULE(1, "A", R"(, "scan_allowed": ["1"])") "]}");

    // The id goes in as text, as a request variable would carry it, and is expected back as a
    // 32-bit number.
    ASSERT_TRUE(select({{"user_id", "&on_behalf"}}, {{"on_behalf", QString::number(id)}}));
    EXPECT_EQ(variable(QStringLiteral("user.id")), QVariant(quint32(id)));
    // The written name has the user's directory in front, so the user "scanner" of the local
    // directory becomes "LOCAL/scanner".
    EXPECT_EQ(variable(QStringLiteral("user.name")), QVariant(QStringLiteral("LOCAL/scanner")));
    // An unknown user has no roles.
    EXPECT_FALSE(select({{"user_id", "&on_behalf"}}, {{"on_behalf", QString::number(id + 100)}}));
}

// The batch was stored under rule "A". Both rules would accept the request by zone and roles, so
// the refusal of "B" comes from the batch alone.
TEST_F(SelectWorkflowByRuleIT, ABatchsFileMustArriveUnderTheBatchsRule)
{
    usePolicy("{\"items\": [" RULE(1, "A", "") ", " RULE(2, "B", "") "]}");
    const QVariantMap options{{"batch_id", "&batch"}, {"ruleSelector", "&rest.header.rule"}};
    testsupport::LogCapture capture;
    EXPECT_FALSE(select(options, {{"batch", BATCH_ID}, {"rest.header.rule", "B"}}));
    // The conflict must leave no variables, just as when no rule passes.
    EXPECT_EQ(written(), QStringList());
    const QList<QString> lines = capture.linesWithId(2382);
    // This refusal has a message id of its own, apart from the 4079 used when no rule passes.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.first().contains(QLatin1String("WARNING"))) << lines.first().toStdString();
    EXPECT_TRUE(lines.first().contains(QLatin1String("Batch's rule not match requested one"))) << lines.first().toStdString();
    // The order of the two names in the line is fixed as well: first the batch's rule, then the
    // requested one.
    EXPECT_LT(lines.first().indexOf(QLatin1String("batch_rule")), lines.first().indexOf(QLatin1String("requested_rule")))
        << lines.first().toStdString();

    // With no rule requested there is nothing to contradict, and the batch's own rule is chosen.
    EXPECT_TRUE(select(options, {{"batch", BATCH_ID}}));
    EXPECT_EQ(variable(QStringLiteral("_workflow.rule_name")), QVariant(QStringLiteral("A")));
    // The options do not name an agent at all, yet the batch's agent is recorded.
    EXPECT_EQ(variable(QStringLiteral("_workflow.user_agent")), QVariant(BATCH_AGENT));
}

TEST_F(SelectWorkflowByRuleIT, ARequestedRuleOfABatchTestsTheEmptyAgentYetRecordsTheBatchs)
{
    // "^$" passes only the empty text.
    usePolicy("{\"items\": [" RULE(1, "A", R"(, "user_agents": ["^$"])") "]}");
    // The request names the batch's own rule but brings no agent. Had the pattern been tested
    // against "batch-agent/1", "^$" would have refused it, so success shows that the empty text
    // was tested. Without a requested rule it is the other way round: the table above has a row
    // where the batch's agent is the one tested.
    ASSERT_TRUE(select({{"batch_id", "&batch"}, {"ruleSelector", "&rest.header.rule"},
                        {"userAgent", "&rest.header.user-agent"}},
                       {{"batch", BATCH_ID}, {"rest.header.rule", "A"}}));
    EXPECT_EQ(variable(QStringLiteral("_workflow.user_agent")), QVariant(BATCH_AGENT));
}

// The list of usable rules, for the caller and with the sizes in bytes.

TEST_F(SelectWorkflowByRuleIT, TheUsableRulesAreListedWithTheirLargestFileInMebibytes)
{
    // Each rule stands for one source of the size or one reason to be left out. Rule 1 has its own
    // 50, rule 2 takes 300 from workflow 1, rule 3 falls back to the default, rule 4 needs a role,
    // rule 5 lies in a zone without networks, and rule 6 has a text where a number belongs.
    usePolicy("{\"items\": [" RULE(1, "own", R"(, "option_values": {"scan.filescan.max_file_size": 50})")
              ", " RULE(2, "workflow's", "") ", " RULE(3, "default", R"(, "workflow_id": 2)")
              ", " RULE(4, "members only", R"(, "scan_allowed": ["*"])")
              ", " RULE(5, "elsewhere", R"(, "zone_id": 3)")
              ", " RULE(6, "not a size", R"(, "option_values": {"scan.filescan.max_file_size": "big"})") "]}");
    const auto entry = [](const char* name, quint64 size) {
        return QVariant(QVariantMap{{"name", name}, {"max_file_size", size}});
    };
    // The options count in MiB and the list in bytes: 50 * 1048576 is 52428800, 300 gives
    // 314572800, and the default of 200 gives 209715200. A size that is no number becomes 0 and
    // the rule stays listed. The entries follow the rule order.
    const QVariantList anonymous{entry("own", 52428800), entry("workflow's", 314572800),
                                 entry("default", 209715200), entry("not a size", 0)};
    struct Case
    {
        const char* what;
        QVariantMap variables;
        QVariantList listed;
    };
    // The member sees one rule more than the others, "members only", placed by rule order and not
    // at the end. An expired session gets the anonymous list, not an error.
    const Case cases[] = {
        {"anonymous", {}, anonymous},
        {"a member by key",
         {{"rest.header.apikey", MEMBER}},
         {entry("own", 52428800), entry("workflow's", 314572800), entry("default", 209715200),
          entry("members only", 314572800), entry("not a size", 0)}},
        {"an expired session", {{"rest.header.cookie", EXPIRED_COOKIE}}, anonymous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // run() is called directly because select() would force the output name to "_workflow".
        // Here the list goes into the variable "rules".
        ASSERT_TRUE(run(QStringLiteral("GetAvailableWorkflowsForScan"), {{"output", "rules"}}, c.variables));
        const QVariant listed = variable(QStringLiteral("rules"));
        EXPECT_EQ(listed, QVariant(c.listed));
        // The sizes must be 64-bit unsigned values. Comparing the lists alone would not show this,
        // since equal numbers of different types compare as equal.
        for (const QVariant& element : listed.toList())
            EXPECT_EQ(element.toMap().value(QStringLiteral("max_file_size")).typeId(), QMetaType::ULongLong);
    }

    usePolicy("{\"items\": [" RULE(1, "A", R"(, "zone_id": 3)") "]}");
    // When no rule is usable this block still succeeds, unlike SelectWorkflowByRule, which takes
    // the error transition.
    ASSERT_TRUE(run(QStringLiteral("GetAvailableWorkflowsForScan"), {{"output", "rules"}}, {}));
    // The result is an empty list, not a missing variable: an invalid QVariant would fail this
    // comparison.
    EXPECT_EQ(variable(QStringLiteral("rules")), QVariant(QVariantList()));
}

// The front end's bound on the upload routes: no rule, whoever it serves,
// takes more than the largest of them.
TEST_F(SelectWorkflowByRuleIT, TheLargestUploadIsTheLargestFileOfAnyRule)
{
    struct Case
    {
        const char* what;
        const char* rules;
        // No value and 0 mean different things: there is no rule at all, or there are rules but
        // none gives a size above 0.
        std::optional<quint64> largest;
    };
    // The bound ignores who is calling. In the third row the largest size belongs to a rule that
    // no address and no anonymous caller can use, and it still counts with the default of 200 MiB.
    // In the last row a text and a plain 0 both give 0, and the default does not step in for them.
    const Case cases[] = {
        {"no rule", R"({"items": []})", std::nullopt},
        {"the workflow's size above a rule's own",
         "{\"items\": [" RULE(1, "own", R"(, "option_values": {"scan.filescan.max_file_size": 50})")
         ", " RULE(2, "workflow's", "") ", " RULE(3, "default", R"(, "workflow_id": 2)") "]}",
         quint64(300) << 20},
        {"a rule of another zone and roles counts too",
         "{\"items\": [" RULE(1, "small", R"(, "option_values": {"scan.filescan.max_file_size": 1})")
         ", " RULE(2, "elsewhere", R"(, "zone_id": 3, "scan_allowed": ["*"], "workflow_id": 2)") "]}",
         quint64(200) << 20},
        {"sizes that are none or nothing",
         "{\"items\": [" RULE(1, "not a size", R"(, "option_values": {"scan.filescan.max_file_size": "big"})")
         ", " RULE(2, "empty only", R"(, "option_values": {"scan.filescan.max_file_size": 0})") "]}",
         quint64(0)},
    };
    // This feature belongs to the test but reads the same store, so getRules() gives the rules of
    // the policy loaded just before it in each row.
    tesk::rest::RuleFeature rules(nullptr, &policy.store);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        policy.store.loadNewConfigurationVariant(policyWith(c.rules));
        // The function works on the rules alone, so no context, block or caller is needed.
        // Shifting by 20 in the table turns MiB into bytes: 300 << 20 is 314572800.
        EXPECT_EQ(tesk::core::largestUploadOf(rules.getRules()), c.largest);
    }
}

// The cookie is cleared when three things come together: a session that is gone, a request header
// that asks for it, and an option that names the reply headers. The test shows the full case first
// and then takes away one condition at a time.
TEST_F(SelectWorkflowByRuleIT, AnExpiredSessionsCookieIsClearedOnlyWhenTheFrontEndAsks)
{
    usePolicy("{\"items\": [" RULE(1, "A", "") "]}");
    // The header "X-Kept" is there to show whether the block touched the reply headers at all.
    const QVariantMap expired{{"rest.header.cookie", EXPIRED_COOKIE},
                              {"rest.header.need_session_cookie", "true"},
                              {"reply_headers", QVariantMap{{"X-Kept", "until cleared"}}}};
    // "response.headers" gives the plain name of the variable, without an ampersand, because the
    // block writes to it.
    const QVariantMap withHeaders{{"output", "rules"}, {"response.headers", "reply_headers"}};

    ASSERT_TRUE(run(QStringLiteral("GetAvailableWorkflowsForScan"), withHeaders, expired));
    const QVariantMap cleared = variable(QStringLiteral("reply_headers")).toMap();
    // Only the start of the cookie text is checked: what matters is that the new cookie has the
    // same name as the expired one and so replaces it in the browser.
    EXPECT_TRUE(cleared.value(QStringLiteral("Set-Cookie")).toString().startsWith(QLatin1String("session_id_quillon=")))
        << cleared.value(QStringLiteral("Set-Cookie")).toString().toStdString();
    EXPECT_EQ(cleared.value(QStringLiteral("clear-cookie")), QVariant(true));
    // The headers are replaced as a whole, not merged, so an entry set earlier in the variable is
    // lost when the cookie is cleared.
    EXPECT_FALSE(cleared.contains(QStringLiteral("X-Kept")));

    struct Case
    {
        const char* what;
        QVariantMap options;
        QVariantMap variables;
    };
    // The header is removed here and set to "false" below, since both must count as not asking.
    QVariantMap notAsked = expired;
    notAsked.remove(QStringLiteral("rest.header.need_session_cookie"));
    QVariantMap saysFalse = expired;
    saysFalse.insert(QStringLiteral("rest.header.need_session_cookie"), QStringLiteral("false"));
    // The API key takes the place of the cookie, so the caller is known and there is no session to
    // clear.
    QVariantMap live = expired;
    live.insert(QStringLiteral("rest.header.apikey"), MEMBER);
    live.remove(QStringLiteral("rest.header.cookie"));
    const Case untouched[] = {
        {"the front end does not ask", withHeaders, notAsked},
        {"the front end says false", withHeaders, saysFalse},
        {"no reply headers named", {{"output", "rules"}}, expired},
        {"no session at all", withHeaders,
         QVariantMap{{"rest.header.need_session_cookie", "true"}, {"reply_headers", QVariantMap{{"X-Kept", "1"}}}}},
        {"a caller the key names", withHeaders, live},
    };
    for (const Case& c : untouched) {
        SCOPED_TRACE(c.what);
        // Leaving the headers alone is no failure: the list of rules is produced in these cases
        // too.
        ASSERT_TRUE(run(QStringLiteral("GetAvailableWorkflowsForScan"), c.options, c.variables));
        // The comparison is with the value passed in, so neither a new cookie nor a lost "X-Kept"
        // would go unnoticed.
        EXPECT_EQ(variable(QStringLiteral("reply_headers")), c.variables.value(QStringLiteral("reply_headers")));
    }
}

} // namespace

} // namespace selectworkflowbyruleblock_it
