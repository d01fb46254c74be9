// Each step of the core's schema upgrade chain on small stored value maps,
// one table of cases per step; the maps are compared as JSON, so the
// numbers' C++ types do not matter unless a case says so.

#include "core/config/coreschemaconfigupgrader.h"
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/coreschematestsupport.h"
#include "rest/entitytestsupport.h"
#include "support/thrown.h"

#include <QtCore/QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace coreschemaupgradesteps_test {

namespace {

using namespace tesk::core;
using testsupport::compactJson;
using testsupport::jsonMap;

// One case: the stored map before the step, the map it must turn into, and a name that is printed
// when the two differ.
struct Row
{
    const char* name;
    QVariantMap input;
    QVariantMap expected;
};

QVariantMap listDocument(const char* list, const QByteArray& items)
{
    // The items are pasted in as JSON text, so they have to be a complete array. For example
    // rules("[]") gives {"config": {"policy.rule.rule": {"items": []}}}.
    return jsonMap(QByteArray(R"({"config": {")" + QByteArray(list) + R"(": {"items": )" + items + "}}}").constData());
}

QVariantMap rules(const QByteArray& items)
{
    return listDocument("policy.rule.rule", items);
}

QVariantMap zones(const QByteArray& items)
{
    return listDocument("policy.zone.zone", items);
}

// Rules and workflows, in that order of "config" (which JSON objects do not keep).
QVariantMap rulesAndWorkflows(const QByteArray& ruleItems, const QByteArray& workflowItems)
{
    return jsonMap(QByteArray(R"({"config": {"policy.rule.rule": {"items": )" + ruleItems
                              + R"(}, "policy.workflow.workflow": {"items": )" + workflowItems + "}}}")
                       .constData());
}

QVariantMap ruleOptions(const QByteArray& options)
{
    // Wraps an option map in a single rule with id 1, so that a case can show just the options it
    // is about.
    return rules("[{\"id\": 1, \"option_values\": " + options + "}]");
}

QVariantMap workflowOptions(const QByteArray& options)
{
    // The empty rule list is there on purpose: steps that work on both lists create a missing one,
    // and the expected map would otherwise have to differ from the input in that point as well.
    return rulesAndWorkflows("[]", "[{\"id\": 1, \"option_values\": " + options + "}]");
}

// One step object runs all the rows in turn, so anything it kept from one map would show up in the
// next. The row's name marks the failing case.
void expectRows(SchemaUpgradeStep& step, const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compactJson(step.upgrade(row.input)), compactJson(row.expected));
    }
}

// The step overwrites "cert" without looking at it: "site" becomes "None" just like a missing
// value. The list is written back even when there was none, and an item that is not a map, here 7,
// is replaced by a map holding nothing but the new key.
TEST(CoreSchemaUpgradeSteps, From1To2EveryRuleNamesNoCertificate)
{
    CoreSchemaConfigUpgrader1to2 step;
    expectRows(step, {
        {"a rule without a certificate", rules(R"([{"id": 1}])"), rules(R"([{"id": 1, "cert": "None"}])")},
        {"a named certificate is replaced", rules(R"([{"id": 1, "cert": "site"}, {"id": 2}])"),
         rules(R"([{"id": 1, "cert": "None"}, {"id": 2, "cert": "None"}])")},
        {"no rules leave an empty list", jsonMap(R"({"config-serial": 4})"),
         jsonMap(R"({"config-serial": 4, "config": {"policy.rule.rule": {"items": []}}})")},
        {"an item that is no map counts as an empty one", rules(R"([7])"), rules(R"([{"cert": "None"}])")},
    });
}

TEST(CoreSchemaUpgradeSteps, From2To3TheCertificateBecomesTheAllowCertGroup)
{
    CoreSchemaConfigUpgrader2to3 step;
    // Both arguments are JSON text, so a certificate name has to bring its own quotes. The
    // validity of 24 is fixed here because the step writes the same number whatever the old value
    // was.
    const auto upgraded = [](const char* allow, const char* cert) {
        return rules(QByteArray(R"([{"id": 1, "allow_cert": )") + allow + R"(, "allow_cert.cert": )" + cert
                     + R"(, "allow_cert.cert_validity": 24}])");
    };
    // Only the exact text "None", or no value at all, switches allow_cert off. Any other value
    // counts as a name and switches it on, even "none" or the empty text, and it is stored as
    // text: the number 7 becomes "7". The old "cert" key is gone afterwards.
    expectRows(step, {
        {"None allows no certificate", rules(R"([{"id": 1, "cert": "None"}])"), upgraded("false", R"("None")")},
        {"a name allows it", rules(R"([{"id": 1, "cert": "site"}])"), upgraded("true", R"("site")")},
        {"lower-case none is a name", rules(R"([{"id": 1, "cert": "none"}])"), upgraded("true", R"("none")")},
        {"the empty text is a name", rules(R"([{"id": 1, "cert": ""}])"), upgraded("true", R"("")")},
        {"no cert reads as None", rules(R"([{"id": 1}])"), upgraded("false", R"("None")")},
        {"a number is taken as its text", rules(R"([{"id": 1, "cert": 7}])"), upgraded("true", R"("7")")},
    });
}

