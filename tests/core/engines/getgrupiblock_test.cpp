// "GetGrupi" over the real schema configuration: the core's schema and
// default documents with the display pre-processors the core registers, fed
// by a real status manager, and after them a form of the test's own where a
// case needs a "vul" tab the shipped form does not show. The table's whole
// layout is one golden file.

#include "core/engines/getgrupiblock.h"

#include "workflowgroupsgolden.h"

#include "../coreblockrun.h"
#include "../status/statustestsupport.h"

#include "common/foundation/serviceregistry.h"
#include "core/config/coreschema.h"
#include "core/config/coreschematestsupport.h"
#include "core/config/workflowpreprocessors.h"
#include "core/coreworkflows.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "rest/entitytestsupport.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "users/rulefeature.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace getgrupiblock_test {

namespace {

using testsupport::compactJson;
using testsupport::jsonMap;
using ItemChange = std::function<QVariantMap(QVariantMap)>;

using coretest::workflowGroupsGolden;

// What the "vul" tab is laid out as while its form shows the placeholder.
const char* const UNAVAILABLE_VUL = R"({"groups": {"total_group": 1, "Unavailable": {"order": 0, "total_items": 1}},
    "fields": {"unavailabletext": {"group": "Unavailable", "order": 0}}, "has_wrapper": true})";

// Changes the item as the display list has made it, while a change is set;
// stands in for a form the shipped definition does not give.
class FormChange : public tesk::schemaconfig::SchemaConfig::PreProcessor
{
public:
    // The pointer is shared with the fixture rather than copied from it, so a test can set, swap
    // or clear the change after this pre-processor has been registered with the store.
    explicit FormChange(std::shared_ptr<ItemChange> change)
        : m_change(std::move(change))
    {
    }
    // The change is looked up on each call. An empty std::function tests false and the item goes
    // back as it came; calling it without that check would throw std::bad_function_call.
    QVariantMap process(const QVariantMap& item) override { return *m_change ? (*m_change)(item) : item; }

private:
    // Dereferenced without a null check, so it must point to a function object, even if that
    // object is empty.
    std::shared_ptr<ItemChange> m_change;
};

// The item with the "vul" tabs of its form replaced by these (JSON list
// texts), in the first tab's place.
ItemChange vulTabs(const char* tabs)
{
    // Parsed once, here, and captured by value below, so the returned change does not depend on
    // the caller's text living on.
    const QVariantList replacement = statustest::jsonArray(tabs).toVariantList();
    // The item comes in by value, so the change edits its own copy and hands that back; the
    // caller's map stays as it was.
    return [replacement](QVariantMap item) {
        QVariantList form;
        bool placed = false;
        for (const QVariant& tab : item.value(tesk::core::WORKFLOW_UI_KEY).toList()) {
            if (tab.toMap().value("id") != "vul") {
                // The other tabs keep their content and their order; only the place of the first
                // "vul" tab takes the replacement, and later "vul" tabs are dropped.
                form.append(tab);
            } else if (!placed) {
                // The list overload of append adds the replacement's elements one by one, not the
                // list as one nested entry. A replacement of "[]" therefore adds nothing and
                // leaves a form without a "vul" tab.
                form.append(replacement);
                placed = true;
            }
        }
        // If the form had no such tab, the replacement would go nowhere and the cases would run on
        // the unchanged form, so this counts as a failure of the test itself. It is an EXPECT
        // because the lambda returns a value, which the fatal ASSERT macros do not allow.
        EXPECT_TRUE(placed) << "the shipped form has no vul tab";
        item.insert(tesk::core::WORKFLOW_UI_KEY, form);
        return item;
    };
}

// The core's default document with workflow item 1 changed.
QVariantMap withFirstWorkflow(const std::function<void(QVariantList&)>& change)
{
    // Each level taken out of a QVariantMap here is a copy. Changing the items alone would leave
    // the document as it was, so every level is put back below, from the innermost outwards.
    QVariantMap document = coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE);
    QVariantMap config = document.value("config").toMap();
    QVariantMap list = config.value("policy.workflow.workflow").toMap();
    QVariantList items = list.value("items").toList();
    // The callers change or remove the entry at index 0 and take it for workflow 1. value(0) gives
    // an invalid variant on an empty list, so a changed default document shows up here as a failed
    // check.
    EXPECT_EQ(items.value(0).toMap().value("id"), QVariant(1));
    change(items);
    list.insert("items", items);
    config.insert("policy.workflow.workflow", list);
    document.insert("config", config);
    return document;
}

