/*
 * Checks RuleFeature against a schema configuration store filled with a small policy of four
 * rules, two zones and one workflow. The first tests cover lookups, list order, entity hooks,
 * mapping values and the expansion of workflow options into UI fields. The later ones change the
 * store, a mapping value or a flag that a display pre-processor follows, and then compare
 * getRuleForAccess() with getRule(), or getRules() with rules fetched item by item. RuleStore owns
 * the store, and the feature only gets its address, so the store is built first. In the threaded
 * tests one thread publishes or loads while others read.
 */
#include "users/rulefeature.h"

#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "schemaconfig/schemaconfigtestsupport.h"
#include "support/qtprinters.h"
#include "users/scanpolicytestsupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <tuple>
#include <thread>
#include <vector>

namespace rulefeature_test {

using tesk::rest::RuleFeature;
using tesk::schemaconfig::SchemaConfig;
using testsupport::jsonMap;

namespace {

// Serves two purposes with the same text: the item type passed to the store, and the key of the
// definition map inside such an item, which WorkflowUiProcessor reads.
const QString WORKFLOW_ITEM = QStringLiteral("workflow");

// Rule order 3, 1, 2, 4: the two rules named "twin" are listed id 3 first.
// Rule 2 points to a workflow that does not exist, rule 3 to nothing.
QVariantMap policyValues()
{
    // Several tests lean on details here. "Default" and "default" differ only in case, rule 4 has
    // a zone_id that is no number, and no rule has result_allowed or last_modified, which the
    // change tests add later. The workflow's repeater takes its elements from the mapping value
    // DS_CONFIG, which is published separately and is not part of the policy.
    return jsonMap(R"({"schema-version": 1, "config-serial": 1, "config": {
        "policy.rules.rule": {"order": [3, 1, 2, 4], "items": [
            {"id": 1, "name": "Default", "active": true, "zone_id": 1, "workflow_id": 1,
             "scan_allowed": ["#"], "user_agents": ["curl"]},
            {"id": 2, "name": "twin", "active": true, "zone_id": 2, "workflow_id": 9},
            {"id": 3, "name": "twin", "active": true},
            {"id": 4, "name": "default", "active": true, "zone_id": "not a number", "workflow_id": 1}]},
        "policy.workflows.workflow": {"items": [
            {"id": 1, "name": "scan", "active": true, "workflow": {"wf_options": [
                {"type": "repeater", "id": "r", "key": "id", "values": "%DS_CONFIG%", "fields": [
                    {"type": "bool", "id": "enabled", "display_name": "%display_name%"}]}]}}]},
        "policy.zones.zone": {"items": [
            {"id": 1, "name": "Office", "active": true, "networks": ["10.0.0.0/8"]},
            {"id": 2, "name": "Lab", "active": true}]}}})");
}

// The store loaded with policyValues(); saves are accepted.
class RuleStore
{
public:
    RuleStore()
        : store(userstest::scanPolicySchema(), policyValues(), nullptr)
    {
        // A direct connection runs the lambda inside the emit, so the answer is written through
        // the pointer before the emitting code goes on. A queued call would come after that, when
        // the bool may no longer exist.
        QObject::connect(
            &store, &SchemaConfig::newConfiguration_signal, &store,
            [](const QString&, bool* accepted, bool) { *accepted = true; }, Qt::DirectConnection);
        store.loadNewConfigurationVariant(policyValues());
    }

    SchemaConfig store;
};

// The display pre-processor of workflow items: the built UI options under
// "workflow_ui".
class WorkflowUiProcessor : public SchemaConfig::PreProcessor
{
public:
    // Only the pointer is kept, so the feature has to stay alive for as long as workflow items are
    // read through the store.
    explicit WorkflowUiProcessor(const RuleFeature* feature)
        : m_feature(feature)
    {
    }
    QVariantMap process(const QVariantMap& item) override
    {
        QList<QVariant> ui;
        // The options are built anew from the item's own definition on each call, with the mapping
        // values the feature holds at that moment. They go into a copy, so the item's other
        // entries pass through unchanged.
        m_feature->fillWorkflowUiOption(item.value(WORKFLOW_ITEM).toMap(), &ui);
        QVariantMap processed = item;
        processed.insert(QStringLiteral("workflow_ui"), ui);
        return processed;
    }

private:
    const RuleFeature* m_feature;
};

// Keeps the list order, so that one comparison checks both which rules are present and how they
// are sorted.
std::vector<quint64> idsOf(const QList<tesk::rest::Rule>& rules)
{
    std::vector<quint64> ids;
    for (const tesk::rest::Rule& rule : rules)
        ids.push_back(rule.id());
    return ids;
}