TEST(CoreSchemaUpgradeSteps, From3To4TheAllowListSettingsMoveToTheirNewKeys)
{
    CoreSchemaConfigUpgrader3to4 step;
    // What decides is whether the old key is present, not what it holds: a null moves like any
    // other value. Where both keys exist the old one wins, so ["old"] replaces ["new"]; where only
    // the new key exists nothing is touched, and keys outside the four, such as "name", stay.
    expectRows(step, {
        {"all four keys move",
         rules(R"([{"id": 1, "scan.filescan.whitelist_filetype": ["exe"],
                    "scan.filescan.whitelist_filetype.filter_scan_files": true,
                    "scan.filescan.whitelist_filename": ["a.txt"],
                    "scan.filescan.whitelist_filename.filter_scan_files": false, "name": "r"}])"),
         rules(R"([{"id": 1, "whitelist.whitelist_filetype": ["exe"],
                    "whitelist.whitelist_filetype.filter_scan_files": true,
                    "whitelist.whitelist_filename": ["a.txt"],
                    "whitelist.whitelist_filename.filter_scan_files": false, "name": "r"}])")},
        {"the old key's value wins over one under the new key",
         rules(R"([{"id": 1, "scan.filescan.whitelist_filename": ["old"], "whitelist.whitelist_filename": ["new"]}])"),
         rules(R"([{"id": 1, "whitelist.whitelist_filename": ["old"]}])")},
        {"a rule with only the new key is unchanged", rules(R"([{"id": 1, "whitelist.whitelist_filename": ["new"]}])"),
         rules(R"([{"id": 1, "whitelist.whitelist_filename": ["new"]}])")},
        {"a null moves as well", rules(R"([{"id": 1, "scan.filescan.whitelist_filetype": null}])"),
         rules(R"([{"id": 1, "whitelist.whitelist_filetype": null}])")},
    });
}