// A changeable workflow 1 with these option values.
QVariantMap withOptionValues(const char* values)
{
    // Capturing the bare pointer is enough, as withFirstWorkflow calls the change before it
    // returns and does not keep it.
    return withFirstWorkflow([values](QVariantList& items) {
        QVariantMap first = items.value(0).toMap();
        first.insert("mutable", true);
        // Replaces the whole option map of the item, so only the values named by the test are set.
        first.insert("option_values", jsonMap(values));
        items[0] = first;
    });
}

// The schema configuration as the core sets it up, on a document of its own.
class Configured
{
public:
    explicit Configured(const QVariantMap& values)
        : store(coretest::schemaDocument(tesk::core::CORE_SCHEMA_RESOURCE), values)
    {
        tesk::core::initCoreWorkflows();
        engines.setRuleFeature(&feature);
        tesk::core::registerWorkflowPreProcessors(&store.store, &feature, &engines, tesk::core::DbModeType::Standalone);
        // Registered after the core's own pre-processors. The change is still empty at this point,
        // so the shipped form passes through until a test assigns one through the shared pointer.
        store.store.registerDisplayPreProcessor("workflow", new FormChange(change));
        services.add<tesk::schemaconfig::SchemaConfig>(&store.store);
        // The context points at a member of this same object. A copied or moved Configured would
        // have a context that still refers to the registry of the first one, so the object has to
        // stay where it was built.
        context.m_services = &services;
    }

    // The layout written by a run that succeeds.
    QVariantMap layout()
    {
        // Non-fatal because the function returns a value. After a failed run the map read below
        // may be empty or left from an earlier run, so this failure is the one to look at first.
        EXPECT_TRUE(coretest::startBlock("GetGrupi", {{"output", "groups"}}, context));
        return context.m_variables.value("groups").toMap();
    }

    // Declared before the rule feature, whose initializer takes the address of the store inside
    // it: members are built in the order of declaration and destroyed in reverse.
    testsupport::PolicyStore store;
    tesk::rest::RuleFeature feature{nullptr, &store.store};
    tesk::core::CoreStatusManager engines;
    // Starts as a valid pointer to an empty function, which the constructor hands to FormChange
    // and which means "no change".
    std::shared_ptr<ItemChange> change = std::make_shared<ItemChange>();
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

QVariantMap defaultDocument()
{
    return coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE);
}

// The layout with the "vul" entry as given.
QVariantMap withVul(const char* vul)
{
    // Insert replaces the golden "vul" entry whole, so nothing of the normal tab is left in the
    // expected layout, and the other tabs must still match the golden file.
    QVariantMap layout = workflowGroupsGolden();
    layout.insert("vul", jsonMap(vul));
    return layout;
}

TEST(GetGrupiBlock, TheShippedFormGivesTheWholeTableLayoutInPlaceOfAnEarlierValue)
{
    Configured configured(defaultDocument());
    // A value from earlier stands under the output name. If the block merged into it, "left" would
    // turn up in the layout and the comparison below would fail.
    configured.context.m_variables.insert("groups", QVariantMap{{"left", "over"}});
    const QVariantMap layout = configured.layout();
    // Compared as text, so a mismatch prints both layouts in readable form. JSON text does not
    // tell a 32-bit number from a 64-bit one, which is why the types are checked separately below.
    EXPECT_EQ(compactJson(layout).toStdString(), compactJson(workflowGroupsGolden()).toStdString());
    EXPECT_EQ(layout.size(), 13);

    // The counts are 64-bit, the positions 32-bit.
    const QVariantMap scan = layout.value("scan").toMap();
    const QVariantMap groups = scan.value("groups").toMap();
    EXPECT_EQ(groups.value("total_group").typeId(), QMetaType::LongLong);
    EXPECT_EQ(groups.value("Thresholds").toMap().value("total_items").typeId(), QMetaType::LongLong);
    EXPECT_EQ(groups.value("Thresholds").toMap().value("order").typeId(), QMetaType::Int);
    EXPECT_EQ(scan.value("fields").toMap().value("failure_threshold").toMap().value("order").typeId(), QMetaType::Int);
    EXPECT_EQ(scan.value("has_wrapper").typeId(), QMetaType::Bool);
}

