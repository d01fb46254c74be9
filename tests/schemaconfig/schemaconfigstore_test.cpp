/*
 * Checks a schema-driven configuration store through its public calls: reading and listing items,
 * changing items and pages, importing, exporting, upgrading, and reading while another thread
 * imports. Apart from the default-configuration test, the tests build a PolicyStore, whose store
 * starts with rules 1 to 4 and whose bookkeeping records accepted saves and can refuse them. A
 * change travels through validation and a save request before it becomes current, so the tests
 * compare the returned error, the recorded saves and what later reads give. Small pre-processor
 * and generator classes leave traces in items or lists, which makes the order and the thread of
 * the store's callbacks visible.
 */
#include "schemaconfig/schemaconfig.h"

#include "common/foundation/logtestsupport.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/qtprinters.h"

#include <QtCore/QJsonObject>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace schemaconfigstore_test {

using tesk::schemaconfig::SchemaConfig;
using testsupport::jsonMap;
using testsupport::PolicyStore;
using testsupport::policyValues;

namespace {

const QString RULE = QStringLiteral("rule");
const QString WORKFLOW = QStringLiteral("workflow");
const QString NAME = QStringLiteral("name");

// Appends its tag to the item's "trail" and notes whether "active" reached it.
class TrailStep : public SchemaConfig::PreProcessor
{
public:
    TrailStep(QString tag, std::atomic<bool>* sawActive = nullptr)
        : m_tag(std::move(tag))
        , m_sawActive(sawActive)
    {
    }
    QVariantMap process(const QVariantMap& item) override
    {
        // The flag pointer may be null, and the flag is only ever raised here, so one item
        // carrying the key is enough to leave it true for the rest of the test.
        if (m_sawActive && item.contains(QStringLiteral("active")))
            *m_sawActive = true;
        QVariantMap result = item;
        // A missing trail reads as an empty list, so the first step starts it: after step A the
        // item holds ["A"], after step B ["A", "B"]. The order in the list is therefore the order
        // in which the steps ran.
        result.insert(QStringLiteral("trail"), item.value(QStringLiteral("trail")).toStringList() << m_tag);
        return result;
    }

private:
    QString m_tag;
    // Borrowed from the test and optional; it has to stay alive as long as the step may be run.
    std::atomic<bool>* m_sawActive;
};

// A step that only adds to what a listing shows.
class ShownTrailStep : public TrailStep
{
public:
    using TrailStep::TrailStep;
    // This answer is what makes the store leave the step out when an item is read with
    // ItemUse::Record; a plain TrailStep, which does not override it, still runs there.
    bool showsOnly() const override { return true; }
};

// Logs each run in a list shared between generators and returns its name as the generated content:
// name "a" gives {"values": ["a"]}. The log shows call order, the content shows which generator
// filled a member.
class RecordingGenerator : public SchemaConfig::SchemaConfigGenerator
{
public:
    RecordingGenerator(QString name, QStringList* calls)
        : m_name(std::move(name))
        , m_calls(calls)
    {
    }
    QVariantMap generate() override
    {
        m_calls->append(m_name);
        return {{QStringLiteral("values"), QVariantList{m_name}}};
    }

private:
    QString m_name;
    // Borrowed; the list must outlive the last getSchema call that can reach this generator.
    QStringList* m_calls;
};

// Works on a copy, so the map passed in keeps its old name.
QVariantMap renamed(const QVariantMap& item, const QString& name)
{
    QVariantMap result = item;
    result.insert(NAME, name);
    return result;
}

QStringList namesOf(const QList<QVariant>& items)
{
    QStringList names;
    // An item without a name adds an empty string instead of being skipped, so positions in the
    // result match positions in the listing.
    for (const QVariant& item : items)
        names.append(item.toMap().value(NAME).toString());
    return names;
}

// The rule list of an exported document, its item `index` renamed.
QVariantMap withRuleRenamed(QVariantMap document, int index, const QString& name)
{
    // Each value() call gives a copy of the nested map, so changing the innermost item alone would
    // not reach the document. The edited copies are put back level by level: item, items, entry,
    // config, document.
    QVariantMap config = document.value(QStringLiteral("config")).toMap();
    QVariantMap entry = config.value(QStringLiteral("policy.rule.rule")).toMap();
    QVariantList items = entry.value(QStringLiteral("items")).toList();
    // The index counts within the exported list, not by id, and must be in range. In the fixture's
    // export, index 0 is rule 2, "second".
    items[index] = renamed(items.at(index).toMap(), name);
    entry.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rule.rule"), entry);
    document.insert(QStringLiteral("config"), config);
    return document;
}

TEST(SchemaConfigStoreTest, GetItemGivesActiveItemsPreProcessed)
{
    PolicyStore policy;
    struct Case
    {
        const char* what;
        QString type;
        quint64 id;
        QVariantMap expected;
    };
    // The last three cases expect an empty map: getItem tells neither an inactive item from a
    // missing one nor an unknown type from an unknown id. The first case expects last_modified to
    // be filled in with 0 where the stored item has none.
    const QList<Case> cases{
        {"an item without last_modified", RULE, 2,
         jsonMap(R"({"id": 2, "name": "second", "enabled": true, "workflow_id": 1, "last_modified": 0})")},
        {"an item with last_modified", RULE, 1,
         jsonMap(R"({"id": 1, "name": "first", "enabled": true, "mutable": true, "workflow_id": 1,
             "option_values": {"a.api_key": "k1", "a.level": 1}, "last_modified": 1700000000000})")},
        {"an inactive item", RULE, 3, {}},
        {"a missing id", RULE, 99, {}},
        {"an unknown type", QStringLiteral("zone"), 1, {}},
    };
    for (const Case& c : cases) {
        const QVariantMap item = policy.store.getItem(c.type, c.id);
        // Compared as JSON objects, so the numeric types inside the variants do not decide the
        // result; a 2 held as an integer equals a 2 held as a double.
        EXPECT_EQ(QJsonObject::fromVariantMap(item), QJsonObject::fromVariantMap(c.expected)) << c.what;
        EXPECT_FALSE(item.contains(QStringLiteral("active"))) << c.what;
    }
}

TEST(SchemaConfigStoreTest, ListsFollowTheirOrderAndTellWhetherTheListExists)
{
    PolicyStore policy;
    bool ok = false;
    const QList<QVariant> rules = policy.store.listItems(RULE, &ok);
    EXPECT_TRUE(ok);
    // Rules 2 and 1 come first because the stored order names them; 3 and 4 follow. Unlike
    // getItem, the listing includes the inactive rule, "hidden".
    EXPECT_EQ(namesOf(rules), (QStringList{"second", "first", "hidden", "fixed"}));
    EXPECT_EQ(rules.first().toMap().value(QStringLiteral("last_modified")), QVariant(0));

    // An unknown type and an existing but empty list both give no items, so only the ok flag can
    // tell them apart. It is still true from the call above, which proves that the store resets
    // it.
    EXPECT_TRUE(policy.store.listItems(QStringLiteral("zone"), &ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(SchemaConfigStoreTest, DisplayPreProcessorsRunAfterTheCleanerInRegistrationOrder)
{
    PolicyStore policy;
    // Listing once before registering gives the store the chance to keep a processed listing; the
    // listing check further down would then fail if old results were handed out again.
    ASSERT_FALSE(policy.store.listItems(RULE).isEmpty());
    std::atomic<bool> sawActive{false};
    policy.store.registerDisplayPreProcessor(RULE, new TrailStep(QStringLiteral("A"), &sawActive));
    policy.store.registerDisplayPreProcessor(RULE, new TrailStep(QStringLiteral("B")));

    const QVariantMap item = policy.store.getItem(RULE, 1);
    EXPECT_EQ(item.value(QStringLiteral("trail")).toStringList(), (QStringList{"A", "B"}));
    EXPECT_FALSE(sawActive) << "the cleaner runs first";
    EXPECT_EQ(policy.store.listItems(RULE).first().toMap().value(QStringLiteral("trail")).toStringList(),
              (QStringList{"A", "B"}))
        << "listed rules are processed by the pre-processors registered since";
    // Steps are registered per type, so a workflow passes through none of the rule steps.
    EXPECT_FALSE(policy.store.getItem(WORKFLOW, 1).contains(QStringLiteral("trail")));
}

TEST(SchemaConfigStoreTest, AnItemReadForARecordSkipsOnlyThePreProcessorsThatShow)
{
    PolicyStore policy;
    policy.store.registerDisplayPreProcessor(RULE, new TrailStep(QStringLiteral("A")));
    // Placed between two ordinary steps to show that leaving it out keeps the order of the others:
    // A, shown, B becomes A, B.
    policy.store.registerDisplayPreProcessor(RULE, new ShownTrailStep(QStringLiteral("shown")));
    policy.store.registerDisplayPreProcessor(RULE, new TrailStep(QStringLiteral("B")));
    const QString trail = QStringLiteral("trail");

    EXPECT_EQ(policy.store.getItem(RULE, 1).value(trail).toStringList(), (QStringList{"A", "shown", "B"}));
    const QVariantMap record = policy.store.getItem(RULE, 1, SchemaConfig::ItemUse::Record);
    EXPECT_EQ(record.value(trail).toStringList(), (QStringList{"A", "B"}));
    EXPECT_FALSE(record.contains(QStringLiteral("active"))) << "the cleaner is no showing step";
    // The filled-in or stored time belongs to a record as much as to a displayed item.
    EXPECT_EQ(record.value(QStringLiteral("last_modified")), policy.store.getItem(RULE, 1).value(QStringLiteral("last_modified")));
    EXPECT_TRUE(policy.store.getItem(RULE, 3, SchemaConfig::ItemUse::Record).isEmpty()) << "inactive";
    // Handing an item straight to preProcessItem follows the same rule for records, even when the
    // item is empty and comes from no stored list.
    EXPECT_EQ(policy.store.preProcessItem(RULE, QVariantMap(), SchemaConfig::ItemUse::Record).value(trail).toStringList(),
              (QStringList{"A", "B"}));
}

TEST(SchemaConfigStoreTest, GeneratorsCompleteTheSchemaInNameOrder)
{
    PolicyStore policy;
    QStringList calls;
    QStringList replacedCalls;
    // Registered as b, then a, so that registration order and name order differ. The second
    // registration under "a" takes the place of the first, whose separate list must stay empty.
    policy.store.registerSchemaConfigGenerator(QStringLiteral("b"), new RecordingGenerator("b", &calls));
    policy.store.registerSchemaConfigGenerator(QStringLiteral("a"), new RecordingGenerator("replaced", &replacedCalls));
    policy.store.registerSchemaConfigGenerator(QStringLiteral("a"), new RecordingGenerator("a", &calls));

    const QVariantMap schema = policy.store.getSchema(false);
    EXPECT_EQ(calls, (QStringList{"a", "b"}));
    EXPECT_TRUE(replacedCalls.isEmpty());
    const QVariantMap config = schema.value(QStringLiteral("config")).toMap();
    EXPECT_EQ(config.value(QStringLiteral("a")), QVariant(QVariantMap{{"values", QVariantList{"a"}}}))
        << "a generated member replaces the stored one";
    // The generators write under "config" only; the "schema" part is still what the fixture
    // supplied.
    EXPECT_EQ(schema.value(QStringLiteral("schema")), testsupport::policySchema().value(QStringLiteral("schema")));

    const QVariantMap configOnly = policy.store.getSchema(true);
    EXPECT_EQ(configOnly.keys(), QList<QString>{QStringLiteral("config")});
    EXPECT_EQ(configOnly.value(QStringLiteral("config")), QVariant(config));
    // Both getSchema calls ran the two generators, the config-only one included, which doubles the
    // recorded sequence.
    EXPECT_EQ(calls, (QStringList{"a", "b", "a", "b"})) << "nothing is cached";
}

TEST(SchemaConfigStoreTest, ModifyItemRefusesOrSavesTheChange)
{
    struct Case
    {
        const char* what;
        QString type;
        quint64 id;
        QVariantMap values;
        bool refuseSave;
        QString error;
    };
    // Each case changes one thing about the request, and the error is either a short code or a
    // full sentence. "No change" sends workflow_id as 1.0 to show that numbers are compared by
    // value, not by type. The reserved keys are reported sorted, and a valid name sent with them
    // is not applied.
    const QList<Case> cases{
        {"an unknown id", RULE, 99, {{"name", "x"}}, false, "404"},
        {"an unknown type", "zone", 1, {{"name", "x"}}, false, "404"},
        {"an immutable item", RULE, 4, {{"name", "x"}}, false, "IMMUTABLE"},
        {"reserved keys", RULE, 1, jsonMap(R"({"active": true, "id": 1, "name": "x"})"), false,
         "Invalid key(s) sent: active, id"},
        {"no change", RULE, 1, {{"name", "first"}, {"workflow_id", 1.0}}, false, "SAME"},
        {"a refused value", RULE, 1, {{"enabled", "yes"}}, false,
         "Invalid item for type: rule, \"enabled\" is not a boolean"},
        {"a refused save", RULE, 1, {{"name", "renamed"}}, true, "DB"},
        {"a change", RULE, 1, {{"name", "renamed"}}, false, ""},
    };
    for (const Case& c : cases) {
        // A new store for each case keeps the one successful change from affecting other cases.
        PolicyStore policy;
        // A filled cache must not hide the change.
        ASSERT_EQ(namesOf(policy.store.listItems(RULE)).value(1), QStringLiteral("first"));
        if (c.refuseSave)
            policy.refuse(1);
        // Starting from a non-empty text proves that a successful call clears the error, not
        // merely that it leaves it alone.
        QString error = QStringLiteral("unset");
        const bool changed = policy.store.modifyItem(c.type, c.id, c.values, QStringLiteral("admin"), &error);
        EXPECT_EQ(changed, c.error.isEmpty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // Position 1 in the listing is rule 1, since rule 2 is ordered before it. value(1) gives
        // an empty string if the list is shorter, so a missing item fails the comparison without
        // an out-of-range access.
        const QString name = namesOf(policy.store.listItems(RULE)).value(1);
        EXPECT_EQ(name, c.error.isEmpty() ? QStringLiteral("renamed") : QStringLiteral("first")) << c.what;
        // A refused save is not counted by the fixture, so the refused case expects 0 just like
        // those that fail validation.
        EXPECT_EQ(policy.saved().size(), c.error.isEmpty() ? 1 : 0) << c.what;
        if (!c.error.isEmpty())
            continue;
        const QVariantMap saved = policy.lastSaved();
        // One accepted change brings the serial to 6; a second save for the same change would show
        // here as a higher number.
        EXPECT_EQ(saved.value(QStringLiteral("config-serial")), QVariant(6.0));
        EXPECT_EQ(policy.skippedHistory(), std::vector<bool>{false});
        const QVariantMap item = policy.store.getItem(RULE, 1);
        EXPECT_GT(item.value(QStringLiteral("last_modified")).toLongLong(), 1700000000000) << "stamped anew";
        EXPECT_EQ(item.value(QStringLiteral("option_values")), QVariant(jsonMap(R"({"a.api_key": "k1", "a.level": 1})")))
            << "other members stay";
    }
}

TEST(SchemaConfigStoreTest, CreatedAndDeletedItems)
{
    PolicyStore policy;
    QString error;
    quint64 id = 0;
    // Both "id" and "active" are sent with values that must not win: the new rule gets the next id
    // after 4 and is active. This differs from modifyItem, which rejects those keys.
    ASSERT_TRUE(policy.store.createItem(RULE, jsonMap(R"({"name": "new", "active": false, "id": 1})"),
                                        QStringLiteral("admin"), &error, &id))
        << error.toStdString();
    EXPECT_EQ(id, 5u);
    const QVariantMap created = policy.store.getItem(RULE, 5);
    EXPECT_EQ(created.value(NAME), QVariant("new")) << "created items are active";
    EXPECT_EQ(created.value(QStringLiteral("mutable")), QVariant(true));
    EXPECT_EQ(namesOf(policy.store.listItems(RULE)).last(), QStringLiteral("new"));

    EXPECT_FALSE(policy.store.createItem(QStringLiteral("zone"), {}, QStringLiteral("admin"), &error));
    EXPECT_EQ(error, QStringLiteral("404"));

    // The successful deletion stands last on purpose: the saved document inspected below is then
    // the one without rule 2. The order goes from ids 2, 1 to just 1, while rule 5 is not in it
    // and is still listed at the end.
    const QList<QPair<quint64, QString>> deletions{{4, "IMMUTABLE"}, {99, "404"}, {2, ""}};
    for (const auto& [deleted, expected] : deletions) {
        EXPECT_EQ(policy.store.deleteItem(RULE, deleted, QStringLiteral("admin"), &error), expected.isEmpty());
        EXPECT_EQ(error, expected) << deleted;
    }
    EXPECT_EQ(namesOf(policy.store.listItems(RULE)), (QStringList{"first", "hidden", "fixed", "new"}));
    const QVariantMap entry =
        policy.lastSaved().value(QStringLiteral("config")).toMap().value(QStringLiteral("policy.rule.rule")).toMap();
    EXPECT_EQ(entry.value(QStringLiteral("order")), QVariant(QVariantList{1.0})) << "the deleted id leaves the order";

    // The new order names only rules 5 and 1; the ones left out, 3 and 4, keep their relative
    // places behind them.
    ASSERT_TRUE(policy.store.reorderItems(RULE, {5, 1}, QStringLiteral("admin"), &error));
    EXPECT_EQ(namesOf(policy.store.listItems(RULE)), (QStringList{"new", "first", "hidden", "fixed"}));
}

TEST(SchemaConfigStoreTest, PagesAreReadAndChangedThroughTheirFields)
{
    PolicyStore policy;
    bool ok = false;
    // The page "policy.rule" gives its fields only; the rules themselves live under the separate
    // key "policy.rule.rule".
    EXPECT_EQ(policy.store.getPage(QStringLiteral("policy.rule"), &ok), jsonMap(R"({"audit": false})"));
    EXPECT_TRUE(ok);
    policy.store.getPage(QStringLiteral("policy.none"), &ok);
    EXPECT_FALSE(ok);

    // The cases run against one store and depend on their order: the refused value must leave
    // audit false, or the second case would not report SAME, and only the last one changes it.
    const QList<QPair<QVariantMap, QString>> changes{
        {jsonMap(R"({"audit": "on"})"), "Invalid item for type: rule, \"audit\" is not a boolean"},
        {jsonMap(R"({"audit": false})"), "SAME"},
        {jsonMap(R"({"audit": true})"), ""},
    };
    for (const auto& [values, expected] : changes) {
        QString error;
        EXPECT_EQ(policy.store.modifyPage(QStringLiteral("policy.rule"), values, QStringLiteral("admin"), &error),
                  expected.isEmpty());
        EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(policy.store.getPage(QStringLiteral("policy.rule")), jsonMap(R"({"audit": true})"));
}

TEST(SchemaConfigStoreTest, RuleOptionsMustFitTheirWorkflowsOptions)
{
    PolicyStore policy;
    // An option of the wrong type is named in the error, while one the workflow does not have
    // gives the message without a name.
    const QList<QPair<const char*, QString>> cases{
        {R"({"a.level": 2, "a.api_key": "k2"})", ""},
        {R"({"a.level": "high"})",
         "Invalid item for type: rule, \"option_values\" does not fit the options of workflow 1: \"a.level\""},
        {R"({"a.unknown": 1})", "Invalid item for type: rule, \"option_values\" does not fit the options of workflow 1"},
    };
    for (const auto& [options, expected] : cases) {
        const QVariantMap values{{"workflow_id", 1}, {"option_values", jsonMap(options)}};
        QString error;
        EXPECT_EQ(policy.store.modifyItem(RULE, 2, values, QStringLiteral("admin"), &error), expected.isEmpty());
        EXPECT_EQ(error, expected) << options;
        // The same values go through createItem as well, with a name added, so both ways of
        // writing a rule must apply the same check and give the same text.
        QVariantMap created = values;
        created.insert(NAME, QStringLiteral("created"));
        EXPECT_EQ(policy.store.createItem(RULE, created, QStringLiteral("admin"), &error), expected.isEmpty());
        EXPECT_EQ(error, expected) << options;
    }
}

TEST(SchemaConfigStoreTest, AnExportedConfigurationImportsBackOnlyWhenChanged)
{
    PolicyStore policy;
    const QVariantMap exported = policy.store.exportConfig();
    EXPECT_EQ(exported.keys(), (QList<QString>{"config", "config-serial", "schema-version"}));
    EXPECT_EQ(namesOf(exported.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList()),
              (QStringList{"second", "first", "fixed"}))
        << "only active items";

    QString error = QStringLiteral("unset");
    // Index 0 is rule 2, so that is the rule that changes its name. The import replaces the whole
    // list, which is why rule 3, absent from the export, is gone afterwards.
    EXPECT_TRUE(policy.store.importConfig(withRuleRenamed(exported, 0, "changed"), QStringLiteral("admin"), &error,
                                          false));
    EXPECT_EQ(error, QString());
    for (const quint64 id : {1, 2, 4})
        EXPECT_FALSE(policy.store.getItem(RULE, id).isEmpty()) << "item " << id << " stays visible";
    EXPECT_EQ(policy.store.getItem(RULE, 2).value(NAME), QVariant("changed"));
    EXPECT_TRUE(policy.store.getItem(RULE, 3).isEmpty()) << "inactive items are not exported";
    EXPECT_EQ(policy.lastSaved().value("config-serial"), QVariant(6));
    EXPECT_EQ(policy.skippedHistory(), std::vector<bool>{false});

    // What the store saved exports to itself.
    error = QStringLiteral("unset");
    // Importing the store's own export must be recognised as unchanged and cause no save; the
    // count checked below stays at 1 from the first import.
    EXPECT_FALSE(policy.store.importConfig(policy.store.exportConfig(), QStringLiteral("admin"), &error, false));
    EXPECT_EQ(error, QStringLiteral("SAME"));
    EXPECT_EQ(policy.saved().size(), 1);
    // A re-import is saved without a history entry.
    EXPECT_TRUE(policy.store.importConfig(exported, QStringLiteral("admin"), &error, true));
    EXPECT_EQ(policy.skippedHistory(), (std::vector<bool>{false, true}));
}

// Breaks the rules' "enabled" on the way to the store.
class BreakingStoreStep : public SchemaConfig::PreProcessor
{
public:
    QVariantMap process(const QVariantMap& item) override
    {
        QVariantMap result = item;
        // A string where a boolean is required, so the document can be saved but fails validation
        // when it is loaded back.
        result.insert(QStringLiteral("enabled"), QStringLiteral("broken"));
        return result;
    }
};

TEST(SchemaConfigStoreTest, ARefusedImportLeavesTheCurrentConfiguration)
{
    struct Case
    {
        const char* what;
        QVariantMap document;
        int refusals;
        bool breakOnStore;
        QString error;
        int saves;
    };
    // Taken from a separate store, since every case imports into a store of its own.
    const QVariantMap exported = PolicyStore().store.exportConfig();
    const QVariantMap changed = withRuleRenamed(exported, 0, "changed");
    // Both broken documents start from the renamed one, so they differ from the current
    // configuration and cannot be turned away as SAME before the check under test.
    QVariantMap tooNew = changed;
    tooNew.insert(QStringLiteral("schema-version"), 4);
    QVariantMap invalid = changed;
    QVariantMap invalidConfig = invalid.value("config").toMap();
    invalidConfig.insert("policy.rule", jsonMap(R"({"values": {"audit": 3}})"));
    invalid.insert("config", invalidConfig);
    // With no saves, the import stopped before or at the first save. With two, the new document
    // was saved, did not load, and the previous one was written back; the last two cases differ
    // only in whether that second save is accepted.
    const QList<Case> cases{
        {"an invalid value", invalid, 0, false, "Invalid item for type: rule, \"audit\" is not a boolean", 0},
        {"a newer version", tooNew, 0, false, "Configuration version is too new, max supported version: 3", 0},
        {"a refused save", changed, 1, false, "Unable to save new configuration", 0},
        {"a saved document that does not load", changed, 0, true, "Unable to save configuration", 2},
        {"the write-back refused too", changed, 0, true, "Unable to save backup configuration", 2},
    };
    for (const Case& c : cases) {
        PolicyStore policy;
        if (c.breakOnStore)
            policy.store.registerStorePreProcessor(RULE, new BreakingStoreStep);
        // The write-back is the second save; this handler runs after the fixture's.
        QObject::connect(&policy.store, &SchemaConfig::newConfiguration_signal, &policy.store,
                         [&, count = 0](const QString&, bool* accepted, bool) mutable {
                             // The counter lives inside the handler and starts at 0 for each
                             // case's connection. The fixture's handler has already recorded the
                             // save when this one refuses it, so the last case still expects two
                             // saves.
                             if (++count == 2 && c.error.contains(QLatin1String("backup")))
                                 *accepted = false;
                         },
                         Qt::DirectConnection);
        policy.refuse(c.refusals);
        const QVariantMap before = policy.store.exportConfig();
        QString error;
        EXPECT_FALSE(policy.store.importConfig(c.document, QStringLiteral("admin"), &error, false)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // Comparing the whole export as JSON text shows that no part of the refused document
        // stayed behind, whatever stage the import reached.
        EXPECT_EQ(QJsonDocument::fromVariant(policy.store.exportConfig()).toJson(),
                  QJsonDocument::fromVariant(before).toJson())
            << c.what;
        EXPECT_EQ(policy.saved().size(), c.saves) << c.what;
        if (c.saves == 2) {
            EXPECT_EQ(policy.skippedHistory(), (std::vector<bool>{false, true}))
                << "the write-back skips the history";
        }
    }
}

TEST(SchemaConfigStoreTest, AnUnloadableDocumentKeepsThePreviousConfiguration)
{
    PolicyStore policy;
    // Must exist before the loads below, because it is the log lines they write that are checked.
    testsupport::LogCapture capture;
    // The first document has no schema-version and no rules; the second is well formed but has a
    // number where "enabled" needs a boolean. The text that is not JSON goes through the slot
    // below, so both entry points are covered.
    const QList<QVariantMap> documents{
        jsonMap(R"({"config": {}})"),
        jsonMap(R"({"schema-version": 3, "config": {"policy.rule.rule": {"items": [{"id": 1, "enabled": 1}]}}})"),
    };
    for (const QVariantMap& document : documents)
        policy.store.loadNewConfigurationVariant(document);
    policy.store.loadNewConfiguration_slot(QStringLiteral("{not json"));
    EXPECT_EQ(namesOf(policy.store.listItems(RULE)), (QStringList{"second", "first", "hidden", "fixed"}));
    const QList<QString> lines = capture.linesWithId(1608);
    // One line per failed load. ASSERT stops the test here if the number differs.
    ASSERT_EQ(lines.size(), 3);
    for (const QString& line : lines)
        EXPECT_TRUE(line.contains(QLatin1String("Unable to load configuration, revert to previous one")))
            << line.toStdString();
}

// The policy document with rule 1 named so.
QVariantMap renamedFirstRule(const QString& name)
{
    // Rule 1 is the first entry of the stored list, although it is shown second in a listing. As
    // with the exported document, the copies have to be put back at each level.
    QVariantMap document = policyValues();
    QVariantMap config = document.value(QStringLiteral("config")).toMap();
    QVariantMap rules = config.value(QStringLiteral("policy.rule.rule")).toMap();
    QVariantList items = rules.value(QStringLiteral("items")).toList();
    QVariantMap first = items.first().toMap();
    first.insert(QStringLiteral("name"), name);
    items.first() = first;
    rules.insert(QStringLiteral("items"), items);
    config.insert(QStringLiteral("policy.rule.rule"), rules);
    document.insert(QStringLiteral("config"), config);
    return document;
}

// A follower of the current document hears of each document made current,
// once reads give it, and of nothing else.
TEST(SchemaConfigStoreTest, EachDocumentMadeCurrentIsAnnouncedOnceReadsGiveIt)
{
    struct Case
    {
        const char* what;
        std::function<void(PolicyStore&)> change;
        // The first rule's name as each announcement's handler read it.
        QStringList read;
    };
    // Used directly as one case and again inside the refused one, where only the fixture's refusal
    // makes the outcome differ.
    const auto renamed = [](PolicyStore& policy) {
        QString error;
        policy.store.modifyItem(RULE, 1, {{"name", "renamed"}}, QStringLiteral("admin"), &error);
    };
    const Case cases[] = {
        {"a change taken", renamed, {"renamed"}},
        {"a change refused",
         [&](PolicyStore& policy) {
             // Makes the next save fail, so the change passes validation and is dropped at the
             // last stage; no announcement may follow.
             policy.refuse(1);
             renamed(policy);
         },
         {}},
        {"a document loaded",
         [](PolicyStore& policy) { policy.store.loadNewConfigurationVariant(renamedFirstRule(QStringLiteral("loaded"))); },
         {"loaded"}},
        {"a document that does not load",
         [](PolicyStore& policy) { policy.store.loadNewConfiguration_slot(QStringLiteral("{not json")); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyStore policy;
        QStringList read;
        // Reading from inside the handler is the point of the test: an announcement sent before
        // the switch would record the old name "first". The direct connection runs the handler
        // during the emission, so the list is complete when the change returns.
        QObject::connect(
            &policy.store, &SchemaConfig::configurationChanged_signal, &policy.store,
            [&] { read << policy.store.getItem(RULE, 1).value(QStringLiteral("name")).toString(); },
            Qt::DirectConnection);
        c.change(policy);
        EXPECT_EQ(read, c.read);
    }
}

TEST(SchemaConfigStoreTest, UpgradeGivesTheCheckedDocumentOrTheFailure)
{
    PolicyStore policy;
    QString error;
    QVariantMap older = policyValues();
    // The fixture's schema supports version 3, so version 2 needs an upgrade step; without one the
    // result is an empty map and the reason is in the error.
    older.insert(QStringLiteral("schema-version"), 2);
    EXPECT_TRUE(policy.store.upgradeConfiguration(older, &error).isEmpty());
    EXPECT_EQ(error, QStringLiteral("Can't upgrade configuration"));

    // A single step from 2 to 3 covers the whole gap between the document and the schema.
    policy.store.setConfigUpgrader(new tesk::schemaconfig::SchemaConfigUpgrader(
        {new tesk::schemaconfig::SchemaConfigUpgrader::EmptyUpgrader(2, 3)}));
    error.clear();
    const QVariantMap upgraded = policy.store.upgradeConfiguration(older, &error);
    EXPECT_EQ(error, QString());
    EXPECT_EQ(upgraded.value(QStringLiteral("schema-version")), QVariant(3.0));
    // The upgraded document lists rules as an export does: ordered, and without the inactive rule
    // 3.
    EXPECT_EQ(namesOf(upgraded.value("config").toMap().value("policy.rule.rule").toMap().value("items").toList()),
              (QStringList{"second", "first", "fixed"}));
}

TEST(SchemaConfigStoreTest, TheDefaultConfigurationIsSavedWithItsItemsVisible)
{
    // Built without the PolicyStore fixture, so the test itself has to answer the save request.
    SchemaConfig store(testsupport::policySchema(), policyValues(), nullptr);
    QString saved;
    // The store waits for no reply other than the accepted flag, so the handler must set it before
    // the emission ends; the direct connection ensures that.
    QObject::connect(&store, &SchemaConfig::newConfiguration_signal, &store,
                     [&](const QString& configuration, bool* accepted, bool) {
                         saved = configuration;
                         *accepted = true;
                     },
                     Qt::DirectConnection);
    store.loadDefaultConfig_slot();
    EXPECT_FALSE(saved.isEmpty());
    // The inactive rule is missing from the default configuration, while the immutable rule 4 can
    // be read, so its active state was set.
    EXPECT_EQ(namesOf(store.listItems(RULE)), (QStringList{"second", "first", "fixed"}));
    EXPECT_FALSE(store.getItem(RULE, 4).isEmpty());
}

// A display pre-processor of rules that reads the rule's workflow, noting
// the thread it ran on and what it read.
class WorkflowReader : public SchemaConfig::PreProcessor
{
public:
    explicit WorkflowReader(SchemaConfig* store)
        : m_store(store)
    {
    }
    QVariantMap process(const QVariantMap& item) override
    {
        // Calls back into the store while the store is processing a rule, which must not deadlock.
        // It reads a workflow, not a rule, so this step does not trigger itself. The store is read
        // before the mutex is taken, so the mutex is never held across that call.
        const QVariantMap workflow = m_store->getItem(WORKFLOW, item.value("workflow_id").toULongLong());
        std::lock_guard locker(lock);
        threads.append(QThread::currentThread());
        reads.append(workflow.value(NAME).toString());
        return item;
    }

    // Guards the two lists below, which process() fills from several threads; the test takes it
    // too before looking at them.
    std::mutex lock;
    QList<QThread*> threads;
    QStringList reads;

private:
    SchemaConfig* m_store;
};

TEST(SchemaConfigStoreTest, CallsGiveTheSameAnswerFromEveryThread)
{
    PolicyStore policy;
    // Read before the reader is registered; the reader returns items unchanged, so later answers
    // must equal this one exactly.
    const QVariantMap before = policy.store.getItem(RULE, 1);
    auto* reader = new WorkflowReader(&policy.store);
    policy.store.registerDisplayPreProcessor(RULE, reader);
    policy.store.start();

    EXPECT_EQ(policy.store.getItem(RULE, 1), before);
    QVariantMap fromThread;
    // A plain std::thread, neither the store's thread nor the one that created it. join() comes
    // before the comparison, so fromThread is complete when it is read.
    std::thread other([&] { fromThread = policy.store.getItem(RULE, 1); });
    other.join();
    EXPECT_EQ(fromThread, before);

    // Validating a change pre-processes the rule on the store's own thread.
    QString error;
    ASSERT_TRUE(policy.store.modifyItem(RULE, 1, {{"name", "renamed"}}, QStringLiteral("admin"), &error))
        << error.toStdString();
    std::lock_guard locker(reader->lock);
    // The store object is itself the thread, so its address identifies work done there. The next
    // check shows that reads from the test's thread are processed on that thread and not handed
    // over.
    EXPECT_TRUE(reader->threads.contains(&policy.store));
    EXPECT_TRUE(reader->threads.contains(QThread::currentThread()));
    // Every nested read found the workflow "scan"; an empty name from a failed read would make the
    // two numbers differ.
    EXPECT_EQ(reader->reads.count(QStringLiteral("scan")), reader->reads.size());
}

TEST(SchemaConfigStoreTest, ReadsOnSeveralThreadsWhileAnotherImports)
{
    PolicyStore policy;
    policy.store.start();
    const QVariantMap exported = policy.store.exportConfig();
    // The only two names rule 2 may ever have during the test; anything else, an empty name
    // included, means a reader saw a state between two documents.
    const QStringList names{QStringLiteral("second"), QStringLiteral("changed")};

    std::atomic<bool> importing{true};
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (importing) {
                // Faults are counted in an atomic and checked once after the threads have ended,
                // so the readers need no test assertions of their own.
                if (!names.contains(policy.store.getItem(RULE, 2).value(NAME).toString()))
                    ++wrong;
                const QList<QVariant> rules = policy.store.listItems(RULE);
                // Four rules before the first import, three after it, because the exported
                // document leaves out the inactive rule.
                if (rules.size() != 4 && rules.size() != 3)
                    ++wrong;
            }
        });
    }
    std::thread importer([&] {
        for (int round = 0; round < 20; ++round) {
            QString error;
            // Even rounds import "changed" and odd rounds "second", so each document differs from
            // the current one. Importing the same name twice in a row would give SAME, which
            // counts as wrong here.
            policy.store.importConfig(withRuleRenamed(exported, 0, names.at(1 - round % 2)), QStringLiteral("admin"),
                                      &error, false);
            if (!error.isEmpty())
                ++wrong;
        }
        // Ends the readers' loops; without it joining them below would never return.
        importing = false;
    });
    importer.join();
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
    // One save per round, which also shows that no import was skipped or had to be written back.
    EXPECT_EQ(policy.saved().size(), 20);
}

} // namespace

}  // namespace schemaconfigstore_test