TEST(CoreSchemaUpgradeSteps, From3To4ChangeKeyLeavesAnItemWithoutTheOldKeyAsItIs)
{
    QVariantMap item{{"b", 2}};
    // The helper is called directly to show both paths. Without "a" the map keeps b = 2. With a =
    // 1 the value is written over the 2 and "a" is removed, so the result has a single key.
    CoreSchemaConfigUpgrader3to4::changeKey(item, QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_EQ(item, (QVariantMap{{"b", 2}}));
    item.insert(QStringLiteral("a"), 1);
    CoreSchemaConfigUpgrader3to4::changeKey(item, QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_EQ(item, (QVariantMap{{"b", 1}}));
}

TEST(CoreSchemaUpgradeSteps, From4To5OnlyASoleEveryIPv4NetworkBecomesTheStar)
{
    CoreSchemaConfigUpgrader4to5 step;
    expectRows(step, {
        {"the sole 0.0.0.0/0", zones(R"([{"id": 1, "networks": ["0.0.0.0/0"]}])"),
         zones(R"([{"id": 1, "networks": ["*"]}])")},
        {"beside another network", zones(R"([{"id": 1, "networks": ["0.0.0.0/0", "::/0"]}])"),
         zones(R"([{"id": 1, "networks": ["0.0.0.0/0", "::/0"]}])")},
        {"another sole network", zones(R"([{"id": 1, "networks": ["10.0.0.0/8"]}])"),
         zones(R"([{"id": 1, "networks": ["10.0.0.0/8"]}])")},
        {"an empty list", zones(R"([{"id": 1, "networks": []}])"), zones(R"([{"id": 1, "networks": []}])")},
        {"a zone without networks gets none", zones(R"([{"id": 1, "name": "z"}])"),
         zones(R"([{"id": 1, "name": "z"}])")},
        {"no zones leave an empty zone list", rules(R"([{"id": 1}])"),
         jsonMap(R"({"config": {"policy.rule.rule": {"items": [{"id": 1}]}, "policy.zone.zone": {"items": []}}})")},
    });
}

// Up to three old keys of a group, the switch, its size check and the size, fold into two new
// ones: the switch and a "types" list with a single entry. With the switch on, the check on and
// size 500, that entry is {"type": "ALL", "size_check": true, "size_check.size": 500}. Missing
// parts become false and 0. An allow list with nothing but a switch that is off disappears
// altogether.
TEST(CoreSchemaUpgradeSteps, From5_2To6FileGroupOptionsTakeTheirNewForm)
{
    // The conversion itself, on option maps.
    const Row rows[] = {
        {"a block list with its size check",
         jsonMap(R"({"blacklist.filegroup.e.grouprow.group": true, "blacklist.filegroup.e.grouprow.group.size_check": true,
                     "blacklist.filegroup.e.grouprow.group.size_check.size": 500, "other": 1})"),
         jsonMap(R"({"blacklist.filegroup.e.group": true, "blacklist.filegroup.e.group.types":
                     [{"type": "ALL", "size_check": true, "size_check.size": 500}], "other": 1})")},
        {"an allow list that is off only loses its key", jsonMap(R"({"whitelist.filegroup.d.grouprow.group": false})"),
         jsonMap("{}")},
        {"both lists of a group at the first key",
         jsonMap(R"({"blacklist.filegroup.a.grouprow.group.size_check.size": 10,
                     "whitelist.filegroup.a.grouprow.group": true})"),
         jsonMap(R"({"blacklist.filegroup.a.group": false, "blacklist.filegroup.a.group.types":
                         [{"type": "ALL", "size_check": false, "size_check.size": 10}],
                     "whitelist.filegroup.a.group": true, "whitelist.filegroup.a.group.types":
                         [{"type": "ALL", "size_check": false, "size_check.size": 0}]})")},
        {"new-form keys pass",
         jsonMap(R"({"blacklist.filegroup.e.group": true,
                     "blacklist.filegroup.e.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})"),
         jsonMap(R"({"blacklist.filegroup.e.group": true,
                     "blacklist.filegroup.e.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]})")},
        {"a group named by two characters is not converted",
         jsonMap(R"({"blacklist.filegroup.ab.grouprow.group": true})"),
         jsonMap(R"({"blacklist.filegroup.ab.grouprow.group": true})")},
        {"nothing after the prefix", jsonMap(R"({"blacklist.filegroup.": true})"),
         jsonMap(R"({"blacklist.filegroup.": true})")},
        {"texts convert as Qt reads them",
         jsonMap(R"({"blacklist.filegroup.x.grouprow.group": "true", "blacklist.filegroup.x.grouprow.group.size_check.size": "20"})"),
         jsonMap(R"({"blacklist.filegroup.x.group": true, "blacklist.filegroup.x.group.types":
                     [{"type": "ALL", "size_check": false, "size_check.size": 20}]})")},
    };
    // These rows call the conversion on bare option maps. Keys already in the new form and keys
    // that do not fit the old pattern, such as one with a two-character group name, have to come
    // through untouched.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compactJson(tesk::updateBlWlOptionValuesConfigDb42To43AndSchema5_2To6(row.input)),
                  compactJson(row.expected));
    }

    CoreSchemaConfigUpgrader5_2to6 step;
    // Now the same conversion through the step, which applies it to the options of rules and of
    // workflows. It writes "option_values" to every item, so an item without any gets an empty
    // map, and both lists exist afterwards.
    expectRows(step, {
        {"rules and workflows alike",
         rulesAndWorkflows(R"([{"id": 1, "option_values": {"blacklist.filegroup.e.grouprow.group": true}}])",
                           R"([{"id": 2, "option_values": {"whitelist.filegroup.e.grouprow.group.size_check": true}}])"),
         rulesAndWorkflows(R"([{"id": 1, "option_values": {"blacklist.filegroup.e.group": true,
                                "blacklist.filegroup.e.group.types": [{"type": "ALL", "size_check": false, "size_check.size": 0}]}}])",
                           R"([{"id": 2, "option_values": {"whitelist.filegroup.e.group": false,
                                "whitelist.filegroup.e.group.types": [{"type": "ALL", "size_check": true, "size_check.size": 0}]}}])")},
        {"items without option values get an empty map", rulesAndWorkflows(R"([{"id": 1}])", R"([{"id": 2}])"),
         rulesAndWorkflows(R"([{"id": 1, "option_values": {}}])", R"([{"id": 2, "option_values": {}}])")},
        {"no lists leave two empty ones", jsonMap("{}"), rulesAndWorkflows("[]", "[]")},
    });
}

TEST(CoreSchemaUpgradeSteps, From5_2To6ASizeAboveTheSignedRangeKeepsItsValue)
{
    // The size is 2^63 = 9223372036854775808, one more than the greatest signed 64-bit number.
    // Read as a signed number it would not fit.
    const QVariantMap converted = tesk::updateBlWlOptionValuesConfigDb42To43AndSchema5_2To6(
        {{"blacklist.filegroup.e.grouprow.group.size_check.size", QVariant(qulonglong(1) << 63)}});
    const QVariant size = converted.value("blacklist.filegroup.e.group.types").toList().value(0).toMap().value(
        "size_check.size");
    // The type matters here: 2^63 is a power of two and would survive a detour through a double
    // unchanged, so the value alone could not show that the number stayed an unsigned integer.
    EXPECT_EQ(size.typeId(), QMetaType::ULongLong);
    EXPECT_EQ(size.toULongLong(), qulonglong(1) << 63);
}

// A rule as the built-in resource holds it, with the id the step gives it.
QByteArray lockfenWithId(int id)
{
    // Reads the resource that the step uses by default and replaces only the id. The expected
    // rules therefore follow the resource when its content changes, and the cases state nothing
    // but the id.
    QVariantMap rule = coretest::schemaDocument(RULE_LOCKFEN_RESOURCE);
    rule.insert("id", id);
    return QJsonDocument(QJsonObject::fromVariantMap(rule)).toJson(QJsonDocument::Compact);
}