TEST(RuleFeatureTest, RulesComeInRuleOrderWithTheZoneAndWorkflowTheirIdsName)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    const QList<tesk::rest::Rule> rules = feature.getRules();
    // A fatal assertion, because the cases below index the list with at(), which needs all four
    // rules to be there.
    ASSERT_EQ(idsOf(rules), (std::vector<quint64>{3, 1, 2, 4}));

    struct Case
    {
        // Position in the returned list, not a rule id: index 0 is rule 3, index 1 is rule 1.
        qsizetype index;
        quint64 zone;
        QString zoneName;
        quint64 workflow;
        QString workflowName;
    };
    // An unknown, absent or unreadable id gives the id-0 record.
    const QList<Case> cases = {
        {0, 0, QString(), 0, QString()},
        {1, 1, QStringLiteral("Office"), 1, QStringLiteral("scan")},
        {2, 2, QStringLiteral("Lab"), 0, QString()},
        {3, 0, QString(), 1, QStringLiteral("scan")},
    };
    for (const Case& c : cases) {
        // Each reference is resolved separately. For index 3, which is rule 4, the text "not a
        // number" gives zone 0 with an empty name, while its workflow_id 1 still finds "scan". For
        // index 2, which is rule 2, it is the other way round: zone 2 is "Lab" and workflow 9 is
        // absent.
        const tesk::rest::Rule& rule = rules.at(c.index);
        EXPECT_EQ(rule.zone.id(), c.zone) << rule.id();
        // The type is expected on the id-0 records too, so a missing zone is still a zone record
        // and is recognised by its id alone.
        EXPECT_EQ(rule.zone.entityType(), tesk::rest::ZONE) << rule.id();
        EXPECT_EQ(rule.zone.name, c.zoneName) << rule.id();
        EXPECT_EQ(rule.workflow.id(), c.workflow) << rule.id();
        EXPECT_EQ(rule.workflow.entityType(), tesk::rest::WORKFLOW) << rule.id();
        EXPECT_EQ(rule.workflow.name, c.workflowName) << rule.id();
    }
    // The policy lists "#" for rule 1, and that entry must read as the name for everyone.
    EXPECT_EQ(rules.at(1).scanAllowed, QStringList{tesk::rest::EVERYONE_NAME});
    EXPECT_EQ(rules.at(1).zone.networks, QSet<QString>{QStringLiteral("10.0.0.0/8")});
}

TEST(RuleFeatureTest, RuleLookupsByNameAndIdFollowRuleOrderAndAnswerAbsenceWithAnEmptyRule)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    struct Case
    {
        const char* name;
        std::function<tesk::rest::Rule()> lookup;
        quint64 id;
    };
    // The ids show which rule wins. "twin" fits rules 2 and 3 and gives 3, because the order 3, 1,
    // 2, 4 lists it earlier although its id is higher. "default" must reach rule 4 and not stop at
    // rule 1, "Default", which stands before it.
    const QList<Case> cases = {
        {"exact name", [&] { return feature.getRuleByName(QStringLiteral("Default")); }, 1},
        {"names are case-sensitive", [&] { return feature.getRuleByName(QStringLiteral("default")); }, 4},
        {"duplicate names give the first listed", [&] { return feature.getRuleByName(QStringLiteral("twin")); }, 3},
        {"unknown name", [&] { return feature.getRuleByName(QStringLiteral("nobody")); }, 0},
        {"empty name", [&] { return feature.getRuleByName(QString()); }, 0},
        {"by id", [&] { return feature.getRule(2); }, 2},
        {"missing id", [&] { return feature.getRule(99); }, 0},
    };
    for (const Case& c : cases) {
        const tesk::rest::Rule rule = c.lookup();
        EXPECT_EQ(rule.id(), c.id) << c.name;
        EXPECT_EQ(rule.entityType(), tesk::rest::RULE) << c.name;
        // Absence is reported by id 0 and not by an error, so the rest of such a rule has to be
        // empty as well, including the zone and workflow nested in it.
        if (c.id == 0) {
            EXPECT_TRUE(rule.name.isEmpty()) << c.name;
            EXPECT_EQ(rule.zone.id(), 0u) << c.name;
            EXPECT_EQ(rule.workflow.id(), 0u) << c.name;
        }
    }
}

TEST(RuleFeatureTest, ZonesAndWorkflowsAreListedAndAMissingZoneListGivesNone)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    const QList<tesk::rest::Zone> zones = feature.getZones();
    ASSERT_EQ(zones.size(), 2);
    // The policy gives zones no order list, so they are expected as the items stand: Office, then
    // Lab.
    EXPECT_EQ(zones.at(1).name, QStringLiteral("Lab"));
    ASSERT_EQ(feature.getWorkflows().size(), 1);
    EXPECT_EQ(feature.getZone(2).name, QStringLiteral("Lab"));
    // An id that no workflow has gives the id-0 record, as it does for rules.
    EXPECT_EQ(feature.getWorkflow(7).id(), 0u);

    // A schema without zones.
    testsupport::PolicyStore zoneless;
    RuleFeature other(nullptr, &zoneless.store);
    EXPECT_TRUE(other.getZones().isEmpty());
    // The missing zone list must not take the rules with it: they are still listed from the same
    // store.
    EXPECT_FALSE(other.getRules().isEmpty());
}

TEST(RuleFeatureTest, EntityHooksSucceedWithoutChangingAnything)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    const QVariantMap before = policy.store.exportConfig();
    // A hook that did apply these fields would rename entity 1 or add a new one, and the exported
    // configuration would then differ from the copy taken above.
    const QVariantMap fields{{QStringLiteral("name"), QStringLiteral("new")}};
    // USER is in the list although it is not one of the three types the feature serves; the hooks
    // answer alike for it.
    for (const tesk::rest::EntityType type :
         {tesk::rest::ZONE, tesk::rest::RULE, tesk::rest::WORKFLOW, tesk::rest::USER}) {
        // Starting from a text and not from an empty string shows that the hooks leave the
        // argument alone, and do not merely clear it.
        QString error = QStringLiteral("untouched");
        EXPECT_TRUE(feature.getEntity(type, 1).isEmpty()) << type;
        EXPECT_TRUE(feature.getEntities(type).isEmpty()) << type;
        // Creating gives id 0, so no new entity is reported, while modifying and deleting report
        // success.
        EXPECT_EQ(feature.createEntity(type, fields, error), 0u) << type;
        EXPECT_TRUE(feature.modifyEntity(type, 1, fields, error)) << type;
        EXPECT_TRUE(feature.deleteEntity(type, 1, error)) << type;
        EXPECT_EQ(error, QStringLiteral("untouched")) << type;
    }
    EXPECT_EQ(policy.store.exportConfig(), before);
}

