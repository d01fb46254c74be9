// Changing and removing external scanners and actions with the blocks run
// directly: the configuration store on the real database module with its
// external-item validators, and the rule feature over a schema configuration
// of the core's own schema whose rules and workflows select items by hash.

#include "core/config/coreschematestsupport.h"
#include "core/configeventfence.h"
#include "core/coreblockrun.h"

#include "common/foundation/serviceregistry.h"
#include "core/config/externalitemblocks.h"
#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configpathlock.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/dbpgmodule.h"
#include "support/eventloopwait.h"
#include "support/externalitemvalidators.h"
#include "support/pgcluster.h"
#include "support/qtprinters.h"
#include "users/entityfeatures.h"
#include "users/rulefeature.h"

#include <QtCore/QCryptographicHash>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace externalitemblocks_it {

using tesk::core::RemoveExternalItemBlock;
using tesk::rest::ConfigDb;
using tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH;
using tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH;

namespace {

// The option keys under which rules and workflows list the hashes they select. The kind lies in
// the key alone: one hash under ACTION_KEY means an action, under SCANNER_KEY a scanner.
const QString SCANNER_KEY = QStringLiteral("external_scanner.engines");
const QString ACTION_KEY = QStringLiteral("external_action.scripts");

// Lower-case hex of the SHA-256 over the UTF-8 bytes of the command, worked out here so that the
// hash the store writes is checked against a second calculation.
QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// The four constants are initialised in the order they are written, so the commands have to stand
// before the hashes made from them.
const QString OLD_COMMAND = QStringLiteral("/bin/scan-a");
const QString NEW_COMMAND = QStringLiteral("/bin/scan-b");
const QString OLD = sha256(OLD_COMMAND);
const QString NEW = sha256(NEW_COMMAND);

QVariantMap defaultDocument()
{
    return coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE);
}

// A list that is missing anywhere along the way gives an empty result and no error. rule() takes
// the first element of this result, so the default document must hold at least one rule.
QVariantList defaultItems(const QString& list)
{
    return defaultDocument().value("config").toMap().value(list).toMap().value("items").toList();
}

// The shipped default rule under another id and name.
QVariantMap rule(int id, const QVariantMap& options, bool changeable = true)
{
    // Starting from a shipped rule keeps its remaining fields, so a test names just the id, the
    // options and whether the rule may be changed.
    QVariantMap item = defaultItems(tesk::core::RULE_LIST_PATH).first().toMap();
    item.insert("id", id);
    item.insert("name", QStringLiteral("rule %1").arg(id));
    item.insert("mutable", changeable);
    item.insert("option_values", options);
    return item;
}

// These come after the built-in workflows in policyWith(), and optionsOf() returns the first
// match, so an id must not be one that a built-in workflow has. The tests use 4 and 5.
QVariantMap workflow(int id, const QVariantMap& options)
{
    return {{"id", id}, {"name", QStringLiteral("workflow %1").arg(id)}, {"description", "kept"}, {"active", true},
            {"mutable", true}, {"workflow", QVariantMap()}, {"option_values", options}};
}

// The core's fresh configuration with these rules in this order, and these
// workflows after the built-in ones.
QVariantMap policyWith(const QVariantList& rules, const QVariantList& workflows)
{
    // toMap() returns a copy, so the changed "config" has to be put back into the document below;
    // without that insert the defaults would be returned unchanged.
    QVariantMap document = defaultDocument();
    QVariantMap config = document.value("config").toMap();
    // The order follows the argument: rules 1, 2 and 3 give the order 1, 2, 3. The test of a
    // refused rewrite depends on it, as it checks which rules were reached before the refusal.
    QVariantList order;
    for (const QVariant& item : rules)
        order.append(item.toMap().value("id"));
    config.insert(tesk::core::RULE_LIST_PATH, QVariantMap{{"items", rules}, {"order", order}});
    config.insert(tesk::core::WORKFLOW_LIST_PATH,
                  QVariantMap{{"items", defaultItems(tesk::core::WORKFLOW_LIST_PATH) + workflows}});
    document.insert("config", config);
    return document;
}

