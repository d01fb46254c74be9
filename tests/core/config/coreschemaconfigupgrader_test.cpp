// The core's upgrade chain as the schema configuration runs it, and the
// core's schema documents loaded with the chain installed.

#include "core/config/coreschema.h"
#include "core/config/coreschemaconfigupgrader.h"
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/coreschematestsupport.h"
#include "rest/entitytestsupport.h"
#include "schemaconfig/schemaconfigstoretestsupport.h"
#include "support/thrown.h"
#include "users/rulefeature.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace coreschemaconfigupgrader_test {

namespace {

using tesk::core::CoreSchemaConfigUpgrader;
using tesk::schemaconfig::SchemaConfig;
using tesk::schemaconfig::SchemaConfigUpgrader;
using testsupport::compactJson;
using testsupport::jsonMap;
using testsupport::jsonValue;

QVariantMap coreSchema()
{
    return coretest::schemaDocument(tesk::core::CORE_SCHEMA_RESOURCE);
}

QVariantMap coreDefaults()
{
    return coretest::schemaDocument(tesk::core::CORE_DEFAULT_CONFIG_RESOURCE);
}

// Returns the items of one list in their stored order. A missing "config", list or "items" reads
// as an empty map or list, so the caller gets an empty result and no error.
QVariantList itemsOf(const QVariantMap& values, const char* list)
{
    return values.value("config").toMap().value(list).toMap().value("items").toList();
}

// Walks the chain by asking for the step that starts at each version. Sixteen versions make
// fifteen steps, and each must end exactly where the next begins; a gap would stop an upgrade
// halfway with a version that no step takes.
TEST(CoreSchemaConfigUpgrader, TheVersionsJoinOnePathFrom1To13)
{
    const CoreSchemaConfigUpgrader chain;
    const double path[] = {1, 2, 3, 4, 5, 5.1, 5.2, 6, 6.1, 7, 8, 9, 10, 11, 12, 13};
    // The bound is i + 1 because path[i + 1] is read below; the last version, 13, is a target but
    // never a start.
    for (size_t i = 0; i + 1 < std::size(path); ++i) {
        SCOPED_TRACE(path[i]);
        const auto* step = chain.getUpgraderForVersion(path[i]);
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->getFromVersion(), path[i]);
        EXPECT_EQ(step->getToVersion(), path[i + 1]);
    }
    // Nothing starts at 13, which makes it the end of the chain.
    EXPECT_EQ(chain.getUpgraderForVersion(13), nullptr);
}

TEST(CoreSchemaConfigUpgrader, AMapAtTheTargetPassesUnchanged)
{
    // Start and target are both 13, so no step may run. The step from 1 would set "cert" to "None"
    // and the step from 9 would rename "ds.blacklist", so either of them running would show.
    const CoreSchemaConfigUpgrader chain;
    // Old keys no step would leave alone.
    const QVariantMap values = jsonMap(R"({"schema-version": 13, "config": {"policy.rule.rule": {"items": [
        {"id": 1, "cert": "x", "option_values": {"ds.blacklist": true}}]}}})");
    EXPECT_EQ(chain.upgradeConfiguration(13, values), values);
}