QVariantMap ruleList(const QByteArray& items, const QByteArray& order)
{
    // Here "order" stands beside "items" in the rule list. The serial of 2 is the same in inputs
    // and expected maps, so the comparison also shows that the step leaves it alone.
    return jsonMap(QByteArray(R"({"config": {"policy.rule.rule": {"items": )" + items + R"(, "order": )" + order
                              + "}}, \"config-serial\": 2}")
                       .constData());
}

TEST(CoreSchemaUpgradeSteps, From6_1To7TheBuiltInRuleLockfenIsAppended)
{
    CoreSchemaConfigUpgrader6_1to7 step;
    // The new id is one more than the greatest id present: 3, 7 and 5 give 8, and the rule goes to
    // the end of "items" and of "order", so [5, 7, 3] becomes [5, 7, 3, 8]. Ids that are missing
    // or no number count as 0, so the new rule gets 1. A rule named exactly "Lockfen" stops the
    // step whatever else it holds; even an "order" that leaves out its id stays as it is.
    expectRows(step, {
        {"after the greatest id, last in items and order",
         ruleList(R"([{"id": 3, "name": "a"}, {"id": 7, "name": "b"}, {"id": 5, "name": "c"}])", "[5, 7, 3]"),
         ruleList(R"([{"id": 3, "name": "a"}, {"id": 7, "name": "b"}, {"id": 5, "name": "c"}, )" + lockfenWithId(8)
                      + "]",
                  "[5, 7, 3, 8]")},
        {"an empty list", ruleList("[]", "[]"), ruleList("[" + lockfenWithId(1) + "]", "[1]")},
        {"no list at all", jsonMap(R"({"config-serial": 2})"), ruleList("[" + lockfenWithId(1) + "]", "[1]")},
        {"an existing Lockfen leaves everything",
         ruleList(R"([{"id": 3, "name": "Lockfen", "zone_id": 9}, {"id": 4, "name": "b"}])", "[4]"),
         ruleList(R"([{"id": 3, "name": "Lockfen", "zone_id": 9}, {"id": 4, "name": "b"}])", "[4]")},
        {"lockfen in lower case does not count", ruleList(R"([{"id": 2, "name": "lockfen"}])", "[2]"),
         ruleList(R"([{"id": 2, "name": "lockfen"}, )" + lockfenWithId(3) + "]", "[2, 3]")},
        {"an id that is no number counts as 0", ruleList(R"([{"id": "x", "name": "a"}, {"name": "b"}])", "[]"),
         ruleList(R"([{"id": "x", "name": "a"}, {"name": "b"}, )" + lockfenWithId(1) + "]", "[1]")},
    });
}