TEST(RuleFeatureTest, AMappingValueIsReplacedByTheNextOneUnderItsKey)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    // A key that was never published gives an invalid variant, which is also how a reference to it
    // ends up in the UI options.
    EXPECT_FALSE(feature.getMappingValue(QStringLiteral("FG_CONFIG")).isValid());
    feature.addMappingValue(QStringLiteral("FG_CONFIG"), QVariantList{1});
    // The second list takes the place of the first as a whole: the result is 2, 3 and not 1, 2, 3.
    feature.addMappingValue(QStringLiteral("FG_CONFIG"), QVariantList{2, 3});
    EXPECT_EQ(feature.getMappingValue(QStringLiteral("FG_CONFIG")), QVariant(QVariantList{2, 3}));
    // Keys are compared with case, so the lower-case spelling finds nothing.
    EXPECT_FALSE(feature.getMappingValue(QStringLiteral("fg_config")).isValid());
}

// The fields as JSON: a null option is an unresolved reference.
QJsonArray asJson(const QList<QVariant>& fields)
{
    return QJsonArray::fromVariantList(fields);
}

QJsonArray jsonArray(const char* json)
{
    // Text that does not parse gives an empty array here, the same as "[]". A mistyped expectation
    // therefore reads as "no fields expected".
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// Searches depth first through the "fields" of each entry. An entry without that key yields an
// empty list, which ends the recursion.
bool holdsRepeater(const QList<QVariant>& fields)
{
    for (const QVariant& field : fields) {
        const QVariantMap map = field.toMap();
        if (map.value(QStringLiteral("type")) == QStringLiteral("repeater") ||
            holdsRepeater(map.value(QStringLiteral("fields")).toList()))
            return true;
    }
    return false;
}

// A string counts as a reference if it starts and ends with a percent sign. The key is the string
// with every percent sign removed, so "%a%b%" looks up "ab" and never "a%b", and a lone "%" looks
// up the empty key. "%abc" has no closing sign and stays as text, a string inside a list is not
// looked at, and a number such as min 5 passes through.
TEST(RuleFeatureTest, WorkflowUiOptionsSubstituteReferencesAndExpandRepeaters)
{
    struct Case
    {
        const char* name;
        // A JSON object, each member of which is published as one mapping value before the options
        // are built.
        const char* mapping;
        const char* workflow;
        // The whole list in order. A repeater without elements leaves one statictext field if it
        // has a non-empty message, and otherwise nothing, also when it has no "values" at all. A
        // group or advanced_setting without "fields" is given an empty list, while a plain field
        // such as a bool is not.
        const char* expected;
    };
    // A repeater puts one copy of its templates per element in its own place. With key "id",
    // element "pdf" and template "enabled" give the id "pdf.enabled", and an element without that
    // entry gives ".t". Only direct templates get the prefix: inside the copied group "g1.grp" the
    // field "note" keeps its id. A nested repeater prefixes with its own elements, giving "x.on"
    // and not "g1.x.on". Its "%TYPES%" is found in the outer element, since an element's entries
    // are looked up before the mapping values and hold for nested fields too.
    const QList<Case> cases = {
        {"no wf_options", "{}", "{}", "[]"},
        {"empty wf_options", "{}", R"({"wf_options": []})", "[]"},
        {"worked example",
         R"({"DS_CONFIG": [{"id": "pdf", "display_name": "PDF"}, {"id": "doc", "display_name": "DOC"}]})",
         R"({"wf_options": [{"type": "repeater", "id": "r", "key": "id", "values": "%DS_CONFIG%", "fields": [
             {"type": "bool", "id": "enabled", "display_name": "%display_name%"}]}]})",
         R"([{"type": "bool", "id": "pdf.enabled", "display_name": "PDF"},
             {"type": "bool", "id": "doc.enabled", "display_name": "DOC"}])"},
        {"worked example, empty list with a message", R"({"DS_CONFIG": []})",
         R"({"wf_options": [{"type": "repeater", "id": "r", "key": "id", "values": "%DS_CONFIG%",
             "empty_message": "No sanitization engine", "fields": [{"type": "bool", "id": "enabled"}]}]})",
         R"([{"type": "statictext", "id": "empty", "display_name": "No sanitization engine"}])"},
        {"empty repeater without a message vanishes", R"({"LIST": []})",
         R"({"wf_options": [{"type": "bool", "id": "a"},
             {"type": "repeater", "id": "r", "key": "id", "values": "%LIST%", "empty_message": "",
              "fields": [{"type": "bool", "id": "t"}]},
             {"type": "repeater", "id": "s", "key": "id", "fields": [{"type": "bool", "id": "t"}]},
             {"type": "bool", "id": "b"}]})",
         R"([{"type": "bool", "id": "a"}, {"type": "bool", "id": "b"}])"},
        {"unresolved reference is null", R"({"OTHER": 1})",
         R"({"wf_options": [{"type": "bool", "id": "a", "display_name": "%x%"}]})",
         R"([{"type": "bool", "id": "a", "display_name": null}])"},
        {"a lone % names the empty key", R"({"": "blank"})",
         R"({"wf_options": [{"type": "bool", "id": "a", "display_name": "%"}]})",
         R"([{"type": "bool", "id": "a", "display_name": "blank"}])"},
        {"inner % are removed too", R"({"ab": "joined", "a%b": "kept"})",
         R"({"wf_options": [{"type": "bool", "id": "a", "display_name": "%a%b%"}]})",
         R"([{"type": "bool", "id": "a", "display_name": "joined"}])"},
        {"open reference and lists stay", R"({"abc": "value"})",
         R"({"wf_options": [{"type": "select", "id": "a", "display_name": "%abc", "values": ["%abc%"],
             "min": 5}]})",
         R"([{"type": "select", "id": "a", "display_name": "%abc", "values": ["%abc%"], "min": 5}])"},
        {"3 elements x 2 templates in element order, in place",
         R"({"L": [{"id": "e1"}, {"id": "e2"}, {"id": "e3"}]})",
         R"({"wf_options": [{"type": "bool", "id": "first"},
             {"type": "repeater", "id": "r", "key": "id", "values": "%L%", "fields": [
                 {"type": "bool", "id": "t1"}, {"type": "string", "id": "t2"}]},
             {"type": "bool", "id": "last"}]})",
         R"([{"type": "bool", "id": "first"},
             {"type": "bool", "id": "e1.t1"}, {"type": "string", "id": "e1.t2"},
             {"type": "bool", "id": "e2.t1"}, {"type": "string", "id": "e2.t2"},
             {"type": "bool", "id": "e3.t1"}, {"type": "string", "id": "e3.t2"},
             {"type": "bool", "id": "last"}])"},
        {"element without the key entry", R"({"L": [{"name": "n"}]})",
         R"({"wf_options": [{"type": "repeater", "id": "r", "key": "id", "values": "%L%", "fields": [
             {"type": "bool", "id": "t", "display_name": "%name%"}]}]})",
         R"([{"type": "bool", "id": ".t", "display_name": "n"}])"},
        {"nested repeater inside a copy",
         R"({"GROUPS": [{"id": "g1", "TYPES": [{"id": "x"}, {"id": "y"}]}, {"id": "g2", "TYPES": []}]})",
         R"({"wf_options": [{"type": "repeater", "id": "r", "key": "id", "values": "%GROUPS%", "fields": [
             {"type": "group", "id": "grp", "display_name": "%id%", "fields": [
                 {"type": "string", "id": "note"},
                 {"type": "repeater", "id": "inner", "key": "id", "values": "%TYPES%", "fields": [
                     {"type": "bool", "id": "on", "display_name": "%id%"}]}]}]}]})",
         R"([{"type": "group", "id": "g1.grp", "display_name": "g1", "fields": [
                 {"type": "string", "id": "note"},
                 {"type": "bool", "id": "x.on", "display_name": "x"},
                 {"type": "bool", "id": "y.on", "display_name": "y"}]},
             {"type": "group", "id": "g2.grp", "display_name": "g2", "fields": [
                 {"type": "string", "id": "note"}]}])"},
        {"element entries override mapping values",
         R"({"display_name": "global", "L": [{"id": "a", "display_name": "local"}]})",
         R"({"wf_options": [{"type": "bool", "id": "outside", "display_name": "%display_name%"},
             {"type": "repeater", "id": "r", "key": "id", "values": "%L%", "fields": [
                 {"type": "bool", "id": "t", "display_name": "%display_name%"}]}]})",
         R"([{"type": "bool", "id": "outside", "display_name": "global"},
             {"type": "bool", "id": "a.t", "display_name": "local"}])"},
        {"containers without fields", "{}",
         R"({"wf_options": [{"type": "group", "id": "g"}, {"type": "bool", "id": "b"},
             {"type": "advanced_setting", "id": "s", "fields": []}]})",
         R"([{"type": "group", "id": "g", "fields": []}, {"type": "bool", "id": "b"},
             {"type": "advanced_setting", "id": "s", "fields": []}])"},
    };

    RuleStore policy;
    for (const Case& c : cases) {
        // A new feature for each case keeps the mapping values of one case from resolving
        // references in the next. The store can be shared, because the workflow is passed in
        // directly and not read from it.
        RuleFeature feature(nullptr, &policy.store);
        const QVariantMap mapping = jsonMap(c.mapping);
        for (auto it = mapping.cbegin(); it != mapping.cend(); ++it)
            feature.addMappingValue(it.key(), it.value());
        // The list starts with an entry that no case expects, so the comparison fails if the
        // result is appended to the caller's list instead of replacing it.
        QList<QVariant> out{QStringLiteral("replaced")};
        feature.fillWorkflowUiOption(jsonMap(c.workflow), &out);
        EXPECT_EQ(asJson(out), jsonArray(c.expected))
            << c.name << ": " << QJsonDocument(asJson(out)).toJson(QJsonDocument::Compact).toStdString();
        // Repeaters must be gone at every depth, also from groups that were copied out of another
        // repeater.
        EXPECT_FALSE(holdsRepeater(out)) << c.name;
    }
}