// The items of a list without the time of their last change.
QVariantList itemsOf(tesk::schemaconfig::SchemaConfig& schema, const QString& type)
{
    // Saving a record changes "last_modified", so with that field in place a record rewritten and
    // then put back could not be compared with its earlier state.
    QVariantList items;
    for (const QVariant& item : schema.listItems(type)) {
        QVariantMap map = item.toMap();
        map.remove("last_modified");
        items.append(map);
    }
    return items;
}

// Returns the options of the first item with this id. A missing id is recorded as a failure and
// gives an empty map, so the test goes on to its other checks instead of stopping.
QVariantMap optionsOf(const QVariantList& items, int id)
{
    for (const QVariant& item : items) {
        if (item.toMap().value("id").toInt() == id)
            return item.toMap().value("option_values").toMap();
    }
    ADD_FAILURE() << "no item " << id;
    return {};
}

// A value that starts with "&" names a workflow variable, which modify() and remove() set before
// the block runs. "err_msg" is different: its plain value "refusal" is the name of the variable
// the removal writes its reason into.
const QVariantMap MODIFY{{"id", "&item_id"}, {"input", "&body"}, {"user", "&user.name"}};
const QVariantMap REMOVE{{"id", "&item_id"}, {"err_msg", "refusal"}};

// A store on the suite's database with the entity features over the policy.
class FeaturedStore
{
public:
    // The rule feature is built over the schema passed in, the policy store the tests read back
    // afterwards. Without the validators the store refuses changes to external items, which one
    // test needs.
    FeaturedStore(tesk::Extension::ExtensionManager* manager, tesk::schemaconfig::SchemaConfig& schema,
                  bool withValidators)
    {
        store.init(manager);
        tesk::rest::registerEntityFeatureTypes(store);
        if (withValidators)
            testsupport::addExternalItemValidators(store);
        store.setFeatures({{qMetaTypeId<tesk::rest::RuleFeature*>(), new tesk::rest::RuleFeature(nullptr, &schema)}});
    }
    ConfigDb store;
};