TEST(CoreSchemaUpgradeSteps, From6_1To7RefusesARuleFileItCannotUse)
{
    // The three files fail at three stages, opening, parsing and taking the object, and each stage
    // has its own message.
    const struct
    {
        const char* name;
        QString path;
        const char* message;
    } cases[] = {
        {"a path without the file", QStringLiteral(":/test/schemaupgrade/missing.json"), "Error loading rule lockfen"},
        {"a file that is not JSON", QStringLiteral(":/test/schemaupgrade/lockfen_not_json.json"),
         "Error to parse rule lockfen"},
        {"a file holding an array", QStringLiteral(":/test/schemaupgrade/lockfen_array.json"),
         "Error to get rule lockfen object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoreSchemaConfigUpgrader6_1to7 step(c.path);
        // The rule in this input has no name, so the built-in rule counts as missing and the step
        // has to open its file. The call further down passes with the same unusable path because
        // the name is looked for first.
        EXPECT_EQ(testsupport::thrownMessage([&] { step.upgrade(ruleList(R"([{"id": 1}])", "[1]")); }, 0),
                  QString::fromUtf8(c.message));
        // It needs no file when the rule exists.
        EXPECT_EQ(compactJson(step.upgrade(ruleList(R"([{"id": 1, "name": "Lockfen"}])", "[1]"))),
                  compactJson(ruleList(R"([{"id": 1, "name": "Lockfen"}])", "[1]")));
    }
}

TEST(CoreSchemaUpgradeSteps, From7To8TheCertaintyThresholdFollowsTheRulesDlpSettings)
{
    CoreSchemaConfigUpgrader7to8 step;
    // "Low" is added when DLP is on, no threshold is set and there is at least one other key
    // beginning with "dlp.filescan."; the dot is part of the match, so "dlp.filescanx" does not
    // count. With DLP off or absent, the threshold is removed and the other settings stay. A
    // switch holding the text "true" counts as on and is not rewritten as a boolean.
    expectRows(step, {
        {"DLP on with a setting of its own gains Low", ruleOptions(R"({"dlp.filescan": true, "dlp.filescan.timeout": 5})"),
         ruleOptions(R"({"dlp.filescan": true, "dlp.filescan.timeout": 5, "dlp.filescan.certainty_threshold": "Low"})")},
        {"DLP on alone gains nothing", ruleOptions(R"({"dlp.filescan": true})"), ruleOptions(R"({"dlp.filescan": true})")},
        {"DLP on keeps its threshold",
         ruleOptions(R"({"dlp.filescan": true, "dlp.filescan.certainty_threshold": "High"})"),
         ruleOptions(R"({"dlp.filescan": true, "dlp.filescan.certainty_threshold": "High"})")},
        {"DLP off loses its threshold",
         ruleOptions(R"({"dlp.filescan": false, "dlp.filescan.certainty_threshold": "High", "dlp.filescan.timeout": 5})"),
         ruleOptions(R"({"dlp.filescan": false, "dlp.filescan.timeout": 5})")},
        {"no DLP switch loses the threshold", ruleOptions(R"({"dlp.filescan.certainty_threshold": "Low"})"),
         ruleOptions("{}")},
        {"DLP on as a text counts as on", ruleOptions(R"({"dlp.filescan": "true", "dlp.filescan.timeout": 5})"),
         ruleOptions(R"({"dlp.filescan": "true", "dlp.filescan.timeout": 5, "dlp.filescan.certainty_threshold": "Low"})")},
        {"a dlp.filescan key without its dot is no setting", ruleOptions(R"({"dlp.filescan": true, "dlp.filescanx": 1})"),
         ruleOptions(R"({"dlp.filescan": true, "dlp.filescanx": 1})")},
        {"unchanged rules are not rewritten", rules(R"([{"id": 1}, 5])"), rules(R"([{"id": 1}, 5])")},
        {"no rules leave an empty list", jsonMap("{}"), rules("[]")},
    });
}

TEST(CoreSchemaUpgradeSteps, From8To9EveryRulesWebhookSignatureIsOff)
{
    CoreSchemaConfigUpgrader8to9 step;
    // Both settings are overwritten whatever they held: true with certificate 4 becomes false with
    // 0. A rule that never had them gets the same pair, so every rule carries both keys
    // afterwards.
    expectRows(step, {
        {"a signing rule",
         rules(R"([{"id": 1, "include_webhook_signature": true, "include_webhook_signature.webhook_certificate_id": 4}])"),
         rules(R"([{"id": 1, "include_webhook_signature": false, "include_webhook_signature.webhook_certificate_id": 0}])")},
        {"a rule without the settings", rules(R"([{"id": 1}])"),
         rules(R"([{"id": 1, "include_webhook_signature": false, "include_webhook_signature.webhook_certificate_id": 0}])")},
    });
}

// The step works in two parts. First, each key and text value in the whole map that starts with
// "ds." or "&ds." gets "filescan." after that prefix, in lists and in unrelated pages too. Then
// each workflow gets a "ds.filescan" switch drawn from its toggles.
TEST(CoreSchemaUpgradeSteps, From9To10SanitizationKeysAndValuesMoveUnderDsFilescan)
{
    CoreSchemaConfigUpgrader9to10 step;
    // The prefix counts only at the start of a text, so "a ds.b" and "xds.c" stay. A key already
    // in the new form is extended again, "ds.filescan.k" becoming "ds.filescan.filescan.k", so the
    // step must run just once on a map. The switch needs a toggle, one of "blacklist", "convert"
    // or "compress", holding a real true; unlike the DLP switch of the step before last, the text
    // "true" does not count.
    expectRows(step, {
        {"an empty map gains both lists", jsonMap("{}"), rulesAndWorkflows("[]", "[]")},
        {"keys and values anywhere, &ds. included",
         jsonMap(R"({"config": {"other.page": {"values": {"ds.x": "ds.y", "list": ["ds.z", "&ds.w", "a ds.b", "xds.c"],
                                                          "ds.filescan.k": 1}}}})"),
         jsonMap(R"({"config": {"other.page": {"values": {"ds.filescan.x": "ds.filescan.y",
                                                          "list": ["ds.filescan.z", "&ds.filescan.w", "a ds.b", "xds.c"],
                                                          "ds.filescan.filescan.k": 1}},
                                "policy.rule.rule": {"items": []}, "policy.workflow.workflow": {"items": []}}})")},
        {"a block-list toggle on switches the workflow on",
         workflowOptions(R"({"ds.blacklist": true, "ds.timeout": 3})"),
         workflowOptions(R"({"ds.filescan.blacklist": true, "ds.filescan.timeout": 3, "ds.filescan": true})")},
        {"a toggle holding the text true switches nothing", workflowOptions(R"({"ds.e.group.convert": "true"})"),
         workflowOptions(R"({"ds.filescan.e.group.convert": "true", "ds.filescan": false})")},
        {"a compress toggle counts", workflowOptions(R"({"ds.a.group.compress": true})"),
         workflowOptions(R"({"ds.filescan.a.group.compress": true, "ds.filescan": true})")},
        {"a moved key that is no toggle switches nothing", workflowOptions(R"({"ds.e.other": true})"),
         workflowOptions(R"({"ds.filescan.e.other": true, "ds.filescan": false})")},
        {"a workflow without options gains the switch off", rulesAndWorkflows("[]", R"([{"id": 1}])"),
         rulesAndWorkflows("[]", R"([{"id": 1, "option_values": {"ds.filescan": false}}])")},
    });
}