TEST(RuleFeatureTest, AnUnresolvedReferenceBecomesAnInvalidValue)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    QList<QVariant> out;
    // The table above compares JSON, where an invalid variant appears as null, so it cannot tell
    // the two apart. Here the variant itself is looked at.
    feature.fillWorkflowUiOption(jsonMap(R"({"wf_options": [{"type": "bool", "id": "a", "display_name": "%x%"}]})"),
                                 &out);
    ASSERT_EQ(out.size(), 1);
    const QVariantMap field = out.first().toMap();
    // Checked first because value() also returns an invalid variant for a key that is absent.
    // Without this line, a field that lost its display name would pass.
    ASSERT_TRUE(field.contains(QStringLiteral("display_name")));
    EXPECT_FALSE(field.value(QStringLiteral("display_name")).isValid());
}

// Publishing on one thread while another reads a workflow item, whose
// display pre-processor builds the UI options from the mapping values.
TEST(RuleFeatureTest, PublishingWhileWorkflowItemsAreReadOnAnotherThread)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    policy.store.registerDisplayPreProcessor(WORKFLOW_ITEM, new WorkflowUiProcessor(&feature));
    policy.store.start();

    constexpr int ROUNDS = 200;
    std::atomic<bool> publishing{true};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        // The second condition keeps the loop going until one read is done, even if all rounds are
        // published before this thread gets to run. Without it the check that reads is above zero
        // could fail by chance.
        while (publishing || reads == 0) {
            const QList<QVariant> ui = policy.store.getItem(WORKFLOW_ITEM, 1).value(QStringLiteral("workflow_ui")).toList();
            // Every list published holds elements e0 .. e(n-1).
            for (qsizetype i = 0; i < ui.size(); ++i) {
                // The expected id depends on the position alone, because each published list
                // starts with e0 and counts up. A list of three gives e0.enabled, e1.enabled,
                // e2.enabled. The reader cannot know which round it sees, so the length is not
                // checked here; an entry that is out of place or half built is counted as wrong.
                if (ui.at(i).toMap().value(QStringLiteral("id")) != QStringLiteral("e%1.enabled").arg(i))
                    ++wrong;
            }
            ++reads;
        }
    });
    for (int round = 0; round < ROUNDS; ++round) {
        QVariantList elements;
        // Lengths run from 0 to 6 and start over, so the list grows, then drops back to empty,
        // many times during the reads.
        for (int i = 0; i < round % 7; ++i)
            elements.append(QVariantMap{{QStringLiteral("id"), QStringLiteral("e%1").arg(i)}});
        feature.addMappingValue(QStringLiteral("DS_CONFIG"), elements);
    }
    // Cleared before the join, since the reader leaves its loop only after it sees this.
    publishing = false;
    reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(reads, 0);

    // The last list published: 199 % 7 = 3 elements.
    EXPECT_EQ(feature.getWorkflow(1).id(), 1u);
    // Nothing is published any more, so this read must show exactly the last list. An item still
    // built from an earlier round would have another length or be caught here as outdated.
    const QList<QVariant> ui = policy.store.getItem(WORKFLOW_ITEM, 1).value(QStringLiteral("workflow_ui")).toList();
    EXPECT_EQ(ui.size(), 3);
}