// Both lists empty and numbered from 1 again for every test; the scanners
// "a" (1, OLD_COMMAND) and "b" (2) and the action "act" (1, OLD_COMMAND).
class ExternalItemBlocksIT : public testsupport::DbpgSuite<ExternalItemBlocksIT>
{
public:
    static constexpr const char* database = "externalitemblocks_it";
    static constexpr const char* instance = "external-blocks";
    static constexpr bool requireCluster = true;

protected:
    void SetUp() override
    {
        // RESTART IDENTITY sets the counters back as well as emptying the tables; without it the
        // ids 1 and 2 written out in the tests would be right for the first test alone.
        testsupport::runSql(setup, QStringLiteral("TRUNCATE setup.shared_external_scanner RESTART IDENTITY;"
                                                  "TRUNCATE setup.shared_external_action RESTART IDENTITY"));
        // Built after the tables are emptied, so the store starts from empty lists and not from
        // items of the test before.
        featured = std::make_unique<FeaturedStore>(manager, policy.store, true);
        // Has to come before the first add(), which passes the fence.
        fence.follow(store());
        // The blocks find the store and the policy through this registry, so a test can put
        // another store in their place by adding it for the same type.
        services.add<ConfigDb>(&store());
        services.add<tesk::schemaconfig::SchemaConfig>(&policy.store);
        context.m_services = &services;
        // The order of these calls decides the ids: "a" becomes 1 and "b" 2, while "act" is 1 in
        // its own table. "act" shares the command of "a" and so its hash, which lets tests prove
        // that the kinds are told apart by key.
        ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, "a", OLD_COMMAND));
        ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, "b", QStringLiteral("/bin/other")));
        ASSERT_TRUE(add(EXTERNAL_ACTIONS_CONFIG_PATH, "act", OLD_COMMAND));
    }

    // Destroys the store while the policy its rule feature works on still exists. The registry
    // keeps its pointer to the store, so no block may run after this.
    void TearDown() override { featured.reset(); }

    ConfigDb& store() { return featured->store; }

    // Passes the fence before writing, as modify() and remove() do. The text of a refusal is
    // dropped here; the caller sees just false.
    bool add(const QString& path, const QString& name, const QString& command)
    {
        QString error;
        EXPECT_TRUE(fence.pass(setup));
        return store().insert(path, {{"name", name}, {"command", command}}, QString(), error);
    }

    // Loading a policy does not count as saving it: policy.saved() is still empty afterwards,
    // which the tests that expect no rewrite depend on.
    void usePolicy(const QVariantList& rules, const QVariantList& workflows)
    {
        policy.store.loadNewConfigurationVariant(policyWith(rules, workflows));
    }

    // The variables are replaced as a whole, so an "_errorCode" left by an earlier run is gone and
    // a test can take what it finds as the result of this run.
    bool modify(const QString& path, const QVariant& id, const QVariantMap& input)
    {
        EXPECT_TRUE(fence.pass(setup));
        context.m_variables = {{"item_id", id}, {"body", input}, {"user.name", "LOCAL/admin"}};
        return coretest::startBlock(QStringLiteral("ModifyExternalItem"), coretest::withOption(MODIFY, "config", path),
                                    context);
    }

    // Replaces the variables like modify(), so a "refusal" of an earlier removal cannot be
    // mistaken for one of this call. A removal needs neither an input nor a user.
    bool remove(const QString& path, const QVariant& id)
    {
        EXPECT_TRUE(fence.pass(setup));
        context.m_variables = {{"item_id", id}};
        return coretest::startBlock(QStringLiteral("RemoveExternalItem"), coretest::withOption(REMOVE, "config", path),
                                    context);
    }

    // Items come back with their id as text, so 1 is compared as "1". An item that is not there
    // gives an empty map, which the tests use to show that a removal took place.
    QVariantMap item(const QString& path, int id)
    {
        // The key map turns the path into the name of the list in the document: the scanners path
        // gives "external_scanners".
        const QVariantList items =
            store().getConfiguration(path).value(tesk::rest::g_external_key_map.value(path).toString()).toList();
        for (const QVariant& entry : items) {
            if (entry.toMap().value("id") == QString::number(id))
                return entry.toMap();
        }
        return {};
    }

    QVariant variable(const QString& name) const { return context.m_variables.value(name); }

    // Rule 1 selects nothing, so a test that does not call usePolicy() starts with every scanner
    // and action it adds unused and free to be removed.
    testsupport::PolicyStore policy{coretest::schemaDocument(tesk::core::CORE_SCHEMA_RESOURCE),
                                    policyWith({rule(1, {})}, {})};
    coretest::ConfigEventFence fence;
    // Declared after the policy and therefore destroyed before it, since the feature inside refers
    // to the policy store.
    std::unique_ptr<FeaturedStore> featured;
    tesk::ServiceRegistry services;
    tesk::workflow::WorkflowContext context;
};

TEST_F(ExternalItemBlocksIT, ANameOnlyChangeWritesTheItemAndNoRule)
{
    usePolicy({rule(1, {{SCANNER_KEY, QStringList{OLD}}})}, {workflow(4, {{SCANNER_KEY, QStringList{OLD}}})});
    // The command is the old one, so its hash stays the same. The rule and the workflow select
    // that hash, yet there is nothing to move.
    EXPECT_TRUE(modify(EXTERNAL_SCANNERS_CONFIG_PATH, 1, {{"name", "renamed"}, {"command", OLD_COMMAND}}));
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1),
              (QVariantMap{{"id", "1"}, {"name", "renamed"}, {"command", OLD_COMMAND}, {"cmd_hash", OLD}}));
    // Looks at the saves and not at the content: writing the same options once more would also
    // fail here.
    EXPECT_TRUE(policy.saved().isEmpty());
    EXPECT_FALSE(variable("_errorCode").isValid());
}