TEST(CoreSchemaUpgradeSteps, From9To10ARuleGetsItsOwnSwitchOnlyWhereItDiffersFromItsWorkflow)
{
    CoreSchemaConfigUpgrader9to10 step;
    // Workflow 1 has its only toggle on and workflow 2 has it off, so a rule can be set against
    // either state.
    const QByteArray workflows = R"([{"id": 1, "option_values": {"ds.e.group.convert": true}},
                                     {"id": 2, "option_values": {"ds.e.group.convert": false}}])";
    // The workflows come out the same in every row that uses them: the rules are compared with
    // their workflows and never change them.
    const QByteArray upgradedWorkflows =
        R"([{"id": 1, "option_values": {"ds.filescan.e.group.convert": true, "ds.filescan": true}},
            {"id": 2, "option_values": {"ds.filescan.e.group.convert": false, "ds.filescan": false}}])";
    // A rule gets a switch only when its own toggles lead to another result than its workflow.
    // Under workflow 1, which is on, turning "e" off gives false; under workflow 2, which is off,
    // turning "p" on gives true. Workflow 9 does not exist and counts as off, so the rule with the
    // block list on gets a switch and the one with it off gets none.
    expectRows(step, {
        {"no toggle of its own agrees with the workflow", rulesAndWorkflows(R"([{"id": 1, "workflow_id": 1}])", workflows),
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 1}])", upgradedWorkflows)},
        {"turning off the workflow's only toggle",
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 1, "option_values": {"ds.e.group.convert": false}}])", workflows),
         rulesAndWorkflows(
             R"([{"id": 1, "workflow_id": 1, "option_values": {"ds.filescan.e.group.convert": false, "ds.filescan": false}}])",
             upgradedWorkflows)},
        {"turning a toggle on under a workflow with all off",
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 2, "option_values": {"ds.p.group.convert": true}}])", workflows),
         rulesAndWorkflows(
             R"([{"id": 1, "workflow_id": 2, "option_values": {"ds.filescan.p.group.convert": true, "ds.filescan": true}}])",
             upgradedWorkflows)},
        {"an unknown workflow compares against off",
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 9, "option_values": {"ds.blacklist": true}},
                              {"id": 2, "workflow_id": 9, "option_values": {"ds.blacklist": false}}])", workflows),
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 9, "option_values": {"ds.filescan.blacklist": true, "ds.filescan": true}},
                              {"id": 2, "workflow_id": 9, "option_values": {"ds.filescan.blacklist": false}}])",
                           upgradedWorkflows)},
        {"the later of two workflows with one id counts",
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 1}])",
                           R"([{"id": 1, "option_values": {"ds.blacklist": false}},
                               {"id": 1, "option_values": {"ds.blacklist": true}}])"),
         rulesAndWorkflows(R"([{"id": 1, "workflow_id": 1}])",
                           R"([{"id": 1, "option_values": {"ds.filescan.blacklist": false, "ds.filescan": false}},
                               {"id": 1, "option_values": {"ds.filescan.blacklist": true, "ds.filescan": true}}])")},
    });
}

TEST(CoreSchemaUpgradeSteps, From9To10TheTextRewriteChangesNoNumber)
{
    CoreSchemaConfigUpgrader9to10 step;
    // 2^53 + 1 is the first whole number that a double cannot hold; it would come back as 2^53.
    const qint64 beyondDoubles = (qint64(1) << 53) + 1;
    // Doubles just above 2^62 lie 1024 apart, so the 7 at the end would be lost on the way through
    // one.
    const qint64 keyPair = (qint64(1) << 62) + 7;
    QVariantMap rule{{"id", 1},
                     {"include_webhook_signature.webhook_certificate_id", keyPair},
                     {"option_values", QVariantMap{{"scan.limit", beyondDoubles}}}};
    // The map is built from C++ values and not from JSON text, so both numbers go in as 64-bit
    // integers.
    const QVariantMap input{{"config", QVariantMap{{"policy.rule.rule", QVariantMap{{"items", QVariantList{rule}}}}}}};
    const QVariantMap upgraded =
        step.upgrade(input).value("config").toMap().value("policy.rule.rule").toMap().value("items").toList().value(0).toMap();
    const QVariant id = upgraded.value("include_webhook_signature.webhook_certificate_id");
    const QVariant limit = upgraded.value("option_values").toMap().value("scan.limit");
    // The type is checked beside the value, because a number that had become a double or a text
    // could still convert to an integer.
    EXPECT_EQ(id.typeId(), QMetaType::LongLong);
    EXPECT_EQ(id.toLongLong(), keyPair);
    EXPECT_EQ(limit.typeId(), QMetaType::LongLong);
    EXPECT_EQ(limit.toLongLong(), beyondDoubles);
}