// A display pre-processor that follows outside state, as the engines'
// pre-processors do: while the state is set it adds an option and a field.
class StateProcessor : public SchemaConfig::PreProcessor
{
public:
    // The flag belongs to the caller and is read on each call. Flipping it changes what the store
    // shows without any write to the store and without a signal, so a reader that keeps results
    // has to notice by other means.
    explicit StateProcessor(const std::atomic<bool>* state)
        : m_state(state)
    {
    }
    QVariantMap process(const QVariantMap& item) override
    {
        if (!*m_state)
            return item;
        QVariantMap shown = item;
        // An item without this entry gives an empty map, and options that are already there are
        // kept; just the one key is added or overwritten.
        QVariantMap options = shown.value(QStringLiteral("option_values")).toMap();
        options.insert(QStringLiteral("engine.enabled"), true);
        shown.insert(QStringLiteral("option_values"), options);
        // Overwrites a description the item may already have, so the change shows in a plain text
        // member as well as in the options.
        shown.insert(QStringLiteral("description"), QStringLiteral("shown with the engine"));
        return shown;
    }

private:
    const std::atomic<bool>* m_state;
};

// What a reader of access and of a result's staleness takes from a rule.
auto accessFactsOf(const tesk::rest::Rule& rule)
{
    // No role, "admin" alone, and "admin" behind another role: a grant for "admin" can thus show
    // up differently for each caller.
    const QStringList roles[] = {{}, {QStringLiteral("admin")}, {QStringLiteral("guest"), QStringLiteral("admin")}};
    std::vector<int> levels;
    for (const QStringList& caller : roles)
        levels.push_back(rule.getRoleVisibility(caller));
    // Covers ids, the rule's name, grants, times of change and levels. Zone networks and workflow
    // options are left out here, so a difference in those does not fail a comparison made with
    // this tuple.
    return std::make_tuple(rule.id(), rule.name, rule.resultAllowed, rule.lastModified, rule.zone.id(),
                           rule.zone.lastModified, rule.workflow.id(), rule.workflow.lastModified, levels);
}

// Sets a member of the item of that id in the list at the path.
void setMember(QVariantMap& values, const QString& path, quint64 id, const QString& key, const QVariant& value)
{
    // toMap() and toList() hand out copies, so the change is made in the innermost copy and each
    // level is then put back into the one around it: items into the list, the list into the
    // config, the config into the values. Leaving out one of these inserts would lose the change.
    // The list's other entries, such as the rule order, are kept.
    QVariantMap config = values.value(QStringLiteral("config")).toMap();
    QVariantMap list = config.value(path).toMap();
    QVariantList items = list.value(QStringLiteral("items")).toList();
    for (QVariant& item : items) {
        QVariantMap map = item.toMap();
        // An id that no item has leaves the values as they were, with no report. If several items
        // had the same id, each would be changed.
        if (map.value(QStringLiteral("id")).toULongLong() == id) {
            map.insert(key, value);
            item = map;
        }
    }
    list.insert(QStringLiteral("items"), items);
    config.insert(path, list);
    values.insert(QStringLiteral("config"), config);
}

// The policy started with the workflow pre-processors of the form and of
// an engine's state.
struct ShownPolicy
{
    ShownPolicy()
    {
        // Both processors are registered for the same item type. Each copies the item and adds
        // entries under different keys, so neither undoes what the other added. The members are
        // already initialised when this body runs, so their addresses can be handed out.
        policy.store.registerDisplayPreProcessor(WORKFLOW_ITEM, new WorkflowUiProcessor(&feature));
        policy.store.registerDisplayPreProcessor(WORKFLOW_ITEM, new StateProcessor(&engineState));
        policy.store.start();
    }

    // Has to stay in front of the feature, whose initialiser takes the address of this store;
    // members are initialised in the order they are declared.
    RuleStore policy;
    RuleFeature feature{nullptr, &policy.store};
    std::atomic<bool> engineState{false};
};

