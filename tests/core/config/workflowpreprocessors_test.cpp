// The workflow items' display and store pre-processors with the shipped
// default scan definition and the real rule feature, alone and registered
// on the schema configuration over the core's schema documents.

#include "core/config/coreschema.h"
#include "core/config/coreschemaconfigupgrader.h"
#include "core/config/coreschematestsupport.h"
#include "core/config/workflowpreprocessors.h"
#include "core/coreworkflows.h"
#include "core/status/corestatusmanager.h"

#include "common/foundation/logtestsupport.h"
#include "rest/entitytestsupport.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "users/defaultworkflowoptions.h"
#include "users/rulefeature.h"

#include <gtest/gtest.h>

#include <functional>

namespace workflowpreprocessors_test {

namespace {

using namespace tesk::core;
using tesk::rest::DEFAULT_WF_OPTS;
using testsupport::compactJson;
using testsupport::jsonMap;

// Runs initCoreWorkflows() before it reads the definition, so a test can call this without any
// set-up. It is called many times in one process, so initCoreWorkflows() has to bear repetition.
QVariantMap defaultDefinition()
{
    initCoreWorkflows();
    return tesk::rest::getDefaultWorkflowContent();
}

TEST(DefaultWorkflowContent, TheShippedDefinitionIsTheDefaultOneWithItsOptionForm)
{
    const QVariantMap definition = defaultDefinition();
    EXPECT_EQ(definition.value("default"), QVariant(true));
    EXPECT_FALSE(definition.value("wf_options").toList().isEmpty());
    // The same resource read in a second way: the whole map must match, not just the two members
    // checked above.
    EXPECT_EQ(definition, coretest::schemaDocument(tesk::rest::DEFAULT_WORKFLOW_RESOURCE));
}

TEST(DefaultWorkflowContent, AnUnusableDefinitionIsEmptyAndLogsNothing)
{
    testsupport::LogCapture log;
    // Each path takes a different way to fail, yet the caller gets the same answer for all: an
    // empty map, with no exception and no error value.
    for (const char* path : {":/test/defaultworkflow/array.workflow", ":/test/defaultworkflow/empty.workflow",
                             ":/test/defaultworkflow/not_json.workflow", ":/test/defaultworkflow/missing.workflow"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(tesk::rest::getDefaultWorkflowContent(QString::fromUtf8(path)), QVariantMap());
    }
    // Compares the whole captured log rather than one message id, so a line from any component
    // would fail the test.
    EXPECT_EQ(log.sync(), QList<QString>());
}

// The option form the rule feature builds from the definition.
QVariantList formOf(const tesk::rest::RuleFeature& feature, const QVariantMap& definition)
{
    // The feature writes the form through a pointer; this wraps it into a value that can be
    // compared with an item's "workflow_ui".
    QList<QVariant> form;
    feature.fillWorkflowUiOption(definition, &form);
    return form;
}

// The three display pre-processors in their running order, over the rule
// feature of a store of the core's documents.
class WorkflowDisplayTest : public testing::Test
{
protected:
    // The innermost call runs first: definition, then options, then form. The options are filled
    // only when the definition says "default": true, and the form is built from the definition, so
    // another order would give a custom item neither the defaults nor the shipped form.
    QVariantMap shown(const QVariantMap& item)
    {
        return formBuilder.process(defaultOptions.process(defaultWorkflow.process(item)));
    }

    // The order of the members matters: the feature keeps the address of this store and the form
    // builder that of the feature. Members are built from top to bottom and destroyed in reverse,
    // so each pointer's target outlives its user.
    testsupport::PolicyStore policy{coretest::schemaDocument(CORE_SCHEMA_RESOURCE),
                                    coretest::schemaDocument(CORE_DEFAULT_CONFIG_RESOURCE)};
    tesk::rest::RuleFeature feature{nullptr, &policy.store};
    const QVariantMap definition = defaultDefinition();
    SchemaDefaultWorkflowPreProcessor defaultWorkflow;
    SchemaWorkflowDefaultOptionsPreProcessor defaultOptions;
    SchemaWorkflowPreProcessor formBuilder{&feature};
};

// Takes the options by value, so the shared default map stays as it is. A change replaces an
// existing key or adds a new one: three new keys and one existing key on top of 107 defaults give
// 110 options.
QVariantMap withOptions(QVariantMap options, const QVariantMap& changes)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        options.insert(it.key(), it.value());
    return options;
}

// A preset is tied to both "mutable": false and the exact name. A built-in "Default" with an own
// size of 50 loses the 50, while a mutable "Default", a "default" in lower case or a "Default "
// with a blank keeps it over the defaults. A custom definition is replaced whole in each case.
TEST_F(WorkflowDisplayTest, AnItemShowsTheDefaultDefinitionItsOptionsAndTheForm)
{
    const QVariantMap ownSize{{"scan.filescan.max_file_size", 50}};
    // A definition with an empty option list and without the default flag. Were it kept, neither
    // the options nor the form would be filled.
    const QVariantMap custom{{"wf_options", QVariantList()}, {"blocks", QVariantMap()}};
    const struct
    {
        const char* name;
        QVariantMap item;
        // The "option_values" expected after all three steps, whole and not just the changed keys.
        QVariantMap options;
    } cases[] = {
        {"a mutable Default keeps its values",
         {{"name", "Default"}, {"mutable", true}, {"option_values", ownSize}}, withOptions(DEFAULT_WF_OPTS, ownSize)},
        {"a built-in default in lower case gets no preset",
         {{"name", "default"}, {"mutable", false}, {"option_values", ownSize}}, withOptions(DEFAULT_WF_OPTS, ownSize)},
        {"a built-in Default with a trailing blank gets no preset",
         {{"name", "Default "}, {"mutable", false}, {"option_values", ownSize}}, withOptions(DEFAULT_WF_OPTS, ownSize)},
        {"a built-in Default holds its preset",
         {{"name", "Default"}, {"mutable", false}, {"option_values", ownSize}}, DEFAULT_WF_OPTS},
        {"a built-in Skip images holds exactly its preset",
         {{"name", "Skip images"}, {"mutable", false}, {"option_values", jsonMap(R"({"x.y": 1, "dlp.filescan": null})")}},
         tesk::rest::getDefaultWOImagesWorkflowOptions()},
        {"a built-in Executables only holds exactly its preset",
         {{"name", "Executables only"}, {"mutable", false}}, tesk::rest::getDefaultOnlyExecutablesWorkflowOptions()},
        {"a custom definition is replaced", {{"name", "mine"}, {"workflow", custom}, {"option_values", ownSize}},
         withOptions(DEFAULT_WF_OPTS, ownSize)},
        {"an existing null stays", {{"name", "mine"}, {"option_values", jsonMap(R"({"dlp.filescan": null})")}},
         withOptions(DEFAULT_WF_OPTS, {{"dlp.filescan", QVariant::fromValue(nullptr)}})},
        {"values the defaults lack stay before, among and after them, and an own value of a default wins",
         {{"name", "mine"}, {"option_values", jsonMap(R"({"0.first": 1, "m.among": 2, "zz.last": 3,
                                                          "archive.archive_handling.max_number_files": 7})")}},
         withOptions(DEFAULT_WF_OPTS,
                     {{"0.first", 1}, {"m.among", 2}, {"zz.last", 3}, {"archive.archive_handling.max_number_files", 7}})},
        {"no option values give exactly the defaults", {{"name", "mine"}}, DEFAULT_WF_OPTS},
        {"option values that are no map give the defaults", {{"name", "mine"}, {"option_values", "all"}},
         DEFAULT_WF_OPTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy from before the run, to show that the pre-processors work on their own map and
        // leave the caller's item as it was.
        const QVariantMap before = c.item;
        const QVariantMap item = shown(c.item);
        EXPECT_EQ(c.item, before);
        EXPECT_EQ(item.value("workflow").toMap(), definition);
        // Compared as JSON text, where a null and a missing key read differently. The case with a
        // null for "dlp.filescan" depends on that.
        EXPECT_EQ(compactJson(item.value("option_values")), compactJson(c.options));
        // The number of entries is checked on the map itself, beside the text.
        EXPECT_EQ(item.value("option_values").toMap().size(), c.options.size());
        EXPECT_EQ(compactJson(item.value("workflow_ui")), compactJson(formOf(feature, definition)));
        // The name decides which preset applies, so it must come through the three steps
        // unchanged.
        EXPECT_EQ(item.value("name"), c.item.value("name"));
    }
    // Pins the number of default options, so that one added to or dropped from the defaults is
    // noticed here. The cases above build their expectation from the same map and would not see
    // it.
    EXPECT_EQ(DEFAULT_WF_OPTS.size(), 107);
    // Guards the comparison of forms in the loop, which would also hold between two empty lists.
    EXPECT_FALSE(formOf(feature, definition).isEmpty());
}

TEST_F(WorkflowDisplayTest, WithoutTheDefaultFlagNoOptionIsFilledAndWithoutOptionsTheFormIsEmpty)
{
    // A flag that is false and a flag that is missing count the same: the definition is not the
    // default one.
    for (const char* flag : {R"({"default": false})", "{}"}) {
        SCOPED_TRACE(flag);
        const QVariantMap item{{"workflow", jsonMap(flag)}, {"option_values", jsonMap(R"({"a": 1})")}};
        // The whole item comes back equal, so {"a": 1} stays the only option and no new member
        // appears.
        EXPECT_EQ(defaultOptions.process(item), item);
    }
    // A stale form goes as well.
    const QVariantMap stale{{"workflow", jsonMap(R"({"default": true})")}, {"workflow_ui", QVariantList{1, 2}}};
    // The definition has the default flag but no "wf_options", so the old form [1, 2] is replaced
    // by an empty list and not left standing.
    EXPECT_EQ(formBuilder.process(stale).value("workflow_ui"), QVariant(QVariantList()));
    // Even an empty item gets the member, so a reader can count on finding "workflow_ui".
    EXPECT_TRUE(formBuilder.process({}).contains("workflow_ui"));
}

// The form is dropped from each item. For a built-in item both the definition and the options are
// stored as {}, whatever they held. For a changeable one the definition becomes {} only if it says
// "default": true, and its options stay. A missing "mutable" counts as changeable, and a missing
// or false "default" as a definition of its own.
TEST(WorkflowStorePreProcessor, WhatTheDisplaySideAddsIsNotStored)
{
    const struct
    {
        const char* name;
        const char* item;
        const char* stored;
        // Whether the message 2802 is expected. It is written just for a changeable item whose
        // definition is emptied; emptying a built-in item is silent.
        bool logged;
    } cases[] = {
        {"a changeable item on the default definition",
         R"({"name": "mine", "workflow": {"default": true, "wf_options": []}, "option_values": {"a": 1},
             "workflow_ui": [{}]})",
         R"({"name": "mine", "workflow": {}, "option_values": {"a": 1}})", true},
        {"a built-in item, also without the members",
         R"({"name": "Default", "mutable": false, "workflow_ui": []})",
         R"({"name": "Default", "mutable": false, "workflow": {}, "option_values": {}})", false},
        {"a built-in item on the default definition",
         R"({"name": "Default", "mutable": false, "workflow": {"default": true}, "option_values": {"a": 1}})",
         R"({"name": "Default", "mutable": false, "workflow": {}, "option_values": {}})", false},
        {"a changeable item on its own definition",
         R"({"name": "own", "mutable": true, "workflow": {"default": false, "blocks": {}}, "option_values": {"a": 1},
             "workflow_ui": [], "last_modified": 5})",
         R"({"name": "own", "mutable": true, "workflow": {"default": false, "blocks": {}}, "option_values": {"a": 1},
             "last_modified": 5})", false},
        {"a changeable item whose definition does not say default",
         R"({"name": "own", "workflow": {"blocks": {}}, "option_values": {"a": 1}, "workflow_ui": []})",
         R"({"name": "own", "workflow": {"blocks": {}}, "option_values": {"a": 1}})", false},
        {"an item marked changeable on the default definition",
         R"({"name": "mine", "mutable": true, "workflow": {"default": true, "blocks": {}}, "option_values": {"a": 1}})",
         R"({"name": "mine", "mutable": true, "workflow": {}, "option_values": {"a": 1}})", true},
        {"a built-in item on its own definition",
         R"({"name": "Default", "mutable": false, "workflow": {"default": false, "blocks": {}},
             "option_values": {"a": 1}, "workflow_ui": [{}]})",
         R"({"name": "Default", "mutable": false, "workflow": {}, "option_values": {}})", false},
        {"an empty item", "{}", "{}", false},
    };
    SchemaWorkflowStorePreProcessor store;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        const QVariantMap item = jsonMap(c.item);
        // The expected text is parsed and printed again, so the blanks and line breaks in the
        // table do not matter.
        EXPECT_EQ(compactJson(store.process(item)), compactJson(jsonMap(c.stored)));
        // The item passed in must keep its form and definition, as the result is a new map.
        EXPECT_EQ(item, jsonMap(c.item));
        const QList<QString> lines = log.linesWithId(2802);
        if (c.logged) {
            // Stops the test if the line is missing, since first() below needs a list that is not
            // empty.
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines.first().contains("Workflow uses default workflow json, not storing json"));
            EXPECT_TRUE(lines.first().contains("core.config"));
            // Both cases that log use the name "mine"; the line has to tell which workflow it is
            // about.
            EXPECT_TRUE(lines.first().contains("mine"));
        } else {
            EXPECT_EQ(lines, QList<QString>());
        }
    }
}