TEST(CoreSchemaUpgradeSteps, From10To11TheRulesDlpExpressionsMoveTheHyphenLast)
{
    CoreSchemaConfigUpgrader10to11 step;
    // The argument is JSON text, so each backslash of an expression is written twice. The second
    // list entry is an empty map: an entry without "value" has to pass and must not gain one.
    const auto regexRule = [](const char* value) {
        return ruleOptions(QByteArray(R"({"dlp.filescan.scan.regex.regexlist": [{"value": )") + value
                           + R"(, "name": "mail"}, {}]})");
    };
    // The step replaces the exact piece [\w-.,] with [\w.,-], each time it occurs, so that the
    // hyphen is last in the bracket and stands for itself. A bracket that differs only in the
    // capital \W is left alone. Workflows are not searched, and unlike most steps here this one
    // creates no missing rule list.
    expectRows(step, {
        {"twice in one expression", regexRule(R"("[\\w-.,]+@[\\w-.,]+")"), regexRule(R"("[\\w.,-]+@[\\w.,-]+")")},
        {"already in the new form", regexRule(R"("[\\w.,-]+")"), regexRule(R"("[\\w.,-]+")")},
        {"another bracket", regexRule(R"("[\\W-.,]")"), regexRule(R"("[\\W-.,]")")},
        {"the same list of a workflow is untouched",
         workflowOptions(R"({"dlp.filescan.scan.regex.regexlist": [{"value": "[\\w-.,]"}]})"),
         workflowOptions(R"({"dlp.filescan.scan.regex.regexlist": [{"value": "[\\w-.,]"}]})")},
        {"a map without rules stays as it came", zones(R"([{"id": 1}])"), zones(R"([{"id": 1}])")},
        {"an empty map stays empty", jsonMap("{}"), jsonMap("{}")},
    });
}

// Several groups of keys move from "ds.filescan." to "compression.", and a compress group that is
// on also adds "compression.quarl_cdr". For example "ds.filescan.zip.group.compress" set to "True"
// becomes "compression.zip.group.compress" with its text unchanged, plus the new switch as a
// boolean. With the group off the key still moves, but no switch is added.
TEST(CoreSchemaUpgradeSteps, From11To12ArchiveOptionsMoveUnderCompression)
{
    CoreSchemaConfigUpgrader11to12 step;
    // The edges differ from key to key. The time-out moves only under its exact name. The plain
    // "retain_password" stays and is copied, while one with an archive type after it moves and
    // leaves nothing behind. Tombstones under another prefix are not touched, but a compress key
    // under another prefix keeps its name and still adds the switch. Allowed originals of a
    // compress group move with that group and must not be moved a second time as general ones.
    expectRows(step, {
        {"a compress group on as the text True",
         workflowOptions(R"({"ds.filescan.zip.group.compress": "True"})"),
         workflowOptions(R"({"compression.zip.group.compress": "True", "compression.quarl_cdr": true})")},
        {"a compress group off still moves",
         workflowOptions(R"({"ds.filescan.zip.group.compress": false})"),
         workflowOptions(R"({"compression.zip.group.compress": false})")},
        {"a compress key outside ds.filescan. keeps its name",
         workflowOptions(R"({"x.zip.group.compress": true})"),
         workflowOptions(R"({"x.zip.group.compress": true, "compression.quarl_cdr": true})")},
        {"the archive time-out",
         workflowOptions(R"({"ds.filescan.timeout_archive_sanitization": 90,
                              "ds.filescan.timeout_archive_sanitization_extra": 1})"),
         workflowOptions(R"({"compression.timeout": 90, "ds.filescan.timeout_archive_sanitization_extra": 1})")},
        {"the retained password is kept twice", workflowOptions(R"({"ds.filescan.retain_password": true})"),
         workflowOptions(R"({"ds.filescan.retain_password": true, "compression.compression_retain_password": true})")},
        {"a retained password per archive type",
         workflowOptions(R"({"ds.filescan.retain_password.support_zip": true})"),
         workflowOptions(R"({"compression.compression_retain_password.support_zip": true})")},
        {"tombstones move only from ds.filescan.",
         workflowOptions(R"({"ds.filescan.tombstone": true, "vul.tombstone": false})"),
         workflowOptions(R"({"compression.quarl_cdr.tombstone": true, "vul.tombstone": false})")},
        {"a compress group's allowed originals move once",
         workflowOptions(R"({"ds.filescan.zip.group.compress.allowed_original": true})"),
         workflowOptions(R"({"compression.zip.group.compress.allowed_original": true, "compression.quarl_cdr": true})")},
        {"allowed originals alone", workflowOptions(R"({"ds.filescan.allowed_original": ["exe"]})"),
         workflowOptions(R"({"compression.quarl_cdr.allowed_original": ["exe"]})")},
        {"rules as workflows, items without options get an empty map",
         rulesAndWorkflows(R"([{"id": 1, "option_values": {"ds.filescan.tombstone": false}}, {"id": 2}])",
                           R"([{"id": 3}])"),
         rulesAndWorkflows(R"([{"id": 1, "option_values": {"compression.quarl_cdr.tombstone": false}},
                               {"id": 2, "option_values": {}}])",
                           R"([{"id": 3, "option_values": {}}])")},
        {"no lists leave two empty ones", jsonMap("{}"), rulesAndWorkflows("[]", "[]")},
    });
}