// Each change that can alter what a rule grants or when its parts last
// changed, applied one after another: the read for access answers as the
// full read after every one, for every rule id and for ids of none.
TEST(RuleFeatureTest, TheRuleForAccessReadsAsTheFullRuleThroughEveryChange)
{
    ShownPolicy shown;
    RuleStore& policy = shown.policy;
    RuleFeature& feature = shown.feature;
    std::atomic<bool>& engineState = shown.engineState;

    const QString rules = QStringLiteral("policy.rules.rule");
    const QString workflows = QStringLiteral("policy.workflows.workflow");
    const QString zones = QStringLiteral("policy.zones.zone");
    // The changes add up in this map, and each load passes the whole of it. A row therefore runs
    // on top of all rows before it, and moving one changes what the later ones test.
    QVariantMap values = policyValues();
    const auto load = [&] { policy.store.loadNewConfigurationVariant(values); };
    // Gives "admin" level 2. Without result_allowed the level is 3, as the first row of the next
    // test shows, so this edit changes the outcome.
    const QVariantList graded{QVariantMap{{QStringLiteral("role"), QStringLiteral("admin")},
                                          {QStringLiteral("visibility"), 2}}};
    struct Change
    {
        const char* what;
        std::function<void()> apply;
    };
    // The three times start out different, 1000 for the rule, 2000 for the zone and 3000 for the
    // workflow, so that a mix-up between them shows. Each is then raised alone, to 4000, 6000 and
    // 5000. The rows for the engine's state and the published value do not load anything: the
    // store's configuration stays the same while the shown workflow may change.
    const Change changes[] = {
        {"as loaded, nothing last modified", [] {}},
        {"times of change on the rule, its zone and its workflow",
         [&] {
             setMember(values, rules, 1, QStringLiteral("last_modified"), 1000);
             setMember(values, zones, 1, QStringLiteral("last_modified"), 2000);
             setMember(values, workflows, 1, QStringLiteral("last_modified"), 3000);
             load();
         }},
        {"the rule's grants edited",
         [&] {
             setMember(values, rules, 1, QStringLiteral("result_allowed"), graded);
             setMember(values, rules, 1, QStringLiteral("last_modified"), 4000);
             load();
         }},
        {"the workflow edited", [&] {
             setMember(values, workflows, 1, QStringLiteral("last_modified"), 5000);
             load();
         }},
        {"the zone edited", [&] {
             setMember(values, zones, 1, QStringLiteral("last_modified"), 6000);
             load();
         }},
        {"an engine's state changes what the workflow shows", [&] { engineState = true; }},
        {"a value the workflow's form refers to published",
         [&] {
             feature.addMappingValue(QStringLiteral("DS_CONFIG"),
                                     QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("e0")}}});
         }},
        {"the rule points to another workflow", [&] {
             setMember(values, rules, 4, QStringLiteral("workflow_id"), 9);
             load();
         }},
        {"the workflow deactivated", [&] {
             setMember(values, workflows, 1, QStringLiteral("active"), false);
             load();
         }},
        {"the zone deactivated", [&] {
             setMember(values, zones, 1, QStringLiteral("active"), false);
             load();
         }},
        {"the rule deactivated", [&] {
             setMember(values, rules, 1, QStringLiteral("active"), false);
             load();
         }},
        {"the engine's state back", [&] { engineState = false; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        change.apply();
        // Ids 1 to 4 are the policy's rules; 0 and 5 belong to none, so the answers for an absent
        // rule are compared as well.
        for (quint64 id = 0; id <= 5; ++id) {
            SCOPED_TRACE(testing::Message() << "rule " << id);
            EXPECT_EQ(accessFactsOf(feature.getRuleForAccess(id)), accessFactsOf(feature.getRule(id)));
        }
    }
    // The rows reached what they change.
    EXPECT_EQ(feature.getRuleForAccess(1).id(), 0u);
    // Rule 4 began with workflow 1 and was pointed to 9, which no workflow has.
    EXPECT_EQ(feature.getRuleForAccess(4).workflow.id(), 0u);
}

// A display pre-processor of rule items that grants role "admin" level 3.
class GrantProcessor : public SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap& item) override
    {
        QVariantMap shown = item;
        // Replaces the grants the item holds, so the stored ones no longer count in what is shown.
        shown.insert(QStringLiteral("result_allowed"),
                     QVariantList{QVariantMap{{QStringLiteral("role"), QStringLiteral("admin")},
                                              {QStringLiteral("visibility"), 3}}});
        return shown;
    }
};