// The core's documents with the pre-processors registered.
class RegisteredWorkflowPreProcessorsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The definition has to be available before the pre-processors that show it are registered
        // and used.
        initCoreWorkflows();
        policy.store.setConfigUpgrader(new CoreSchemaConfigUpgrader);
        // Works on the members below, which are already built when SetUp runs.
        registerWorkflowPreProcessors(&policy.store, &feature, &engines, DbModeType::Standalone);
    }

    // Declared before the feature, which keeps the address of the store inside it.
    testsupport::PolicyStore policy{coretest::schemaDocument(CORE_SCHEMA_RESOURCE),
                                    coretest::schemaDocument(CORE_DEFAULT_CONFIG_RESOURCE)};
    tesk::rest::RuleFeature feature{nullptr, &policy.store};
    // No engine on line: the engine pre-processors leave the form alone.
    CoreStatusManager engines;
};

TEST_F(RegisteredWorkflowPreProcessorsTest, TheDisplayListRunsAfterTheItemCleanerInItsOrder)
{
    // A custom definition without the default flag: options are filled and
    // the form built only if the default definition came first.
    const QVariantMap item{{"id", 9}, {"name", "mine"}, {"active", true},
                           {"workflow", QVariantMap{{"wf_options", QVariantList()}}}};
    const QVariantMap shown = policy.store.preProcessItem("workflow", item);
    // "active" is taken out by the store's own item cleaner. If registering replaced that cleaner
    // instead of adding to the list, the member would still be here.
    EXPECT_FALSE(shown.contains("active"));
    EXPECT_EQ(shown.value("workflow").toMap(), defaultDefinition());
    EXPECT_EQ(compactJson(shown.value("option_values")), compactJson(DEFAULT_WF_OPTS));
    EXPECT_EQ(compactJson(shown.value("workflow_ui")), compactJson(formOf(feature, defaultDefinition())));

    // The way to storage: item 9 is changeable and on the default definition, so its "workflow"
    // becomes {} and "workflow_ui" goes. The options {"a": 1}, the time of change and the
    // document's two head members come through as they were.
    const QVariantMap document = jsonMap(R"({"schema-version": 13, "config-serial": 1, "config": {
        "policy.workflow.workflow": {"items": [{"id": 9, "name": "mine", "workflow_ui": [], "last_modified": 1,
                                                "workflow": {"default": true}, "option_values": {"a": 1}}]}}})");
    // Runs the whole document and not a single item, so it also shows that the store pre-processor
    // is bound to the right item list.
    EXPECT_EQ(compactJson(policy.store.preProcessConfigBeforeSave(document)),
              compactJson(jsonMap(R"({"schema-version": 13, "config-serial": 1, "config": {
        "policy.workflow.workflow": {"items": [{"id": 9, "name": "mine", "last_modified": 1, "workflow": {},
                                                "option_values": {"a": 1}}]}}})")));
}