TEST_F(ExternalItemBlocksIT, ACommandChangeMovesTheFirstSelectionOfTheKindInRulesAndWorkflows)
{
    // OLD stands twice in the scanner list to show that one occurrence is replaced: x, OLD, OLD
    // becomes x, NEW, OLD. The same hash under the actions' key and the unrelated option "scan.a"
    // must stay.
    const QVariantMap twice{{SCANNER_KEY, QStringList{"x", OLD, OLD}}, {ACTION_KEY, QStringList{OLD}}, {"scan.a", 5}};
    // Holds the hash under the actions' key and an empty scanner list. Looking for the hash
    // without regard to the key would wrongly rewrite rule 2 and workflow 5.
    const QVariantMap actionOnly{{ACTION_KEY, QStringList{OLD}}, {SCANNER_KEY, QStringList()}};
    usePolicy({rule(1, twice), rule(2, actionOnly), rule(3, {})},
              {workflow(4, {{SCANNER_KEY, QStringList{OLD}}}), workflow(5, actionOnly)});
    const QVariantList rulesBefore = itemsOf(policy.store, "rule");
    const QVariantList workflowsBefore = itemsOf(policy.store, "workflow");

    ASSERT_TRUE(modify(EXTERNAL_SCANNERS_CONFIG_PATH, 1, {{"name", "a"}, {"command", NEW_COMMAND}}))
        << variable("_errorMsgString").toString().toStdString();
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("cmd_hash"), NEW);
    // The action has the same command, but it is an item of its own and keeps its hash when the
    // scanner changes.
    EXPECT_EQ(item(EXTERNAL_ACTIONS_CONFIG_PATH, 1).value("cmd_hash"), OLD);

    // Only the two records that select the scanner are saved, rules first.
    ASSERT_EQ(policy.saved().size(), 2);
    QVariantList rulesAfter = itemsOf(policy.store, "rule");
    QVariantList workflowsAfter = itemsOf(policy.store, "workflow");
    QVariantMap expected = twice;
    // The rewritten list is compared as a QVariantList, although the test put in a QStringList.
    expected.insert(SCANNER_KEY, QVariantList{"x", NEW, OLD});
    EXPECT_EQ(QVariant(optionsOf(rulesAfter, 1)), QVariant(expected));
    EXPECT_EQ(QVariant(optionsOf(workflowsAfter, 4).value(SCANNER_KEY)), QVariant(QVariantList{NEW}));
    // Apart from those option lists every record is as it was.
    const auto restored = [](QVariantList items, int id, const QVariantMap& options) {
        // Works on its own copy of the list and puts the original options back into the one
        // changed record. What is left can then be compared whole, so a change to any other field
        // or record shows up.
        for (QVariant& entry : items) {
            QVariantMap map = entry.toMap();
            if (map.value("id").toInt() == id)
                map.insert("option_values", options);
            entry = map;
        }
        return items;
    };
    rulesAfter = restored(rulesAfter, 1, twice);
    workflowsAfter = restored(workflowsAfter, 4, {{SCANNER_KEY, QStringList{OLD}}});
    EXPECT_EQ(QVariant(rulesAfter), QVariant(rulesBefore));
    EXPECT_EQ(QVariant(workflowsAfter), QVariant(workflowsBefore));
}

TEST_F(ExternalItemBlocksIT, TheOptionsIdReplacesOneTheInputCarries)
{
    // The id "2" in the input belongs to the scanner "b". If it won over the id from the option,
    // "b" would be renamed and "a" would stay.
    const QVariantMap input{{"id", "2"}, {"name", "renamed"}, {"command", OLD_COMMAND}};
    EXPECT_TRUE(modify(EXTERNAL_SCANNERS_CONFIG_PATH, 1, input));
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("name"), "renamed");
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 2).value("name"), "b");
    // The block must set the id on a copy of the input: the variable still holds "2" afterwards.
    EXPECT_EQ(variable("body"), QVariant(input));
}