TEST(GetGrupiBlock, WrappersAndKeysSharedByTabsStandWhereTheTableSays)
{
    Configured configured(defaultDocument());
    const QVariantMap layout = configured.layout();
    const QStringList wrapped{"archive", "nimbra", "ds", "scan", "vul"};
    // For a tab outside the list the expected value is an invalid QVariant, which is what value()
    // returns for a missing key. A stored false would be a valid variant and would not compare
    // equal.
    for (auto tab = layout.cbegin(); tab != layout.cend(); ++tab) {
        SCOPED_TRACE(tab.key().toStdString());
        // Absent, not false, on the other tabs.
        EXPECT_EQ(tab->toMap().value("has_wrapper"), wrapped.contains(tab.key()) ? QVariant(true) : QVariant());
    }
    const struct
    {
        const char* key;
        QMap<QString, QString> groupByTab;
    } shared[] = {
        {"timeout",
         {{"archive", "Timeout"}, {"compression", "Timeout"}, {"filetype_analysis", "Timeout"},
          {"nimbra", "Timeout"}, {"ds", "Timeouts"}, {"external_scanner", "Timeout"},
          {"external_action", "Timeout"}}},
        {"excluded_engines", {{"scan", "Exclude AV engines"}, {"nimbra", "Exclude AV engines"}}},
        {"filegroup", {{"blacklist", "Blocklist"}, {"whitelist", "Allowlist"}}},
        {"hash", {{"blacklist", "Blocklist"}, {"whitelist", "Allowlist"}}},
        {"exclude_filetype", {{"blacklist", "Blocklist"}, {"whitelist", "Allowlist"}}},
    };
    // The tabs holding each key are collected from the whole layout instead of being looked up one
    // by one, so a key that appears on an additional tab fails as well. "timeout", for example,
    // must be found on exactly seven tabs, in the group "Timeouts" on "ds" and "Timeout" on the
    // other six.
    for (const auto& key : shared) {
        SCOPED_TRACE(key.key);
        QMap<QString, QString> found;
        for (auto tab = layout.cbegin(); tab != layout.cend(); ++tab) {
            const QVariant field = tab->toMap().value("fields").toMap().value(key.key);
            // Only a missing field is passed over. A field that is there without a group enters
            // the map with an empty name and fails the comparison.
            if (field.isValid())
                found.insert(tab.key(), field.toMap().value("group").toString());
        }
        EXPECT_EQ(found, key.groupByTab);
    }
}

TEST(GetGrupiBlock, OnlyAPlaceholderOpeningTheFirstVulTabMakesItUnavailable)
{
    // A form nests tab, section and field. The rows move the placeholder through these levels and
    // show that it counts only as the first field of the first section of the first "vul" tab,
    // with its id in exactly this letter case.
    const struct
    {
        const char* name;
        ItemChange change;
        bool unavailable;
    } rows[] = {
        {"the placeholder first", vulTabs(R"([{"id": "vul", "fields": [{"id": "filescan", "fields": [
             {"id": "unavailabletext", "type": "statictext"}, {"id": "severity_threshold"}]}]}])"),
         true},
        {"the placeholder after another field", vulTabs(R"([{"id": "vul", "fields": [{"id": "filescan", "fields": [
             {"id": "severity_threshold"}, {"id": "unavailabletext"}]}]}])"),
         false},
        {"another letter case", vulTabs(R"([{"id": "vul", "fields": [{"id": "filescan", "fields": [
             {"id": "UnavailableText"}]}]}])"),
         false},
        {"the placeholder in the second section", vulTabs(R"([{"id": "vul", "fields": [
             {"id": "filescan", "fields": [{"id": "severity_threshold"}]},
             {"id": "other", "fields": [{"id": "unavailabletext"}]}]}])"),
         false},
        {"a section without fields", vulTabs(R"([{"id": "vul", "fields": [{"id": "filescan", "fields": []}]}])"),
         false},
        {"a tab without sections", vulTabs(R"([{"id": "vul", "fields": []}])"), false},
        {"a tab without a fields list", vulTabs(R"([{"id": "vul"}])"), false},
        {"the first vul tab decides: available", vulTabs(R"([
             {"id": "vul", "fields": [{"id": "filescan", "fields": [{"id": "severity_threshold"}]}]},
             {"id": "vul", "fields": [{"id": "filescan", "fields": [{"id": "unavailabletext"}]}]}])"),
         false},
        {"the first vul tab decides: unavailable", vulTabs(R"([
             {"id": "vul", "fields": [{"id": "filescan", "fields": [{"id": "unavailabletext"}]}]},
             {"id": "vul", "fields": [{"id": "filescan", "fields": [{"id": "severity_threshold"}]}]}])"),
         true},
        {"a tab of another letter case is no vul tab", vulTabs(R"([
             {"id": "Vul", "fields": [{"id": "filescan", "fields": [{"id": "unavailabletext"}]}]}])"),
         false},
        {"no vul tab", vulTabs("[]"), false},
        {"a form that is no list", [](QVariantMap item) {
             item.insert(tesk::core::WORKFLOW_UI_KEY, "vul");
             return item;
         },
         false},
        {"no form", [](QVariantMap item) {
             item.remove(tesk::core::WORKFLOW_UI_KEY);
             return item;
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fixture of its own, so neither the change nor the variables of one row
        // reach the next.
        Configured configured(defaultDocument());
        *configured.change = row.change;
        const QVariantMap expected = row.unavailable ? withVul(UNAVAILABLE_VUL) : workflowGroupsGolden();
        EXPECT_EQ(compactJson(configured.layout()).toStdString(), compactJson(expected).toStdString());
    }
}