TEST_F(RegisteredWorkflowPreProcessorsTest, TheBuiltInWorkflowsShowTheirPresetsAndTheShippedForm)
{
    bool ok = false;
    const QList<QVariant> items = policy.store.listItems("workflow", &ok);
    ASSERT_TRUE(ok);
    // In the order of the items in the core's default configuration, as the loop below pairs them
    // by position.
    const QVariantMap presets[] = {DEFAULT_WF_OPTS, tesk::rest::getDefaultWOImagesWorkflowOptions(),
                                   tesk::rest::getDefaultOnlyExecutablesWorkflowOptions()};
    // Has to hold before the loop, which indexes both lists from 0 to 2.
    ASSERT_EQ(items.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QVariantMap workflow = items.at(i).toMap();
        SCOPED_TRACE(workflow.value("name").toString().toStdString());
        EXPECT_EQ(compactJson(workflow.value("option_values")), compactJson(presets[i]));
        EXPECT_EQ(workflow.value("workflow").toMap(), defaultDefinition());
        EXPECT_EQ(compactJson(workflow.value("workflow_ui")), compactJson(formOf(feature, defaultDefinition())));
    }
    // The rule feature reads the same.
    EXPECT_EQ(compactJson(feature.getWorkflow(2).optionValues), compactJson(presets[1]));
}