TEST(CoreSchemaConfigUpgrader, TheVersionOnlySteps)
{
    const CoreSchemaConfigUpgrader chain;
    const QVariantMap values = jsonMap(R"({"config": {"policy.rule.rule": {"items": [{"id": 1, "name": "r",
        "option_values": {"blacklist.filegroup.e.grouprow.group": true}}]}},
        "policy.zone.zone": {"items": [{"id": 1, "networks": ["0.0.0.0/0"]}]}})");
    const struct
    {
        double from;
        double to;
    } cases[] = {{5, 5.2}, {6, 6.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // Each case starts from a fresh copy, so the version number is the one thing that may
        // differ between input and result.
        QVariantMap at = values;
        at.insert("schema-version", c.from);
        QVariantMap expected = values;
        expected.insert("schema-version", c.to);
        EXPECT_EQ(compactJson(chain.upgradeConfiguration(c.to, at)), compactJson(expected));
    }

    // From 5 the file groups are converted next, and nothing of 4 -> 5 or before runs.
    QVariantMap at5 = values;
    at5.insert("schema-version", 5);
    // The step to 6 also creates the workflow list, empty here because the input has none. The
    // size check comes out as off with size 0, since the old options name neither.
    const QVariantMap at6 = chain.upgradeConfiguration(6, at5);
    EXPECT_EQ(compactJson(at6), compactJson(jsonMap(R"({"schema-version": 6, "config": {"policy.rule.rule": {"items": [
        {"id": 1, "name": "r", "option_values": {"blacklist.filegroup.e.group": true, "blacklist.filegroup.e.group.types":
            [{"type": "ALL", "size_check": false, "size_check.size": 0}]}}]},
        "policy.workflow.workflow": {"items": []}},
        "policy.zone.zone": {"items": [{"id": 1, "networks": ["0.0.0.0/0"]}]}})")));
}

TEST(CoreSchemaConfigUpgrader, AVersionNoStepTakesIsRefused)
{
    const CoreSchemaConfigUpgrader chain;
    // The version selects the step, so a number between two steps, such as 4.5, is refused and not
    // rounded. The text "four" converts to 0 and gives the same message as a real 0. Version 14
    // lies past the target and is refused too, not handed back unchanged.
    const struct
    {
        const char* values;
        const char* message;
    } cases[] = {
        {R"({"schema-version": 4.5})", "No upgrader available for version 4.5"},
        {R"({"schema-version": 0})", "No upgrader available for version 0"},
        {R"({"schema-version": "four"})", "No upgrader available for version 0"},
        {R"({"schema-version": 14})", "No upgrader available for version 14"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        EXPECT_EQ(testsupport::thrownMessage([&] { chain.upgradeConfiguration(13, jsonMap(c.values)); }, 0),
                  QString::fromUtf8(c.message));
    }
}

TEST(CoreSchemaConfigUpgrader, AVersionWithinTheFuzzyMarginJoinsThePath)
{
    const CoreSchemaConfigUpgrader chain;
    // The start version is 1e-13 above 5.2 and still selects the step from 5.2. The result carries
    // a plain 6, so the small difference does not travel on to later steps.
    const QVariantMap upgraded = chain.upgradeConfiguration(
        6, {{"schema-version", 5.2000000000001},
            {"config", jsonMap(R"({"policy.rule.rule": {"items": [{"option_values": {"whitelist.filegroup.x.grouprow.group": true}}]}})")}});
    EXPECT_EQ(compactJson(upgraded), compactJson(jsonMap(R"({"schema-version": 6, "config": {
        "policy.rule.rule": {"items": [{"option_values": {"whitelist.filegroup.x.group": true, "whitelist.filegroup.x.group.types":
            [{"type": "ALL", "size_check": false, "size_check.size": 0}]}}]},
        "policy.workflow.workflow": {"items": []}}})")));
}

TEST(CoreSchemaConfigUpgrader, AVersionStoredAsTextIsReadAsItsNumber)
{
    const CoreSchemaConfigUpgrader chain;
    const QVariantMap upgraded = chain.upgradeConfiguration(
        4, jsonMap(R"({"schema-version": "3", "config": {"policy.rule.rule": {"items": [
            {"id": 1, "scan.filescan.whitelist_filename": ["a"]}]}}})"));
    // The JSON comparison below would accept an integer 4 as well, so the type is checked on its
    // own: the text "3" goes in and a double comes out.
    EXPECT_EQ(upgraded.value("schema-version").typeId(), QMetaType::Double);
    EXPECT_EQ(compactJson(upgraded), compactJson(jsonMap(R"({"schema-version": 4, "config": {"policy.rule.rule": {"items": [
        {"id": 1, "whitelist.whitelist_filename": ["a"]}]}}})")));
}