TEST_F(ExternalItemBlocksIT, ARefusedItemFailsWith400AndChangesNothing)
{
    usePolicy({rule(1, {{SCANNER_KEY, QStringList{OLD}}})}, {});
    // The first row shows that a caller may not send "cmd_hash" even when it is the right one for
    // the new command. The last two rows use id 9, which neither list has, and the text names the
    // kind of item that was not found.
    const struct
    {
        const char* name;
        QString path;
        int id;
        QVariantMap input;
        QString error;
    } rows[] = {
        {"its own hash", EXTERNAL_SCANNERS_CONFIG_PATH, 1,
         {{"name", "a"}, {"command", NEW_COMMAND}, {"cmd_hash", NEW}}, "Invalid key: cmd_hash"},
        {"no command", EXTERNAL_SCANNERS_CONFIG_PATH, 1, {{"name", "a"}}, "Invalid value: command"},
        {"another item's name", EXTERNAL_SCANNERS_CONFIG_PATH, 1, {{"name", "b"}, {"command", NEW_COMMAND}},
         "name is duplicated: b"},
        {"an unknown scanner", EXTERNAL_SCANNERS_CONFIG_PATH, 9, {{"name", "z"}, {"command", NEW_COMMAND}},
         "External scanner is not found"},
        {"an unknown action", EXTERNAL_ACTIONS_CONFIG_PATH, 9, {{"name", "z"}, {"command", NEW_COMMAND}},
         "External action is not found"},
    };
    // Taken once before the loop, so the comparison at the end covers the sum of all the refused
    // runs.
    const QVariantMap scannersBefore = store().getConfiguration(EXTERNAL_SCANNERS_CONFIG_PATH);
    const QVariantMap actionsBefore = store().getConfiguration(EXTERNAL_ACTIONS_CONFIG_PATH);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(modify(row.path, row.id, row.input));
        EXPECT_EQ(variable("_errorCode"), 400);
        EXPECT_EQ(variable("_errorMsgString"), row.error);
    }
    EXPECT_EQ(store().getConfiguration(EXTERNAL_SCANNERS_CONFIG_PATH), scannersBefore);
    EXPECT_EQ(store().getConfiguration(EXTERNAL_ACTIONS_CONFIG_PATH), actionsBefore);
    EXPECT_TRUE(policy.saved().isEmpty());
}

TEST_F(ExternalItemBlocksIT, ARefusedRewriteKeepsTheItemAndTheRulesBeforeIt)
{
    const QVariantMap selecting{{SCANNER_KEY, QStringList{OLD}}};
    // Rule 2 cannot be changed and stands between two that can. The rewrite saves rule 1, is
    // refused at rule 2 and stops, so rule 3 and the workflow are not reached.
    usePolicy({rule(1, selecting), rule(2, selecting, false), rule(3, selecting)}, {workflow(4, selecting)});
    EXPECT_FALSE(modify(EXTERNAL_SCANNERS_CONFIG_PATH, 1, {{"name", "a"}, {"command", NEW_COMMAND}}));
    EXPECT_EQ(variable("_errorCode"), 400);
    EXPECT_EQ(variable("_errorMsgString"), "IMMUTABLE");
    // The item is written before the rules and is not put back when a rule refuses, so a false
    // result does not mean that nothing changed. Rules 2 and 3 still name the old hash.
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("cmd_hash"), NEW);
    const QVariantList rules = itemsOf(policy.store, "rule");
    EXPECT_EQ(optionsOf(rules, 1).value(SCANNER_KEY), QVariant(QVariantList{NEW}));
    EXPECT_EQ(optionsOf(rules, 2).value(SCANNER_KEY), QVariant(QStringList{OLD}));
    EXPECT_EQ(optionsOf(rules, 3).value(SCANNER_KEY), QVariant(QStringList{OLD}));
    EXPECT_EQ(optionsOf(itemsOf(policy.store, "workflow"), 4).value(SCANNER_KEY), QVariant(QStringList{OLD}));
}