TEST(GetGrupiBlock, AVulnerabilityEngineOnLineLeavesTheTableLayout)
{
    Configured configured(defaultDocument());
    QVariantMap engine = statustest::engineStatus(tesk::core::VULNERABILITY_ENGINE);
    configured.engines.setEngineStatus("quenta_1_linux", statustest::table("quenta_1_linux", engine));
    // Makes sure that the engine's status was really taken up. Without this the layout would also
    // match if the manager had ignored the engine, and the case would show nothing.
    ASSERT_TRUE(configured.engines.getVulnerabilityPrefs().valid);
    EXPECT_EQ(compactJson(configured.layout()).toStdString(), compactJson(workflowGroupsGolden()).toStdString());
}

TEST(GetGrupiBlock, ARunAfterAnUnavailableRunLaysTheTableOutAgain)
{
    // Both runs share one context and one store, so the second must replace the "vul" entry that
    // the first left under "groups".
    Configured configured(defaultDocument());
    *configured.change = vulTabs(R"([{"id": "vul", "fields": [{"id": "filescan", "fields": [
        {"id": "unavailabletext"}]}]}])");
    EXPECT_EQ(compactJson(configured.layout()).toStdString(), compactJson(withVul(UNAVAILABLE_VUL)).toStdString());
    *configured.change = ItemChange();
    EXPECT_EQ(compactJson(configured.layout()).toStdString(), compactJson(workflowGroupsGolden()).toStdString());
}

TEST(GetGrupiBlock, OptionValuesDoNotChangeTheLayout)
{
    for (const char* values : {R"({"scan.filescan.max_file_size": 75, "vul.filescan": false})",
                               R"({"vul.filescan": true, "vul.filescan.severity_threshold": "CRITICAL",
                                   "archive.archive_handling": false, "ds.filescan": true})"}) {
        SCOPED_TRACE(values);
        Configured configured(withOptionValues(values));
        // Shows that the values reached the item as the store gives it out, false in the first
        // text and true in the second. Otherwise an unchanged layout would prove nothing about
        // them.
        ASSERT_EQ(configured.store.store.getItem("workflow", 1).value("option_values").toMap().value("vul.filescan"),
                  jsonMap(values).value("vul.filescan"));
        EXPECT_EQ(compactJson(configured.layout()).toStdString(), compactJson(workflowGroupsGolden()).toStdString());
    }
}

TEST(GetGrupiBlock, WithoutAnActiveFirstWorkflowNothingIsWrittenAndTheRunFails)
{
    const struct
    {
        const char* name;
        QVariantMap document;
    } rows[] = {
        {"inactive", withFirstWorkflow([](QVariantList& items) {
             QVariantMap first = items.value(0).toMap();
             first.insert("active", false);
             items[0] = first;
         })},
        {"missing", withFirstWorkflow([](QVariantList& items) { items.removeFirst(); })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Configured configured(row.document);
        // Other workflows must still be listed, so that the failure comes from the lack of
        // workflow 1 and not from an empty list.
        ASSERT_FALSE(configured.store.store.listItems("workflow").isEmpty());
        configured.context.m_variables.insert("groups", "before");
        EXPECT_FALSE(coretest::startBlock("GetGrupi", {{"output", "groups"}}, configured.context));
        // The whole variable map is compared: the old value has to survive, and the failed run may
        // not leave any other variable behind.
        EXPECT_EQ(configured.context.m_variables, (QVariantMap{{"groups", "before"}}));
    }
}

TEST(GetGrupiBlock, WithoutTheSchemaConfigurationTheRunFails)
{
    tesk::ServiceRegistry empty;
    tesk::workflow::WorkflowContext context;
    // The context does have a registry, only one with nothing in it, so the run fails on the
    // missing service and not on a null registry pointer.
    context.m_services = &empty;
    EXPECT_FALSE(coretest::startBlock("GetGrupi", {{"output", "groups"}}, context));
    EXPECT_FALSE(context.m_variables.contains("groups"));
}

} // namespace

} // namespace getgrupiblock_test