TEST_F(RegisteredWorkflowPreProcessorsTest, AChangedWorkflowIsStoredWithOnlyItsOptionValues)
{
    QString error;
    quint64 id = 0;
    // Taken as displayed, with definition and form filled in. Sending both back below is what a
    // client does that edits an item it has read.
    const QVariantMap shownDefault = policy.store.getItem("workflow", 1);
    QVariantMap changes{{"name", "tuned"},
                        {"workflow", shownDefault.value("workflow")},
                        {"workflow_ui", shownDefault.value("workflow_ui")},
                        {"option_values", QVariantMap{{"scan.filescan.max_file_size", 75}}}};
    // Fills in the id of the new item, by which it is found in the saved document and read back
    // below.
    ASSERT_TRUE(policy.store.createItem("workflow", changes, QStringLiteral("admin"), &error, &id)) << error.toStdString();

    // Reads the document handed to storage and not the store's items, since those would come back
    // with the display members added.
    const QVariantList stored =
        policy.lastSaved().value("config").toMap().value("policy.workflow.workflow").toMap().value("items").toList();
    // Stays empty if the id is not found, and the comparisons below then fail.
    QVariantMap saved;
    for (const QVariant& item : stored) {
        if (item.toMap().value("id").toULongLong() == id)
            saved = item.toMap();
    }
    // compactJson puts a single value into a list, so an empty map prints as "[{}]".
    EXPECT_EQ(compactJson(saved.value("workflow")), "[{}]");
    // One option in, one option stored: the defaults that the display adds are not written along
    // with it.
    EXPECT_EQ(compactJson(saved.value("option_values")), R"([{"scan.filescan.max_file_size":75}])");
    EXPECT_FALSE(saved.contains("workflow_ui"));
    // The built-ins are stored bare.
    for (const QVariant& item : stored) {
        const QVariantMap workflow = item.toMap();
        // The new item has no "mutable" and so counts as changeable; it is passed over here and
        // checked above.
        if (workflow.value("mutable", true).toBool())
            continue;
        EXPECT_EQ(compactJson(workflow.value("option_values")), "[{}]");
        EXPECT_EQ(compactJson(workflow.value("workflow")), "[{}]");
    }

    // Reading completes the bare item again: the definition returns, the defaults fill in and the
    // stored 75 wins over the default.
    const QVariantMap readBack = policy.store.getItem("workflow", id);
    EXPECT_EQ(readBack.value("workflow").toMap(), defaultDefinition());
    EXPECT_EQ(compactJson(readBack.value("option_values")),
              compactJson(withOptions(DEFAULT_WF_OPTS, {{"scan.filescan.max_file_size", 75}})));
}

} // namespace

} // namespace workflowpreprocessors_test