// The version-1 fixture, with the real schema and the chain installed.
std::unique_ptr<SchemaConfig> coreStoreOver(const QVariantMap& defaults)
{
    auto store = std::make_unique<SchemaConfig>(coreSchema(), defaults, nullptr);
    // The documents are upgraded by the time getDefaultConfig returns, so the chain has to be in
    // place before the store is handed to a test.
    store->setConfigUpgrader(new CoreSchemaConfigUpgrader);
    return store;
}

TEST(CoreSchemaConfigUpgrader, ARealisticVersion1ConfigurationReaches13AsTheGoldenFileSays)
{
    const auto store = coreStoreOver(coretest::schemaDocument(QStringLiteral(":/test/schemaupgrade/version1.json")));
    // Both sides are compared as JSON documents. The order of keys and the C++ types of the
    // numbers do not matter there, but the order of items in a list does. On failure the whole
    // loaded document is printed, as the comparison itself does not say where the two differ.
    const QJsonDocument loaded(QJsonObject::fromVariantMap(store->getDefaultConfig()));
    const QVariantMap golden = coretest::schemaDocument(QStringLiteral(":/test/schemaupgrade/version1_upgraded.json"));
    EXPECT_EQ(loaded, QJsonDocument(QJsonObject::fromVariantMap(golden))) << loaded.toJson().toStdString();
}