// The store answers a path it has no validator for with false and no text:
// the rules must not be pointed at a hash no item has.
TEST_F(ExternalItemBlocksIT, APathWithoutValidatorIsRefusedAndRewritesNothing)
{
    usePolicy({rule(1, {{SCANNER_KEY, QStringList{OLD}}})}, {});
    // A second store over the same database and policy, differing from the fixture's store in that
    // it has no validators for external items.
    FeaturedStore bare(manager, policy.store, false);
    // Takes the place of the fixture's store in the registry, which is where the block looks for
    // it.
    services.add<ConfigDb>(&bare.store);
    const QVariantMap before = bare.store.getConfiguration(EXTERNAL_SCANNERS_CONFIG_PATH);
    // Tries a changed and an unchanged command, because the second has no hash to move and still
    // must not pass as a success. As the store gives no text, the message comes from the block.
    for (const QString& command : {NEW_COMMAND, OLD_COMMAND}) {
        SCOPED_TRACE(command.toStdString());
        EXPECT_FALSE(modify(EXTERNAL_SCANNERS_CONFIG_PATH, 1, {{"name", "renamed"}, {"command", command}}));
        EXPECT_EQ(variable("_errorCode"), 400);
        EXPECT_EQ(variable("_errorMsgString"), "External item could not be updated");
    }
    EXPECT_EQ(bare.store.getConfiguration(EXTERNAL_SCANNERS_CONFIG_PATH), before);
    EXPECT_TRUE(policy.saved().isEmpty());
    // The bare store ends with this test body, so the registry has to point back to the store that
    // lives on in the fixture.
    services.add<ConfigDb>(&store());
}

TEST_F(ExternalItemBlocksIT, AnUnusedItemIsRemovedOnceAndThenNotFound)
{
    ASSERT_TRUE(remove(EXTERNAL_SCANNERS_CONFIG_PATH, 1));
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1), QVariantMap());
    // Counted in the table itself, past the store: the row of "b" is the one left.
    EXPECT_EQ(testsupport::runSql(setup, "SELECT count(*) FROM setup.shared_external_scanner"), "1");
    EXPECT_FALSE(variable("refusal").isValid());

    EXPECT_FALSE(remove(EXTERNAL_SCANNERS_CONFIG_PATH, 1));
    // An item that is not there is reported through the "err_msg" variable, and no "_errorCode" is
    // set. Refused input takes the other way, with 400.
    EXPECT_EQ(variable("refusal"), "ITEM_NOT_FOUND");
    EXPECT_FALSE(variable("_errorCode").isValid());
}

TEST_F(ExternalItemBlocksIT, AnItemIsInUseOnlyUnderItsOwnKindsKey)
{
    // An empty refusal marks a row whose item is expected to be removed. The lists are written
    // with OLD, and the loop puts the real hash of the row's own item in its place.
    const struct
    {
        const char* name;
        // A scanner name, at most 15 letters.
        QString item;
        QVariantMap ruleOptions;
        QVariantMap workflowOptions;
        QString refusal;
    } rows[] = {
        {"a rule selects it", "ruled", {{SCANNER_KEY, QStringList{"x", OLD}}}, {}, "ITEM_IN_USED"},
        {"a workflow selects it", "chosen", {}, {{SCANNER_KEY, QStringList{OLD}}}, "ITEM_IN_USED"},
        {"under the actions' key only", "action-keyed", {{ACTION_KEY, QStringList{OLD}}}, {{ACTION_KEY, QStringList{OLD}}}, {}},
        {"an empty list", "unlisted", {{SCANNER_KEY, QStringList()}}, {{SCANNER_KEY, QStringList()}}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The name is added to the command so that the item gets a hash of its own: "/bin/scan-a
        // ruled" differs from the command of scanner "a", which has OLD.
        ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, row.item, OLD_COMMAND + QLatin1Char(' ') + row.item));
        const QString hash = sha256(OLD_COMMAND + QLatin1Char(' ') + row.item);
        // Works on a copy of the row's options and exchanges OLD for the new item's hash in every
        // list. Other entries such as "x" do not contain OLD and stay.
        const auto selecting = [&](QVariantMap options) {
            for (auto it = options.begin(); it != options.end(); ++it) {
                QStringList hashes = it->toStringList();
                hashes.replaceInStrings(OLD, hash);
                *it = hashes;
            }
            return options;
        };
        usePolicy({rule(1, selecting(row.ruleOptions))}, {workflow(4, selecting(row.workflowOptions))});
        // Items of refused rows remain in the list, so the id is read from the last entry, the
        // item just added, instead of being written out.
        const int id = store().getConfiguration(EXTERNAL_SCANNERS_CONFIG_PATH)
                           .value("external_scanners").toList().last().toMap().value("id").toInt();
        EXPECT_EQ(remove(EXTERNAL_SCANNERS_CONFIG_PATH, id), row.refusal.isEmpty());
        // remove() starts with fresh variables, so after a successful removal "refusal" is unset
        // and equals an invalid QVariant.
        EXPECT_EQ(variable("refusal"), row.refusal.isEmpty() ? QVariant() : QVariant(row.refusal));
        EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, id).isEmpty(), row.refusal.isEmpty());
    }
}

