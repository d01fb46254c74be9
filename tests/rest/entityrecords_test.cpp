#include "rest/role.h"
#include "rest/rule.h"

#include "rest/entitytestsupport.h"

using tesk::rest::Role;
using tesk::rest::Rule;
using tesk::rest::Workflow;
using tesk::rest::Zone;
using testsupport::jsonMap;

TEST(RoleTest, TheRestFormHasExactlyItsKeys)
{
    Role role;
    role.setId(4);
    role.name = QStringLiteral("auditor");
    role.displayName = QStringLiteral("Auditor");
    role.rights = {{"scan", {"read", "write"}}};
    role.userCount = 2;
    role.directoryCount = 1;
    role.editable = false;

    EXPECT_EQ(role.toJson(), jsonMap(R"({"id": 4, "name": "auditor", "display_name": "Auditor",
        "rights": {"scan": ["read", "write"]}, "user_count": 2, "directory_count": 1, "editable": false})"));
}

TEST(RoleTest, ANewRoleIsEditableWithNoCountsAndEmptyRights)
{
    const Role role;
    EXPECT_EQ(role.entityType(), tesk::rest::ROLE);
    EXPECT_EQ(role.toJson(), jsonMap(R"({"id": 0, "name": "", "display_name": "", "rights": {}, "user_count": 0,
        "directory_count": 0, "editable": true})"));
}

namespace {

struct ZoneRow
{
    const char* name;
    const char* item;
    quint64 id;
    QStringList networks;
    qint64 lastModified;
};

const ZoneRow ZONE_TABLE[] = {
    {"EmptyItem", "{}", 0, {}, 0},
    {"WholeItem",
        R"({"id": 17, "name": "lab", "description": "d", "networks": ["10.0.0.0/8", "::1"], "last_modified": 99})",
        17, {"10.0.0.0/8", "::1"}, 99},
    {"IdAsText", R"({"id": "17"})", 17, {}, 0},
    {"IdNotANumber", R"({"id": "seventeen", "last_modified": "later"})", 0, {}, 0},
    {"DuplicateNetworks", R"({"networks": ["10.0.0.0/8", "10.0.0.0/8"]})", 0, {"10.0.0.0/8"}, 0},
};

class ZoneReadTest : public testing::TestWithParam<ZoneRow>
{
};

} // namespace

TEST_P(ZoneReadTest, ReadsTheStoredItemLeniently)
{
    const ZoneRow& row = GetParam();
    Zone zone;
    EXPECT_TRUE(zone.fromVariantMap(jsonMap(row.item)));
    EXPECT_EQ(zone.id(), row.id);
    EXPECT_EQ(zone.networks, QSet<QString>(row.networks.cbegin(), row.networks.cend()));
    EXPECT_EQ(zone.lastModified, row.lastModified);

    QStringList shown = zone.toJson().value("networks").toStringList();
    shown.sort();
    EXPECT_EQ(shown, row.networks);
}

INSTANTIATE_TEST_SUITE_P(Items, ZoneReadTest, testing::ValuesIn(ZONE_TABLE), testsupport::rowName<ZoneRow>);

TEST(ZoneTest, TheRestFormHasExactlyItsKeys)
{
    Zone zone;
    zone.fromVariantMap(
        jsonMap(R"({"id": 3, "name": "lab", "description": "d", "networks": ["::1"], "last_modified": 99})"));
    zone.ruleCount = 2;
    EXPECT_EQ(zone.toJson(),
        jsonMap(R"({"id": 3, "name": "lab", "description": "d", "networks": ["::1"], "rule_count": 2})"));
}