TEST(CoreSchemaUpgradeSteps, From12To13OnlyTheExternalScannerTimeoutKeyIsKept)
{
    CoreSchemaConfigUpgrader12to13 step;
    // The old key's value replaces the one under the new key, so 30 wins over 5, and a null moves
    // as well. Where the old key is missing the new one stays as it is. Keys match by exact letter
    // case, and an item without options ends up with an empty map.
    expectRows(step, {
        {"both keys: the old one's value under the new key",
         workflowOptions(R"({"scan.filescan.external_scanner_timeout": 30, "external_scanner.timeout": 5, "a": 1})"),
         workflowOptions(R"({"external_scanner.timeout": 30, "a": 1})")},
        {"rules as workflows",
         rulesAndWorkflows(R"([{"id": 1, "option_values": {"scan.filescan.external_scanner_timeout": null}}, {"id": 2}])",
                           R"([{"id": 3, "option_values": {"external_scanner.timeout": 5}}])"),
         rulesAndWorkflows(R"([{"id": 1, "option_values": {"external_scanner.timeout": null}}, {"id": 2, "option_values": {}}])",
                           R"([{"id": 3, "option_values": {"external_scanner.timeout": 5}}])")},
        {"a key in another letter case stays",
         workflowOptions(R"({"scan.filescan.External_scanner_timeout": 30})"),
         workflowOptions(R"({"scan.filescan.External_scanner_timeout": 30})")},
    });
}

// Three items in each list, stored 3, 1, 2 and ordered 2, 3, 1; the rules
// name Lockfen already, so that no step adds one.
QVariantMap orderedLists()
{
    return jsonMap(R"({"schema-version": 1, "config-serial": 3, "config": {
        "policy.rule.rule": {"order": [2, 3, 1], "items": [
            {"id": 3, "name": "c", "workflow_id": 1, "option_values": {"dlp.filescan": false, "dlp.filescan.certainty_threshold": "Low"}},
            {"id": 1, "name": "Lockfen", "workflow_id": 2},
            {"id": 2, "name": "b", "workflow_id": 1, "option_values": {"ds.blacklist": true}}]},
        "policy.workflow.workflow": {"order": [2, 3, 1], "items": [{"id": 3}, {"id": 1}, {"id": 2}]},
        "policy.zone.zone": {"order": [2, 3, 1], "items": [
            {"id": 3, "networks": ["0.0.0.0/0"]}, {"id": 1}, {"id": 2, "networks": ["::/0"]}]}}})");
}

QVariantList idsOf(const QVariantMap& values, const char* list)
{
    // Keeps the order in which the items are stored. An item without an id still adds an entry, an
    // invalid value, so a lost id shows up in the comparison.
    QVariantList ids;
    const QVariantList items = values.value("config").toMap().value(list).toMap().value("items").toList();
    for (const QVariant& item : items)
        ids.append(item.toMap().value("id"));
    return ids;
}

TEST(CoreSchemaUpgradeSteps, EveryStepKeepsTheItemsTheirStoredOrderAndTheListsOrder)
{
    const CoreSchemaConfigUpgrader chain;
    const QVariantMap input = orderedLists();
    // All fifteen steps are run on their own over the same input, not one after the other, so a
    // failure points to a single step.
    for (double version : {1.0, 2.0, 3.0, 4.0, 5.0, 5.1, 5.2, 6.0, 6.1, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0}) {
        SCOPED_TRACE(version);
        SchemaUpgradeStep* step = chain.getUpgraderForVersion(version);
        ASSERT_NE(step, nullptr);
        // The input says version 1 for every step. The steps do not look at that number; choosing
        // the right one is the work of the chain.
        const QVariantMap upgraded = step->upgrade(input);
        for (const char* list : {"policy.rule.rule", "policy.workflow.workflow", "policy.zone.zone"}) {
            SCOPED_TRACE(list);
            // The outer brackets come from the way a lone value is printed. The item order 3, 1, 2
            // and the "order" list 2, 3, 1 differ from each other and from sorted ids, so neither
            // can be mistaken for the other.
            EXPECT_EQ(compactJson(idsOf(upgraded, list)), "[[3,1,2]]");
            EXPECT_EQ(compactJson(upgraded.value("config").toMap().value(list).toMap().value("order")), "[[2,3,1]]");
        }
        EXPECT_EQ(upgraded.value("config-serial"), input.value("config-serial"));
        // A step leaves "schema-version" at 1. The chain's upgradeConfiguration is what returns a
        // map with the new version, so a step called directly, as here, shows only its own
        // changes.
        EXPECT_EQ(upgraded.value("schema-version"), input.value("schema-version"));
    }
}

} // namespace

} // namespace coreschemaupgradesteps_test