// The check reads the policy only once the path's lock is free: a rule that
// starts selecting the item meanwhile keeps it.
TEST_F(ExternalItemBlocksIT, ARemovalWaitsForThePathsLockBeforeItChecks)
{
    // Held in an optional so that the lock can be given up at a chosen point, before the end of
    // the scope.
    std::optional<tesk::rest::ConfigPathLock> held;
    held.emplace(EXTERNAL_SCANNERS_CONFIG_PATH);
    ASSERT_TRUE(fence.pass(setup));
    // Set up here and not through remove(), whose call would block this thread. The context
    // belongs to the other thread from its start until the join, so this thread must not touch it
    // in between.
    context.m_variables = {{"item_id", 1}};
    std::atomic<bool> done{false};
    // Starts as true, so the check for false below can succeed only if the block really returned
    // false.
    bool removed = true;
    std::thread remover([&] {
        removed = coretest::startBlock(QStringLiteral("RemoveExternalItem"),
                                       coretest::withOption(REMOVE, "config", EXTERNAL_SCANNERS_CONFIG_PATH), context);
        done = true;
    });
    // Once the block waits for the lock, a rule starts selecting the item: a
    // check made before the lock would miss it.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return tesk::rest::ConfigPathLock::waitingFor(EXTERNAL_SCANNERS_CONFIG_PATH) == 1; }, 30000));
    // The rule is changed through the policy store, which does not need the lock held on the
    // scanners path.
    QString error;
    EXPECT_TRUE(policy.store.modifyItem(QStringLiteral("rule"), 1,
                                        {{"option_values", QVariantMap{{SCANNER_KEY, QStringList{OLD}}}}},
                                        QStringLiteral("admin"), &error))
        << error.toStdString();
    // The rule is already saved and the block has still not returned, so its check lies ahead of
    // it.
    EXPECT_FALSE(done);
    held.reset();
    // The result is a plain bool written by the other thread; it may be read only after the join.
    remover.join();
    EXPECT_FALSE(removed);
    EXPECT_EQ(variable("refusal"), "ITEM_IN_USED");
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("name"), "a");
}