TEST(WorkflowTest, ReadsItsItemAndShowsExactlyItsKeys)
{
    Workflow workflow;
    EXPECT_TRUE(workflow.fromVariantMap(jsonMap(R"({"id": 5, "name": "Default", "description": "d",
        "workflow": {"blocks": {}}, "option_values": {"scan.filescan": true}, "last_modified": 12,
        "rule_count": 9, "workflow_ui": [1]})")));
    EXPECT_EQ(workflow.entityType(), tesk::rest::WORKFLOW);
    EXPECT_EQ(workflow.lastModified, 12);
    // Neither is stored: code that builds a listing fills them.
    EXPECT_EQ(workflow.ruleCount, 0u);
    EXPECT_TRUE(workflow.workflowUi.isEmpty());

    workflow.workflowUi = {QVariantMap{{"id", "scan"}}};
    EXPECT_EQ(workflow.toJson(), jsonMap(R"({"id": 5, "name": "Default", "description": "d", "rule_count": 0,
        "workflow": {"blocks": {}}, "option_values": {"scan.filescan": true}, "workflow_ui": [{"id": "scan"}]})"));
}

TEST(RuleTest, ReadsTheFlatDottedKeysOfItsItem)
{
    Rule rule;
    rule.zone.setId(3);
    EXPECT_TRUE(rule.fromVariantMap(jsonMap(R"({"id": "8", "name": "r", "description": "d",
        "option_values": {"a": 1}, "pref_hashes": {"h": 2}, "user_agents": ["curl"],
        "allow_local_files": true, "allow_local_files.local_paths": ["/srv/a", "/srv/b"],
        "allow_local_files.local_files_white_list": true, "scan_allowed": ["1", "#"],
        "result_allowed": [{"role": "1", "visibility": 2}], "allow_cert": true, "allow_cert.cert": "PEM",
        "allow_cert.cert_validity": 30, "include_webhook_signature": true,
        "include_webhook_signature.webhook_certificate_id": 6, "last_modified": 77,
        "zone_id": 9, "workflow_id": 9})")));

    EXPECT_EQ(rule.id(), 8u);
    EXPECT_EQ(rule.optionValues, jsonMap(R"({"a": 1})"));
    EXPECT_EQ(rule.prefHashes, jsonMap(R"({"h": 2})"));
    EXPECT_EQ(rule.userAgents, QStringList({"curl"}));
    EXPECT_TRUE(rule.allowLocalFiles);
    EXPECT_EQ(rule.localPaths, QStringList({"/srv/a", "/srv/b"}));
    EXPECT_TRUE(rule.localFilesWhiteList);
    EXPECT_EQ(rule.scanAllowed, QStringList({"1", "#"}));
    EXPECT_EQ(rule.resultAllowed.size(), 1);
    EXPECT_EQ(rule.certificate, QStringLiteral("PEM"));
    EXPECT_EQ(rule.certificateValidity, 30u);
    EXPECT_TRUE(rule.allowCertificate);
    EXPECT_TRUE(rule.includeWebhookSignature);
    EXPECT_EQ(rule.webhookCertificateId, 6u);
    EXPECT_EQ(rule.lastModified, 77);
    // The rule store sets these from "zone_id" and "workflow_id".
    EXPECT_EQ(rule.zone.id(), 3u);
    EXPECT_EQ(rule.workflow.id(), 0u);
}

TEST(RuleTest, ANestedLocalFilesMapReadsAsFalseWithNoPaths)
{
    Rule rule;
    rule.fromVariantMap(
        jsonMap(R"({"allow_local_files": {"local_paths": ["/srv/a"], "local_files_white_list": true}})"));
    EXPECT_FALSE(rule.allowLocalFiles);
    EXPECT_TRUE(rule.localPaths.isEmpty());
    EXPECT_FALSE(rule.localFilesWhiteList);
}

TEST(RuleTest, TheRestFormShowsExactlyItsKeysWithTheEmbeddedRecords)
{
    const QVariantMap item = jsonMap(R"({"id": 8, "name": "r", "description": "d", "option_values": {"a": 1},
        "pref_hashes": {"h": 2}, "user_agents": ["curl"], "allow_local_files": true,
        "allow_local_files.local_paths": ["/srv/a", "/srv/b"], "allow_local_files.local_files_white_list": false,
        "scan_allowed": ["1"], "result_allowed": [{"role": "1", "visibility": 2}], "allow_cert": true,
        "allow_cert.cert": "PEM", "allow_cert.cert_validity": 30, "include_webhook_signature": true,
        "include_webhook_signature.webhook_certificate_id": 6, "last_modified": 77})");
    Rule rule;
    rule.fromVariantMap(item);
    rule.zone.fromVariantMap(jsonMap(R"({"id": 3, "name": "lab"})"));

    EXPECT_EQ(rule.toJson(), jsonMap(R"({"id": 8, "name": "r", "description": "d",
        "zone": {"id": 3, "name": "lab", "description": "", "networks": [], "rule_count": 0},
        "workflow": {"id": 0, "name": "", "description": "", "rule_count": 0, "workflow": {}, "option_values": {},
                     "workflow_ui": []},
        "user_agents": ["curl"], "option_values": {"a": 1}, "allow_local_files": true,
        "local_files_white_list": false, "local_paths": ["/srv/a", "/srv/b"], "scan_allowed": ["1"],
        "result_allowed": [{"role": "1", "visibility": 2}]})"));
}

TEST(RuleTest, ARuleBuiltFromItsTenValuesHasEmptyRecordsAndNoOptions)
{
    const Rule rule = Rule::createRuleBase(QStringLiteral("r"), QStringLiteral("d"), {{"a", 1}}, {{"h", 2}},
        {QStringLiteral("curl")}, true, true, {QStringLiteral("/srv")}, {QStringLiteral("2")},
        {QVariantMap{{"role", "2"}, {"visibility", 1}}});
    EXPECT_EQ(rule.entityType(), tesk::rest::RULE);
    EXPECT_EQ(rule.id(), 0u);
    EXPECT_EQ(rule.prefHashes, (QVariantMap{{"h", 2}}));
    EXPECT_TRUE(rule.localFilesWhiteList);
    EXPECT_EQ(rule.localPaths, QStringList({"/srv"}));
    EXPECT_FALSE(rule.allowCertificate);
    EXPECT_EQ(rule.zone.entityType(), tesk::rest::ZONE);
    EXPECT_EQ(rule.zone.id(), 0u);
    EXPECT_EQ(rule.workflow.entityType(), tesk::rest::WORKFLOW);
    EXPECT_EQ(rule.workflow.state(), tesk::rest::EntityState::Normal);
}

namespace {

struct ScanRow
{
    const char* name;
    QStringList scanAllowed;
    QStringList roles;
    bool allowed;
};

const ScanRow SCAN_TABLE[] = {
    {"EmptyListAllowsNoRoles", {}, {}, true},
    {"EmptyListAllowsRoles", {}, {"4"}, true},
    {"EveryRoleRefusesNoRoles", {"*"}, {}, false},
    {"EveryRoleAllowsAnyRole", {"*"}, {"9"}, true},
    {"EveryoneAllowsNoRoles", {"5", "#"}, {}, true},
    {"MatchingRole", {"1", "2"}, {"2"}, true},
    {"WholeTextOnly", {"1", "2"}, {"12"}, false},
    {"OneOfSeveralRoles", {"1", "2"}, {"7", "1"}, true},
    {"NoRolesAgainstRoleList", {"1", "2"}, {}, false},
    {"CaseMatters", {"admin"}, {"Admin"}, false},
};

class ScanDecisionTest : public testing::TestWithParam<ScanRow>
{
};

struct VisibilityRow
{
    const char* name;
    const char* resultAllowed;
    QStringList roles;
    int visibility;
};

const VisibilityRow VISIBILITY_TABLE[] = {
    {"EmptyListGivesFullToNoRoles", "[]", {}, 3},
    {"EmptyListGivesFullToRoles", "[]", {"5"}, 3},
    {"HighestApplyingEntry", R"([{"role": "#", "visibility": 1}, {"role": "5", "visibility": 2}])", {"5"}, 2},
    {"OnlyEveryone", R"([{"role": "#", "visibility": 1}, {"role": "5", "visibility": 2}])", {"7"}, 1},
    {"EveryoneForNoRoles", R"([{"role": "#", "visibility": 1}, {"role": "5", "visibility": 2}])", {}, 1},
    {"EveryRoleRefusesNoRoles", R"([{"role": "*", "visibility": 2}])", {}, 0},
    {"EveryRoleAppliesToARole", R"([{"role": "*", "visibility": 2}])", {"9"}, 2},
    {"NegativeReadsAsZero", R"([{"role": "5", "visibility": -1}])", {"5"}, 0},
    {"WholeTextOnly", R"([{"role": "2", "visibility": 3}])", {"12"}, 0},
    {"MalformedEntriesApplyNothing", R"(["5", {"visibility": 2}, {"role": "5"}])", {"5"}, 0},
    {"VisibilityAsText", R"([{"role": "5", "visibility": "2"}])", {"5"}, 2},
};

class VisibilityDecisionTest : public testing::TestWithParam<VisibilityRow>
{
};

} // namespace

TEST_P(ScanDecisionTest, DecidesWhetherTheRolesMayScan)
{
    Rule rule;
    rule.scanAllowed = GetParam().scanAllowed;
    EXPECT_EQ(rule.isRoleScanEnabled(GetParam().roles), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Lists, ScanDecisionTest, testing::ValuesIn(SCAN_TABLE), testsupport::rowName<ScanRow>);

TEST_P(VisibilityDecisionTest, GivesTheHighestLevelThatApplies)
{
    Rule rule;
    rule.resultAllowed = testsupport::jsonValue(GetParam().resultAllowed).toList();
    EXPECT_EQ(rule.getRoleVisibility(GetParam().roles), GetParam().visibility);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VisibilityDecisionTest, testing::ValuesIn(VISIBILITY_TABLE), testsupport::rowName<VisibilityRow>);