// Every writer of the store, each after the rule was read for access: the
// next read answers as the full read, for the rules it touched and the
// others.
TEST(RuleFeatureTest, TheRuleForAccessFollowsEveryWriterOfTheStore)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    policy.store.start();
    const QString user = QStringLiteral("admin");
    const QVariantList graded{QVariantMap{{QStringLiteral("role"), QStringLiteral("admin")},
                                          {QStringLiteral("visibility"), 2}}};
    // Withdraws the right with an explicit level 0 for "#". Simply having no result_allowed would
    // not do so, since rule 1 as loaded has none and gives "admin" level 3.
    const QVariantList none{QVariantMap{{QStringLiteral("role"), QStringLiteral("#")},
                                        {QStringLiteral("visibility"), 0}}};
    const QStringList admin{QStringLiteral("admin")};
    struct Change
    {
        const char* what;
        std::function<void()> apply;
        // Rule 1's level for role "admin" afterwards.
        int adminLevel;
    };
    // The text is taken by reference because it is filled by the call that is the other argument.
    // Arguments may be evaluated in either order, and a copy made too early would be empty in the
    // failure message.
    const auto ok = [](bool done, const QString& error) {
        EXPECT_TRUE(done) << error.toStdString();
    };
    // Rule 1's level goes 3, 2, 0 and stays 0 while the zone, the other rules and the order
    // change. The import brings back the policy without grants, hence 3 again. After the rule is
    // deleted the level is still 3, as the empty rule also has no grants, so a level says nothing
    // about whether the rule exists.
    const Change changes[] = {
        {"as loaded", [] {}, 3},
        {"the rule's grants modified",
         [&] {
             QString error;
             ok(policy.store.modifyItem(QStringLiteral("rule"), 1, {{QStringLiteral("result_allowed"), graded}}, user,
                                        &error),
                error);
         },
         2},
        {"the right withdrawn",
         [&] {
             QString error;
             ok(policy.store.modifyItem(QStringLiteral("rule"), 1, {{QStringLiteral("result_allowed"), none}}, user,
                                        &error),
                error);
         },
         0},
        {"the zone deleted",
         [&] {
             QString error;
             ok(policy.store.deleteItem(QStringLiteral("zone"), 1, user, &error), error);
             // The call names only the zone, yet the next read of the rule that pointed to it must
             // show the id-0 zone.
             EXPECT_EQ(feature.getRuleForAccess(1).zone.id(), 0u);
         },
         0},
        {"a rule created",
         [&] {
             QString error;
             ok(policy.store.createItem(QStringLiteral("rule"), {{QStringLiteral("name"), QStringLiteral("new")}},
                                        user, &error),
                error);
             // Ids 1 to 4 are taken, so the new rule is expected under 5. That id was read as
             // absent just before, and the earlier answer must not stick.
             EXPECT_EQ(feature.getRuleForAccess(5).name, QStringLiteral("new"));
         },
         0},
        {"the rules reordered",
         [&] {
             QString error;
             // Names all five rules, including the one created in the row before, and moves rule 3
             // from first to third place.
             ok(policy.store.reorderItems(QStringLiteral("rule"), {1, 2, 3, 4, 5}, user, &error), error);
         },
         0},
        {"the configuration imported",
         [&] {
             QString error;
             ok(policy.store.importConfig(policyValues(), user, &error, false), error);
         },
         3},
        {"a pre-processor of rules registered",
         [&] { policy.store.registerDisplayPreProcessor(QStringLiteral("rule"), new GrantProcessor); }, 3},
        {"the rule deleted",
         [&] {
             QString error;
             ok(policy.store.deleteItem(QStringLiteral("rule"), 1, user, &error), error);
         },
         3},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        // Reaches up to 6 so that the id of the rule created later, 5, and one that stays unused
        // are also read before each change.
        for (quint64 id = 0; id <= 6; ++id)
            (void)feature.getRuleForAccess(id);
        change.apply();
        for (quint64 id = 0; id <= 6; ++id) {
            SCOPED_TRACE(testing::Message() << "rule " << id);
            EXPECT_EQ(accessFactsOf(feature.getRuleForAccess(id)), accessFactsOf(feature.getRule(id)));
        }
        // A fixed level guards against both reads being outdated in the same way, which the
        // comparison above would not show.
        EXPECT_EQ(feature.getRuleForAccess(1).getRoleVisibility(admin), change.adminLevel);
    }
    // The deletion is checked by id, because the level of 3 in the last row would be the same with
    // the rule still there.
    EXPECT_EQ(feature.getRuleForAccess(1).id(), 0u);
}

// What a rule list gives a scan's rule selection and the REST forms, rule
// by rule.
std::vector<std::tuple<QVariantMap, QVariantMap, QVariantMap, QVariantMap, qint64, qint64>> listFactsOf(
    const QList<tesk::rest::Rule>& rules)
{
    std::vector<std::tuple<QVariantMap, QVariantMap, QVariantMap, QVariantMap, qint64, qint64>> facts;
    for (const tesk::rest::Rule& rule : rules) {
        // These members are also taken directly, so the comparison does not depend on which of
        // them toJson() writes. Options and description are where StateProcessor leaves its mark,
        // and the name is what the renaming row changes.
        const QVariantMap workflow{{QStringLiteral("name"), rule.workflow.name},
                                   {QStringLiteral("definition"), rule.workflow.workflow},
                                   {QStringLiteral("options"), rule.workflow.optionValues},
                                   {QStringLiteral("description"), rule.workflow.description}};
        facts.emplace_back(rule.toJson(), rule.zone.toJson(), rule.workflow.toJson(), workflow, rule.zone.lastModified,
                           rule.workflow.lastModified);
    }
    return facts;
}

// A display pre-processor of zone items that opens the zone to every address.
class OpenZoneProcessor : public SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap& item) override
    {
        QVariantMap shown = item;
        // Overwrites the stored networks, so a list put together before this processor was
        // registered differs from one read afterwards.
        shown.insert(QStringLiteral("networks"), QStringList{QStringLiteral("*")});
        return shown;
    }
};