TEST_F(ExternalItemBlocksIT, AChangeWaitsForThePathsLockBeforeItReadsTheItem)
{
    usePolicy({rule(1, {{SCANNER_KEY, QStringList{OLD}}})}, {});
    std::optional<tesk::rest::ConfigPathLock> held;
    held.emplace(EXTERNAL_SCANNERS_CONFIG_PATH);
    ASSERT_TRUE(fence.pass(setup));
    // No "user.name" is set here, although the block's options refer to it, and the change is
    // still expected to succeed.
    context.m_variables = {{"item_id", 1}, {"body", QVariantMap{{"name", "a"}, {"command", NEW_COMMAND}}}};
    std::atomic<bool> done{false};
    bool changed = false;
    std::thread changer([&] {
        changed = coretest::startBlock(QStringLiteral("ModifyExternalItem"),
                                       coretest::withOption(MODIFY, "config", EXTERNAL_SCANNERS_CONFIG_PATH), context);
        done = true;
    });
    // Checked with EXPECT because an early return would leave the scope with the thread still
    // joinable, which ends the process. This way the lock is released and the thread joined even
    // after a failure.
    EXPECT_TRUE(testsupport::spinUntil(
        [&] { return tesk::rest::ConfigPathLock::waitingFor(EXTERNAL_SCANNERS_CONFIG_PATH) == 1; }, 30000));
    EXPECT_FALSE(done);
    // While the block waits, nothing is written yet: the item still has the old hash.
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("cmd_hash"), OLD);
    held.reset();
    changer.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("cmd_hash"), NEW);
    // One run has done both steps under the lock: the item has the new hash and the rule selects
    // it.
    EXPECT_EQ(optionsOf(itemsOf(policy.store, "rule"), 1).value(SCANNER_KEY), QVariant(QVariantList{NEW}));
}

TEST_F(ExternalItemBlocksIT, TheIdIsComparedAsItsNumber)
{
    // The counter is set to 6 as already used, so the next insert gets 7, the id the test needs.
    testsupport::runSql(setup, "SELECT setval(pg_get_serial_sequence('setup.shared_external_scanner', 'id'), 6)");
    ASSERT_TRUE(add(EXTERNAL_SCANNERS_CONFIG_PATH, "seven", QStringLiteral("/bin/seven")));
    ASSERT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 7).value("name"), "seven");
    // "07" and "7" differ as texts and are the same number, so the item is found and removed.
    EXPECT_TRUE(remove(EXTERNAL_SCANNERS_CONFIG_PATH, "07"));
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 7), QVariantMap());

    // 2^32 + 1 must not be read as item 1.
    EXPECT_FALSE(remove(EXTERNAL_SCANNERS_CONFIG_PATH, "4294967297"));
    // A number out of range is an input error with code 400, unlike an id that is valid but
    // unused, which gives ITEM_NOT_FOUND without a code.
    EXPECT_EQ(variable("_errorCode"), 400);
    EXPECT_FALSE(modify(EXTERNAL_SCANNERS_CONFIG_PATH, "4294967297", {{"name", "x"}, {"command", NEW_COMMAND}}));
    EXPECT_EQ(variable("_errorCode"), 400);
    // Cut to 32 bits, 4294967297 would be 1, and either call would have hit this scanner; its
    // command is unchanged.
    EXPECT_EQ(item(EXTERNAL_SCANNERS_CONFIG_PATH, 1).value("command"), OLD_COMMAND);
}

} // namespace

// The lookup is a static function over a stored document, so it needs neither a database nor the
// fixture.
TEST(RemoveExternalItemBlockTest, TheHashOfAnIdIsFoundOnlyInItsPathsList)
{
    // Item 8 has no "cmd_hash". Its row and the one for the absent id 9 both expect an empty text,
    // so the result does not tell a caller which of the two it met.
    const QVariantMap stored{{"external_scanners", QVariantList{QVariantMap{{"id", "7"}, {"cmd_hash", "h7"}},
                                                                QVariantMap{{"id", "8"}}}}};
    const struct
    {
        int id;
        QString path;
        QString hash;
    } rows[] = {
        {7, EXTERNAL_SCANNERS_CONFIG_PATH, "h7"},
        {8, EXTERNAL_SCANNERS_CONFIG_PATH, {}},
        {9, EXTERNAL_SCANNERS_CONFIG_PATH, {}},
        {7, EXTERNAL_ACTIONS_CONFIG_PATH, {}},
        {7, QStringLiteral("/admin/config/other"), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.toStdString() + " " + std::to_string(row.id));
        // The last two rows look for id 7 under other paths. The document has no list for the
        // actions path, and the other path is not one for external items, so the hash "h7" must
        // not turn up.
        EXPECT_EQ(RemoveExternalItemBlock::getCmdHashFromId(row.id, row.path, stored), row.hash);
    }
}

} // namespace externalitemblocks_it