TEST(CoreSchemaConfigUpgrader, TheDefaultDocumentLoadsAtVersion13WithTheBuiltInItems)
{
    const auto store = coreStoreOver(coreDefaults());
    const QVariantMap loaded = store->getDefaultConfig();
    EXPECT_EQ(loaded.value("schema-version").toDouble(), 13);

    // Id and name are joined into one text each, so a single comparison checks the number of
    // workflows, their ids, their names and their order.
    QStringList workflows;
    for (const QVariant& item : itemsOf(loaded, "policy.workflow.workflow")) {
        const QVariantMap workflow = item.toMap();
        workflows.append(QStringLiteral("%1 %2").arg(workflow.value("id").toString(), workflow.value("name").toString()));
        EXPECT_EQ(workflow.value("mutable"), QVariant(false));
        // A value that is no list is printed inside an outer array, so "[{}]" stands for one empty
        // map. The same wrapping explains the doubled brackets in the rule checks below.
        EXPECT_EQ(compactJson(workflow.value("option_values")), "[{}]");
    }
    EXPECT_EQ(workflows, (QStringList{"1 Default", "2 Skip images", "3 Executables only"}));

    EXPECT_EQ(compactJson(itemsOf(loaded, "policy.zone.zone")),
              compactJson(jsonValue(R"([{"id": 1, "name": "Everywhere", "description": "Every network", "active": true,
                                        "networks": ["*"]}])")));

    const QVariantList rules = itemsOf(loaded, "policy.rule.rule");
    // An assertion, not an expectation: the code below reads items 0 and 1, which would run past
    // the end of a shorter list.
    ASSERT_EQ(rules.size(), 2);
    const QVariantMap rule = rules.at(0).toMap();
    EXPECT_EQ(rule.value("name"), "Default");
    EXPECT_EQ(compactJson(rule.value("scan_allowed")), R"([["#"]])");
    EXPECT_EQ(compactJson(rule.value("result_allowed")), R"([[{"role":"#","visibility":3}]])");
    // The built-in rule is the one the upgrade to version 7 adds.
    EXPECT_EQ(compactJson(rules.at(1)), compactJson(coretest::schemaDocument(tesk::core::RULE_LOCKFEN_RESOURCE)));
}

// A rule with just an id, a name and a flag must come out with the values that the steps to 3 and
// to 9 write. No Lockfen rule joins it, so the step to 7 did not run, and the allow_cert values
// cannot come from the earlier step to 3: the schema supplies them. A change to those defaults has
// to be made in both places.
TEST(CoreSchemaConfigUpgrader, TheSchemaGivesARuleTheDefaultsTheUpgradersGive)
{
    QVariantMap defaults = coreDefaults();
    QVariantMap config = defaults.value("config").toMap();
    config.insert("policy.rule.rule", jsonMap(R"({"items": [{"id": 1, "name": "bare", "active": true}]})"));
    // The values were taken out as copies, so the changed "config" has to be put back for the
    // store to see it.
    defaults.insert("config", config);
    const auto store = coreStoreOver(defaults);
    EXPECT_EQ(compactJson(itemsOf(store->getDefaultConfig(), "policy.rule.rule")),
              compactJson(jsonValue(R"([{"id": 1, "name": "bare", "active": true, "allow_cert": false,
                  "allow_cert.cert": "None", "allow_cert.cert_validity": 24, "include_webhook_signature": false,
                  "include_webhook_signature.webhook_certificate_id": 0}])")));
}

TEST(CoreSchemaConfigUpgrader, TheSchemaRefusesWrongTypedFlagsAndNumbers)
{
    // Each case holds one value of the wrong type. Qt could convert the texts "24" and "1" or the
    // boolean true to a number, yet they are refused, so the check goes by the stored type and not
    // by what can be converted.
    const struct
    {
        const char* rule;
        const char* message;
    } cases[] = {
        {R"({"id": 1, "allow_cert": "yes"})", "Invalid item for type: rule, \"allow_cert\" is not a boolean"},
        {R"({"id": 1, "allow_cert.cert_validity": "24"})",
         "Invalid item for type: rule, \"allow_cert.cert_validity\" is not a number"},
        {R"({"id": 1, "include_webhook_signature.webhook_certificate_id": true})",
         "Invalid item for type: rule, \"include_webhook_signature.webhook_certificate_id\" is not a number"},
        {R"({"id": 1, "workflow_id": "1"})", "Invalid item for type: rule, \"workflow_id\" is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        QVariantMap defaults = coreDefaults();
        QVariantMap config = defaults.value("config").toMap();
        // Replaces the whole rule list, so the faulty rule is the only one the message can be
        // about.
        config.insert("policy.rule.rule", QVariantMap{{"items", QVariantList{jsonMap(c.rule)}}});
        defaults.insert("config", config);
        const auto store = coreStoreOver(defaults);
        // Building the store does not check the items; the error comes out of getDefaultConfig,
        // which is why just that call is wrapped.
        EXPECT_EQ(testsupport::thrownMessage([&] { store->getDefaultConfig(); }), QString::fromUtf8(c.message));
    }
}

TEST(CoreSchemaConfigUpgrader, TheRuleFeatureReadsTheDefaultRulesWorkflowsAndZone)
{
    // The store is given resource paths here, not parsed documents, so the schema resources are
    // initialised first, as schemaResource does for the other tests.
    tesk::core::initCoreSchema();
    SchemaConfig store(tesk::core::CORE_SCHEMA_RESOURCE, tesk::core::CORE_DEFAULT_CONFIG_RESOURCE, nullptr);
    store.setConfigUpgrader(new CoreSchemaConfigUpgrader);
    // The feature reads the store's current configuration, so the upgraded defaults are loaded
    // into the store before anything is asked of it.
    store.loadNewConfigurationVariant(store.getDefaultConfig());
    tesk::rest::RuleFeature feature(nullptr, &store);

    const QList<tesk::rest::Rule> rules = feature.getRules();
    ASSERT_EQ(rules.size(), 2);
    const tesk::rest::Rule& open = rules.at(0);
    EXPECT_EQ(open.id(), 1u);
    EXPECT_EQ(open.name, "Default");
    EXPECT_EQ(open.workflow.name, "Default");
    EXPECT_EQ(open.zone.networks, QSet<QString>{"*"});
    // The rule's "scan_allowed" is "#", which admits a caller with no roles at all. Its
    // "result_allowed" has the same mark with visibility 3, hence the next result.
    EXPECT_TRUE(open.isRoleScanEnabled({}));
    EXPECT_EQ(open.getRoleVisibility({}), 3);
    EXPECT_FALSE(open.allowCertificate);
    EXPECT_EQ(open.certificate, "None");

    const tesk::rest::Rule& lockfen = rules.at(1);
    EXPECT_EQ(lockfen.name, "Lockfen");
    // The stored rule refers to its workflow by id; the feature hands out the rule with that
    // workflow and its zone filled in.
    EXPECT_EQ(lockfen.workflow.name, "Executables only");
    EXPECT_EQ(lockfen.zone.name, "Everywhere");
    // Unlike the first rule, this one names a role, so a caller without roles is turned away and
    // role 4 is let in.
    EXPECT_FALSE(lockfen.isRoleScanEnabled({}));
    EXPECT_TRUE(lockfen.isRoleScanEnabled({"4"}));

    QStringList workflows;
    for (const tesk::rest::Workflow& workflow : feature.getWorkflows())
        workflows.append(QStringLiteral("%1 %2").arg(workflow.id()).arg(workflow.name));
    EXPECT_EQ(workflows, (QStringList{"1 Default", "2 Skip images", "3 Executables only"}));
    ASSERT_EQ(feature.getZones().size(), 1);
    EXPECT_EQ(feature.getZones().at(0).name, "Everywhere");
}

// A chain whose built-in rule file cannot be used, from version 6.1 on.
SchemaConfigUpgrader* chainWithRuleFile(const QString& path)
{
    using namespace tesk::core;
    // The chain starts at 6.1, so the step that reads the file is the first to run. The steps up
    // to 13 are there so that the path is complete and the rule file is the only thing that can
    // stop it.
    return new SchemaConfigUpgrader({new CoreSchemaConfigUpgrader6_1to7(path), new CoreSchemaConfigUpgrader7to8,
                                     new CoreSchemaConfigUpgrader8to9, new CoreSchemaConfigUpgrader9to10,
                                     new CoreSchemaConfigUpgrader10to11, new CoreSchemaConfigUpgrader11to12,
                                     new CoreSchemaConfigUpgrader12to13});
}

TEST(CoreSchemaConfigUpgrader, AFailedStepLeavesTheStoredConfigurationAsItWas)
{
    // The one rule is not named Lockfen, so the step to 7 has to read its file and cannot pass the
    // map through early.
    const QVariantMap at61 = jsonMap(R"({"schema-version": 6.1, "config-serial": 3, "config": {"policy.rule.rule": {
        "items": [{"id": 1, "name": "r", "active": true}]}}})");
    const struct
    {
        const char* path;
        const char* message;
    } cases[] = {
        {":/test/schemaupgrade/missing.json", "Error loading rule lockfen"},
        {":/test/schemaupgrade/lockfen_not_json.json", "Error to parse rule lockfen"},
        {":/test/schemaupgrade/lockfen_array.json", "Error to get rule lockfen object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Every case gets its own store, so the saves counted below belong to that case alone.
        testsupport::PolicyStore policy(coreSchema(), coreDefaults());
        policy.store.setConfigUpgrader(chainWithRuleFile(QString::fromUtf8(c.path)));
        // The exported form and the number of saves are noted before the attempts. Together they
        // show later that a failed upgrade changed neither the configuration in use nor what was
        // saved.
        const QVariantMap before = policy.store.exportConfig();
        const int saves = policy.saved().size();

        QString error;
        EXPECT_FALSE(policy.store.importConfig(at61, QStringLiteral("admin"), &error, false));
        EXPECT_EQ(error, QString::fromUtf8(c.message));
        // The upgrade without an import fails the same way: it returns an empty map and hands the
        // step's message to the caller in place of an exception.
        EXPECT_EQ(policy.store.upgradeConfiguration(at61, &error), QVariantMap());
        EXPECT_EQ(error, QString::fromUtf8(c.message));

        EXPECT_EQ(policy.saved().size(), saves);
        EXPECT_EQ(policy.store.exportConfig(), before);
    }
}

} // namespace

} // namespace coreschemaconfigupgrader_test