// Every writer of the store and every outside state a workflow's display
// pre-processors follow, each after the list was read: the next list is the
// one read item by item from the store.
TEST(RuleFeatureTest, TheRuleListFollowsEveryWriterOfTheStoreAndTheEnginesState)
{
    ShownPolicy shown;
    SchemaConfig& store = shown.policy.store;
    const QString user = QStringLiteral("admin");
    const auto ok = [](bool done, const QString& error) {
        EXPECT_TRUE(done) << error.toStdString();
    };
    const auto modify = [&](const char* type, quint64 id, const QVariantMap& fields) {
        QString error;
        ok(store.modifyItem(QString::fromLatin1(type), id, fields, user, &error), error);
    };
    const auto remove = [&](const char* type, quint64 id) {
        QString error;
        ok(store.deleteItem(QString::fromLatin1(type), id, user, &error), error);
    };
    struct Change
    {
        const char* what;
        std::function<void()> apply;
    };
    // Rows build on one another. The created rule gets id 5, which the reordering then names, and
    // it points to zone 2, so deleting that zone affects both rule 2 and rule 5. The processors
    // for rules and zones stay registered from their row on, so the import and the load that
    // follow are shown through them too.
    const Change changes[] = {
        {"as loaded", [] {}},
        {"the rule's agents modified", [&] { modify("rule", 1, {{QStringLiteral("user_agents"), QStringList{}}}); }},
        {"the zone's networks modified",
         [&] { modify("zone", 1, {{QStringLiteral("networks"), QStringList{QStringLiteral("192.168.0.0/16")}}}); }},
        {"the workflow renamed", [&] { modify("workflow", 1, {{QStringLiteral("name"), QStringLiteral("other")}}); }},
        {"an engine's state changes what the workflow shows", [&] { shown.engineState = true; }},
        {"a value the workflow's form refers to published",
         [&] {
             shown.feature.addMappingValue(QStringLiteral("DS_CONFIG"),
                                     QVariantList{QVariantMap{{QStringLiteral("id"), QStringLiteral("e0")}}});
         }},
        {"a rule created",
         [&] {
             QString error;
             ok(store.createItem(QStringLiteral("rule"),
                                        {{QStringLiteral("name"), QStringLiteral("new")},
                                         {QStringLiteral("zone_id"), 2},
                                         {QStringLiteral("workflow_id"), 1}},
                                        user, &error),
                error);
         }},
        {"the rules reordered",
         [&] {
             QString error;
             ok(store.reorderItems(QStringLiteral("rule"), {1, 2, 3, 4, 5}, user, &error), error);
         }},
        {"the zone deleted", [&] { remove("zone", 2); }},
        {"a pre-processor of rules registered",
         [&] { store.registerDisplayPreProcessor(QStringLiteral("rule"), new GrantProcessor); }},
        {"a pre-processor of zones registered",
         [&] { store.registerDisplayPreProcessor(QStringLiteral("zone"), new OpenZoneProcessor); }},
        {"the configuration imported",
         [&] {
             QString error;
             ok(store.importConfig(policyValues(), user, &error, false), error);
         }},
        {"the configuration loaded", [&] { store.loadNewConfigurationVariant(policyValues()); }},
        {"the rule deleted", [&] { remove("rule", 1); }},
        {"the workflow deleted", [&] { remove("workflow", 1); }},
        {"the engine's state back", [&] { shown.engineState = false; }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        (void)shown.feature.getRules();
        change.apply();
        QList<tesk::rest::Rule> fresh;
        // The reference list is made from the items the store shows now, each turned into a rule
        // by fetchRule(), and so does not rest on an earlier getRules() result.
        for (const QVariant& item : store.listItems(QStringLiteral("rule")))
            fresh.append(shown.feature.fetchRule(item.toMap()));
        const QList<tesk::rest::Rule> listed = shown.feature.getRules();
        // Two empty lists would compare equal and prove nothing. Some rules are left after each
        // row: deleting rule 1 still leaves others.
        EXPECT_FALSE(listed.isEmpty());
        EXPECT_EQ(listFactsOf(listed), listFactsOf(fresh));
    }
}

// Reads of rule 1's time of change on several threads while the rule
// changes: once a change is made, every next read on every thread gives it.
void expectReadsOnManyThreadsToSeeEachChange(const std::function<qint64(RuleFeature&)>& lastModified)
{
    RuleStore policy;
    RuleFeature feature(nullptr, &policy.store);
    policy.store.start();
    constexpr int rounds = 30;
    constexpr int threads = 4;
    // Number of the last round whose load has returned; -1 means that no change has been made yet,
    // and readers then skip the check.
    std::atomic<int> made{-1};
    std::atomic<bool> stale{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            for (;;) {
                // Taken before the rule is read, so the change with this number was complete when
                // the read began. The read may already see a later round, which is why it is
                // compared with "less than": with 5 loaded here, a result of 5 or 6 is right and 4
                // is outdated.
                const int before = made.load();
                if (before >= 0 && lastModified(feature) < before)
                    stale = true;
                // Tests the value taken above and not a new one, so each thread makes one check
                // against the final round, 29, before it leaves.
                if (before == rounds - 1)
                    return;
            }
        });
    }
    QVariantMap values = policyValues();
    for (int round = 0; round < rounds; ++round) {
        // The time of change is the round number itself, which lets a reader tell from the result
        // alone how recent it is.
        setMember(values, QStringLiteral("policy.rules.rule"), 1, QStringLiteral("last_modified"), round);
        policy.store.loadNewConfigurationVariant(values);
        // Set only after the load has returned. Setting it earlier would let a reader demand a
        // change that is still being applied.
        made = round;
    }
    // The threads use this function's local variables by reference, so they must have ended before
    // it returns; after the joins the flag is final as well.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_FALSE(stale);
    // One more read on this thread, to pin the exact end value: the readers' check has no upper
    // limit.
    EXPECT_EQ(lastModified(feature), rounds - 1);
}

TEST(RuleFeatureTest, ReadsForAccessOnManyThreadsSeeEachChangeOnceItIsMade)
{
    expectReadsOnManyThreadsToSeeEachChange(
        [](RuleFeature& feature) { return feature.getRuleForAccess(1).lastModified; });
}

TEST(RuleFeatureTest, RuleListsOnManyThreadsSeeEachChangeOnceItIsMade)
{
    expectReadsOnManyThreadsToSeeEachChange([](RuleFeature& feature) {
        // Reads the whole list each time and picks rule 1 by id, since in the policy's order it
        // stands second and not first.
        for (const tesk::rest::Rule& rule : feature.getRules()) {
            if (rule.id() == 1)
                return rule.lastModified;
        }
        // Below every round number, so a list that lacks rule 1 counts as outdated once a change
        // has been made. The cast gives both returns the same type, which the deduced return type
        // needs.
        return qint64(-1);
    });
}

} // namespace

}  // namespace rulefeature_test
